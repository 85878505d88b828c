#include "host/name_tree.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/bbs_records.h"
#include "host/record_io.h"
#include "util/coding.h"

namespace vantor::host {

int CompareNames(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

uint8_t CompareField(const uint8_t* key, const uint8_t* record, size_t at,
                     size_t capacity) {
  const int c = CompareNames(util::DecodeLStr(key + at, capacity),
                             util::DecodeLStr(record + at, capacity));
  return c < 0 ? kGoLeft : c == 0 ? kTreeFound : kGoRight;
}

}  // namespace

uint8_t CompareMemberName(const uint8_t* key, const uint8_t* record) {
  return CompareField(key, record, MemberRecord::kNameAt, MemberRecord::kNameCapacity);
}

uint8_t CompareAliasName(const uint8_t* key, const uint8_t* record) {
  return CompareField(key, record, AliasRecord::kAliasAt, AliasRecord::kNameCapacity);
}

void TreeSearch(sharedio::SharedFile& file, std::span<uint8_t> key,
                TreeCompare compare, int32_t* found, int32_t* parent,
                uint8_t* outcome) {
  // The buffer is at least as large as the key, so a file with short
  // records still offers every compared field (zero-filled).
  std::vector<uint8_t> buffer(std::max<size_t>(file.RecordSize, key.size()));
  // Only the root is read: a member file may begin its records right after
  // it, and an empty one then ends there.
  uint8_t root[4];
  sharedio::ReadAt(file.File, root, kTreeHeaderAt, sizeof root);
  int32_t cur = util::DecodeI32(root);
  *found = 0;
  *parent = 0;
  *outcome = kGoLeft;
  int32_t last = 0;
  const int32_t count = CountRecords(file);
  for (int32_t steps = 0; cur != 0 && steps < count; ++steps) {
    if (!ReadRecordInto(file, cur, count, buffer.data(), buffer.size())) break;
    *outcome = compare(key.data(), buffer.data());
    last = cur;
    cur = *outcome == kGoLeft    ? LeftChildOf(buffer.data())
          : *outcome == kGoRight ? RightChildOf(buffer.data())
                                 : 0;
    if (*outcome != kTreeFound) *parent = last;
  }
  *found = last;
  if (*outcome == kTreeFound) {
    std::memcpy(key.data(), buffer.data(), std::min<size_t>(key.size(), file.RecordSize));
  }
}

}  // namespace vantor::host
