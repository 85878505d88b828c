#include "exporter/export_step.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "exporter/exporter_run.h"
#include "exporter/step_support.h"
#include "host/base_hold.h"
#include "host/header_chains.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/removal_stages.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "platform/env.h"
#include "platform/interrupts.h"
#include "sharedio/journal.h"
#include "sharedio/shared_file.h"
#include "sharedio/write_staging.h"
#include "util/names.h"

namespace vantor::exporter {

using platform::CurrentEnv;
using sharedio::JournalGroup;
using sharedio::JournalPlacement;
using sharedio::JournalRecord;

namespace {

// Cache slots of the hold of a batch.
constexpr int16_t kExportSlots = 15;

// A message of the batch that passed the checks under the hold, with the
// parts of its step: its netmail, its deletion's changes to the base, and
// what the journal keeps of it.
struct Committing {
  BatchMessage* message = nullptr;
  msgstore::StagedMessage staged;
  int slot = 0;
  std::vector<sharedio::StagedChange> changes;
  JournalGroup group;
};

void Stay(BatchMessage* m, const std::string& why, Trouble trouble) {
  m->outcome = BatchMessage::Outcome::kStayed;
  m->why = why;
  m->trouble = trouble;
}

void ReleaseStore(BatchMessage* m) {
  if (m->prepared.store) {
    m->prepared.store->CloseStore();
    m->prepared.store.reset();
  }
}

// The fields the conversion took from the header.
bool SameForExport(const host::MessageHeader& a, const host::MessageHeader& b) {
  return a.MsgNumber() == b.MsgNumber() && a.MailKind() == b.MailKind() &&
         a.FromName() == b.FromName() && a.Subject() == b.Subject() &&
         a.FirstTextBlock() == b.FirstTextBlock() && a.AttachName() == b.AttachName();
}

// The journal of the first `count` messages: what each is, its netmail and
// attached file, and the base's ranges of their deletions.
JournalRecord RecordOf(const std::vector<Committing>& batch, size_t count,
                       const sharedio::JournalEntryId& netmail_dir) {
  JournalRecord record;
  record.owner = HeaderFileName();
  record.directory = netmail_dir;
  std::vector<std::vector<sharedio::StagedChange>> changes;
  for (size_t i = 0; i < count; ++i) {
    record.groups.push_back(batch[i].group);
    changes.push_back(batch[i].changes);
  }
  record.ranges = host::RemovalRanges(changes);
  return record;
}

void SetNumber(Committing* c, int32_t number) {
  c->staged.number = number;
  c->group.placements.front().name = NetmailHost(number);
}

// The scratch files of those not published: erased, as no journal names
// them any more (or ever did).
void EraseScratch(std::vector<Committing>* batch, size_t from) {
  for (size_t i = from; i < batch->size(); ++i) {
    msgstore::StagedMessage& s = (*batch)[i].staged;
    if (s.handle != platform::kNoHandle) CurrentEnv()->Close(s.handle);
    s.handle = platform::kNoHandle;
    if (!s.scratch.empty()) CurrentEnv()->Erase(s.scratch);
    s.scratch.clear();
  }
}

// The journal cannot be ended, and says a step is under way: the step
// stays for the next run's start-up to finish, with the base held until
// this run ends (no node may work on it half written), and the run stops.
BatchResult KeepJournal(host::BaseHold* hold, std::vector<Committing>* batch, const std::string& what, Status s) {
  hold->KeepUntilExit();
  WarnLine(what + " (" + DescribeStatus(s) + "); " + JournalNamed() +
           " stays, and the next run finishes the step");
  NoteTrouble(Trouble::kNoOutput);
  for (Committing& c : *batch) Stay(c.message, "its step was left to the next run", Trouble::kNoOutput);
  return BatchResult{hold->HeldMicros(), false};
}

// The attached file a deletion would erase, as the entry to erase: the one
// that was encoded, or (attachments off) the one there now.
sharedio::JournalRemoval RemovalOf(const std::string& path, const PreparedExport& prepared) {
  sharedio::JournalRemoval removal;
  removal.path = Absolute(path);
  platform::FileInfo now;
  if (prepared.attachment_checked) {
    removal.entry = sharedio::JournalEntryId::Of(prepared.attachment_entry);
  } else if (CurrentEnv()->Stat(path, false, &now) == kOk) {
    removal.entry = sharedio::JournalEntryId::Of(now);
  }
  return removal;
}

}  // namespace

void PrepareSteps() {
  RunNumbering = msgstore::NetmailNumbering{};
  SetUpStepPaths();
  RunNumbering.scratchStem = Paths().stem;
}

std::string ScratchStem() { return Paths().stem; }

void EndSteps() { CloseRunJournal(); }

BatchResult CommitBatch(std::vector<BatchMessage>* batch) {
  platform::Env* env = CurrentEnv();
  BatchResult result;
  if (batch->empty()) return result;

  // Outside the hold: every netmail under a scratch name of its own,
  // flushed together, with the directory that holds their names. Where
  // the directory cannot rename without replacing, the one message is
  // written under its number instead, inside the hold.
  for (BatchMessage& m : *batch) m.prepared.store->UseNumbering(&RunNumbering);
  msgstore::NetmailNumbering::Rename kind = msgstore::NetmailNumbering::Rename::kUnknown;
  const Status probed = (*batch)[0].prepared.store->RenameKind(&kind);
  const bool atomic = probed == kOk && kind == msgstore::NetmailNumbering::Rename::kAtomic;
  if (probed == kOk && !atomic && batch->size() > 1) {
    // Each message is written under its number inside its own hold.
    for (BatchMessage& m : *batch) {
      if (!result.go_on) {
        // The step before stopped the run.
        Stay(&m, "the run stopped before its step", Trouble::kNoOutput);
        ReleaseStore(&m);
        continue;
      }
      std::vector<BatchMessage> one;
      one.push_back(std::move(m));
      const BatchResult r = CommitBatch(&one);
      m = std::move(one.front());
      result.held_micros = std::max(result.held_micros, r.held_micros);
      result.go_on = r.go_on;
    }
    return result;
  }
  std::vector<Committing> going;
  for (size_t i = 0; i < batch->size(); ++i) {
    BatchMessage* m = &(*batch)[i];
    if (probed != kOk) {
      Stay(m, WriteFailure(probed), Trouble::kNoOutput);
      ReleaseStore(m);
      continue;
    }
    Committing c;
    c.message = m;
    c.slot = static_cast<int>(going.size());
    if (atomic) {
      const Status s = m->prepared.store->WriteScratch(c.slot, &c.staged);
      if (s != kOk) {
        Stay(m, WriteFailure(s), Trouble::kNoOutput);
        ReleaseStore(m);
        continue;
      }
    }
    going.push_back(std::move(c));
  }
  if (atomic && !going.empty()) {
    std::vector<msgstore::StagedMessage*> staged;
    for (Committing& c : going) staged.push_back(&c.staged);
    const Status s = msgstore::FidoMsgDir::FlushStaged(staged, NetmailDirectory());
    if (s != kOk) {
      for (Committing& c : going) {
        Stay(c.message, WriteFailure(s), Trouble::kNoOutput);
        ReleaseStore(c.message);
      }
      EraseScratch(&going, 0);
      return result;
    }
  }
  if (going.empty()) return result;

  // The bucket tables stay in memory for the hold and go back with the
  // cached records, into the step's changes.
  host::BaseHold hold(kExportSlots, true);
  if (!hold.held()) {
    const bool asked = platform::TerminationSignal() != 0;
    for (Committing& c : going) {
      if (asked) {
        Stay(c.message, "the run was asked to stop while it waited for the message base",
             Trouble::kNeedsSysop);
      } else {
        Stay(c.message, "the message base could not be locked", Trouble::kBaseHeld);
      }
      ReleaseStore(c.message);
    }
    EraseScratch(&going, 0);
    result.go_on = !asked;
    return result;
  }
  auto held = [&] {
    result.held_micros = hold.HeldMicros();
    return result;
  };

  // Each header again: a message that a node deleted or changed since the
  // scan drops out of the batch. What the journal keeps of the others is
  // their header as it is now, under the hold.
  std::vector<Committing> checked;
  for (Committing& c : going) {
    BatchMessage* m = c.message;
    const int32_t n = m->scanned.MsgNumber();
    host::MessageHeader now;
    const int32_t rec = host::FindHeader(now, host::ByNumber, n, 0);
    bool drop = false;
    if (rec == 0) {
      m->outcome = BatchMessage::Outcome::kGone;
      drop = true;
    } else {
      bool same = SameForExport(now, m->scanned);
      if (same) {
        std::unique_ptr<host::LineList> lines;
        ReadExportedText(now, &lines);
        same = lines->lines == m->prepared.lines;
      }
      if (!same) {
        m->outcome = BatchMessage::Outcome::kChanged;
        m->why = "the BBS changed it while it was being exported; the next run takes it";
        drop = true;
      } else {
        m->record.number = n;
        m->record.from = now.FromName();
        m->record.address = m->prepared.lines.front();
        m->record.attachment = m->prepared.attachment;
        m->record.attachment_size = m->prepared.attachment_size;
        host::RemovedMessage removed;
        removed.record = rec;
        removed.header = now;
        c.group.key = n;
        c.group.identity = removed.Encode();
      }
    }
    if (drop) {
      if (!c.staged.scratch.empty()) env->Erase(c.staged.scratch);
      ReleaseStore(m);
      continue;
    }
    checked.push_back(std::move(c));
  }
  going = std::move(checked);
  if (going.empty()) return held();

  // The directory the netmail goes to, as the journal will know it: a
  // finish after a crash publishes there and nowhere else.
  sharedio::JournalEntryId netmail_dir;
  if (!NetmailDirectoryEntry(&netmail_dir)) {
    for (Committing& c : going) {
      Stay(c.message, WriteFailure(kPathNotFound), Trouble::kNoOutput);
      ReleaseStore(c.message);
    }
    EraseScratch(&going, 0);
    return held();
  }

  // Where names cannot be given without replacing, the message is created
  // exclusively under its number and flushed, with its directory, before
  // the journal names it.
  if (!atomic) {
    Committing& c = going.front();
    msgstore::StagedMessage staged;
    Status s = c.message->prepared.store->StageNewMessage(&staged);
    if (s == kOk) s = c.message->prepared.store->CommitDirectory();
    if (s != kOk) {
      if (!staged.name.empty()) env->Erase(staged.name);
      Stay(c.message, WriteFailure(s), Trouble::kNoOutput);
      ReleaseStore(c.message);
      return held();
    }
    c.staged = staged;
    going.resize(1);
  }

  // The deletions, worked out whole in memory, one after the other: their
  // writes, the cache's early write-backs included, stay staged until the
  // journal holds them. The deletion changes the base's three files alone;
  // a change to any other file is still made, after the journaled ones,
  // only not journaled.
  std::vector<sharedio::StagedChange> elsewhere;
  sharedio::BeginStaging();
  for (Committing& c : going) {
    std::string attachment;
    host::DeleteMessage(c.message->scanned.MsgNumber(), &attachment);
    host::FlushHeld();
    for (sharedio::StagedChange& change : sharedio::TakeStagedGroup()) {
      if (host::BaseFileIndex(change.file) < 0) {
        elsewhere.push_back(std::move(change));
      } else {
        c.changes.push_back(std::move(change));
      }
    }
    if (!attachment.empty()) c.group.removals.push_back(RemovalOf(attachment, c.message->prepared));
  }
  sharedio::DiscardStaging();

  // Numbers follow the last one given, one after another.
  int32_t next = going.front().message->prepared.store->NextFreeNumber();
  if (!atomic) next = going.front().staged.number;
  for (Committing& c : going) {
    JournalPlacement p;
    p.scratch = atomic ? ScratchHost(c.slot) : "";
    p.size = c.staged.size;
    p.checksum = c.staged.checksum;
    c.group.placements.push_back(p);
    SetNumber(&c, next++);
  }
  // Beyond the highest number, a message stays; so do all after it.
  size_t fits = 0;
  while (fits < going.size() && going[fits].staged.number <= msgstore::kHighestMessageNumber) ++fits;
  for (size_t i = fits; i < going.size(); ++i) {
    Stay(going[i].message, WriteFailure(msgstore::kNoFreeNumber), Trouble::kNoOutput);
    ReleaseStore(going[i].message);
  }
  EraseScratch(&going, fits);
  going.resize(fits);
  if (going.empty()) return held();

  sharedio::JournalFile& journal = RunJournal();
  JournalRecord record = RecordOf(going, going.size(), netmail_dir);
  const Status begun = journal.Begin(record);
  if (begun != kOk) {
    const std::string why = JournalNamed() + " could not be written (" + DescribeStatus(begun) + ")";
    if (!journal.KnownAbsent()) {
      // Part of it may still be on the disk, whole: what it names stays,
      // for the next run to find with it.
      return KeepJournal(&hold, &going, JournalNamed() + " could not be written, nor removed", begun);
    }
    // Without the journal the step cannot be made whole after a crash:
    // the messages stay, and so must no netmail of them.
    for (Committing& c : going) {
      if (!atomic) env->Erase(c.staged.name);
      Stay(c.message, why, Trouble::kNoOutput);
      ReleaseStore(c.message);
    }
    EraseScratch(&going, 0);
    return held();
  }

  // The names. One that another program took since the number was chosen
  // sends this message and all after it past the highest number in the
  // directory; the journal says so, flushed, before the next rename.
  size_t published = going.size();
  Status failed = kOk;
  if (atomic) {
    for (size_t i = 0; i < going.size(); ++i) {
      msgstore::FidoMsgDir& store = *going[i].message->prepared.store;
      Status s = store.PublishScratch(&going[i].staged);
      while (s == kFileExists) {
        int32_t n = store.NumberAfterTaken(going[i].staged.number);
        for (size_t k = i; k < going.size(); ++k) SetNumber(&going[k], n++);
        if (going.back().staged.number > msgstore::kHighestMessageNumber) {
          s = msgstore::kNoFreeNumber;
          break;
        }
        record = RecordOf(going, going.size(), netmail_dir);
        s = journal.Amend(record);
        if (s != kOk) break;
        s = store.PublishScratch(&going[i].staged);
      }
      if (s != kOk) {
        published = i;
        failed = s;
        break;
      }
    }
  }
  if (published < going.size()) {
    // Those not published stay. The journal first names only the ones
    // before (with only their deletions' ranges), and only then do their
    // scratch files go: a journal that names a scratch file no longer
    // there takes it for published.
    record = RecordOf(going, published, netmail_dir);
    const Status s = published == 0 ? journal.End() : journal.Amend(record);
    if (s != kOk) return KeepJournal(&hold, &going, JournalNamed() + " could not be written again", s);
    for (size_t i = published; i < going.size(); ++i) {
      Stay(going[i].message, WriteFailure(failed), Trouble::kNoOutput);
      ReleaseStore(going[i].message);
    }
    EraseScratch(&going, published);
    going.resize(published);
    if (going.empty()) return held();
  }
  Status s = going.front().message->prepared.store->CommitDirectory();
  if (s != kOk) return KeepJournal(&hold, &going, "the netmail directory could not be flushed", s);

  // The base, stage by stage, as the journal says; then the attached files
  // of the exported messages.
  s = WriteStepStages(&record);
  if (s == kOk && failed == kOk) {
    for (const sharedio::StagedChange& c : elsewhere) {
      sharedio::WriteAt(*c.file, c.after.data(), c.offset, static_cast<uint16_t>(c.after.size()));
    }
    std::set<sharedio::FileHandle*> flushed;
    for (const sharedio::StagedChange& c : elsewhere) {
      if (flushed.insert(c.file).second && s == kOk) s = env->CommitData(c.file->handle);
    }
  }
  if (s != kOk) return KeepJournal(&hold, &going, "the message base could not be written in its order", s);
  std::string attach_dir;
  for (Committing& c : going) {
    for (const sharedio::JournalRemoval& removal : c.group.removals) {
      EraseRemoved(removal);
      attach_dir = removal.path;
    }
  }
  if (!attach_dir.empty()) CommitDirectoryOf(attach_dir);
  s = journal.End();
  if (s != kOk) {
    hold.KeepUntilExit();  // the file may still say the step is under way
  } else {
    hold.Release();
  }
  held();
  if (s != kOk) {
    WarnLine(JournalNamed() + " could not be ended (" + DescribeStatus(s) +
             "); the next run finishes its step again");
    NoteTrouble(Trouble::kNoOutput);
    result.go_on = false;
  }

  RunNumbering.last = std::max(RunNumbering.last, going.back().staged.number);
  for (Committing& c : going) {
    BatchMessage* m = c.message;
    m->outcome = BatchMessage::Outcome::kExported;
    // As the sysop finds it: the directory as configured, the name as on
    // disk.
    m->record.netmail = NetmailDirectory() + msgstore::NetmailFileName(c.staged.number);
    ReleaseStore(m);
  }
  return result;
}

}  // namespace vantor::exporter
