// "--dry-run": a run that lists what it would export and changes nothing,
// ending with the exit status the real run would have.
#ifndef VANTOR_EXPORTER_DRY_RUN_H_
#define VANTOR_EXPORTER_DRY_RUN_H_

#include <cstdint>
#include <string>

namespace vantor::exporter {

inline constexpr const char* kDryRunOption = "--dry-run";

// Set from the command line.
extern bool DryRun;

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

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_DRY_RUN_H_
