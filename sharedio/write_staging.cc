#include "sharedio/write_staging.h"

#include <algorithm>
#include <map>

namespace vantor::sharedio {

namespace {

struct Segment {
  int32_t offset;
  std::vector<uint8_t> bytes;
  int group;  // the group it was written in (see TakeStagedGroup)
};

bool staging = false;
int current_group = 0;
// Per file, the writes in the order they were made: a later one wins.
std::map<FileHandle*, std::vector<Segment>> staged;

// Copies the part of seg that falls in [offset, offset + count).
void Apply(const Segment& seg, uint8_t* buffer, int64_t offset, int64_t count) {
  const int64_t from = std::max<int64_t>(offset, seg.offset);
  const int64_t to = std::min<int64_t>(offset + count, seg.offset + static_cast<int64_t>(seg.bytes.size()));
  if (from >= to) return;
  std::copy(seg.bytes.begin() + (from - seg.offset), seg.bytes.begin() + (to - seg.offset),
            buffer + (from - offset));
}

// Two changes this close together are one range: a journal entry costs
// more than a few unchanged bytes.
constexpr int64_t kJoinGap = 8;

}  // namespace

void BeginStaging() {
  staged.clear();
  staging = true;
  current_group = 0;
}

bool StagingActive() { return staging; }

void DiscardStaging() {
  staging = false;
  staged.clear();
  current_group = 0;
}

bool StageWrite(FileHandle& file, const void* buffer, int32_t offset, uint16_t count) {
  if (!staging) return false;
  const auto* p = static_cast<const uint8_t*>(buffer);
  staged[&file].push_back(Segment{offset, std::vector<uint8_t>(p, p + count), current_group});
  return true;
}

void OverlayStaged(const FileHandle& file, void* buffer, int32_t offset, uint16_t count) {
  if (!staging) return;
  auto it = staged.find(const_cast<FileHandle*>(&file));
  if (it == staged.end()) return;
  for (const Segment& seg : it->second) Apply(seg, static_cast<uint8_t*>(buffer), offset, count);
}

namespace {

// The ranges that the segments of `group` change, against the files as
// the segments of the groups before it leave them, read from the files
// now; with group -1, the ranges that all segments change.
std::vector<StagedChange> ChangesOf(const std::map<FileHandle*, std::vector<Segment>>& segments_by_file,
                                    int group) {
  std::vector<StagedChange> changes;
  for (const auto& [file, segments] : segments_by_file) {
    // The spans the group's writes cover, joined where they touch or
    // overlap.
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const Segment& seg : segments) {
      if (group >= 0 && seg.group != group) continue;
      spans.emplace_back(seg.offset, seg.offset + static_cast<int64_t>(seg.bytes.size()));
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int64_t, int64_t>> joined;
    for (const auto& span : spans) {
      if (!joined.empty() && span.first <= joined.back().second) {
        joined.back().second = std::max(joined.back().second, span.second);
      } else {
        joined.push_back(span);
      }
    }
    for (const auto& [from, to] : joined) {
      // A span is at most a few cached records or the bucket tables, but a
      // transfer carries at most 65535 bytes.
      for (int64_t at = from; at < to;) {
        const int64_t n = std::min<int64_t>(to - at, 32768);
        std::vector<uint8_t> before(static_cast<size_t>(n));
        ReadAt(*file, before.data(), static_cast<int32_t>(at), static_cast<uint16_t>(n));
        for (const Segment& seg : segments) {
          if (group >= 0 && seg.group < group) Apply(seg, before.data(), at, n);
        }
        std::vector<uint8_t> after = before;
        for (const Segment& seg : segments) {
          if (group < 0 || seg.group == group) Apply(seg, after.data(), at, n);
        }
        // Only the bytes that differ, in ranges.
        int64_t i = 0;
        while (i < n) {
          if (before[i] == after[i]) {
            ++i;
            continue;
          }
          int64_t end = i + 1, same = 0;
          for (int64_t j = i + 1; j < n && same < kJoinGap; ++j) {
            if (before[j] == after[j]) {
              ++same;
            } else {
              same = 0;
              end = j + 1;
            }
          }
          StagedChange c;
          c.file = file;
          c.offset = static_cast<int32_t>(at + i);
          c.before.assign(before.begin() + i, before.begin() + end);
          c.after.assign(after.begin() + i, after.begin() + end);
          changes.push_back(std::move(c));
          i = end;
        }
        at += n;
      }
    }
  }
  return changes;
}

}  // namespace

std::vector<StagedChange> EndStaging() {
  staging = false;
  std::map<FileHandle*, std::vector<Segment>> taken;
  taken.swap(staged);
  current_group = 0;
  return ChangesOf(taken, -1);
}

std::vector<StagedChange> TakeStagedGroup() {
  // The files are read as they are on the disk; the staged writes are
  // applied here, group by group.
  staging = false;
  std::vector<StagedChange> changes = ChangesOf(staged, current_group);
  staging = true;
  ++current_group;
  return changes;
}

}  // namespace vantor::sharedio
