#include "host/removal_stages.h"

#include <algorithm>
#include <map>
#include <set>

#include "host/message_base.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace vantor::host {

namespace {

// MessageHeader offsets that only the release of a record changes: the
// status and the free link over the number (and the thread key after it).
constexpr int32_t kReleasedBytes = 9;
constexpr int32_t kHashLinksFrom = 9;
constexpr int32_t kHashLinksTo = 17;
constexpr int32_t kReplyCountAt = 131;
// The counts and the text head: one range each.
constexpr int64_t kCountsFrom = 8;
constexpr int64_t kCountsTo = kBucketTablesAt;
constexpr int64_t kTextHeadFrom = 8;
constexpr int64_t kTextHeadTo = sharedio::kSharedHeaderSize;
// A range reaches this far past its changed bytes into unchanged ones, so
// that every field a step changes lies whole in a range: the finish of a
// step compares a field as a whole.
constexpr int64_t kFieldReach = 3;
// Changes of one stage this close together are one range, and so one
// write: a header's links and the record hints that go with them (the
// NextNumber at 202 and its hint at 236) reach the file together, so that
// no node ever copies a hint that a stop kept from its link.
constexpr int64_t kJoinWithin = 40;

// Changed bytes of one file: offset -> (before, after).
using Changed = std::map<int64_t, std::pair<uint8_t, uint8_t>>;

// The file's bytes now, as the step found them.
std::vector<uint8_t> ReadNow(BaseFile file, int64_t from, int64_t to) {
  std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
  sharedio::ReadAt(*BaseFiles()[static_cast<size_t>(file)], bytes.data(), static_cast<int32_t>(from),
                   static_cast<uint16_t>(bytes.size()));
  return bytes;
}

// One range of [from, to): the bytes as they are, with the changed ones'
// two values.
sharedio::JournalRange Span(BaseFile file, RemovalStage stage, int64_t from, int64_t to,
                            const Changed& changed) {
  sharedio::JournalRange r;
  r.file = static_cast<uint8_t>(file);
  r.stage = stage;
  r.offset = static_cast<int32_t>(from);
  r.before = ReadNow(file, from, to);
  r.after = r.before;
  for (auto it = changed.lower_bound(from); it != changed.end() && it->first < to; ++it) {
    const size_t i = static_cast<size_t>(it->first - from);
    r.before[i] = it->second.first;
    r.after[i] = it->second.second;
  }
  return r;
}

}  // namespace

std::vector<sharedio::FileHandle*> BaseFiles() {
  return {&CurrentBase.HeaderFile.File, &CurrentBase.TextFile.File, &CurrentBase.MemberFile.File};
}

int BaseFileIndex(const sharedio::FileHandle* file) {
  const std::vector<sharedio::FileHandle*> files = BaseFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i] == file) return static_cast<int>(i);
  }
  return -1;
}

RemovalStage StageOfByte(BaseFile file, int64_t offset) {
  switch (file) {
    case BaseFile::kHeader: {
      if (offset < kCountsTo) return kCountStage;
      const int32_t start = CurrentBase.HeaderFile.DataStart;
      if (offset < start) return offset < kHeaderDataStart ? kUnhashStage : kRelinkStage;
      const int64_t at = (offset - start) % MessageHeader::kSize;
      if (at < kReleasedBytes || (at >= kReplyCountAt && at < kReplyCountAt + 4)) {
        return kReleaseStage;
      }
      if (at >= kHashLinksFrom && at < kHashLinksTo) return kUnhashStage;
      return kRelinkStage;
    }
    case BaseFile::kText:
      return offset < kTextHeadTo ? kTextHeadStage : kTextStage;
    case BaseFile::kMember:
      return kRelinkStage;
  }
  return kRelinkStage;
}

