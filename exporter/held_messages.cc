/*
 * Keeps a list of held messages in one file, encoded as a checksummed byte string. Loading checks
 * the file's state and size before decoding it, and reports a problem as text, with an empty
 * string for success. Adding loads the old list, merges the new entries, and puts a complete new
 * file in place by rename, so the encoder and decoder must agree on every offset. A lookup works
 * on a list already in memory.
 */
#include "exporter/held_messages.h"

#include <algorithm>

#include "exporter/step_support.h"
#include "host/removal_stages.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace vantor::exporter {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'H', 'L', 'D'};
// Raise this when the layout changes: the decoder refuses any other value.
constexpr uint16_t kFormat = 1;
// Far more than any run leaves: a file larger than this is no list of ours.
constexpr int64_t kLargest = 1 << 20;

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  util::EncodeU32(b, v);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

std::vector<uint8_t> EncodeHeldMessages(const std::vector<HeldMessage>& held) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(static_cast<uint8_t>(kFormat));
  out.push_back(static_cast<uint8_t>(kFormat >> 8));
  PutU32(out, static_cast<uint32_t>(held.size()));
  for (const HeldMessage& h : held) {
    PutU32(out, static_cast<uint32_t>(h.number));
    PutU32(out, static_cast<uint32_t>(h.thread_key));
    PutU32(out, h.fingerprint);
    // The length field has 16 bits, so at most 65535 bytes of a netmail are stored.
    const size_t n = std::min<size_t>(h.netmail.size(), 0xFFFF);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), h.netmail.begin(), h.netmail.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The checksum covers everything before it, so it has to be appended last.
  PutU32(out, util::Crc32(out.data(), out.size()));
  return out;
}

// On false, held may still contain the entries decoded before the error, so go by the result.
bool DecodeHeldMessages(const std::vector<uint8_t>& bytes, std::vector<HeldMessage>* held) {
  held->clear();
  // An empty list takes 14 bytes: magic 4, format 2, count 4, checksum 4.
  if (bytes.size() < 14 || !std::equal(kMagic, kMagic + 4, bytes.begin()) ||
      util::DecodeU16(bytes.data() + 4) != kFormat) {
    return false;
  }
  const size_t body = bytes.size() - 4;
  if (util::DecodeU32(bytes.data() + body) != util::Crc32(bytes.data(), body)) return false;
  const uint32_t count = util::DecodeU32(bytes.data() + 6);
  size_t at = 10;
  for (uint32_t i = 0; i < count; ++i) {
    // Here at never exceeds body, so the unsigned subtraction cannot wrap; both length checks keep
    // it that way.
    if (body - at < 14) return false;
    HeldMessage h;
    h.number = util::DecodeI32(bytes.data() + at);
    h.thread_key = util::DecodeI32(bytes.data() + at + 4);
    h.fingerprint = util::DecodeU32(bytes.data() + at + 8);
    const uint16_t n = util::DecodeU16(bytes.data() + at + 12);
    at += 14;
    if (body - at < n) return false;
    h.netmail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    held->push_back(std::move(h));
  }
  // Bytes left over between the last entry and the checksum make the list invalid.
  return at == body;
}

std::string LoadHeldMessages(const std::string& path, std::vector<HeldMessage>* held) {
  held->clear();
  platform::Env* env = platform::CurrentEnv();
  platform::FileInfo info;
  const Status found = env->Stat(path, false, &info);
  // A missing file is an empty list, not an error.
  if (found == kFileNotFound || found == kPathNotFound) return "";
  if (found != kOk) return "cannot be looked at (" + std::string(DescribeStatus(found)) + ")";
  std::string why = UntrustedPrivateFile(info);
  if (!why.empty()) return why;
  if (info.size > kLargest) return "is too large to be a list of held messages";
  platform::Handle h = platform::kNoHandle;
  Status s = env->OpenNoFollow(path, &h);
  std::vector<uint8_t> bytes(static_cast<size_t>(info.size));
  // An empty file skips the read and is then refused by the decoder as too short.
  if (s == kOk && !bytes.empty()) s = platform::ReadExactAt(env, h, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (h != platform::kNoHandle) env->Close(h);
  if (s != kOk) return "cannot be read (" + std::string(DescribeStatus(s)) + ")";
  if (!DecodeHeldMessages(bytes, held)) return "is damaged or of another format";
  return "";
}

Status AddHeldMessages(const std::string& path, const std::vector<HeldMessage>& more) {
  std::vector<HeldMessage> all;
  if (!LoadHeldMessages(path, &all).empty()) all.clear();  // an untrusted one is not carried on
  for (const HeldMessage& m : more) {
    if (std::find(all.begin(), all.end(), m) == all.end()) all.push_back(m);
  }
  const std::vector<uint8_t> bytes = EncodeHeldMessages(all);
  platform::Env* env = platform::CurrentEnv();
  std::string dir, name;
  platform::SplitDosPath(path, &dir, &name);
  // A scratch name of the list's own beside it: never through a link.
  const std::string scratch = path.substr(0, path.size() - 1) + "$";
  platform::Handle h = platform::kNoHandle;
  Status s = platform::CreateAtOwnName(env, scratch, platform::kModePrivate, &h);
  if (s != kOk) return s;
  s = platform::WriteExactAt(env, h, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The data is flushed and closed before the rename, so that the final name never refers to
  // unwritten contents.
  if (s == kOk) s = env->CommitData(h);
  const Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s == kOk) s = env->Rename(scratch, path);
  if (s != kOk) {
    env->Erase(scratch);
    return s;
  }
  s = env->CommitDirectory(dir.empty() ? "." : dir);
  // kInvalidFunction from the directory flush counts as success; any other failure is returned
  // although the new list is already in place.
  return s == kInvalidFunction ? kOk : s;
}

bool IsHeld(const std::vector<HeldMessage>& held, const host::MessageHeader& h) {
  for (const HeldMessage& m : held) {
    // Number and thread key must both match; the fingerprint is not compared.
    if (m.number == h.MsgNumber() && m.thread_key == h.ThreadKey()) return true;
  }
  return false;
}

}  // namespace vantor::exporter
