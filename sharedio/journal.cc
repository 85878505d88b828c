#include "sharedio/journal.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/path_map.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace vantor::sharedio {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'J', 'N', 'L'};
constexpr uint16_t kFormat = 2;
// magic, format, length, checksum
constexpr size_t kPrefixSize = 14;
// A step journals at most a few dozen messages' records and the bucket
// tables; anything larger is no journal of ours.
constexpr int64_t kLargestJournal = 16 << 20;
// Revisions start on a fresh block, so that a revision cut short by a
// power cut cannot take the one before it with it.
constexpr int64_t kRevisionAlign = 4096;
// The most bytes one shared-file transfer carries.
constexpr int64_t kLargestTransfer = 32768;

int64_t Aligned(int64_t at) { return (at + kRevisionAlign - 1) / kRevisionAlign * kRevisionAlign; }

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  util::EncodeU16(b, v);
  out.insert(out.end(), b, b + 2);
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  util::EncodeU32(b, v);
  out.insert(out.end(), b, b + 4);
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}
void PutText(std::vector<uint8_t>& out, const std::string& s) {
  PutU16(out, static_cast<uint16_t>(std::min<size_t>(s.size(), 0xFFFF)));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(s.size(), 0xFFFF)));
}

// Reads fields in order; any read past the end marks the whole as bad.
class Reader {
 public:
  Reader(const uint8_t* b, size_t size, size_t at) : b_(b), size_(size), at_(at) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == size_; }
  uint8_t U8() { return Have(1) ? b_[at_++] : 0; }
  uint16_t U16() {
    if (!Have(2)) return 0;
    const uint16_t v = util::DecodeU16(b_ + at_);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Have(4)) return 0;
    const uint32_t v = util::DecodeU32(b_ + at_);
    at_ += 4;
    return v;
  }
  uint64_t U64() {
    const uint64_t low = U32();
    return low | (static_cast<uint64_t>(U32()) << 32);
  }
  std::string Text() {
    const uint16_t n = U16();
    if (!Have(n)) return "";
    std::string s(b_ + at_, b_ + at_ + n);
    at_ += n;
    return s;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    if (!Have(n)) return {};
    std::vector<uint8_t> v(b_ + at_, b_ + at_ + n);
    at_ += n;
    return v;
  }

 private:
  bool Have(size_t n) {
    if (!ok_ || size_ - at_ < n) ok_ = false;
    return ok_;
  }
  const uint8_t* b_;
  size_t size_;
  size_t at_;
  bool ok_ = true;
};

