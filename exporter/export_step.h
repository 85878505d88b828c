// A batch of messages' export and deletion as one step that neither a kill
// nor a power cut can split. Each message was prepared outside the hold;
// its netmail is written under a scratch name of its own and flushed with
// the others. Under one hold of the base, each message is checked again
// and its deletion worked out in memory; a journal records the batch (for
// each message what it is, its netmail's names, size and checksum, and the
// attached file; for the base every byte range the deletions change, with
// the bytes before and after, each in its stage of removal_stages.h), and
// only then are the netmail files given their numbers and the changes
// written, stage by stage. The flushes are ordered so that whatever of the
// step reached the disk, the next run's start-up finds either the messages
// whole in the base and no netmail of them, or a journal it can finish
// (interrupted_step.h), whatever the nodes did in between:
//   scratch data and the netmail directory, before the journal;
//   the journal (and once per run its directory), before the first rename;
//   the renames and the netmail directory, before the base is written;
//   each stage of the base, before the next; stages 2 and 4 before the
//   journal says so, and the journal's word before the next stage;
//   the base's last stage and the attached files' directory, before the
//   journal ends; the journal's end before the hold is released.
// No hold is released while the journal says a step is under way: a step
// that fails in the middle keeps the base held until the program ends.
#ifndef VANTOR_EXPORTER_EXPORT_STEP_H_
#define VANTOR_EXPORTER_EXPORT_STEP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/export_message.h"
#include "exporter/run_report.h"
#include "host/bbs_records.h"

namespace vantor::exporter {

// Sets the run up for the open CurrentBase: the scratch names that belong
// to this installation and the run's numbering.
void PrepareSteps();
// The installation's part of the scratch names ("vt" and six hex digits).
std::string ScratchStem();

// The end of the run's steps: the journal file is closed and removed
// (unless a step is still under way).
void EndSteps();

// One message of a batch, as the scan found and prepared it, and what
// became of it.
struct BatchMessage {
  enum class Outcome {
    kExported,  // record tells it
    kGone,      // a node deleted it meanwhile: nothing to tell
    kChanged,   // a node changed it meanwhile: why
    kStayed,    // it stays in the base: why and trouble
  };
  host::MessageHeader scanned;
  PreparedExport prepared;
  Outcome outcome = Outcome::kStayed;
  ExportedMessage record;
  std::string why;
  Trouble trouble = Trouble::kNoOutput;
};

// How a batch went: the hold it took, and whether the scan may go on.
struct BatchResult {
  int64_t held_micros = 0;
  bool go_on = true;
};

// Writes, publishes and deletes a batch of prepared messages (at most
// kScratchSlots) as one step; each message's outcome is set, and nothing
// is reported here. Where the netmail directory cannot give new names
// without replacing, each message is a step of its own.
BatchResult CommitBatch(std::vector<BatchMessage>* batch);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_STEP_H_
