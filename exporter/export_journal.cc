#include "exporter/export_journal.h"

#include <array>

#include "platform/env.h"
#include "platform/path_map.h"
#include "util/coding.h"

namespace vantor::exporter {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'J', 'N', 'L'};
constexpr uint16_t kFormat = 1;
// magic, format, length, checksum
constexpr size_t kPrefixSize = 14;
// A journal never holds more than a few records and the bucket tables.
constexpr int64_t kLargestJournal = 16 << 20;

uint32_t Crc32(const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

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
void PutText(std::vector<uint8_t>& out, const std::string& s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads fields in order; any read past the end marks the whole as bad.
class Reader {
 public:
  Reader(const std::vector<uint8_t>& b, size_t at) : b_(b), at_(at) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == b_.size(); }
  uint16_t U16() {
    if (!Have(2)) return 0;
    const uint16_t v = util::DecodeU16(b_.data() + at_);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Have(4)) return 0;
    const uint32_t v = util::DecodeU32(b_.data() + at_);
    at_ += 4;
    return v;
  }
  std::string Text() {
    const uint16_t n = U16();
    if (!Have(n)) return "";
    std::string s(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return s;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    if (!Have(n)) return {};
    std::vector<uint8_t> v(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return v;
  }

 private:
  bool Have(size_t n) {
    if (!ok_ || b_.size() - at_ < n) ok_ = false;
    return ok_;
  }
  const std::vector<uint8_t>& b_;
  size_t at_;
  bool ok_ = true;
};

}  // namespace

std::vector<uint8_t> EncodeJournal(const Journal& j) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  PutU16(out, kFormat);
  PutU32(out, 0);  // length, below
  PutU32(out, 0);  // checksum, below
  PutU32(out, static_cast<uint32_t>(j.msgNumber));
  PutText(out, j.baseName);
  PutText(out, j.scratch);
  PutText(out, j.netmail);
  PutText(out, j.attachment);
  PutU32(out, static_cast<uint32_t>(j.entries.size()));
  for (const JournalEntry& e : j.entries) {
    out.push_back(static_cast<uint8_t>(e.file));
    PutU32(out, static_cast<uint32_t>(e.offset));
    PutU32(out, static_cast<uint32_t>(e.before.size()));
    out.insert(out.end(), e.before.begin(), e.before.end());
    out.insert(out.end(), e.after.begin(), e.after.end());
  }
  util::EncodeU32(out.data() + 6, static_cast<uint32_t>(out.size()));
  util::EncodeU32(out.data() + 10, Crc32(out.data() + kPrefixSize, out.size() - kPrefixSize));
  return out;
}

bool DecodeJournal(const std::vector<uint8_t>& file, Journal* j) {
  if (file.size() < kPrefixSize) return false;
  if (!std::equal(kMagic, kMagic + 4, file.begin())) return false;
  if (util::DecodeU16(file.data() + 4) != kFormat) return false;
  // The file is reused from step to step: what follows a shorter journal
  // is an earlier one's tail, which the length leaves out.
  const uint32_t length = util::DecodeU32(file.data() + 6);
  if (length < kPrefixSize || length > file.size()) return false;
  const std::vector<uint8_t> bytes(file.begin(), file.begin() + length);
  if (util::DecodeU32(bytes.data() + 10) !=
      Crc32(bytes.data() + kPrefixSize, bytes.size() - kPrefixSize)) {
    return false;
  }
  Reader r(bytes, kPrefixSize);
  Journal out;
  out.msgNumber = static_cast<int32_t>(r.U32());
  out.baseName = r.Text();
  out.scratch = r.Text();
  out.netmail = r.Text();
  out.attachment = r.Text();
  const uint32_t count = r.U32();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    JournalEntry e;
    const std::vector<uint8_t> kind = r.Bytes(1);
    if (!r.ok() || kind[0] > 2) return false;
    e.file = static_cast<BaseFile>(kind[0]);
    e.offset = static_cast<int32_t>(r.U32());
    const uint32_t n = r.U32();
    if (n == 0 || n > 0xFFFF || e.offset < 0) return false;
    e.before = r.Bytes(n);
    e.after = r.Bytes(n);
    out.entries.push_back(std::move(e));
  }
  if (!r.ok() || !r.done()) return false;
  *j = std::move(out);
  return true;
}

std::string JournalPathFor(const std::string& headerPath) {
  std::string dir, name;
  platform::SplitDosPath(headerPath, &dir, &name);
  return dir + kJournalName;
}

JournalFile::~JournalFile() { Close(); }

Status JournalFile::Begin(const Journal& j, bool sync) {
  platform::Env* env = platform::CurrentEnv();
  Status s = kOk;
  if (handle_ == platform::kNoHandle) {
    // Beside the BBS's files, where others may write: never through a
    // link planted at the name, and readable by this user alone (it holds
    // host paths and bytes of the base).
    s = platform::CreateAtOwnName(env, path_, platform::kModePrivate, &handle_);
    if (s != kOk) {
      handle_ = platform::kNoHandle;
      return s;
    }
  }
  const std::vector<uint8_t> bytes = EncodeJournal(j);
  under_way_ = true;
  int64_t at = 0;
  s = env->Seek(handle_, 0, platform::SeekFrom::kStart, &at);
  if (s == kOk) s = platform::WriteExact(env, handle_, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (s == kOk && sync) s = env->Commit(handle_);
  if (s != kOk) End();  // a part of a journal is no journal
  return s;
}

void JournalFile::End() {
  if (!under_way_) return;
  under_way_ = false;
  platform::Env* env = platform::CurrentEnv();
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  int64_t at = 0;
  Status s = env->Seek(handle_, 0, platform::SeekFrom::kStart, &at);
  if (s == kOk) s = platform::WriteExact(env, handle_, kNone, sizeof kNone);
  if (s != kOk) Close();  // then no file says a step is under way
}

void JournalFile::Close() {
  if (handle_ == platform::kNoHandle) return;
  platform::Env* env = platform::CurrentEnv();
  env->Close(handle_);
  handle_ = platform::kNoHandle;
  // A step under way keeps its journal for the next run.
  if (!under_way_) env->Erase(path_);
}

Status ReadJournalFile(const std::string& path, std::vector<uint8_t>* bytes) {
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  Status s = env->Open(path, platform::kModeReadDenyNone, &h);
  if (s != kOk) return s;
  int64_t size = 0;
  s = env->FileSize(h, &size);
  if (s == kOk) {
    // Anything larger is no journal of ours; the decoder refuses it whole.
    bytes->assign(static_cast<size_t>(std::min(size, kLargestJournal)), 0);
    if (!bytes->empty()) {
      s = platform::ReadExact(env, h, bytes->data(), static_cast<uint32_t>(bytes->size()));
    }
  }
  env->Close(h);
  return s;
}

}  // namespace vantor::exporter
