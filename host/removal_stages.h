// How a step writes the removal of messages from the CurrentBase, so that a
// kill anywhere in its writes leaves a base the nodes can work on, and the
// next run can tell how far it came.
//
// The writes of the removals, worked out whole in memory, go to the files
// in stages, each flushed before the next begins:
//   1 relinks: every link to the messages in other headers and in member
//     records, the thread roots, replies and last replies. Each such write
//     may be made again from the base as it is: a node that meets a half
//     done stage still finds every message and its links.
//   2 unhashing: the bucket chains. Once it is durable no node finds the
//     messages any more, nor reaches them through a link.
//   3 release: the parents' reply counts, and the messages' own records
//     marked free. Nothing links to a record any more when it is marked.
//   4 counts: the .HDR file's header (its free list) and the subboard
//     header (MsgCount, FirstMsg, LastMsg), in one write: the free list
//     takes the records, and the counts follow what they count.
//   5 text: the text blocks' reference counts and free marks.
//   6 text head: the .MSG file's header: the free list takes the blocks.
// The journal says when stages 2 and 4 are durable (JournalRecord::stage):
// before 2 a message whose record is free was removed by a node; from 2 on
// no node can reach the messages, and what is free is ours.
#ifndef VANTOR_HOST_REMOVAL_STAGES_H_
#define VANTOR_HOST_REMOVAL_STAGES_H_

#include <cstdint>
#include <vector>

#include "host/bbs_records.h"
#include "sharedio/journal.h"
#include "sharedio/shared_file.h"
#include "sharedio/write_staging.h"

namespace vantor::host {

// The base's files, as a journal's ranges number them.
enum class BaseFile : uint8_t { kHeader = 0, kText = 1, kMember = 2 };
inline constexpr int kBaseFiles = 3;
std::vector<sharedio::FileHandle*> BaseFiles();
// The index of one of the CurrentBase's files, -1 for any other file.
int BaseFileIndex(const sharedio::FileHandle* file);

enum RemovalStage : uint8_t {
  kRelinkStage = 1,
  kUnhashStage = 2,
  kReleaseStage = 3,
  kCountStage = 4,
  kTextStage = 5,
  kTextHeadStage = 6,
};
inline constexpr uint8_t kLastRemovalStage = kTextHeadStage;

// The stage of one changed byte of a base file.
RemovalStage StageOfByte(BaseFile file, int64_t offset);

// The journal's ranges of the removals whose changes are given, one list
// per message, each against the base as the ones before it leave it: per
// byte the value before the first and the one the last leaves, each byte
// in its stage; the counts (bytes 8 to 139 of the .HDR) and the text head
// (bytes 8 to 11 of the .MSG) each as one range, so that each is one write.
// Changes to files other than the base's are not ranges of the journal.
// Reads the files for the bytes of those two ranges that no message
// changes: call it before any of the changes reaches them.
std::vector<sharedio::JournalRange> RemovalRanges(
    const std::vector<std::vector<sharedio::StagedChange>>& messages);

// Writes the ranges of each stage in order, each stage flushed before the
// next; once stage 2 and once stage 4 are durable, mark_stage(2) and
// mark_stage(4) (when the record has not reached them yet), which must
// make the journal say so durably. The first status that failed, a flush
// or a mark: the writes stop there.
template <typename Mark>
Status WriteRemovalStages(sharedio::JournalRecord* record, Mark mark_stage) {
  const std::vector<sharedio::FileHandle*> files = BaseFiles();
  for (uint8_t stage = kRelinkStage; stage <= kLastRemovalStage; ++stage) {
    Status s = sharedio::ApplyStage(*record, stage, files);
    if (s != kOk) return s;
    if ((stage == kUnhashStage || stage == kCountStage) && record->stage < stage) {
      record->stage = stage;
      s = mark_stage(stage);
      if (s != kOk) return s;
    }
  }
  return kOk;
}

// What a journal keeps of a message that a step removes, to know it again
// after a crash whatever the nodes did since: its record and its header as
// the step found it under the hold.
struct RemovedMessage {
  int32_t record = 0;
  MessageHeader header;

  std::vector<uint8_t> Encode() const;
  static bool Decode(const std::vector<uint8_t>& bytes, RemovedMessage* out);
};

// A checksum of the fields of a header that only a new message changes
// (number, thread key, first text block, sender, recipient, subject, kind
// and attachment): a node's change of links or counts leaves it as it was.
uint32_t Fingerprint(const MessageHeader& h);
// Whether the live header now at the message's record is that message.
bool IsMessage(const MessageHeader& now, const RemovedMessage& was);

}  // namespace vantor::host

#endif  // VANTOR_HOST_REMOVAL_STAGES_H_