std::vector<sharedio::JournalRange> RemovalRanges(
    const std::vector<std::vector<sharedio::StagedChange>>& messages) {
  std::vector<Changed> changed(kBaseFiles);
  for (const std::vector<sharedio::StagedChange>& changes : messages) {
    for (const sharedio::StagedChange& c : changes) {
      const int file = BaseFileIndex(c.file);
      if (file < 0) continue;
      for (size_t i = 0; i < c.before.size(); ++i) {
        const int64_t at = static_cast<int64_t>(c.offset) + static_cast<int64_t>(i);
        auto [it, fresh] = changed[static_cast<size_t>(file)].try_emplace(at, c.before[i], c.after[i]);
        if (!fresh) it->second.second = c.after[i];
      }
    }
  }
  for (Changed& f : changed) {
    for (auto it = f.begin(); it != f.end();) {
      it = it->second.first == it->second.second ? f.erase(it) : std::next(it);
    }
  }

  std::vector<sharedio::JournalRange> ranges;
  for (int index = 0; index < kBaseFiles; ++index) {
    const BaseFile file = static_cast<BaseFile>(index);
    const Changed& bytes = changed[static_cast<size_t>(index)];
    // The runs of each stage, reaching into unchanged bytes on both sides.
    // Joined across a few unchanged bytes, never across another stage's.
    auto unchanged_between = [&](int64_t from, int64_t to) {
      for (int64_t k = from; k < to; ++k) {
        if (bytes.count(k) != 0) return false;
      }
      return true;
    };
    std::map<uint8_t, std::vector<std::pair<int64_t, int64_t>>> runs;
    for (const auto& [at, values] : bytes) {
      const RemovalStage stage = StageOfByte(file, at);
      if ((file == BaseFile::kHeader && stage == kCountStage) || (file == BaseFile::kText && stage == kTextHeadStage)) {
        continue;  // one span, below
      }
      std::vector<std::pair<int64_t, int64_t>>& list = runs[stage];
      if (!list.empty() && at <= list.back().second + kJoinWithin && unchanged_between(list.back().second, at)) {
        list.back().second = at + 1;
      } else {
        list.emplace_back(at, at + 1);
      }
    }
    int64_t size = 0;
    if (platform::CurrentEnv()->FileSize(BaseFiles()[static_cast<size_t>(index)]->handle, &size) != kOk) size = 0;
    for (auto& [stage, list] : runs) {
      for (auto& [from, to] : list) {
        // Only over bytes that no stage changes: each changed byte is
        // written in its own stage alone.
        int64_t lo = from, hi = to;
        for (int64_t k = 0; k < kFieldReach && lo > 0 && bytes.count(lo - 1) == 0; ++k) --lo;
        for (int64_t k = 0; k < kFieldReach && bytes.count(hi) == 0; ++k) ++hi;
        hi = std::min(hi, std::max(size, to));  // not past the end of the file
        ranges.push_back(Span(file, static_cast<RemovalStage>(stage), lo, hi, bytes));
      }
    }
    const int64_t span_from = file == BaseFile::kText ? kTextHeadFrom : kCountsFrom;
    const int64_t span_to = file == BaseFile::kText ? kTextHeadTo : kCountsTo;
    if (file != BaseFile::kMember && bytes.lower_bound(span_from) != bytes.end() &&
        bytes.lower_bound(span_from)->first < span_to) {
      ranges.push_back(Span(file, file == BaseFile::kText ? kTextHeadStage : kCountStage, span_from, span_to, bytes));
    }
  }
  return ranges;
}

std::vector<uint8_t> RemovedMessage::Encode() const {
  std::vector<uint8_t> out(4 + MessageHeader::kSize);
  util::EncodeI32(out.data(), record);
  std::copy(header.bytes.begin(), header.bytes.end(), out.begin() + 4);
  return out;
}

bool RemovedMessage::Decode(const std::vector<uint8_t>& bytes, RemovedMessage* out) {
  if (bytes.size() != 4 + MessageHeader::kSize) return false;
  out->record = util::DecodeI32(bytes.data());
  std::copy(bytes.begin() + 4, bytes.end(), out->header.bytes.begin());
  return out->record > 0;
}

uint32_t Fingerprint(const MessageHeader& h) {
  // Number and thread key; the first text block, the names and the
  // subject; the kind and the attachment.
  static constexpr std::pair<size_t, size_t> kFields[] = {{1, 9}, {17, 131}, {176, 191}};
  std::vector<uint8_t> bytes;
  for (const auto& [from, to] : kFields) bytes.insert(bytes.end(), h.data() + from, h.data() + to);
  return util::Crc32(bytes.data(), bytes.size());
}

bool IsMessage(const MessageHeader& now, const RemovedMessage& was) {
  return now.Status() != kFreedStatus && now.MsgNumber() == was.header.MsgNumber() &&
         now.ThreadKey() == was.header.ThreadKey() && Fingerprint(now) == Fingerprint(was.header);
}

}  // namespace vantor::host
