/*
 * Keeps the paths and the one journal file that the steps of a run share, with the file checks and
 * erasures around them. SetUpStepPaths derives everything from the header file's path in
 * CurrentBase and the netmail directory, so both must be settled before it is called. The path and
 * journal helpers then read that state, and the journal object is replaced or dropped only after
 * it is closed.
 */
#include "exporter/step_support.h"

#include <memory>

#include "exporter/export_journal.h"
#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "exporter/run_report.h"
#include "host/message_base.h"
#include "host/removal_stages.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "platform/path_map.h"
#include "util/names.h"

namespace vantor::exporter {

using platform::CurrentEnv;

namespace {

StepPaths paths;
std::unique_ptr<sharedio::JournalFile> journal_file;

}  // namespace

const StepPaths& Paths() { return paths; }

void SetUpStepPaths() {
  paths.stem = msgstore::InstallationScratchStem(Absolute(host::CurrentBase.HeaderFile.File.path));
  paths.journal = JournalPathFor(host::CurrentBase.HeaderFile.File.path);
  paths.held = HeldPathFor(host::CurrentBase.HeaderFile.File.path);
  const std::string dir = NetmailDirectory();
  paths.netmailHost = Absolute(dir.empty() ? "." : dir);
  // ScratchHost and NetmailHost append bare file names, so the directory must end in a slash: "."
  // that could not be made absolute becomes "./".
  if (paths.netmailHost.empty() || paths.netmailHost.back() != '/') paths.netmailHost += '/';
  // Comes after paths.journal is set, because the new journal object is built from that path.
  RenewRunJournal();
}

// Creates the journal object on first use, also after CloseRunJournal. The reference is valid only
// until the next renew or close, which destroys the object, so callers should fetch it anew.
sharedio::JournalFile& RunJournal() {
  if (!journal_file) journal_file = std::make_unique<sharedio::JournalFile>(paths.journal);
  return *journal_file;
}

void RenewRunJournal() {
  if (journal_file) journal_file->Close();
  journal_file = std::make_unique<sharedio::JournalFile>(paths.journal);
}

void CloseRunJournal() {
  if (journal_file) journal_file->Close();
  journal_file.reset();
}

std::string ScratchHost(int slot) { return paths.netmailHost + msgstore::ScratchName(paths.stem, slot); }
std::string NetmailHost(int32_t number) { return paths.netmailHost + msgstore::NetmailFileName(number); }
std::string JournalNamed() { return "the journal " + util::PrintablePath(paths.journal); }

std::string HeaderFileName() {
  std::string dir, name;
  platform::SplitDosPath(host::CurrentBase.HeaderFile.File.path, &dir, &name);
  return name;
}

// Falls back to the path as given when it is empty or cannot be resolved, so a caller can't count
// on an absolute result.
std::string Absolute(const std::string& path) {
  std::string out;
  if (path.empty() || platform::AbsoluteHostPath(CurrentEnv(), path, &out) != kOk) return path;
  return out;
}

// On false, entry is left as it was.
bool NetmailDirectoryEntry(sharedio::JournalEntryId* entry) {
  platform::FileInfo info;
  if (CurrentEnv()->Stat(paths.netmailHost, true, &info) != kOk ||
      info.kind != platform::FileInfo::Kind::kDirectory) {
    return false;
  }
  *entry = sharedio::JournalEntryId::Of(info);
  return true;
}

// Ownership counts only where the file system keeps owners; elsewhere a regular file with a single
// link is enough.
bool OwnScratch(const platform::FileInfo& f) {
  return f.kind == platform::FileInfo::Kind::kRegular && f.links == 1 && (f.ours || !f.owners_kept);
}

// Answers the first reason that applies, worded to follow a file's name in a message, or an empty
// string if none does.
std::string UntrustedPrivateFile(const platform::FileInfo& f) {
  using Kind = platform::FileInfo::Kind;
  if (f.kind == Kind::kSymlink) return "is a symbolic link";
  if (f.kind != Kind::kRegular) return "is not a regular file";
  if (f.links != 1) return "has more than one name (a hard link)";
  if (f.owners_kept && !f.ours) return "belongs to another user";
  // Octal 022 is the write bits of group and others: mode 0644 passes, 0664 gives 020 and is
  // refused.
  if (f.owners_kept && (f.mode & 022) != 0) return "may be written by group or others";
  return "";
}

void EraseRemoved(const sharedio::JournalRemoval& removal) {
  platform::Env* env = CurrentEnv();
  platform::FileInfo now;
  // No entry: there was no file when the step began.
  if (!removal.entry.Known() || env->Stat(removal.path, false, &now) != kOk) return;
  // The path alone proves nothing, as another file may have taken the name since; the identity
  // recorded in the journal entry decides.
  if (!removal.entry.Is(now)) {
    WarnLine("the attached file " + util::PrintablePath(removal.path) +
             " was replaced after its message was exported; the new file was left alone");
    return;
  }
  // Passing the entry just examined covers a replacement between the Stat and the erasure, which
  // comes back as kFileExists. Other failures are not reported here.
  if (env->EraseEntry(removal.path, now) == kFileExists) {
    WarnLine("the attached file " + util::PrintablePath(removal.path) +
             " was replaced after its message was exported; the new file was left alone");
  }
}

void CommitDirectoryOf(const std::string& path) {
  std::string dir, name;
  platform::SplitDosPath(path, &dir, &name);
  // A path without a directory part means the current directory. The outcome is not passed on to
  // the caller.
  CurrentEnv()->CommitDirectory(dir.empty() ? "." : dir);
}

Status WriteStepStages(sharedio::JournalRecord* record) {
  // The callback ignores the stage number and amends the journal with the whole record, so record
  // must outlive the call.
  return host::WriteRemovalStages(record, [&](uint8_t) { return RunJournal().Amend(*record); });
}

}  // namespace vantor::exporter
