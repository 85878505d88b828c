#include "exporter/export_step.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/exporter_run.h"
#include "exporter/run_report.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "msgstore/block_io.h"
#include "msgstore/scratch_names.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "sharedio/shared_file.h"
#include "sharedio/write_staging.h"
#include "util/text.h"
#include "util/names.h"

namespace vantor::exporter {

using platform::CurrentEnv;

namespace {

// Cache slots of the hold in which a journal is finished: the fewest a hold
// takes, as the finish reads and writes its ranges directly, not through
// the cache.
constexpr int16_t kFinishSlots = 1;

// Host paths of the run, worked out once: a path that names a file not
// yet there costs a search of its directory at every use.
struct RunPaths {
  std::string journal;       // as the Env takes it
  std::string netmailHost;   // the netmail directory, absolute, with "/"
  std::string scratchHost;   // the scratch file, absolute
};
RunPaths paths;
std::unique_ptr<JournalFile> journal_file;

std::string JournalPath() { return paths.journal; }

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

std::string BaseName(const std::string& path) {
  std::string dir, name;
  platform::SplitDosPath(path, &dir, &name);
  return name;
}

sharedio::SharedFile* FileOf(BaseFile kind) {
  switch (kind) {
    case BaseFile::kHeader: return &host::CurrentBase.HeaderFile;
    case BaseFile::kText: return &host::CurrentBase.TextFile;
    case BaseFile::kMember: return &host::CurrentBase.MemberFile;
  }
  return nullptr;
}

bool KindOf(const sharedio::FileHandle* file, BaseFile* kind) {
  for (BaseFile k : {BaseFile::kHeader, BaseFile::kText, BaseFile::kMember}) {
    if (&FileOf(k)->File == file) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// A journal that cannot be taken as it stands: the sysop must look at it.
void Distrust(const std::string& text) {
  WarnLine(text);
  NoteTrouble(Trouble::kNeedsSysop);
}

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

// Gives a scratch file left by a killed step its number, as the step would
// have: after the highest number in its directory, never over a file.
Status PublishLeftScratch(const Journal& j, std::string* name) {
  std::string dir, file;
  platform::SplitDosPath(j.scratch, &dir, &file);
  msgstore::FidoMsgDir store;
  store.SetDirectory(dir);
  msgstore::StagedMessage staged;
  staged.scratch = j.scratch;
  // The file the journal's step wrote, as the start-up found it: that one
  // is given its number, and no other.
  if (CurrentEnv()->Stat(j.scratch, false, &staged.written) != kOk) return kFileNotFound;
  staged.number = std::max<int32_t>(store.HighestNumber(), 1) + 1;
  if (staged.number > msgstore::kHighestMessageNumber) return msgstore::kNoFreeNumber;
  const Status s = store.PublishStaged(&staged);
  *name = staged.name;
  return s;
}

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

// Why the files a journal names are not what a step of this installation
// names, "" when they are: this base, its scratch file in the configured
// netmail directory, an attached file by a plain name in the attachment
// directory.
std::string UntrustedJournal(const Journal& j) {
  if (!platform::EqualsIgnoringCase(j.baseName, HeaderFileName())) {
    return "belongs to the base " + util::PrintableName(j.baseName) + ", not to this one";
  }
  if (!j.scratch.empty()) {
    std::string dir, name;
    platform::SplitDosPath(j.scratch, &dir, &name);
    if (dir != paths.netmailHost || !platform::EqualsIgnoringCase(name, RunNumbering.scratchName)) {
      return "names " + util::PrintableName(j.scratch) +
             ", which is not this installation's scratch file in the netmail directory";
    }
  }
  if (!j.attachment.empty()) {
    std::string dir, name;
    platform::SplitDosPath(j.attachment, &dir, &name);
    auto bare = [](std::string d) {
      while (d.size() > 1 && d.back() == '/') d.pop_back();
      return d;
    };
    // The directory as it is named now (the file itself may be gone).
    const std::string attach_dir = host::AttachDir().empty() ? "." : host::AttachDir();
    if (!util::IsPlainFileName(name) || bare(dir) != bare(Absolute(attach_dir))) {
      return "names the attached file " + util::PrintableName(j.attachment) +
             ", which is not in the attachment directory";
    }
  }
  return "";
}

// Whether a range holds what this step left there: its bytes from before,
// or the first part of its bytes from after and the rest from before. The
// step writes each range in one write, and a disk that fills up during it
// stores only a first part; that is no node's change, and the range is
// written again.
bool StillOurs(const JournalEntry& e, const std::vector<uint8_t>& now) {
  size_t written = 0;
  while (written < now.size() && now[written] == e.after[written]) ++written;
  return std::equal(now.begin() + static_cast<std::ptrdiff_t>(written), now.end(),
                    e.before.begin() + static_cast<std::ptrdiff_t>(written));
}

}  // namespace

void PrepareSteps() {
  RunNumbering = msgstore::NetmailNumbering{};
  RunNumbering.scratchName =
      msgstore::InstallationScratchName(Absolute(host::CurrentBase.HeaderFile.File.path));
  paths.journal = JournalPathFor(host::CurrentBase.HeaderFile.File.path);
  const std::string dir = NetmailDirectory();
  paths.netmailHost = Absolute(dir.empty() ? "." : dir);
  if (paths.netmailHost.empty() || paths.netmailHost.back() != '/') paths.netmailHost += '/';
  paths.scratchHost = paths.netmailHost + RunNumbering.scratchName;
  journal_file = std::make_unique<JournalFile>(paths.journal);
}

std::string ScratchStem() {
  const std::string& name = RunNumbering.scratchName;
  return name.substr(0, name.find('.'));
}

void EndSteps() {
  if (journal_file) journal_file->Close();
  journal_file.reset();
}

Status ExportAndDelete(int32_t n, PreparedExport* prepared, std::string* netmail, std::string* why) {
  platform::Env* env = CurrentEnv();
  msgstore::StagedMessage staged;
  const Status stage = StagePreparedExport(prepared, &staged, why);
  if (stage != kOk) return stage;

  // The deletion, worked out whole in memory: its writes, the cache's
  // early write-backs included, stay staged until the journal holds them.
  sharedio::BeginStaging();
  std::string attachment;
  host::DeleteMessage(n, &attachment);
  host::FlushHeld();
  std::vector<sharedio::StagedChange> changes = sharedio::EndStaging();

  Journal j;
  j.msgNumber = n;
  j.baseName = HeaderFileName();
  j.scratch = staged.scratch.empty() ? "" : paths.scratchHost;
  j.netmail = paths.netmailHost + util::LowerCopy(BaseName(staged.name));
  j.attachment = Absolute(attachment);
  // The deletion changes the base's three files alone; a change to any
  // other file is still made, after the journaled ones, only not journaled.
  std::vector<sharedio::StagedChange> elsewhere;
  for (sharedio::StagedChange& c : changes) {
    JournalEntry e;
    if (!KindOf(c.file, &e.file)) {
      elsewhere.push_back(std::move(c));
      continue;
    }
    e.offset = c.offset;
    e.before = std::move(c.before);
    e.after = std::move(c.after);
    j.entries.push_back(std::move(e));
  }
  const std::string journal = JournalPath();
  if (!journal_file) journal_file = std::make_unique<JournalFile>(journal);
  const Status written = journal_file->Begin(j, kSyncJournal);
  if (written != kOk) {
    // Without the journal the step cannot be made whole after a kill: the
    // message stays, and so must no netmail of it.
    env->Erase(staged.scratch.empty() ? staged.name : staged.scratch);
    prepared->store->CloseStore();
    prepared->store.reset();
    *why = "the journal " + util::PrintableName(journal) + " could not be written (" +
           DescribeStatus(written) + ")";
    return written;
  }
  const Status published = PublishPreparedExport(prepared, &staged, why);
  if (published != kOk) {
    journal_file->End();
    return published;
  }

  for (const JournalEntry& e : j.entries) {
    sharedio::WriteAt(FileOf(e.file)->File, e.after.data(), e.offset,
                      static_cast<uint16_t>(e.after.size()));
  }
  for (const sharedio::StagedChange& c : elsewhere) {
    sharedio::WriteAt(*c.file, c.after.data(), c.offset, static_cast<uint16_t>(c.after.size()));
  }
  if (!attachment.empty()) EraseAttachment(attachment, *prepared);
  journal_file->End();
  // As the sysop finds it: the directory as configured, the name as on disk.
  std::string dir, name;
  platform::SplitDosPath(staged.name, &dir, &name);
  *netmail = dir + util::LowerCopy(name);
  return kOk;
}

bool FinishInterruptedStep(int32_t* left_to_node) {
  *left_to_node = 0;
  platform::Env* env = CurrentEnv();
  const std::string journal = JournalPath();
  const std::string scratch = NetmailDirectory() + RunNumbering.scratchName;
  // The probe's name (see StageNewMessage) is never in a journal: a run
  // killed between the probe's two renames leaves it, and nothing else.
  env->Erase(msgstore::ProbeName(scratch));
  platform::FileInfo file;
  const Status found = env->Stat(journal, false, &file);
  if (found == kFileNotFound || found == kPathNotFound) {
    // A step killed before its journal: the message is still whole in the
    // base and goes again; its netmail must not.
    env->Erase(scratch);
    return true;
  }
  // The journal lies beside the BBS's files, and whoever may write there
  // may write it: it is trusted only as a file nobody else could have
  // written, and only with the files a step of this installation names.
  std::string why = found != kOk ? "cannot be looked at (" + std::string(DescribeStatus(found)) + ")"
                                 : UntrustedJournalFile(file);
  std::vector<uint8_t> bytes;
  Status read = kOk;
  if (why.empty()) {
    read = ReadJournalFile(journal, &bytes);
    if (read != kOk) why = "cannot be read (" + std::string(DescribeStatus(read)) + ")";
  }
  Journal j;
  if (why.empty() && !DecodeJournal(bytes, &j)) {
    // Cut short by a kill while it was written: the step had not begun.
    env->Erase(journal);
    env->Erase(scratch);
    return true;
  }
  if (why.empty()) why = UntrustedJournal(j);
  if (!why.empty()) {
    Distrust("the journal " + util::PrintableName(journal) + " " + why +
             "; it was left alone and the scan is skipped");
    return false;
  }
  if (!host::LockAll(kFinishSlots, false)) {
    WarnLine("the message base could not be held to finish the journal " +
             util::PrintableName(journal) + "; the scan is skipped, the next run finishes it");
    NoteTrouble(Trouble::kBaseHeld);
    return false;
  }

  const std::string number = std::to_string(j.msgNumber);
  const std::string attachment = j.attachment;
  platform::FileInfo left;
  if (!j.scratch.empty() && env->Stat(j.scratch, false, &left) == kOk && !left.OwnRegularFile()) {
    host::UnlockAll();
    Distrust("the journal " + util::PrintableName(journal) + " names the scratch file " +
             util::PrintableName(j.scratch) +
             ", which is not a file of this user's alone; it was left alone and the scan is skipped");
    return false;
  }
  if (!j.scratch.empty() && msgstore::FileExistsByName(j.scratch)) {
    std::string name;
    const Status s = PublishLeftScratch(j, &name);
    if (s != kOk) {
      host::UnlockAll();
      WarnLine("message " + number + ": the netmail of an interrupted export could not be numbered (" +
               DescribeStatus(s) + "); it stays as " + util::PrintableName(j.scratch) +
               " and the scan is skipped");
      NoteTrouble(Trouble::kNoOutput);
      return false;
    }
  }

  int changed = 0;
  for (const JournalEntry& e : j.entries) {
    sharedio::SharedFile& f = *FileOf(e.file);
    // A file that no longer reaches the range (a repair of the base cut it
    // short) was changed too; reading there would stop every later run.
    int64_t size = 0;
    if (env->FileSize(f.File.handle, &size) != kOk ||
        e.offset + static_cast<int64_t>(e.before.size()) > size) {
      ++changed;
      continue;
    }
    std::vector<uint8_t> now(e.before.size());
    sharedio::ReadAt(f.File, now.data(), e.offset, static_cast<uint16_t>(now.size()));
    if (now == e.after) continue;
    if (!StillOurs(e, now)) {
      ++changed;  // a node changed it since the kill: it is the node's now
      continue;
    }
    sharedio::WriteAt(f.File, e.after.data(), e.offset, static_cast<uint16_t>(e.after.size()));
  }
  if (changed == 0) {
    if (!attachment.empty()) env->Erase(attachment);
    NewsLine("   Message " + number + ": the export that an interrupted run began was finished.");
  } else {
    NewsLine("   Message " + number + ": its netmail was written, but its removal from the base " +
             "could not be completed: a node changed " + std::to_string(changed) +
             " of the records since; see the README.");
    NoteTrouble(Trouble::kNeedsSysop);
    *left_to_node = j.msgNumber;
  }
  env->Erase(journal);
  host::UnlockAll();
  host::ReadSubboardHeader(host::CurrentBase);
  return true;
}

}  // namespace vantor::exporter
