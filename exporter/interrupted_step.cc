#include "exporter/interrupted_step.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/export_message.h"
#include "exporter/run_report.h"
#include "exporter/step_support.h"
#include "host/base_hold.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/removal_finish.h"
#include "host/removal_stages.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/netmail_publish.h"
#include "msgstore/scratch_names.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "sharedio/journal.h"
#include "sharedio/write_staging.h"
#include "util/names.h"

namespace vantor::exporter {

using platform::CurrentEnv;
using sharedio::JournalGroup;
using sharedio::JournalPlacement;
using sharedio::JournalRecord;

namespace {

// Cache slots of the hold in which a journal is finished: as many as a
// batch's, since the finish works out removals as a batch does.
constexpr int16_t kFinishSlots = 15;

// Hooks for the tests' mutation check: the finish of the counts written
// as the step's bytes, as an earlier version did.
bool replay_counts_as_bytes = false;

// A journal that cannot be taken as it stands: the sysop must look at it.
void Distrust(const std::string& text) {
  WarnLine(text);
  NoteTrouble(Trouble::kNeedsSysop);
}

int32_t NumberOf(const std::string& path) {
  std::string dir, name;
  platform::SplitDosPath(path, &dir, &name);
  return std::atoi(name.c_str());
}

// Why the files a journal names are not what a step of this installation
// names, "" when they are: this base, its scratch files and numbered
// netmail in the configured netmail directory, attached files by plain
// names in the attachment directory, ranges of the base's three files in
// the stages a removal has, and for each message what it is.
std::string UntrustedRecord(const JournalRecord& r) {
  const StepPaths& paths = Paths();
  if (!platform::EqualsIgnoringCase(r.owner, HeaderFileName())) {
    return "belongs to the base " + util::PrintableName(r.owner) + ", not to this one";
  }
  if (r.groups.size() > static_cast<size_t>(msgstore::kScratchSlots)) return "names too many messages";
  if (r.stage > host::kLastRemovalStage) return "is not of a step of this program";
  for (const sharedio::JournalRange& range : r.ranges) {
    if (range.file >= kBaseFiles) return "names a file that is not of the base";
    if (range.stage < host::kRelinkStage || range.stage > host::kLastRemovalStage) {
      return "is not of a step of this program";
    }
  }
  auto bare = [](std::string d) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  };
  // The directory as it is named now (the files themselves may be gone).
  const std::string attach_dir = bare(Absolute(host::AttachDir().empty() ? "." : host::AttachDir()));
  for (const JournalGroup& g : r.groups) {
    host::RemovedMessage m;
    if (g.placements.size() != 1 || !host::RemovedMessage::Decode(g.identity, &m) ||
        m.header.MsgNumber() != g.key) {
      return "is not of a step of this program";
    }
    const JournalPlacement& p = g.placements.front();
    std::string dir, name;
    if (!p.scratch.empty()) {
      platform::SplitDosPath(p.scratch, &dir, &name);
      if (dir != paths.netmailHost || msgstore::ScratchSlot(paths.stem, name) < 0) {
        return "names " + util::PrintablePath(p.scratch) +
               ", which is not one of this installation's scratch files in the netmail directory";
      }
    }
    platform::SplitDosPath(p.name, &dir, &name);
    if (dir != paths.netmailHost || !msgstore::IsNetmailFileName(name)) {
      return "names " + util::PrintableName(p.name) + ", which is no netmail message in the netmail directory";
    }
    for (const sharedio::JournalRemoval& removal : g.removals) {
      platform::SplitDosPath(removal.path, &dir, &name);
      if (!util::IsPlainFileName(name) || bare(dir) != attach_dir) {
        return "names the attached file " + util::PrintablePath(removal.path) +
               ", which is not in the attachment directory";
      }
    }
  }
  return "";
}

// Erases this installation's scratch files that no journal names: what a
// step that had not reached its journal left, and the probe's names. The
// names are this installation's alone. Called only once no journal that
// could name them is left on the disk.
void EraseOwnScratch() {
  platform::Env* env = CurrentEnv();
  const StepPaths& paths = Paths();
  env->Erase(paths.netmailHost + msgstore::ProbeName(paths.stem, 0));
  env->Erase(paths.netmailHost + msgstore::ProbeName(paths.stem, 1));
  for (int slot = 0; slot < msgstore::kScratchSlots; ++slot) {
    const std::string path = ScratchHost(slot);
    platform::FileInfo info;
    // Only a file of ours: anything else at the name is left alone, and
    // the write there makes room for itself.
    if (env->Stat(path, false, &info) == kOk && OwnScratch(info)) env->Erase(path);
  }
}

// Removes a journal that holds no step, durably; only then may what it
// could have named go.
bool RemoveJournalFile(const std::string& journal) {
  platform::Env* env = CurrentEnv();
  const Status erased = env->Erase(journal);
  if (erased != kOk && erased != kFileNotFound) return false;
  std::string dir, name;
  platform::SplitDosPath(journal, &dir, &name);
  const Status flushed = env->CommitDirectory(dir.empty() ? "." : dir);
  return flushed == kOk || flushed == kInvalidFunction;
}

// The journal's placements published in the netmail directory. False,
// with its line, when one cannot be: the scan is skipped then.
bool PublishPlacements(JournalRecord* record, const sharedio::JournalPosition& position,
                       const platform::FileInfo& file, bool* resumed) {
  platform::Env* env = CurrentEnv();
  bool renamed = false;
  for (JournalGroup& g : record->groups) {
    JournalPlacement& p = g.placements.front();
    if (p.scratch.empty()) continue;
    platform::FileInfo left;
    const Status at = env->Stat(p.scratch, false, &left);
    // Gone from the very directory the step wrote into: it was published
    // (the name holds it, or a mailer took it).
    if (at == kFileNotFound || at == kPathNotFound) continue;
    bool finished = false;
    Status s = at == kOk ? msgstore::FinishPublishing(p.scratch, left, p.name, p.size, p.checksum, &finished)
                         : at;
    if (s == kOk && finished) {
      renamed = true;
      continue;
    }
    if (s != kOk || !OwnScratch(left) || !msgstore::HoldsFile(p.scratch, p.size, p.checksum, &left)) {
      Distrust(JournalNamed() + " names the scratch file " + util::PrintablePath(p.scratch) +
               ", which does not hold what the journal recorded (or is not a file of this user's "
               "alone); it was left alone and the scan is skipped");
      return false;
    }
    s = msgstore::PublishFile(p.scratch, left, p.name);
    while (s == kFileExists) {
      // The name was taken since: after the highest number, as the step
      // would have done, and the journal says so before the base changes.
      msgstore::FidoMsgDir store;
      store.SetDirectory(Paths().netmailHost);
      const int32_t n = store.NumberAfterTaken(NumberOf(p.name));
      if (n > msgstore::kHighestMessageNumber) {
        s = msgstore::kNoFreeNumber;
        break;
      }
      p.name = NetmailHost(n);
      if (!*resumed) {
        s = RunJournal().Resume(position, file);
        *resumed = s == kOk;
      }
      if (s == kOk) s = RunJournal().Amend(*record);
      if (s == kOk) s = msgstore::PublishFile(p.scratch, left, p.name);
    }
    if (s != kOk) {
      WarnLine("message " + std::to_string(g.key) +
               ": the netmail of an interrupted export could not be numbered (" + DescribeStatus(s) +
               "); it stays as " + util::PrintablePath(p.scratch) + " and the scan is skipped");
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
    renamed = true;
  }
  if (renamed) {
    const Status s = env->CommitDirectory(Paths().netmailHost);
    if (s != kOk && s != kInvalidFunction) {
      WarnLine("the netmail directory could not be flushed (" + std::string(DescribeStatus(s)) +
               "); the scan is skipped, the next run finishes " + JournalNamed());
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
  }
  return true;
}

// The mutation check's finish of the counts: the step's bytes of the
// .HDR's header written as they are, whatever the nodes did since.
void ReplayCountsAsBytes(const JournalRecord& record) {
  for (const sharedio::JournalRange& r : record.ranges) {
    if (r.stage == host::kCountStage) {
      sharedio::WriteAt(*host::BaseFiles()[r.file], r.after.data(), r.offset, static_cast<uint16_t>(r.after.size()));
      CurrentEnv()->CommitData(host::BaseFiles()[r.file]->handle);
    }
  }
}

// Whether no node changed anything of the step since the crash: every
// byte it changes holds the value before the step or the one it leaves,
// and each message's record still holds the message, where it is not
// marked free (its mark and free link are among the bytes the step
// changes, and hold one of their two values).
bool Untouched(const JournalRecord& record, const std::vector<host::RemovedMessage>& messages) {
  if (!sharedio::RangesHoldTheStepsBytes(record, host::BaseFiles())) return false;
  for (const host::RemovedMessage& m : messages) {
    host::MessageHeader now;
    if (!host::ReadMsgHeader(now, m.record)) return false;
    if (now.Status() != host::kFreedStatus && !host::IsMessage(now, m)) return false;
  }
  return true;
}

}  // namespace

void ReplayCountsAsBytesForTest(bool on) { replay_counts_as_bytes = on; }

bool FinishInterruptedStep(std::vector<HeldMessage>* held) {
  held->clear();
  platform::Env* env = CurrentEnv();
  const StepPaths& paths = Paths();
  const std::string journal = paths.journal;

  // Messages an earlier run left to the sysop stay his.
  const std::string held_why = LoadHeldMessages(paths.held, held);
  if (!held_why.empty()) {
    Distrust("the list of held messages " + util::PrintablePath(paths.held) + " " + held_why +
             "; it was left alone and the scan is skipped");
    return false;
  }

  platform::FileInfo file;
  const Status found = env->Stat(journal, false, &file);
  if (found == kFileNotFound || found == kPathNotFound) {
    // A step cut short before its journal: the messages are still whole
    // in the base and go again; their netmail must not.
    EraseOwnScratch();
    return true;
  }
  // The journal lies beside the BBS's files, and whoever may write there
  // may write it: it is trusted only as a file nobody else could have
  // written, and only with the files a step of this installation names.
  std::string why = found != kOk ? "cannot be looked at (" + std::string(DescribeStatus(found)) + ")"
                                 : UntrustedPrivateFile(file);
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
    if (RemoveJournalFile(journal)) EraseOwnScratch();
    return true;
  }
  if (!why.empty()) {
    Distrust(JournalNamed() + " " + why + "; it was left alone and the scan is skipped");
    return false;
  }
  // Its netmail went into one directory: a missing scratch file counts as
  // published only there, never in another directory or on an empty
  // mount point.
  sharedio::JournalEntryId directory;
  if (!NetmailDirectoryEntry(&directory) || !(directory == record.directory)) {
    Distrust(JournalNamed() + " belongs to a step that wrote into the netmail directory " +
             util::PrintablePath(NetmailDirectory()) + ", which is " +
             (directory.Known() ? "another directory now (another file system may be mounted there)"
                                : "not there now (not mounted?)") +
             "; it was left alone and the scan is skipped");
    return false;
  }
  why = UntrustedRecord(record);
  if (!why.empty()) {
    Distrust(JournalNamed() + " " + why + "; it was left alone and the scan is skipped");
    return false;
  }

  host::BaseHold hold(kFinishSlots, true);
  if (!hold.held()) {
    WarnLine("the message base could not be held to finish " + JournalNamed() +
             "; the scan is skipped, the next run finishes it");
    NoteTrouble(Trouble::kBaseHeld);
    return false;
  }
  bool resumed = false;
  if (!PublishPlacements(&record, position, file, &resumed)) return false;

  std::vector<host::RemovedMessage> messages;
  for (const JournalGroup& g : record.groups) {
    host::RemovedMessage m;
    host::RemovedMessage::Decode(g.identity, &m);
    messages.push_back(m);
  }
  JournalRecord rest = record;
  host::RemovalFinish finish;
  std::vector<HeldMessage> changed;
  // What a stop left half written in a field is the step's own, and is
  // written whole first: it holds, byte by byte, one of the step's two
  // values.
  if (sharedio::CompleteTornRuns(record, host::BaseFiles()) != kOk) {
    WarnLine("the message base could not be flushed; the scan is skipped, the next run finishes " + JournalNamed());
    NoteTrouble(Trouble::kNoOutput);
    return false;
  }
  if (Untouched(record, messages)) {
    // No node changed a byte of the step since: it is finished from its
    // own bytes, stage by stage, as it would have gone on.
    finish.found.assign(record.groups.size(), host::RemovalFound::kRemoved);
  } else {
    // The removals, finished on the base as the nodes left it, worked out
    // in memory first.
    sharedio::BeginStaging();
    finish = host::FinishRemovals(record.stage, sharedio::StepImage(record), messages);
    host::FlushHeld();
    std::vector<sharedio::StagedChange> changes = sharedio::TakeStagedGroup();
    sharedio::DiscardStaging();

    // The finish is a step of its own, journaled before it writes: of the
    // messages it still removes, with its own changes' ranges.
    rest.groups.clear();
    for (size_t i = 0; i < record.groups.size(); ++i) {
      if (finish.found[i] == host::RemovalFound::kRemoved) rest.groups.push_back(record.groups[i]);
      if (finish.found[i] == host::RemovalFound::kChangedByNode) {
        const host::MessageHeader& h = messages[i].header;
        changed.push_back(HeldMessage{h.MsgNumber(), h.ThreadKey(), host::Fingerprint(h),
                                      record.groups[i].placements.front().name});
      }
    }
    rest.ranges = host::RemovalRanges({changes});
  }
  if (!changed.empty()) {
    // Named as held before the journal stops naming them.
    const Status s = AddHeldMessages(paths.held, changed);
    if (s != kOk) {
      WarnLine("the list of held messages " + util::PrintablePath(paths.held) + " could not be written (" +
               DescribeStatus(s) + "); the scan is skipped, the next run finishes " + JournalNamed());
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
    held->insert(held->end(), changed.begin(), changed.end());
  }
  if (!resumed) {
    const Status s = RunJournal().Resume(position, file);
    resumed = s == kOk;
    if (!resumed) {
      WarnLine(JournalNamed() + " could not be opened again (" + DescribeStatus(s) +
               "); the scan is skipped, the next run finishes it");
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
  }
  Status s = rest == record ? kOk : RunJournal().Amend(rest);
  if (s == kOk) s = WriteStepStages(&rest);
  if (s == kOk && replay_counts_as_bytes) ReplayCountsAsBytes(record);
  if (s != kOk) {
    hold.KeepUntilExit();
    WarnLine("the message base could not be written (" + std::string(DescribeStatus(s)) +
             "); the scan is skipped, the next run finishes " + JournalNamed());
    NoteTrouble(Trouble::kNoOutput);
    return false;
  }
  std::string removed;
  for (const JournalGroup& g : rest.groups) {
    for (const sharedio::JournalRemoval& removal : g.removals) {
      EraseRemoved(removal);
      removed = removal.path;
    }
  }
  if (!removed.empty()) CommitDirectoryOf(removed);

  for (size_t i = 0; i < record.groups.size(); ++i) {
    const std::string number = std::to_string(record.groups[i].key);
    switch (finish.found[i]) {
      case host::RemovalFound::kRemoved:
        NewsLine("   Message " + number + ": the export that an interrupted run began was finished.");
        break;
      case host::RemovalFound::kRemovedByNode:
        NewsLine("   Message " + number + ": the export that an interrupted run began was finished; a node "
                 "had removed the message from the base since.");
        break;
      case host::RemovalFound::kChangedByNode:
        NewsLine("   Message " + number + ": its netmail went out, but a node changed the message before its "
                 "removal from the base was finished; it stays there, and no run exports it again until "
                 "the sysop has seen to it; see the README.");
        NoteTrouble(Trouble::kNeedsSysop);
        break;
    }
  }
  for (const std::string& w : finish.warnings) {
    WarnLine(w + "; see the README");
    NoteTrouble(Trouble::kNeedsSysop);
  }

  // Done: the journal goes, durably, and only then what no journal names.
  s = RunJournal().End();
  RenewRunJournal();
  if (s == kOk && RemoveJournalFile(journal)) {
    EraseOwnScratch();
  } else if (s != kOk) {
    hold.KeepUntilExit();
    WarnLine(JournalNamed() + " could not be ended (" + std::string(DescribeStatus(s)) +
             "); the next run finishes its step again");
    NoteTrouble(Trouble::kNoOutput);
    return false;
  }
  hold.Release();
  host::ReadSubboardHeader(host::CurrentBase);
  return true;
}

}  // namespace vantor::exporter
