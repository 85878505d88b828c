// The two options that change what a run reports rather than what it
// exports. "--dry-run" lists what a run would export and changes nothing;
// "--quiet" keeps the console output of an uneventful run to itself, so
// that cron mails the sysop only when there is something to read.
#ifndef VANTOR_EXPORTER_DRY_RUN_H_
#define VANTOR_EXPORTER_DRY_RUN_H_

#include <cstdint>
#include <string>

namespace vantor::exporter {

inline constexpr const char* kDryRunOption = "--dry-run";
inline constexpr const char* kQuietOption = "--quiet";

// Set from the command line.
extern bool DryRun;
extern bool Quiet;

// --- Dry run -----------------------------------------------------------------

// What the dry run found, for its summary.
extern int32_t WouldExportCount;
extern int32_t WouldStayCount;

// From here on the program changes nothing on disk: every creation, write,
// erasure, rename, change of a file time and start of a program is refused
// (kAccessDenied). The layers below take such a refusal as they take a full
// or read-only disk; so the subboard index, which the directory reader
// would otherwise write back, stays as it is.
void StartDryRun();

// The dry run's walk of the open "MAIL" base, in place of the export: a
// line for each journal or temporary file an interrupted run left, then a
// line for each outbound message, in the order the export takes them.
void DryRunScan();

// "   Dry run: N messages would be exported, M would stay; nothing was
// changed." and an empty line.
void ShowDryRunSummary();

// --- Quiet -------------------------------------------------------------------

// From here on console output is held back. When the program ends it goes
// to standard output if the run exported a message or printed a line about
// one (see NoteMessageReport); to standard error if the run failed (any
// status but 0, 75 "busy" and 128+N after a termination signal it caught);
// nowhere otherwise. Diagnostics on standard error are never held. Call it
// before any other exit action is installed, so that its own runs last and
// holds what the others print.
void StartQuiet();

// A line about one message was printed: the run has something to read.
void NoteMessageReport();

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_DRY_RUN_H_
