/*
 * Turns a chain of text blocks into decoded lines. The walk follows each block's link, cuts the
 * text at carriage returns and carries an unfinished piece in pending into the next block, so
 * where blocks end does not affect the lines. However the walk ends, finished lines stay in the
 * list and a piece still pending is dropped.
 */
#include "host/message_text.h"


#include "host/bbs_records.h"
#include "host/message_base.h"
#include "host/record_io.h"
#include "host/text_decode.h"
#include "host/text_owners.h"
#include "host/visited_blocks.h"
#include "util/text.h"

namespace vantor::host {

namespace {

constexpr char kLineEnd = 13;

void AppendPiece(std::string& pending, const std::string& text, size_t from, size_t to) {
  // pending never grows past kMaxText, so this cannot wrap. At 255, a 300-byte line stored 100 to
  // a block adds 100, 100 and 55 bytes, and the rest is skipped.
  const size_t room = util::kMaxText - pending.size();
  const size_t take = std::min(room, to - from);
  pending.append(text, from, take);
}

}  // namespace

void ReadTextLines(sharedio::SharedFile& textFile, int32_t first,
                   std::unique_ptr<LineList>& list, bool create, std::optional<int32_t> owner,
                   size_t limit) {
  if (create || !list) list = std::make_unique<LineList>();
  std::string pending;
  const int32_t count = CountRecords(textFile);
  VisitedBlocks seen(count);
  size_t taken = 0;
  // Lines kept from an earlier call count towards limit too.
  for (const std::string& line : list->lines) taken += line.size() + 1;
  size_t stored = 0;
  TextBlock block;
  for (int32_t b = first; IsRecord(b, count) && seen.FirstVisit(b); b = block.NextBlock()) {
    // Tested before the block is read, so the last block read may overshoot limit.
    if (taken > limit || stored > limit) {
      list->cut = true;
      break;
    }
    ReadRecordInto(textFile, b, count, block.data(), TextBlock::kSize);
    if (block.RefCount() == kFreedStatus) break;
    int32_t other = 0;
    // A higher count means messages share the block, so another owner is expected there.
    if (block.RefCount() <= 1 && owner && &textFile == &CurrentBase.TextFile &&
        ReachedByAnother(b, *owner, &other)) {
      break;
    }
    const std::string text = block.Text();
    stored += text.size();
    size_t start = 0;
    while (start < text.size()) {
      const size_t cr = text.find(kLineEnd, start);
      if (cr == std::string::npos) {
        AppendPiece(pending, text, start, text.size());  // runs on into the next block
        break;
      }
      AppendPiece(pending, text, start, cr);
      // Decoded only once whole, because a code may straddle two blocks.
      DecodeLine(pending);
      taken += pending.size() + 1;
      list->lines.push_back(std::move(pending));
      pending.clear();
      start = cr + 1;
    }
  }
}

void ReadMessageLines(int32_t first, std::unique_ptr<LineList>& list, bool create,
                      std::optional<int32_t> owner, size_t limit) {
  ReadTextLines(CurrentBase.TextFile, first, list, create, owner, limit);
}

}  // namespace vantor::host
