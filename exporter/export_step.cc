#include "exporter/export_step.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/exporter_run.h"
#include "host/header_chains.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "msgstore/block_io.h"
#include "msgstore/netmail_publish.h"
#include "msgstore/scratch_names.h"
#include "platform/env.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "sharedio/journal.h"
#include "sharedio/shared_file.h"
#include "sharedio/write_staging.h"
#include "util/names.h"
#include "util/text.h"

namespace vantor::exporter {

using platform::CurrentEnv;
using sharedio::JournalGroup;
using sharedio::JournalPlacement;
using sharedio::JournalRange;
using sharedio::JournalRecord;

namespace {

// Cache slots of the hold of a batch, and of the hold in which a journal
// is finished: the fewest a hold takes, as the finish reads and writes its
// ranges directly, not through the cache.
constexpr int16_t kExportSlots = 15;
constexpr int16_t kFinishSlots = 1;

// Host paths of the run, worked out once: a path that names a file not
// yet there costs a search of its directory at every use.
struct RunPaths {
  std::string journal;       // as the Env takes it
  std::string netmailHost;   // the netmail directory, absolute, with "/"
  std::string stem;          // of the scratch names
};
RunPaths paths;
std::unique_ptr<sharedio::JournalFile> journal_file;

std::string HeaderFileName() {
  std::string dir, name;
  platform::SplitDosPath(host::CurrentBase.HeaderFile.File.path, &dir, &name);
  return name;
}

// The path as it names the same file from any directory; as it is when it
// cannot be mapped (its use fails later with a clear error).
std::string Absolute(const std::string& path) {
  std::string out;
  if (path.empty() || platform::AbsoluteHostPath(CurrentEnv(), path, &out) != kOk) return path;
  return out;
}

std::string ScratchHost(int slot) { return paths.netmailHost + msgstore::ScratchName(paths.stem, slot); }
std::string NetmailHost(int32_t number) { return paths.netmailHost + std::to_string(number) + ".msg"; }

std::vector<sharedio::FileHandle*> BaseFiles() {
  return {&host::CurrentBase.HeaderFile.File, &host::CurrentBase.TextFile.File,
          &host::CurrentBase.MemberFile.File};
}

int FileIndex(const sharedio::FileHandle* file) {
  const std::vector<sharedio::FileHandle*> files = BaseFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i] == file) return static_cast<int>(i);
  }
  return -1;
}

// A journal that cannot be taken as it stands: the sysop must look at it.
void Distrust(const std::string& text) {
  WarnLine(text);
  NoteTrouble(Trouble::kNeedsSysop);
}

std::string JournalNamed() { return "the journal " + util::PrintableName(paths.journal); }

// Erases the attached file of an exported message: the entry that was
// checked and encoded, and nothing else; a file that took its name since
// stays. A missing file is no error.
void EraseAttachment(const std::string& path, const PreparedExport& prepared) {
  platform::Env* env = CurrentEnv();
  if (!prepared.attachment_checked) {
    env->Erase(path);  // not sent (attachments off): the deletion's erase
    return;
  }
  if (env->EraseEntry(path, prepared.attachment_entry) == kFileExists) {
    WarnLine("the attached file " + util::PrintableName(path) +
             " was replaced after it was encoded; the new file was left alone");
  }
}

// The directory of the attached files that a step erases: flushed once
// they are gone, before the journal ends.
void CommitDirectoryOf(const std::string& path) {
  std::string dir, name;
  platform::SplitDosPath(path, &dir, &name);
  CurrentEnv()->CommitDirectory(dir.empty() ? "." : dir);
}

// --- The batch step ---

