// One message's export and deletion as one step that a kill cannot split:
// the netmail is written under a scratch name, the deletion is worked out
// in memory, a journal records both, the netmail gets its number, and only
// then do the deletion's changes reach the BBS's files. A run killed at any
// point leaves either the message whole in the base (and no netmail) or a
// journal that the next run's start-up finishes.
#ifndef VANTOR_EXPORTER_EXPORT_STEP_H_
#define VANTOR_EXPORTER_EXPORT_STEP_H_

#include <cstdint>
#include <string>

#include "exporter/export_message.h"

namespace vantor::exporter {

// Whether the journal is flushed to the disk before the netmail is
// numbered. A killed process needs no flush (the page cache outlives it);
// a power cut would.
inline constexpr bool kSyncJournal = false;

// Sets the run up for the open CurrentBase: the scratch name that belongs
// to this installation and the run's numbering.
void PrepareSteps();
// The installation's part of the scratch name ("vt" and six hex digits).
std::string ScratchStem();

// The end of the run's steps: the journal file is closed and removed
// (unless a step is still under way).
void EndSteps();

// Writes the prepared message and deletes message n from the CurrentBase,
// which the caller holds (LockAll) and has checked. kOk when the netmail
// was written (*netmail: its DOS name) and the message removed; otherwise
// the failed write's status, with *why, and the message stays whole in
// the base and no netmail was left.
Status ExportAndDelete(int32_t n, PreparedExport* prepared, std::string* netmail, std::string* why);

// At start-up, with the base open and before the scan: finishes the step
// of a run that was killed in the middle of one, or clears what a step
// that had not reached its journal left. False when a journal is there
// that cannot be finished now (the base could not be held); the scan must
// not run then, or it would export that message again. *left_to_node
// gets the number of a message whose netmail went out but whose removal a
// node's changes kept from being finished (0: none): the scan must not
// export it again.
bool FinishInterruptedStep(int32_t* left_to_node);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_STEP_H_
