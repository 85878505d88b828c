#include "host/text_owners.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/header_index.h"
#include "host/message_base.h"
#include "host/record_io.h"
#include "sharedio/shared_file.h"

namespace vantor::host {

namespace {

struct Owners {
  int32_t count = 0;  // the records a transfer can reach
  // The blocks as the build read them: each one's next link, and whether
  // it was free. Our own deletions walk their chains over these again.
  struct Block {
    int32_t next = 0;
    bool freed = false;
  };
  std::unordered_map<int32_t, Block> blocks;
  // By block: the messages whose chains reached it (nearly always one).
  std::unordered_map<int32_t, std::vector<int32_t>> reached;
  std::multimap<int32_t, int32_t> chains;  // number -> first block

  const Block& Read(int32_t b) {
    auto it = blocks.find(b);
    if (it != blocks.end()) return it->second;
    TextBlock t;
    ReadRecordInto(CurrentBase.TextFile, b, t.data(), TextBlock::kSize);
    return blocks[b] = Block{t.NextBlock(), t.RefCount() == kFreedStatus};
  }

  // Visits the chain from first up to a link out of reach, back into the
  // chain, or to a free block.
  template <typename Visit>
  void Walk(int32_t first, Visit visit) {
    std::unordered_set<int32_t> seen;
    for (int32_t b = first; IsRecord(b, count) && seen.insert(b).second;) {
      const Block& block = Read(b);
      if (block.freed) break;
      visit(b);
      b = block.next;
    }
  }

  void Add(int32_t b, int32_t number) {
    std::vector<int32_t>& v = reached[b];
    if (std::find(v.begin(), v.end(), number) == v.end()) v.push_back(number);
  }

  void Remove(int32_t b, int32_t number) {
    auto it = reached.find(b);
    if (it == reached.end()) return;
    std::vector<int32_t>& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), number), v.end());
    if (v.empty()) reached.erase(it);
  }
};

std::unique_ptr<Owners> owners;
bool tried = false;

// Walks every live header's chain, reading each block once: the cost is
// the text the base holds, not the length of its file.
void Build() {
  tried = true;
  sharedio::SharedFile& f = CurrentBase.TextFile;
  if (!HeaderIndexBuilt() || !f.IsOpen || f.RecordSize != TextBlock::kSize) return;
  // Records past 2 GB have no offset a transfer can reach; a chain that
  // goes there is not followed further.
  const int64_t addressable =
      (static_cast<int64_t>(INT32_MAX) - f.DataStart - TextBlock::kSize) / TextBlock::kSize + 1;
  auto built = std::make_unique<Owners>();
  built->count = static_cast<int32_t>(std::min<int64_t>(CountRecords(f), addressable));
  for (const auto& chain : IndexedTextChains()) {
    const int32_t number = chain.first;
    built->chains.emplace(number, chain.second);
    built->Walk(chain.second, [&](int32_t b) { built->Add(b, number); });
  }
  owners = std::move(built);
}

// Whether message n's chain, as the files hold it now, reaches block.
bool StillReaches(int32_t n, int32_t block) {
  MessageHeader h;
  if (FindHeader(h, ByNumber, n, 0) == 0) return false;
  sharedio::SharedFile& f = CurrentBase.TextFile;
  const int32_t count = CountRecords(f);
  std::unordered_set<int32_t> seen;
  TextBlock t;
  for (int32_t b = h.FirstTextBlock(); IsRecord(b, count) && seen.insert(b).second; b = t.NextBlock()) {
    if (b == block) return true;
    ReadRecordInto(f, b, t.data(), TextBlock::kSize);
    if (t.RefCount() == kFreedStatus) return false;
  }
  return false;
}

// A message other than `number` that the map says reaches block, if any.
bool MapOwner(int32_t block, int32_t number, int32_t* other) {
  auto it = owners->reached.find(block);
  if (it == owners->reached.end()) return false;
  for (int32_t n : it->second) {
    if (n != number) {
      *other = n;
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
  auto [from, to] = owners->chains.equal_range(number);
  for (auto it = from; it != to; ++it) {
    owners->Walk(it->second, [&](int32_t b) { owners->Remove(b, number); });
  }
  owners->chains.erase(from, to);
}

void DropTextOwners() {
  owners.reset();
  tried = false;
}

}  // namespace vantor::host