// A message of the batch that goes on past the checks under the hold.
struct Going {
  BatchMessage* message = nullptr;
  msgstore::StagedMessage staged;
  int slot = 0;
  std::string attachment;  // the deletion's file to erase; empty: none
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

JournalRecord RecordOf(const std::vector<Going>& going, size_t count) {
  JournalRecord record;
  record.owner = HeaderFileName();
  for (size_t i = 0; i < count; ++i) record.groups.push_back(going[i].group);
  return record;
}

void SetNumber(Going* g, int32_t number) {
  g->staged.number = number;
  g->group.key = g->message->scanned.MsgNumber();
  JournalPlacement& p = g->group.placements.front();
  p.name = NetmailHost(number);
}

// The scratch files of those not published: erased, as no journal names
// them any more (or ever did).
void EraseScratch(std::vector<Going>* going, size_t from) {
  for (size_t i = from; i < going->size(); ++i) {
    msgstore::StagedMessage& s = (*going)[i].staged;
    if (s.handle != platform::kNoHandle) CurrentEnv()->Close(s.handle);
    s.handle = platform::kNoHandle;
    if (!s.scratch.empty()) CurrentEnv()->Erase(s.scratch);
    s.scratch.clear();
  }
}

// The journal cannot say what the disk holds any more: a step under way
// stays, for the next run's start-up to finish, and this run stops.
BatchResult KeepJournal(std::vector<Going>* going, const std::string& what, Status s) {
  WarnLine(what + " (" + DescribeStatus(s) + "); " + JournalNamed() +
           " stays, and the next run finishes the step");
  NoteTrouble(Trouble::kNoOutput);
  for (Going& g : *going) Stay(g.message, "its step was left to the next run", Trouble::kNoOutput);
  return BatchResult{0, false};
}

}  // namespace

void PrepareSteps() {
  RunNumbering = msgstore::NetmailNumbering{};
  paths.stem = msgstore::InstallationScratchStem(Absolute(host::CurrentBase.HeaderFile.File.path));
  RunNumbering.scratchStem = paths.stem;
  paths.journal = JournalPathFor(host::CurrentBase.HeaderFile.File.path);
  const std::string dir = NetmailDirectory();
  paths.netmailHost = Absolute(dir.empty() ? "." : dir);
  if (paths.netmailHost.empty() || paths.netmailHost.back() != '/') paths.netmailHost += '/';
  journal_file = std::make_unique<sharedio::JournalFile>(paths.journal);
}

std::string ScratchStem() { return paths.stem; }

void EndSteps() {
  if (journal_file) journal_file->Close();
  journal_file.reset();
}

