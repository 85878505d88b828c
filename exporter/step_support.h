// What the batch step (export_step.cc) and the finish of an interrupted
// one (interrupted_step.cc) share: the run's paths of the journal, the
// netmail directory and the scratch names, worked out once; the run's
// journal file; and the writing of a step's changes to the base in its
// stages, the journal saying at each mark how far they came.
#ifndef VANTOR_EXPORTER_STEP_SUPPORT_H_
#define VANTOR_EXPORTER_STEP_SUPPORT_H_

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/status.h"
#include "sharedio/journal.h"

namespace vantor::exporter {

struct StepPaths {
  std::string journal;      // as the Env takes it
  std::string held;         // the messages left to the sysop
  std::string netmailHost;  // the netmail directory, absolute, with "/"
  std::string stem;         // of the scratch names
};
const StepPaths& Paths();
// Works the paths out for the open CurrentBase and starts a journal file.
void SetUpStepPaths();

// The run's journal file, created at its first step.
sharedio::JournalFile& RunJournal();
// A fresh journal file object (the old one closed): for a journal that a
// finish took up and ended, or left.
void RenewRunJournal();
void CloseRunJournal();

std::string ScratchHost(int slot);
std::string NetmailHost(int32_t number);
std::string JournalNamed();
// The base's header file name, which a journal names as its owner.
std::string HeaderFileName();
// The path as it names the same file from any directory; as it is when it
// cannot be mapped (its use fails later with a clear error).
std::string Absolute(const std::string& path);

// The netmail directory's entry now: the one a step's journal records.
// False when it is not there (not mounted, removed).
bool NetmailDirectoryEntry(sharedio::JournalEntryId* entry);

// A scratch file this run may take as its own: regular, one name, and ours
// where the file system keeps owners at all (FAT and SMB do not).
bool OwnScratch(const platform::FileInfo& f);

// Why a file of the run's own beside the BBS's files (the journal, the
// held messages) cannot be trusted, "" when it can: it must be a regular
// file of this user's that group and others may not write, where the file
// system keeps owners and modes at all. Whoever may write there may write
// it otherwise.
std::string UntrustedPrivateFile(const platform::FileInfo& f);

// Erases an attached file that a step removes, only while it is the entry
// the step found; one put at its name since stays (with a warning).
void EraseRemoved(const sharedio::JournalRemoval& removal);
// Flushes the directory a path lies in.
void CommitDirectoryOf(const std::string& path);

// The step's changes to the base, written stage by stage; the journal is
// amended (and flushed) as stages 2 and 4 become durable. The first status
// that failed; the writes stop there, with the journal in force.
Status WriteStepStages(sharedio::JournalRecord* record);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_STEP_SUPPORT_H_
