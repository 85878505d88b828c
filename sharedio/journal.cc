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
constexpr uint16_t kFormat = 3;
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
  out.stage = r.U8();
  out.directory.device = r.U64();
  out.directory.inode = r.U64();
  const uint32_t ranges = r.U32();
  for (uint32_t i = 0; i < ranges && r.ok(); ++i) {
    JournalRange range;
    range.file = r.U8();
    range.stage = r.U8();
    range.offset = static_cast<int32_t>(r.U32());
    const uint32_t count = r.U32();
    if (!r.ok() || count == 0 || count > 0xFFFF || range.offset < 0) return false;
    range.before = r.Bytes(count);
    range.after = r.Bytes(count);
    out.ranges.push_back(std::move(range));
  }
  const uint32_t groups = r.U32();
  for (uint32_t g = 0; g < groups && r.ok(); ++g) {
    JournalGroup group;
    group.key = static_cast<int32_t>(r.U32());
    const uint16_t identity = r.U16();
    group.identity = r.Bytes(identity);
    const uint16_t placements = r.U16();
    for (uint16_t i = 0; i < placements && r.ok(); ++i) {
      JournalPlacement pl;
      pl.scratch = r.Text();
      pl.name = r.Text();
      pl.size = r.U32();
      pl.checksum = r.U32();
      group.placements.push_back(std::move(pl));
    }
    const uint16_t removals = r.U16();
    for (uint16_t i = 0; i < removals && r.ok(); ++i) {
      JournalRemoval removal;
      removal.path = r.Text();
      removal.entry.device = r.U64();
      removal.entry.inode = r.U64();
      group.removals.push_back(std::move(removal));
    }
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
  out.push_back(record.stage);
  PutU64(out, record.directory.device);
  PutU64(out, record.directory.inode);
  PutU32(out, static_cast<uint32_t>(record.ranges.size()));
  for (const JournalRange& r : record.ranges) {
    out.push_back(r.file);
    out.push_back(r.stage);
    PutU32(out, static_cast<uint32_t>(r.offset));
    PutU32(out, static_cast<uint32_t>(r.before.size()));
    out.insert(out.end(), r.before.begin(), r.before.end());
    out.insert(out.end(), r.after.begin(), r.after.end());
  }
  PutU32(out, static_cast<uint32_t>(record.groups.size()));
  for (const JournalGroup& g : record.groups) {
    PutU32(out, static_cast<uint32_t>(g.key));
    PutU16(out, static_cast<uint16_t>(std::min<size_t>(g.identity.size(), 0xFFFF)));
    out.insert(out.end(), g.identity.begin(),
               g.identity.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(g.identity.size(), 0xFFFF)));
    PutU16(out, static_cast<uint16_t>(g.placements.size()));
    for (const JournalPlacement& p : g.placements) {
      PutText(out, p.scratch);
      PutText(out, p.name);
      PutU32(out, p.size);
      PutU32(out, p.checksum);
    }
    PutU16(out, static_cast<uint16_t>(g.removals.size()));
    for (const JournalRemoval& removal : g.removals) {
      PutText(out, removal.path);
      PutU64(out, removal.entry.device);
      PutU64(out, removal.entry.inode);
    }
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
  known_absent_ = false;
  std::string dir, name;
  platform::SplitDosPath(path_, &dir, &name);
  // Whether the name is durably free again after a failure.
  auto gone = [&] {
    platform::FileInfo info;
    const Status at = env->Stat(path_, false, &info);
    if (at != kFileNotFound && at != kPathNotFound) return false;
    const Status flushed = env->CommitDirectory(dir);
    return flushed == kOk || flushed == kInvalidFunction;
  };
  if (handle_ == platform::kNoHandle) {
    // Beside the BBS's files, where others may write: never through a
    // link planted at the name, and readable by this user alone (it holds
    // host paths and bytes of the base).
    Status s = platform::CreateAtOwnName(env, path_, platform::kModePrivate, &handle_);
    if (s != kOk) {
      handle_ = platform::kNoHandle;
      known_absent_ = gone();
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
    known_absent_ = gone();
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

StepImage::StepImage(const JournalRecord& record) {
  for (const JournalRange& r : record.ranges) {
    if (bytes_.size() <= r.file) bytes_.resize(static_cast<size_t>(r.file) + 1);
    auto& file = bytes_[r.file];
    for (size_t i = 0; i < r.before.size(); ++i) {
      const int64_t at = static_cast<int64_t>(r.offset) + static_cast<int64_t>(i);
      // A byte two ranges name keeps its first before and its last after.
      auto [it, fresh] = file.try_emplace(at, r.before[i], r.after[i]);
      if (!fresh) it->second.second = r.after[i];
    }
  }
}

bool StepImage::Field(uint8_t file, int64_t offset, int size, std::vector<uint8_t>* before,
                      std::vector<uint8_t>* after) const {
  if (file >= bytes_.size() || size <= 0) return false;
  const auto& bytes = bytes_[file];
  before->assign(static_cast<size_t>(size), 0);
  after->assign(static_cast<size_t>(size), 0);
  bool changed = false;
  bool all_known = true;
  for (int i = 0; i < size; ++i) {
    auto it = bytes.find(offset + i);
    if (it == bytes.end()) {
      all_known = false;
      continue;
    }
    (*before)[static_cast<size_t>(i)] = it->second.first;
    (*after)[static_cast<size_t>(i)] = it->second.second;
    changed = changed || it->second.first != it->second.second;
  }
  // A field the step changes in part is recorded whole: a range never
  // ends inside a field it changes.
  return changed && all_known;
}

bool StepImage::FieldI32(uint8_t file, int64_t offset, int32_t* before, int32_t* after) const {
  std::vector<uint8_t> b, a;
  if (!Field(file, offset, 4, &b, &a)) return false;
  *before = util::DecodeI32(b.data());
  *after = util::DecodeI32(a.data());
  return true;
}

namespace {

// The file's bytes of a range, now.
std::vector<uint8_t> BytesNow(FileHandle& file, const JournalRange& r) {
  std::vector<uint8_t> now(r.before.size());
  for (size_t at = 0; at < now.size(); at += kLargestTransfer) {
    const size_t n = std::min<size_t>(now.size() - at, kLargestTransfer);
    ReadAt(file, now.data() + at, static_cast<int32_t>(r.offset + static_cast<int64_t>(at)),
           static_cast<uint16_t>(n));
  }
  return now;
}

enum class RunHolds { kBefore, kAfter, kMix, kOther };

// What the run [i, j) of a range holds now.
RunHolds Holds(const JournalRange& r, const std::vector<uint8_t>& now, size_t i, size_t j) {
  bool before = true, after = true, mix = true;
  for (size_t k = i; k < j; ++k) {
    before = before && now[k] == r.before[k];
    after = after && now[k] == r.after[k];
    mix = mix && (now[k] == r.before[k] || now[k] == r.after[k]);
  }
  return before ? RunHolds::kBefore : after ? RunHolds::kAfter : mix ? RunHolds::kMix : RunHolds::kOther;
}

// Calls visit(range, now, i, j) for each run of changed bytes of each
// range (unchanged bytes are runs of their own); false when a range lies
// beyond the end of its file.
template <typename Visit>
bool ForEachRun(const JournalRecord& record, const std::vector<FileHandle*>& files, Visit visit) {
  platform::Env* env = platform::CurrentEnv();
  std::vector<int64_t> sizes(files.size(), -1);
  for (size_t f = 0; f < files.size(); ++f) {
    if (files[f] != nullptr && env->FileSize(files[f]->handle, &sizes[f]) != kOk) sizes[f] = -1;
  }
  for (const JournalRange& r : record.ranges) {
    const int64_t end = static_cast<int64_t>(r.offset) + static_cast<int64_t>(r.before.size());
    if (r.file >= files.size() || files[r.file] == nullptr || end > sizes[r.file]) return false;
    const std::vector<uint8_t> now = BytesNow(*files[r.file], r);
    for (size_t i = 0; i < now.size();) {
      size_t j = i + 1;
      if (r.before[i] != r.after[i]) {
        while (j < now.size() && r.before[j] != r.after[j]) ++j;
      }
      if (!visit(r, now, i, j)) return true;
      i = j;
    }
  }
  return true;
}

}  // namespace

bool RangesHoldTheStepsBytes(const JournalRecord& record, const std::vector<FileHandle*>& files) {
  bool whole = true;
  // A field is written whole, so it holds one value or the other, never a
  // mix, unless someone else wrote it.
  const bool inside = ForEachRun(record, files, [&](const JournalRange& r, const std::vector<uint8_t>& now,
                                                      size_t i, size_t j) {
    const RunHolds h = Holds(r, now, i, j);
    whole = h == RunHolds::kBefore || h == RunHolds::kAfter;
    return whole;
  });
  return inside && whole;
}

Status CompleteTornRuns(const JournalRecord& record, const std::vector<FileHandle*>& files) {
  std::set<size_t> written;
  ForEachRun(record, files, [&](const JournalRange& r, const std::vector<uint8_t>& now, size_t i, size_t j) {
    if (Holds(r, now, i, j) == RunHolds::kMix) {
      WriteAt(*files[r.file], r.after.data() + i, static_cast<int32_t>(r.offset + static_cast<int64_t>(i)),
              static_cast<uint16_t>(j - i));
      written.insert(r.file);
    }
    return true;
  });
  Status result = kOk;
  for (size_t f : written) {
    const Status flushed = platform::CurrentEnv()->CommitData(files[f]->handle);
    if (flushed != kOk && result == kOk) result = flushed;
  }
  return result;
}

Status ApplyStage(const JournalRecord& record, uint8_t stage, const std::vector<FileHandle*>& files) {
  std::set<size_t> written;
  for (const JournalRange& r : record.ranges) {
    if (r.stage != stage || r.file >= files.size() || files[r.file] == nullptr) continue;
    // A range is at most a few records' bytes; a transfer carries 65535.
    for (size_t at = 0; at < r.after.size(); at += kLargestTransfer) {
      const size_t n = std::min<size_t>(r.after.size() - at, kLargestTransfer);
      WriteAt(*files[r.file], r.after.data() + at, static_cast<int32_t>(r.offset + static_cast<int64_t>(at)),
              static_cast<uint16_t>(n));
    }
    written.insert(r.file);
  }
  platform::Env* env = platform::CurrentEnv();
  Status result = kOk;
  for (size_t f : written) {
    const Status flushed = env->CommitData(files[f]->handle);
    if (flushed != kOk && result == kOk) result = flushed;
  }
  return result;
}

}  // namespace vantor::sharedio