BatchResult CommitBatch(std::vector<BatchMessage>* batch) {
  platform::Env* env = CurrentEnv();
  BatchResult result;
  if (batch->empty()) return result;
  if (!journal_file) journal_file = std::make_unique<sharedio::JournalFile>(paths.journal);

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
  std::vector<Going> going;
  for (size_t i = 0; i < batch->size(); ++i) {
    BatchMessage* m = &(*batch)[i];
    if (probed != kOk) {
      Stay(m, WriteFailure(probed), Trouble::kNoOutput);
      ReleaseStore(m);
      continue;
    }
    Going g;
    g.message = m;
    g.slot = static_cast<int>(going.size());
    if (atomic) {
      const Status s = m->prepared.store->WriteScratch(g.slot, &g.staged);
      if (s != kOk) {
        Stay(m, WriteFailure(s), Trouble::kNoOutput);
        ReleaseStore(m);
        continue;
      }
    }
    going.push_back(std::move(g));
  }
  if (atomic && !going.empty()) {
    std::vector<msgstore::StagedMessage*> staged;
    for (Going& g : going) staged.push_back(&g.staged);
    const Status s = msgstore::FidoMsgDir::FlushStaged(staged, NetmailDirectory());
    if (s != kOk) {
      for (Going& g : going) {
        Stay(g.message, WriteFailure(s), Trouble::kNoOutput);
        ReleaseStore(g.message);
      }
      EraseScratch(&going, 0);
      return result;
    }
  }
  if (going.empty()) return result;

  // The bucket tables stay in memory for the hold and go back with the
  // cached records at its release, so a kill leaves a far shorter window in
  // which the chains on disk and the records disagree.
  if (!host::LockAll(kExportSlots, true)) {
    const bool asked = platform::TerminationSignal() != 0;
    for (Going& g : going) {
      if (asked) {
        Stay(g.message, "the run was asked to stop while it waited for the message base",
             Trouble::kNeedsSysop);
      } else {
        Stay(g.message, "the message base could not be locked", Trouble::kBaseHeld);
      }
      ReleaseStore(g.message);
    }
    EraseScratch(&going, 0);
    result.go_on = !asked;
    return result;
  }
  const int64_t held_from = env->MonotonicMicros();
  auto unlock = [&] {
    host::UnlockAll();
    result.held_micros = env->MonotonicMicros() - held_from;
  };

  // Each header again: a message that a node deleted or changed since the
  // scan drops out of the batch.
  std::vector<Going> checked;
  for (Going& g : going) {
    BatchMessage* m = g.message;
    const int32_t n = m->scanned.MsgNumber();
    host::MessageHeader now;
    bool drop = false;
    if (host::FindHeader(now, host::ByNumber, n, 0) == 0) {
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
      }
    }
    if (drop) {
      if (!g.staged.scratch.empty()) env->Erase(g.staged.scratch);
      ReleaseStore(m);
      continue;
    }
    checked.push_back(std::move(g));
  }
  going = std::move(checked);
  if (going.empty()) {
    unlock();
    return result;
  }

  // Where names cannot be given without replacing, the message is created
  // exclusively under its number and flushed, with its directory, before
  // the journal names it.
  if (!atomic) {
    Going& g = going.front();
    msgstore::StagedMessage staged;
    Status s = g.message->prepared.store->StageNewMessage(&staged);
    if (s == kOk) s = g.message->prepared.store->CommitDirectory();
    if (s != kOk) {
      if (!staged.name.empty()) env->Erase(staged.name);
      unlock();
      Stay(g.message, WriteFailure(s), Trouble::kNoOutput);
      ReleaseStore(g.message);
      return result;
    }
    g.staged = staged;
    going.resize(1);
  }

  // The deletions, worked out whole in memory, one group of ranges per
  // message: their writes, the cache's early write-backs included, stay
  // staged until the journal holds them. The deletion changes the base's
  // three files alone; a change to any other file is still made, after the
  // journaled ones, only not journaled.
  std::vector<sharedio::StagedChange> elsewhere;
  sharedio::BeginStaging();
  for (Going& g : going) {
    host::DeleteMessage(g.message->scanned.MsgNumber(), &g.attachment);
    host::FlushHeld();
    for (sharedio::StagedChange& c : sharedio::TakeStagedGroup()) {
      const int index = FileIndex(c.file);
      if (index < 0) {
        elsewhere.push_back(std::move(c));
        continue;
      }
      g.group.ranges.push_back(
          JournalRange{static_cast<uint8_t>(index), c.offset, std::move(c.before), std::move(c.after)});
    }
    if (!g.attachment.empty()) g.group.removals.push_back(Absolute(g.attachment));
  }
  sharedio::DiscardStaging();

  // Numbers follow the last one given, one after another.
  int32_t next = going.front().message->prepared.store->NextFreeNumber();
  if (!atomic) next = going.front().staged.number;
  for (Going& g : going) {
    JournalPlacement p;
    p.scratch = atomic ? ScratchHost(g.slot) : "";
    p.size = g.staged.size;
    p.checksum = g.staged.checksum;
    g.group.placements.push_back(p);
    SetNumber(&g, next++);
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
  if (going.empty()) {
    unlock();
    return result;
  }

  const Status begun = journal_file->Begin(RecordOf(going, going.size()));
  if (begun != kOk) {
    // Without the journal the step cannot be made whole after a crash:
    // the messages stay, and so must no netmail of them.
    for (Going& g : going) {
      if (!atomic) env->Erase(g.staged.name);
      Stay(g.message,
           "the journal " + util::PrintableName(paths.journal) + " could not be written (" +
               DescribeStatus(begun) + ")",
           Trouble::kNoOutput);
      ReleaseStore(g.message);
    }
    EraseScratch(&going, 0);
    unlock();
    return result;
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
        s = journal_file->Amend(RecordOf(going, going.size()));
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
    // before (each group's ranges were worked out on top of the ones
    // before it; a later message that stays must not have its written),
    // and only then do their scratch files go: a journal that names a
    // scratch file no longer there takes it for published.
    const Status s = published == 0 ? journal_file->End() : journal_file->Amend(RecordOf(going, published));
    if (s != kOk) {
      unlock();
      return KeepJournal(&going, JournalNamed() + " could not be written again", s);
    }
    for (size_t i = published; i < going.size(); ++i) {
      Stay(going[i].message, WriteFailure(failed), Trouble::kNoOutput);
      ReleaseStore(going[i].message);
    }
    EraseScratch(&going, published);
    going.resize(published);
    if (going.empty()) {
      unlock();
      return result;
    }
  }
  Status s = going.front().message->prepared.store->CommitDirectory();
  if (s != kOk) {
    unlock();
    return KeepJournal(&going, "the netmail directory could not be flushed", s);
  }

  // The base, as the journal says, each file flushed; then the attached
  // files of the exported messages.
  std::vector<bool> take(going.size(), true);
  const JournalRecord record = RecordOf(going, going.size());
  s = sharedio::ApplyGroups(record, take, BaseFiles());
  if (failed == kOk) {
    for (const sharedio::StagedChange& c : elsewhere) {
      sharedio::WriteAt(*c.file, c.after.data(), c.offset, static_cast<uint16_t>(c.after.size()));
    }
    std::set<sharedio::FileHandle*> flushed;
    for (const sharedio::StagedChange& c : elsewhere) {
      if (flushed.insert(c.file).second && s == kOk) s = env->CommitData(c.file->handle);
    }
  }
  if (s != kOk) {
    unlock();
    return KeepJournal(&going, "the message base could not be flushed", s);
  }
  std::string attach_dir;
  for (Going& g : going) {
    if (g.attachment.empty()) continue;
    EraseAttachment(g.attachment, g.message->prepared);
    attach_dir = g.attachment;
  }
  if (!attach_dir.empty()) CommitDirectoryOf(attach_dir);
  s = journal_file->End();
  unlock();
  if (s != kOk) {
    WarnLine(JournalNamed() + " could not be ended (" + DescribeStatus(s) +
             "); the next run finishes its step again");
    NoteTrouble(Trouble::kNoOutput);
    result.go_on = false;
  }

  RunNumbering.last = std::max(RunNumbering.last, going.back().staged.number);
  for (Going& g : going) {
    BatchMessage* m = g.message;
    m->outcome = BatchMessage::Outcome::kExported;
    // As the sysop finds it: the directory as configured, the name as on
    // disk.
    m->record.netmail = NetmailDirectory() + std::to_string(g.staged.number) + ".msg";
    ReleaseStore(m);
  }
  return result;
}

