/*
 * Reads the header file once in large pieces and keeps three kinds of array: key to record, sorted
 * by key; predecessor by record number; and text starts in record order. BuildHeaderIndex fills a
 * private Index and hands it over only when complete, so the queries see a whole map or none. They
 * search it in place, and IndexUnlinked edits entries without removing them, which keeps the sort
 * order. With no index the answers are 0, -1 or an empty list.
 */
#include "host/header_index.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/header_chains.h"
#include "host/message_base.h"
#include "host/record_io.h"
#include "host/text_owners.h"
#include "sharedio/shared_file.h"
#include "util/coding.h"

namespace vantor::host {

namespace {

// 32 bytes a record: the two key maps, the two predecessor lists and the
// start of its text.
struct Index {
  // A record of 0 marks a key without a usable hint; the pair stays so that the order holds.
  std::vector<std::pair<int32_t, int32_t>> byKey[2];  // key -> record, by key
  std::vector<int32_t> pred[2];                       // by record number
  std::vector<std::pair<int32_t, int32_t>> text;      // (number, first text block)
};

std::unique_ptr<Index> index;

// The largest transfer of the build: records read in pieces of this size.
constexpr int32_t kPieceBytes = 32768;

// Differs from 0, which means that the bucket head itself leads to the record.
constexpr int32_t kUnknown = -1;

// INT32_MIN as the record makes the search land on the first pair of key, even one whose record is
// 0.
auto Find(std::vector<std::pair<int32_t, int32_t>>& keys, int32_t key) {
  return std::lower_bound(keys.begin(), keys.end(), std::make_pair(key, INT32_MIN));
}

}  // namespace

void BuildHeaderIndex() {
  // Dropped first, so that an early return below leaves no stale index behind.
  index.reset();
  DropTextOwners();
  sharedio::SharedFile& f = CurrentBase.HeaderFile;
  if (!f.IsOpen || f.RecordSize == 0) return;
  const int32_t count = CountRecords(f);
  if (count < 0) return;
  auto built = std::make_unique<Index>();
  for (auto& p : built->pred) p.assign(static_cast<size_t>(count) + 1, kUnknown);
  std::vector<std::pair<int32_t, int32_t>> links[2];  // (record, next)

  // With records of 200 bytes a piece holds 163 of them, 32600 bytes; a record larger than a piece
  // is read alone.
  const int32_t perPiece = std::max<int32_t>(1, kPieceBytes / f.RecordSize);
  std::vector<uint8_t> piece(static_cast<size_t>(perPiece) * f.RecordSize);
  MessageHeader h;
  for (int32_t r = 1; r <= count; r += perPiece) {
    const int32_t n = std::min(perPiece, count - r + 1);
    sharedio::ReadAt(f.File, piece.data(), sharedio::RecordOffset(f, r),
                     static_cast<uint16_t>(n * f.RecordSize));
    for (int32_t i = 0; i < n; ++i) {
      // A record shorter than MessageHeader leaves the rest zero instead of bytes of the record
      // before.
      h.bytes.fill(0);
      std::memcpy(h.bytes.data(), piece.data() + static_cast<size_t>(i) * f.RecordSize,
                  std::min<size_t>(f.RecordSize, MessageHeader::kSize));
      if (h.Status() == kFreedStatus) continue;
      built->text.emplace_back(h.MsgNumber(), h.FirstTextBlock());
      for (KeyKind k : {ByNumber, ByThread}) {
        built->byKey[k].emplace_back(h.Key(k), r + i);
        links[k].emplace_back(r + i, h.HashNext(k));
      }
    }
  }

  uint8_t tables[kBucketTablesSize];
  sharedio::ReadAt(f.File, tables, kBucketTablesAt, kBucketTablesSize);
  for (KeyKind k : {ByNumber, ByThread}) {
    auto& keys = built->byKey[k];
    std::sort(keys.begin(), keys.end());
    // A key that two records claim has no hint: the chains decide.
    for (size_t i = 1; i < keys.size(); ++i) {
      // If records 4 and 9 both claim key 120, both pairs become (120, 0).
      if (keys[i].first == keys[i - 1].first) keys[i].second = keys[i - 1].second = 0;
    }
    // Each record's predecessor; one that two links reach has none known.
    std::vector<uint8_t> reached(static_cast<size_t>(count) + 1, 0);
    auto reach = [&](int32_t target, int32_t from) {
      if (!IsRecord(target, count)) return;
      built->pred[k][target] = reached[target]++ == 0 ? from : kUnknown;
    };
    for (int32_t b = 0; b < kBucketCount; ++b) {
      // Heads count as links from 0: a record reached from its bucket head and again from record
      // 12 ends up unknown.
      reach(util::DecodeI32(tables + k * kBucketTableSize + 4 * b), 0);
    }
    for (const auto& [rec, next] : links[k]) reach(next, rec);
  }
  index = std::move(built);
}

void DropHeaderIndex() {
  index.reset();
  DropTextOwners();
}

bool HeaderIndexBuilt() { return index != nullptr; }

int32_t IndexedRecord(KeyKind kind, int32_t key) {
  if (!index) return 0;
  auto& keys = index->byKey[kind];
  auto it = Find(keys, key);
  return it != keys.end() && it->first == key ? it->second : 0;
}

int32_t IndexedPredecessor(KeyKind kind, int32_t rec) {
  // Records added since the build lie past the array and are unknown too.
  if (!index || rec < 1 || static_cast<size_t>(rec) >= index->pred[kind].size()) return kUnknown;
  return index->pred[kind][rec];
}

// With a chain 5, 8, 3, unlinking 8 sets the predecessor of 8 to -1 and that of 3 to 5.
void IndexUnlinked(KeyKind kind, int32_t key, int32_t rec, int32_t pred, int32_t next) {
  if (!index) return;
  auto& keys = index->byKey[kind];
  auto it = Find(keys, key);
  if (it != keys.end() && it->first == key && it->second == rec) it->second = 0;
  auto& p = index->pred[kind];
  if (rec >= 1 && static_cast<size_t>(rec) < p.size()) p[rec] = kUnknown;
  if (next >= 1 && static_cast<size_t>(next) < p.size()) p[next] = pred;
}

std::vector<std::pair<int32_t, int32_t>> IndexedTextChains() {
  return index ? index->text : std::vector<std::pair<int32_t, int32_t>>{};
}

std::vector<std::pair<int32_t, int32_t>> IndexedNumbers(int32_t first, int32_t last) {
  std::vector<std::pair<int32_t, int32_t>> out;
  if (!index) return out;
  auto& keys = index->byKey[ByNumber];
  for (auto it = Find(keys, first); it != keys.end() && it->first <= last; ++it) {
    // Pairs of one number are neighbours after the sort, so comparing with the last one taken is
    // enough.
    if (!out.empty() && out.back().first == it->first) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace vantor::host
