#include "host/text_owners.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "host/header_chains.h"
#include "host/header_index.h"
#include "host/message_base.h"
#include "host/record_io.h"
#include "host/visited_blocks.h"
#include "sharedio/shared_file.h"

namespace vantor::host {

namespace {

// Kept small: a base of many thousand messages has as many pairs here as
// its texts have blocks, and the run's memory is to stay a few megabytes.
struct Owners {
  // (block, message number) for each block a live chain reached, sorted;
  // `gone` marks the pairs of messages that our own deletions removed.
  std::vector<std::pair<int32_t, int32_t>> reached;
  std::vector<bool> gone;
  // (message number, index into reached), sorted.
  std::vector<std::pair<int32_t, uint32_t>> byNumber;
};

std::unique_ptr<Owners> owners;
bool tried = false;

// Walks every live header's chain: the cost is the text the base holds,
// not the length of its file.
void Build() {
  tried = true;
  sharedio::SharedFile& f = CurrentBase.TextFile;
  if (!HeaderIndexBuilt() || !f.IsOpen || f.RecordSize != TextBlock::kSize) return;
  // Records past 2 GB have no offset a transfer can reach; a chain that
  // goes there is not followed further.
  const int64_t addressable =
      (static_cast<int64_t>(INT32_MAX) - f.DataStart - TextBlock::kSize) / TextBlock::kSize + 1;
  const int32_t count = static_cast<int32_t>(std::min<int64_t>(CountRecords(f), addressable));
  auto built = std::make_unique<Owners>();
  TextBlock t;
  VisitedBlocks seen(count);
  for (const auto& [number, first] : IndexedTextChains()) {
    seen.Clear();
    for (int32_t b = first; IsRecord(b, count) && seen.FirstVisit(b); b = t.NextBlock()) {
      ReadRecordInto(f, b, count, t.data(), TextBlock::kSize);
      if (t.RefCount() == kFreedStatus) break;
      built->reached.emplace_back(b, number);
    }
  }
  std::sort(built->reached.begin(), built->reached.end());
  built->reached.erase(std::unique(built->reached.begin(), built->reached.end()), built->reached.end());
  built->gone.assign(built->reached.size(), false);
  built->byNumber.reserve(built->reached.size());
  for (uint32_t i = 0; i < built->reached.size(); ++i) built->byNumber.emplace_back(built->reached[i].second, i);
  std::sort(built->byNumber.begin(), built->byNumber.end());
  owners = std::move(built);
}

// Whether message n's chain, as the files hold it now, reaches block.
bool StillReaches(int32_t n, int32_t block) {
  MessageHeader h;
  if (FindHeader(h, ByNumber, n, 0) == 0) return false;
  sharedio::SharedFile& f = CurrentBase.TextFile;
  const int32_t count = CountRecords(f);
  VisitedBlocks seen(count);
  TextBlock t;
  for (int32_t b = h.FirstTextBlock(); IsRecord(b, count) && seen.FirstVisit(b); b = t.NextBlock()) {
    if (b == block) return true;
    ReadRecordInto(f, b, count, t.data(), TextBlock::kSize);
    if (t.RefCount() == kFreedStatus) return false;
  }
  return false;
}

// A message other than `number` that the map says reaches block, if any.
bool MapOwner(int32_t block, int32_t number, int32_t* other) {
  const Owners& o = *owners;
  auto it = std::lower_bound(o.reached.begin(), o.reached.end(), std::make_pair(block, INT32_MIN));
  for (; it != o.reached.end() && it->first == block; ++it) {
    if (it->second != number && !o.gone[static_cast<size_t>(it - o.reached.begin())]) {
      *other = it->second;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReachedByAnother(int32_t block, int32_t number, int32_t* other) {
  if (!tried) Build();
  if (!owners) return false;
  // The map may be stale: a node may have deleted or rewritten the other
  // message since. Its chain is followed on the disk before it counts, and
  // one that no longer reaches the block leaves the map.
  int32_t candidate = 0;
  while (MapOwner(block, number, &candidate)) {
    if (StillReaches(candidate, block)) {
      *other = candidate;
      return true;
    }
    TextOwnerGone(candidate);
  }
  return false;
}

void TextOwnerGone(int32_t number) {
  if (!owners) return;
  Owners& o = *owners;
  auto it = std::lower_bound(o.byNumber.begin(), o.byNumber.end(), std::make_pair(number, uint32_t{0}));
  for (; it != o.byNumber.end() && it->first == number; ++it) o.gone[it->second] = true;
}

void DropTextOwners() {
  owners.reset();
  tried = false;
}

}  // namespace vantor::host
