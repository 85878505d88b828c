// The finish of removals that a step began and a kill or a power cut cut
// short, worked out on the base as the nodes left it since: they may have
// posted, deleted (the step's messages too) and read mail in between.
//
// The journal's stage (removal_stages.h) tells how far the step came:
//   before the unhashing was durable, each message is either still there
//     (its record holds it: nothing of its removal, or only relinks and
//     part of the unhashing, reached the base), or a node removed it. One
//     that is still there is removed again, by the deletion itself, from
//     the base as it is now: each link it would rewrite is rewritten only
//     while it still leads to the message or holds what the step left
//     there (removal_stages.h: the step's two values of a field), so a
//     node's change of a link since is kept;
//   from there to the counts, no node could reach the messages: the
//     parents' reply counts are finished by their two values, and where
//     the counts did not reach the file, the records go onto the free
//     list as it is now and the counts follow (a node's posts and
//     deletions changed them meanwhile: no byte of them is taken from the
//     step);
//   from the counts on, only text is left: each block of the messages'
//     chains gets the count of the live messages whose text reaches it,
//     and a block none reaches goes onto the free list as it is now.
// Messages a node posted after the last of the step's messages while it
// could not be found are linked to the list again. The finish runs under a
// hold of the base (BaseHold) with staging on: its writes are staged, for
// the caller to journal and write in stages as a step does.
#ifndef VANTOR_HOST_REMOVAL_FINISH_H_
#define VANTOR_HOST_REMOVAL_FINISH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/removal_stages.h"
#include "sharedio/journal.h"

namespace vantor::host {

enum class RemovalFound {
  kRemoved,         // its removal is finished now
  kRemovedByNode,   // a node had removed it: nothing was left to do
  kChangedByNode,   // a node changed what it is (an edit): left as it is
};

struct RemovalFinish {
  std::vector<RemovalFound> found;  // one per message, in their order
  // Counts the finish could not tell (the base disagreed with itself):
  // each a line for the sysop.
  std::vector<std::string> warnings;
};

RemovalFinish FinishRemovals(uint8_t stage, const sharedio::StepImage& image,
                             const std::vector<RemovedMessage>& messages);

}  // namespace vantor::host

#endif  // VANTOR_HOST_REMOVAL_FINISH_H_
