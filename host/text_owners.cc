#include "host/text_owners.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/header_index.h"
#include "host/message_base.h"
#include "host/record_io.h"
#include "sharedio/shared_file.h"
#include "util/coding.h"

namespace vantor::host {

namespace {

constexpr int32_t kPieceBytes = 32768;

struct Owners {
  // The text file as it was read: each block's next link, and whether it
  // was free.
  std::vector<int32_t> next;
  std::vector<bool> freed;
  // By block: the one message whose chain reached it, or none; blocks
  // that several chains reach have their numbers in `several`.
  std::vector<int32_t> one;
  std::vector<uint8_t> reached;  // 0 none, 1 one, 2 several
  std::unordered_map<int32_t, std::vector<int32_t>> several;
  std::multimap<int32_t, int32_t> chains;  // number -> first block
  // Marks of the walk in progress, so that a chain that loops ends.
  std::vector<uint32_t> walked;
  uint32_t walk = 0;

  template <typename Visit>
  void Walk(int32_t first, Visit visit) {
    ++walk;
    const int32_t count = static_cast<int32_t>(next.size()) - 1;
    for (int32_t b = first; IsRecord(b, count) && walked[b] != walk && !freed[b]; b = next[b]) {
      walked[b] = walk;
      visit(b);
    }
  }

  void Add(int32_t b, int32_t number) {
    if (reached[b] == 0) {
      one[b] = number;
      reached[b] = 1;
    } else if (reached[b] == 1) {
      if (one[b] == number) return;
      several[b] = {one[b], number};
      reached[b] = 2;
    } else {
      std::vector<int32_t>& v = several[b];
      if (std::find(v.begin(), v.end(), number) == v.end()) v.push_back(number);
    }
  }

  void Remove(int32_t b, int32_t number) {
    if (reached[b] == 1 && one[b] == number) {
      reached[b] = 0;
    } else if (reached[b] == 2) {
      std::vector<int32_t>& v = several[b];
      v.erase(std::remove(v.begin(), v.end(), number), v.end());
      if (v.size() == 1) {
        one[b] = v.front();
        reached[b] = 1;
        several.erase(b);
      }
    }
  }
};

std::unique_ptr<Owners> owners;
bool tried = false;

// Reads the next links of the whole text file and walks every live
// header's chain over them.
void Build() {
  tried = true;
  sharedio::SharedFile& f = CurrentBase.TextFile;
  if (!HeaderIndexBuilt() || !f.IsOpen || f.RecordSize != TextBlock::kSize) return;
  const int32_t count = CountRecords(f);
  if (count < 0) return;
  auto built = std::make_unique<Owners>();
  const size_t slots = static_cast<size_t>(count) + 1;
  built->next.assign(slots, 0);
  built->freed.assign(slots, false);
  built->one.assign(slots, 0);
  built->reached.assign(slots, 0);
  built->walked.assign(slots, 0);

  constexpr int32_t perPiece = kPieceBytes / TextBlock::kSize;
  std::vector<uint8_t> piece(static_cast<size_t>(perPiece) * TextBlock::kSize);
  for (int32_t r = 1; r <= count; r += perPiece) {
    const int32_t n = std::min(perPiece, count - r + 1);
    sharedio::ReadAt(f.File, piece.data(), sharedio::RecordOffset(f, r),
                     static_cast<uint16_t>(n * TextBlock::kSize));
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* block = piece.data() + static_cast<size_t>(i) * TextBlock::kSize;
      built->freed[r + i] = block[0] == kFreedStatus;
      built->next[r + i] = util::DecodeI32(block + 252);
    }
  }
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
  const Owners& o = *owners;
  if (o.reached[block] == 1 && o.one[block] != number) {
    *other = o.one[block];
    return true;
  }
  if (o.reached[block] == 2) {
    for (int32_t n : o.several.at(block)) {
      if (n != number) {
        *other = n;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool ReachedByAnother(int32_t block, int32_t number, int32_t* other) {
  if (!tried) Build();
  if (!owners || block < 1 || static_cast<size_t>(block) >= owners->reached.size()) return false;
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