// --- The start-up's finish of a step left under way ---

namespace {

// Why a journal file cannot be trusted, "" when it can: it must be a
// regular file of this user's that group and others may not write, where
// the file system keeps owners and modes at all (FAT and SMB do not).
std::string UntrustedJournalFile(const platform::FileInfo& f) {
  using Kind = platform::FileInfo::Kind;
  if (f.kind == Kind::kSymlink) return "is a symbolic link";
  if (f.kind != Kind::kRegular) return "is not a regular file";
  if (f.links != 1) return "has more than one name (a hard link)";
  if (f.owners_kept && !f.ours) return "belongs to another user";
  if (f.owners_kept && (f.mode & 022) != 0) return "may be written by group or others";
  return "";
}

bool IsNetmailName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 5 || !platform::EqualsIgnoringCase(name.substr(dot), ".msg")) {
    return false;
  }
  int32_t n = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    n = n * 10 + (name[i] - '0');
  }
  return n >= 1 && n <= msgstore::kHighestMessageNumber;
}

int32_t NumberOf(const std::string& path) {
  std::string dir, name;
  platform::SplitDosPath(path, &dir, &name);
  return std::atoi(name.c_str());
}

// Why the files a journal names are not what a step of this installation
// names, "" when they are: this base, its scratch files and numbered
// netmail in the configured netmail directory, attached files by plain
// names in the attachment directory, ranges of the base's three files.
std::string UntrustedRecord(const JournalRecord& r) {
  if (!platform::EqualsIgnoringCase(r.owner, HeaderFileName())) {
    return "belongs to the base " + util::PrintableName(r.owner) + ", not to this one";
  }
  if (r.groups.size() > static_cast<size_t>(msgstore::kScratchSlots)) return "names too many messages";
  auto bare = [](std::string d) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  };
  // The directory as it is named now (the files themselves may be gone).
  const std::string attach_dir = bare(Absolute(host::AttachDir().empty() ? "." : host::AttachDir()));
  for (const JournalGroup& g : r.groups) {
    if (g.placements.size() != 1) return "is not of a step of this program";
    const JournalPlacement& p = g.placements.front();
    std::string dir, name;
    if (!p.scratch.empty()) {
      platform::SplitDosPath(p.scratch, &dir, &name);
      if (dir != paths.netmailHost || msgstore::ScratchSlot(paths.stem, name) < 0) {
        return "names " + util::PrintableName(p.scratch) +
               ", which is not one of this installation's scratch files in the netmail directory";
      }
    }
    platform::SplitDosPath(p.name, &dir, &name);
    if (dir != paths.netmailHost || !IsNetmailName(name)) {
      return "names " + util::PrintableName(p.name) + ", which is no netmail message in the netmail directory";
    }
    for (const JournalRange& range : g.ranges) {
      if (range.file >= kBaseFiles) return "names a file that is not of the base";
    }
    for (const std::string& removal : g.removals) {
      platform::SplitDosPath(removal, &dir, &name);
      if (!util::IsPlainFileName(name) || bare(dir) != attach_dir) {
        return "names the attached file " + util::PrintableName(removal) +
               ", which is not in the attachment directory";
      }
    }
  }
  return "";
}

