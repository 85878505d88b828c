// The finish, at the next run's start-up, of a step (export_step.h) that a
// kill or a power cut cut short. The BBS's nodes go on working after our
// run dies, so the base the finish meets is seldom the one the step left:
// nodes have posted, deleted (the step's own messages too) and read mail.
//
// The journal must be a file nobody else could have written, naming only
// this installation's files, and the netmail directory must be the very
// one the step wrote into (not another, not an empty mount point): else it
// is left alone, with a line, and the run skips its scan (status 65).
// Then, under one hold of the base:
//   1 each netmail of the step is published: a scratch file still there,
//     holding what the journal recorded, gets its name (a fallback cut
//     short between its two steps is finished); a scratch file that is
//     gone was published, into this directory;
//   2 the messages' removals are finished from the stage the journal
//     reached, on the base as the nodes left it (removal_finish.h), and
//     the writes this takes are journaled and written in stages as a step
//     writes its own, so that a crash in the middle of the finish leaves
//     a journal that the run after finishes the same way;
//   3 the attached files go, each only while it is the entry the step
//     found;
//   4 a message that a node changed before its removal was finished stays
//     in the base, named in VANTOR.HLD (held_messages.h), before the
//     journal goes; then the journal goes, durably, and only then the
//     scratch files that no journal names.
#ifndef VANTOR_EXPORTER_INTERRUPTED_STEP_H_
#define VANTOR_EXPORTER_INTERRUPTED_STEP_H_

#include <vector>

#include "exporter/held_messages.h"

namespace vantor::exporter {

// With the base open (PrepareSteps done) and before the scan. False when
// a journal is there that cannot be finished now; the scan must not run
// then, or it would export those messages again. *held gets the messages
// left to the sysop, this run's and earlier runs': the scan must not
// export them either.
bool FinishInterruptedStep(std::vector<HeldMessage>* held);

// For the tests' mutation check alone: the finish writes the step's bytes
// of the counts after its own, as if it still replayed shared counters as
// bytes; the tests with a node between the crash and the finish must then
// fail.
void ReplayCountsAsBytesForTest(bool on);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_INTERRUPTED_STEP_H_