// The record that starts at `at`, when it is whole and of this format.
bool DecodeAt(const std::vector<uint8_t>& file, int64_t at, JournalRecord* record, uint64_t* step,
              uint32_t* revision, int64_t* length) {
  if (at < 0 || static_cast<int64_t>(file.size()) - at < static_cast<int64_t>(kPrefixSize)) {
    return false;
  }
  const uint8_t* p = file.data() + at;
  const size_t room = file.size() - static_cast<size_t>(at);
  if (!std::equal(kMagic, kMagic + 4, p) || util::DecodeU16(p + 4) != kFormat) return false;
  const uint32_t n = util::DecodeU32(p + 6);
  if (n < kPrefixSize + 12 || n > room) return false;
  if (util::DecodeU32(p + 10) != util::Crc32(p + kPrefixSize, n - kPrefixSize)) return false;
  Reader r(p, n, kPrefixSize);
  *step = r.U64();
  *revision = r.U32();
  JournalRecord out;
  out.owner = r.Text();
  const uint32_t groups = r.U32();
  for (uint32_t g = 0; g < groups && r.ok(); ++g) {
    JournalGroup group;
    group.key = static_cast<int32_t>(r.U32());
    const uint16_t placements = r.U16();
    for (uint16_t i = 0; i < placements && r.ok(); ++i) {
      JournalPlacement pl;
      pl.scratch = r.Text();
      pl.name = r.Text();
      pl.size = r.U32();
      pl.checksum = r.U32();
      group.placements.push_back(std::move(pl));
    }
    const uint32_t ranges = r.U32();
    for (uint32_t i = 0; i < ranges && r.ok(); ++i) {
      JournalRange range;
      range.file = r.U8();
      range.offset = static_cast<int32_t>(r.U32());
      const uint32_t count = r.U32();
      if (!r.ok() || count == 0 || count > 0xFFFF || range.offset < 0) return false;
      range.before = r.Bytes(count);
      range.after = r.Bytes(count);
      group.ranges.push_back(std::move(range));
    }
    const uint16_t removals = r.U16();
    for (uint16_t i = 0; i < removals && r.ok(); ++i) group.removals.push_back(r.Text());
    out.groups.push_back(std::move(group));
  }
  if (!r.ok() || !r.done()) return false;
  *record = std::move(out);
  *length = n;
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeJournal(const JournalRecord& record, uint64_t step, uint32_t revision) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  PutU16(out, kFormat);
  PutU32(out, 0);  // length, below
  PutU32(out, 0);  // checksum, below
  PutU64(out, step);
  PutU32(out, revision);
  PutText(out, record.owner);
  PutU32(out, static_cast<uint32_t>(record.groups.size()));
  for (const JournalGroup& g : record.groups) {
    PutU32(out, static_cast<uint32_t>(g.key));
    PutU16(out, static_cast<uint16_t>(g.placements.size()));
    for (const JournalPlacement& p : g.placements) {
      PutText(out, p.scratch);
      PutText(out, p.name);
      PutU32(out, p.size);
      PutU32(out, p.checksum);
    }
    PutU32(out, static_cast<uint32_t>(g.ranges.size()));
    for (const JournalRange& r : g.ranges) {
      out.push_back(r.file);
      PutU32(out, static_cast<uint32_t>(r.offset));
      PutU32(out, static_cast<uint32_t>(r.before.size()));
      out.insert(out.end(), r.before.begin(), r.before.end());
      out.insert(out.end(), r.after.begin(), r.after.end());
    }
    PutU16(out, static_cast<uint16_t>(g.removals.size()));
    for (const std::string& path : g.removals) PutText(out, path);
  }
  util::EncodeU32(out.data() + 6, static_cast<uint32_t>(out.size()));
  util::EncodeU32(out.data() + 10, util::Crc32(out.data() + kPrefixSize, out.size() - kPrefixSize));
  return out;
}

JournalState DecodeJournalFile(const std::vector<uint8_t>& file, JournalRecord* record,
                               JournalPosition* position) {
  if (file.size() < 6 || !std::equal(kMagic, kMagic + 4, file.begin())) return JournalState::kNone;
  if (util::DecodeU16(file.data() + 4) != kFormat) return JournalState::kOtherFormat;
  uint64_t step = 0;
  uint32_t revision = 0;
  int64_t length = 0;
  if (!DecodeAt(file, 0, record, &step, &revision, &length) || revision != 0) {
    return JournalState::kNone;
  }
  JournalPosition at{step, revision, Aligned(length)};
  for (;;) {
    JournalRecord later;
    uint64_t later_step = 0;
    uint32_t later_revision = 0;
    if (!DecodeAt(file, at.next, &later, &later_step, &later_revision, &length) ||
        later_step != step || later_revision != at.revision + 1) {
      break;
    }
    *record = std::move(later);
    at.revision = later_revision;
    at.next = Aligned(at.next + length);
  }
  *position = at;
  return JournalState::kWhole;
}

Status ReadJournalFile(const std::string& path, std::vector<uint8_t>* bytes) {
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  Status s = env->Open(path, platform::kModeReadDenyNone, &h);
  if (s != kOk) return s;
  int64_t size = 0;
  s = env->FileSize(h, &size);
  if (s == kOk) {
    bytes->assign(static_cast<size_t>(std::clamp<int64_t>(size, 0, kLargestJournal)), 0);
    if (!bytes->empty()) {
      s = platform::ReadExactAt(env, h, 0, bytes->data(), static_cast<uint32_t>(bytes->size()));
    }
  }
  env->Close(h);
  return s;
}

JournalFile::~JournalFile() { Close(); }