// Erases this installation's scratch files that no journal names: what a
// step that had not reached its journal left, and the probe's names. The
// names are this installation's alone.
void EraseOwnScratch(const JournalRecord* record) {
  platform::Env* env = CurrentEnv();
  env->Erase(paths.netmailHost + msgstore::ProbeName(paths.stem, 0));
  env->Erase(paths.netmailHost + msgstore::ProbeName(paths.stem, 1));
  for (int slot = 0; slot < msgstore::kScratchSlots; ++slot) {
    const std::string path = ScratchHost(slot);
    bool named = false;
    if (record != nullptr) {
      for (const JournalGroup& g : record->groups) named = named || g.placements.front().scratch == path;
    }
    if (named) continue;
    platform::FileInfo info;
    // Only a file of ours: anything else at the name is left alone, and
    // the write there makes room for itself.
    if (env->Stat(path, false, &info) == kOk && info.OwnRegularFile()) env->Erase(path);
  }
}

}  // namespace

bool FinishInterruptedStep(std::set<int32_t>* left_to_node) {
  left_to_node->clear();
  platform::Env* env = CurrentEnv();
  const std::string journal = paths.journal;
  platform::FileInfo file;
  const Status found = env->Stat(journal, false, &file);
  if (found == kFileNotFound || found == kPathNotFound) {
    // A step cut short before its journal: the messages are still whole
    // in the base and go again; their netmail must not.
    EraseOwnScratch(nullptr);
    return true;
  }
  // The journal lies beside the BBS's files, and whoever may write there
  // may write it: it is trusted only as a file nobody else could have
  // written, and only with the files a step of this installation names.
  std::string why = found != kOk ? "cannot be looked at (" + std::string(DescribeStatus(found)) + ")"
                                 : UntrustedJournalFile(file);
  std::vector<uint8_t> bytes;
  if (why.empty()) {
    const Status read = sharedio::ReadJournalFile(journal, &bytes);
    if (read != kOk) why = "cannot be read (" + std::string(DescribeStatus(read)) + ")";
  }
  JournalRecord record;
  sharedio::JournalPosition position;
  sharedio::JournalState state = sharedio::JournalState::kNone;
  if (why.empty()) {
    state = sharedio::DecodeJournalFile(bytes, &record, &position);
    if (state == sharedio::JournalState::kOtherFormat) why = "is of another format";
  }
  if (why.empty() && state == sharedio::JournalState::kNone) {
    // Ended, or cut short while it was written: no step is under way.
    env->Erase(journal);
    EraseOwnScratch(nullptr);
    return true;
  }
  if (why.empty()) why = UntrustedRecord(record);
  if (!why.empty()) {
    Distrust(JournalNamed() + " " + why + "; it was left alone and the scan is skipped");
    return false;
  }
  if (!host::LockAll(kFinishSlots, false)) {
    WarnLine("the message base could not be held to finish " + JournalNamed() +
             "; the scan is skipped, the next run finishes it");
    NoteTrouble(Trouble::kBaseHeld);
    return false;
  }

  // Each netmail of the step: published when its scratch file is still
  // there and holds what the journal recorded; when the scratch file is
  // gone, it was published (the name holds it, or a mailer took it).
  bool resumed = false;
  bool renamed = false;
  for (JournalGroup& g : record.groups) {
    JournalPlacement& p = g.placements.front();
    if (p.scratch.empty()) continue;
    platform::FileInfo left;
    const Status at = env->Stat(p.scratch, false, &left);
    if (at == kFileNotFound || at == kPathNotFound) continue;
    if (at != kOk || !left.OwnRegularFile() || !msgstore::HoldsFile(p.scratch, p.size, p.checksum, &left)) {
      host::UnlockAll();
      Distrust(JournalNamed() + " names the scratch file " + util::PrintableName(p.scratch) +
               ", which does not hold what the journal recorded (or is not a file of this user's "
               "alone); it was left alone and the scan is skipped");
      return false;
    }
    Status s = msgstore::PublishFile(p.scratch, left, p.name);
    while (s == kFileExists) {
      // The name was taken since: after the highest number, as the step
      // would have done, and the journal says so before the base changes.
      msgstore::FidoMsgDir store;
      store.SetDirectory(paths.netmailHost);
      const int32_t n = store.NumberAfterTaken(NumberOf(p.name));
      if (n > msgstore::kHighestMessageNumber) {
        s = msgstore::kNoFreeNumber;
        break;
      }
      p.name = NetmailHost(n);
      if (!resumed) {
        s = journal_file->Resume(position, file);
        resumed = s == kOk;
      }
      if (s == kOk) s = journal_file->Amend(record);
      if (s == kOk) s = msgstore::PublishFile(p.scratch, left, p.name);
    }
    if (s != kOk) {
      host::UnlockAll();
      WarnLine("message " + std::to_string(g.key) +
               ": the netmail of an interrupted export could not be numbered (" + DescribeStatus(s) +
               "); it stays as " + util::PrintableName(p.scratch) + " and the scan is skipped");
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
    renamed = true;
  }
  if (renamed) {
    Status s = env->CommitDirectory(paths.netmailHost);
    if (s != kOk && s != kInvalidFunction) {
      host::UnlockAll();
      WarnLine("the netmail directory could not be flushed (" + std::string(DescribeStatus(s)) +
               "); the scan is skipped, the next run finishes " + JournalNamed());
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
  }

  // A message's ranges are written all or none: a range that holds bytes
  // no point of the step could have left there was worked on by a node,
  // and the node's is then that message's whole removal. A per-range
  // check could be fooled by a node that puts a value back.
  const std::vector<sharedio::FileHandle*> files = BaseFiles();
  std::vector<int> foreign = sharedio::ForeignRanges(record, files);
  // A later message's ranges were worked out on top of a left one's: where
  // they share bytes (the subboard's counters, a chain), they are left too,
  // with the shared ranges counted as changed.
  std::set<std::pair<int, int64_t>> left_bytes;
  std::vector<bool> take;
  for (size_t i = 0; i < record.groups.size(); ++i) {
    if (record.groups[i].key < 0) {
      take.push_back(false);  // left to a node by an earlier run
      continue;
    }
    int shared = 0;
    for (const JournalRange& r : record.groups[i].ranges) {
      for (size_t k = 0; k < r.before.size(); ++k) {
        if (left_bytes.count({r.file, static_cast<int64_t>(r.offset) + static_cast<int64_t>(k)}) != 0) {
          ++shared;
          break;
        }
      }
    }
    if (foreign[i] == 0 && shared > 0) foreign[i] = shared;
    take.push_back(foreign[i] == 0);
    if (take.back()) continue;
    for (const JournalRange& r : record.groups[i].ranges) {
      for (size_t k = 0; k < r.before.size(); ++k) {
        left_bytes.insert({r.file, static_cast<int64_t>(r.offset) + static_cast<int64_t>(k)});
      }
    }
  }
  const Status applied = sharedio::ApplyGroups(record, take, files);
  if (applied != kOk) {
    host::UnlockAll();
    WarnLine("the message base could not be flushed (" + std::string(DescribeStatus(applied)) +
             "); the scan is skipped, the next run finishes " + JournalNamed());
    NoteTrouble(Trouble::kNoOutput);
    return false;
  }
  std::string removed;
  for (size_t i = 0; i < record.groups.size(); ++i) {
    const JournalGroup& g = record.groups[i];
    const std::string number = std::to_string(g.key < 0 ? -g.key : g.key);
    if (g.key < 0) {
      NewsLine("   Message " + number + ": its netmail went out, but a node changed its records " +
               "before its removal from the base was completed; it stays there until the sysop " +
               "has seen to it and removed the journal; see the README.");
      NoteTrouble(Trouble::kNeedsSysop);
      left_to_node->insert(-g.key);
    } else if (take[i]) {
      for (const std::string& path : g.removals) {
        env->Erase(path);
        removed = path;
      }
      NewsLine("   Message " + number + ": the export that an interrupted run began was finished.");
    } else {
      NewsLine("   Message " + number + ": its netmail was written, but its removal from the base " +
               "could not be completed: a node changed " + std::to_string(foreign[i]) +
               " of the records since; see the README.");
      NoteTrouble(Trouble::kNeedsSysop);
      left_to_node->insert(g.key);
    }
  }
  if (!removed.empty()) CommitDirectoryOf(removed);
  if (left_to_node->empty()) {
    if (journal_file) journal_file->Close();
    journal_file = std::make_unique<sharedio::JournalFile>(paths.journal);
    env->Erase(journal);
    CommitDirectoryOf(journal);
  } else {
    // The messages left to a node went out as netmail but are whole in the
    // base: the journal keeps naming them (by a negative key, with nothing
    // to write or erase), so that no later run exports them again, until
    // the sysop has seen to them and removed it (see the README).
    JournalRecord left;
    left.owner = record.owner;
    for (size_t i = 0; i < record.groups.size(); ++i) {
      if (take[i]) continue;
      JournalGroup g;
      g.key = record.groups[i].key < 0 ? record.groups[i].key : -record.groups[i].key;
      g.placements.push_back(record.groups[i].placements.front());
      g.placements.front().scratch.clear();
      left.groups.push_back(std::move(g));
    }
    Status s = resumed ? kOk : journal_file->Resume(position, file);
    if (s == kOk) s = journal_file->Amend(left);
    if (s != kOk) {
      WarnLine(JournalNamed() + " could not be written again (" + std::string(DescribeStatus(s)) +
               "); it still names every message of the step");
      NoteTrouble(Trouble::kNoOutput);
    }
    journal_file->Close();  // kept: a step is under way
    journal_file = std::make_unique<sharedio::JournalFile>(paths.journal);
  }
  EraseOwnScratch(nullptr);
  host::UnlockAll();
  host::ReadSubboardHeader(host::CurrentBase);
  return true;
}

}  // namespace vantor::exporter
