// Small readers for the fixture's tests: they read what the builder wrote
// straight from the bytes, at the offsets of the file formats, without the
// builder's or the checker's code, so a mistake in either shows up here.
#ifndef VANTOR_TESTING_BBSFIXTURE_TEST_READER_H_
#define VANTOR_TESTING_BBSFIXTURE_TEST_READER_H_

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/bbsfixture/file_io.h"
#include "util/coding.h"

namespace vantor::bbsfixture::testing {

struct Image {
  std::string path;
  std::string bytes;
  uint16_t record_size = 0;
  int32_t data_start = 0;
  int32_t count = 0;

  uint8_t* P(int64_t off) { return reinterpret_cast<uint8_t*>(&bytes[off]); }
  const uint8_t* P(int64_t off) const {
    return reinterpret_cast<const uint8_t*>(bytes.data()) + off;
  }
  int64_t Off(int32_t rec) const {
    return data_start + static_cast<int64_t>(rec - 1) * record_size;
  }
  int32_t I32(int64_t off) const { return util::DecodeI32(P(off)); }
  void SetI32(int64_t off, int32_t v) { util::EncodeI32(P(off), v); }
  int32_t RecI32(int32_t rec, int off) const { return I32(Off(rec) + off); }
  void SetRecI32(int32_t rec, int off, int32_t v) { SetI32(Off(rec) + off, v); }
  uint8_t RecU8(int32_t rec, int off) const { return P(Off(rec) + off)[0]; }
  std::string RecLStr(int32_t rec, int off, size_t cap) const {
    return util::DecodeLStr(P(Off(rec) + off), cap);
  }
  bool Save() const { return platform::WriteBytes(path, bytes); }
};

// The bytes of a shared file held in memory, with the geometry its 12-byte
// header gives; false when the header cannot address records.
inline bool ImageFromBytes(std::string bytes, Image* f) {
  f->bytes = std::move(bytes);
  if (f->bytes.size() < 12) return false;
  f->record_size = util::DecodeU16(f->P(2));
  f->data_start = f->I32(4);
  if (f->record_size == 0) return false;
  f->count = static_cast<int32_t>(
      (static_cast<int64_t>(f->bytes.size()) - f->data_start) / f->record_size);
  return true;
}

// A shared file read from the disk.
inline bool LoadShared(const std::string& path, Image* f) {
  f->path = path;
  std::string bytes;
  return platform::ReadBytes(path, &bytes) && ImageFromBytes(std::move(bytes), f);
}

// MessageHeader fields by name.
struct Header {
  int32_t rec = 0;
  uint8_t status = 0;
  int32_t MsgNumber = 0, ThreadKey = 0, NumberHashNext = 0, ThreadHashNext = 0,
          FirstTextBlock = 0, ReplyCount = 0, PrevNumber = 0, NextNumber = 0,
          PrevInThread = 0, NextInThread = 0, ThreadRoot = 0, LastReply = 0,
          ReplyTo = 0, PrevForRecipient = 0, NextForRecipient = 0,
          NextNumberHint = 0, NextForRecipientHint = 0;
  std::string FromName, ToName, Subject, AttachName;
  uint8_t MailKind = 0, AttachKept = 0;
};

inline Header ReadHeader(const Image& f, int32_t rec) {
  Header h;
  h.rec = rec;
  h.status = f.RecU8(rec, 0);
  h.MsgNumber = f.RecI32(rec, 1);
  h.ThreadKey = f.RecI32(rec, 5);
  h.NumberHashNext = f.RecI32(rec, 9);
  h.ThreadHashNext = f.RecI32(rec, 13);
  h.FirstTextBlock = f.RecI32(rec, 17);
  h.FromName = f.RecLStr(rec, 21, 29);
  h.ToName = f.RecLStr(rec, 51, 29);
  h.Subject = f.RecLStr(rec, 81, 49);
  h.ReplyCount = f.RecI32(rec, 131);
  h.MailKind = f.RecU8(rec, 176);
  h.AttachName = f.RecLStr(rec, 177, 12);
  h.AttachKept = f.RecU8(rec, 190);
  h.PrevNumber = f.RecI32(rec, 198);
  h.NextNumber = f.RecI32(rec, 202);
  h.PrevInThread = f.RecI32(rec, 206);
  h.NextInThread = f.RecI32(rec, 210);
  h.ThreadRoot = f.RecI32(rec, 214);
  h.LastReply = f.RecI32(rec, 218);
  h.ReplyTo = f.RecI32(rec, 222);
  h.PrevForRecipient = f.RecI32(rec, 226);
  h.NextForRecipient = f.RecI32(rec, 230);
  h.NextNumberHint = f.RecI32(rec, 236);
  h.NextForRecipientHint = f.RecI32(rec, 240);
  return h;
}

// The record of the live header with that key (kind 0 MsgNumber, 1
// ThreadKey), through its bucket chain: largest key first, so the walk
// stops at the first key not above the one sought. 0 when missing.
inline int32_t FindRecord(const Image& hdr, int kind, int32_t key) {
  int32_t r = hdr.I32(140 + kind * 4096 + 4 * (key % 1024));
  for (int32_t steps = 0; r > 0 && r <= hdr.count && steps <= hdr.count;
       ++steps) {
    int32_t k = hdr.RecI32(r, kind == 0 ? 1 : 5);
    if (k == key) return r;
    if (k < key) return 0;
    r = hdr.RecI32(r, kind == 0 ? 9 : 13);
  }
  return 0;
}

inline int32_t SubboardField(const Image& hdr, int off) {
  return hdr.I32(12 + off);
}

// The BBS's line decoding, written out plainly from the rules.
inline std::string DecodeForTest(std::string s) {
  static const char* const table[32] = {
      "", "", "", "th", "he", "in", "es", "re", "an", "te", "er",
      "or", "to", "\r", "le", "CR", "se", "ou", "at", "is", "nd", "il",
      "en", "co", "ed", "ti", "\x1a", "it", "the", "you", "and", "ing"};
  int mode = 0;
  if (!s.empty() && s[0] >= 2 && s[0] <= 6) {
    mode = s[0];
    s.erase(0, 1);
  }
  if (mode & 2) {
    std::string t;
    for (unsigned char c : s) {
      if (c >= 128) {
        t += static_cast<char>(c - 128);
        t += ' ';
      } else {
        t += static_cast<char>(c);
      }
    }
    s = t;
  }
  for (int guard = 0; guard < 1000; ++guard) {
    size_t p = s.find('\x01');
    if (p == std::string::npos || s.size() < p + 3) break;
    int c = static_cast<unsigned char>(s[p + 1]);
    if (c == 0) c = 13;
    int room = 255 - static_cast<int>(s.size());
    if (c > room) c = room < 0 ? 0 : room;
    s = s.substr(0, p) + std::string(c, s[p + 2]) + s.substr(p + 3);
  }
  if (mode & 4) {
    std::string t;
    for (unsigned char c : s) t += (c < 32 && c > 2) ? table[c] : std::string(1, c);
    s = t;
  }
  return s.substr(0, 255);
}

// The text of a chain, as lines (a last piece without CR is dropped);
// *blocks receives the chain's block numbers.
inline std::vector<std::string> ReadLines(const Image& msg, int32_t first,
                                          std::vector<int32_t>* blocks = nullptr) {
  std::vector<std::string> lines;
  std::string pending;
  std::set<int32_t> seen;
  for (int32_t b = first; b > 0 && b <= msg.count && seen.insert(b).second;
       b = msg.RecI32(b, 252)) {
    if (blocks) blocks->push_back(b);
    std::string t = msg.RecLStr(b, 1, 250);
    for (char c : t) {
      if (c == '\r') {
        lines.push_back(DecodeForTest(pending));
        pending.clear();
      } else {
        pending += c;
      }
    }
  }
  return lines;
}

// A name-tree search: the record whose LStr at key_off equals name, or 0.
inline int32_t TreeFind(const Image& f, int key_off, size_t cap,
                        const std::string& name) {
  int32_t r = f.I32(12);
  for (int32_t steps = 0; r > 0 && r <= f.count && steps <= f.count; ++steps) {
    std::string n = f.RecLStr(r, key_off, cap);
    if (n == name) return r;
    r = f.RecI32(r, name < n ? 1 : 5);
  }
  return 0;
}

// Records on the free chain, head first (bounded).
inline std::vector<int32_t> FreeChain(const Image& f) {
  std::vector<int32_t> out;
  std::set<int32_t> seen;
  for (int32_t r = f.I32(8); r > 0 && r <= f.count && seen.insert(r).second;
       r = f.RecI32(r, 2))
    out.push_back(r);
  return out;
}

}  // namespace vantor::bbsfixture::testing

#endif  // VANTOR_TESTING_BBSFIXTURE_TEST_READER_H_