Status JournalFile::Put(const std::vector<uint8_t>& bytes, int64_t at) {
  platform::Env* env = platform::CurrentEnv();
  Status s = platform::WriteExactAt(env, handle_, at, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (s == kOk) s = env->CommitData(handle_);
  return s;
}

Status JournalFile::Begin(const JournalRecord& record) {
  platform::Env* env = platform::CurrentEnv();
  if (handle_ == platform::kNoHandle) {
    // Beside the BBS's files, where others may write: never through a
    // link planted at the name, and readable by this user alone (it holds
    // host paths and bytes of the base).
    Status s = platform::CreateAtOwnName(env, path_, platform::kModePrivate, &handle_);
    if (s != kOk) {
      handle_ = platform::kNoHandle;
      return s;
    }
    directory_flushed_ = false;
  }
  // A step of its own: a revision left at a later offset by an earlier
  // step is never taken for one of this one.
  static uint32_t steps = 0;
  const uint64_t step = (static_cast<uint64_t>(env->ProcessId()) << 32) ^
                        (env->MonotonicMicros() & 0xFFFFFFFFFFull) ^ (static_cast<uint64_t>(++steps) << 44);
  const std::vector<uint8_t> bytes = EncodeJournal(record, step, 0);
  under_way_ = true;
  Status s = Put(bytes, 0);
  if (s == kOk && !directory_flushed_) {
    // The new file's entry: a journal whose name a power cut takes away
    // is no journal.
    std::string dir, name;
    platform::SplitDosPath(path_, &dir, &name);
    s = env->CommitDirectory(dir);
    if (s == kInvalidFunction) s = kOk;
    directory_flushed_ = s == kOk;
  }
  if (s != kOk) {
    // A part of a record is no record; the step has not begun. Whatever
    // of it reached the disk goes, and its removal is made durable, since
    // the caller now undoes what the record would have named.
    under_way_ = false;
    Close();
    std::string dir, name;
    platform::SplitDosPath(path_, &dir, &name);
    env->CommitDirectory(dir);
    return s;
  }
  position_ = JournalPosition{step, 0, Aligned(static_cast<int64_t>(bytes.size()))};
  return kOk;
}

Status JournalFile::Amend(const JournalRecord& record) {
  if (!under_way_ || handle_ == platform::kNoHandle) return kInvalidHandle;
  const std::vector<uint8_t> bytes = EncodeJournal(record, position_.step, position_.revision + 1);
  const Status s = Put(bytes, position_.next);
  // On failure the last whole revision stays in force.
  if (s != kOk) return s;
  ++position_.revision;
  position_.next = Aligned(position_.next + static_cast<int64_t>(bytes.size()));
  return kOk;
}

Status JournalFile::Resume(const JournalPosition& position, const platform::FileInfo& expected) {
  platform::Env* env = platform::CurrentEnv();
  Close();
  Status s = env->Open(path_, platform::kModeReadWriteDenyNone, &handle_);
  if (s != kOk) {
    handle_ = platform::kNoHandle;
    return s;
  }
  platform::FileInfo now;
  s = env->StatHandle(handle_, &now);
  if (s == kOk && !now.SameEntry(expected)) s = kAccessDenied;
  if (s != kOk) {
    env->Close(handle_);
    handle_ = platform::kNoHandle;
    return s;
  }
  position_ = position;
  under_way_ = true;
  directory_flushed_ = true;
  return kOk;
}

Status JournalFile::End() {
  if (!under_way_) return kOk;
  platform::Env* env = platform::CurrentEnv();
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  Status s = platform::WriteExactAt(env, handle_, 0, kNone, sizeof kNone);
  if (s == kOk) s = env->CommitData(handle_);
  under_way_ = false;
  if (s != kOk) {
    env->Close(handle_);
    handle_ = platform::kNoHandle;
    const Status erased = env->Erase(path_);
    std::string dir, name;
    platform::SplitDosPath(path_, &dir, &name);
    const Status flushed = erased == kOk ? env->CommitDirectory(dir) : erased;
    if (flushed == kOk || flushed == kInvalidFunction) s = kOk;
  }
  return s;
}

void JournalFile::Close() {
  if (handle_ == platform::kNoHandle) return;
  platform::Env* env = platform::CurrentEnv();
  env->Close(handle_);
  handle_ = platform::kNoHandle;
  // A step under way keeps its journal for the next run.
  if (!under_way_) env->Erase(path_);
}

namespace {

// Per file, each byte a group changes: the values the step may have left
// there (before any change, and after each).
using Allowed = std::map<int64_t, std::set<uint8_t>>;

std::vector<Allowed> AllowedBytes(const JournalRecord& record, size_t files) {
  std::vector<Allowed> allowed(files);
  for (const JournalGroup& g : record.groups) {
    for (const JournalRange& r : g.ranges) {
      if (r.file >= files) continue;
      Allowed& a = allowed[r.file];
      for (size_t i = 0; i < r.before.size(); ++i) {
        std::set<uint8_t>& values = a[static_cast<int64_t>(r.offset) + static_cast<int64_t>(i)];
        values.insert(r.before[i]);
        values.insert(r.after[i]);
      }
    }
  }
  return allowed;
}

}  // namespace

std::vector<int> ForeignRanges(const JournalRecord& record, const std::vector<FileHandle*>& files) {
  platform::Env* env = platform::CurrentEnv();
  const std::vector<Allowed> allowed = AllowedBytes(record, files.size());
  std::vector<int64_t> sizes(files.size(), -1);
  for (size_t f = 0; f < files.size(); ++f) {
    if (files[f] != nullptr && env->FileSize(files[f]->handle, &sizes[f]) != kOk) sizes[f] = -1;
  }
  std::vector<int> foreign;
  for (const JournalGroup& g : record.groups) {
    int count = 0;
    for (const JournalRange& r : g.ranges) {
      const int64_t end = static_cast<int64_t>(r.offset) + static_cast<int64_t>(r.before.size());
      // A file that no longer reaches the range (a repair of the base cut
      // it short) was changed too; reading there would stop every run.
      if (r.file >= files.size() || files[r.file] == nullptr || end > sizes[r.file]) {
        ++count;
        continue;
      }
      std::vector<uint8_t> now(r.before.size());
      ReadAt(*files[r.file], now.data(), r.offset, static_cast<uint16_t>(now.size()));
      const Allowed& a = allowed[r.file];
      for (size_t i = 0; i < now.size(); ++i) {
        if (a.at(static_cast<int64_t>(r.offset) + static_cast<int64_t>(i)).count(now[i]) == 0) {
          ++count;
          break;
        }
      }
    }
    foreign.push_back(count);
  }
  return foreign;
}

Status ApplyGroups(const JournalRecord& record, const std::vector<bool>& take,
                   const std::vector<FileHandle*>& files) {
  // The bytes as the groups taken leave them, a later group's over an
  // earlier one's.
  std::vector<std::map<int64_t, uint8_t>> image(files.size());
  for (size_t g = 0; g < record.groups.size(); ++g) {
    if (g >= take.size() || !take[g]) continue;
    for (const JournalRange& r : record.groups[g].ranges) {
      if (r.file >= files.size() || files[r.file] == nullptr) continue;
      for (size_t i = 0; i < r.after.size(); ++i) {
        image[r.file][static_cast<int64_t>(r.offset) + static_cast<int64_t>(i)] = r.after[i];
      }
    }
  }
  platform::Env* env = platform::CurrentEnv();
  Status result = kOk;
  for (size_t f = 0; f < files.size(); ++f) {
    if (image[f].empty()) continue;
    // Each stretch of neighbouring bytes in one transfer.
    std::vector<uint8_t> run;
    int64_t start = -1;
    auto flush_run = [&] {
      if (!run.empty()) WriteAt(*files[f], run.data(), static_cast<int32_t>(start), static_cast<uint16_t>(run.size()));
      run.clear();
    };
    for (const auto& [at, byte] : image[f]) {
      if (run.empty() || at != start + static_cast<int64_t>(run.size()) ||
          static_cast<int64_t>(run.size()) >= kLargestTransfer) {
        flush_run();
        start = at;
      }
      run.push_back(byte);
    }
    flush_run();
    const Status flushed = env->CommitData(files[f]->handle);
    if (flushed != kOk && result == kOk) result = flushed;
  }
  return result;
}

}  // namespace vantor::sharedio
