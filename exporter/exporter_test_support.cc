/*
 * Gives the exporter's tests expected bytes, a look at what a run left on disk, and differences as
 * text, where an empty string means equal. Netmail is encoded from an expected message and
 * compared after the clock-dependent fields have been checked and masked. The deletion model edits
 * an in-memory image of the three message base files, so an image read before a run can be changed
 * and then compared with the files afterwards. Offsets and little-endian helpers carry that work;
 * no file is written by the model. A separate class runs a program as a child process and collects
 * its output once it has ended.
 */
#include "exporter/exporter_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/exit_actions.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"

namespace vantor::exporter::testing {

// Globals outlive a test within one process, so what one test loads or counts would show up in the
// next. The batch limits are not assigned here.
void ResetLayers() {
  host::ResetHostLayer();
  platform::ResetTerminationSignalsForTest();
  LoadedConfig = ExporterConfig{};
  GatewayAddress = util::FidoAddress{};
  OwnAddress = util::FidoAddress{};
  ExportCount = 0;
  ExportParameters.clear();
}

// A file that cannot be opened gives the same empty string as an empty file; use Exists to tell
// them apart.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ConfigBytes(const ExporterConfig& config) {
  uint8_t record[kExporterConfigSize];
  EncodeExporterConfig(config, record);
  return std::string(reinterpret_cast<char*>(record), sizeof record);
}

namespace {

// rel is empty or starts with a slash: root "/t", rel "/a" and entry "b" give sub "/a/b" and the
// key "a/b". Because of lstat, symbolic links are neither followed nor recorded, which also rules
// out link loops. Empty directories leave no entry.
void Walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>* out) {
  DIR* d = ::opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = rel + "/" + name;
    struct stat st;
    if (::lstat((root + sub).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(root, sub, out);
    } else if (S_ISREG(st.st_mode)) {
      (*out)[sub.substr(1)] = ReadBytes(root + sub);
    }
  }
  ::closedir(d);
}

// Low byte first: 0x0181 is stored as 81 01. The string must already reach past at + 1, since
// nothing here grows it.
void PutU16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Each char passes through uint8_t first; where char is signed, a byte such as 0x81 would
// otherwise extend its sign into the high byte.
uint16_t GetU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Starts at the highest byte and shifts in an unsigned value, so a negative number needs no signed
// shift.
int32_t GetI32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

void PutI32(std::string& b, size_t at, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Needs max + 1 bytes of room for the closing NUL: with max 35 at offset 0, text and NUL end at
// byte 35 at the latest and the next field can start at 36. Bytes after the NUL stay as they were.
void PutText(std::string& b, size_t at, const std::string& text, size_t max) {
  const std::string t = text.substr(0, max);
  for (size_t i = 0; i < t.size(); ++i) b[at + i] = t[i];
  b[at + t.size()] = '\0';
}

// The casts print each part as an unsigned 16-bit number, so a part holding -1 appears as 65535. A
// point of 0 is left off, as in 1:2/3 against 1:2/3.4.
std::string Address(const util::FidoAddress& a) {
  std::string s = std::to_string(static_cast<uint16_t>(a.zone)) + ":" +
                  std::to_string(static_cast<uint16_t>(a.net)) + "/" +
                  std::to_string(static_cast<uint16_t>(a.node));
  if (a.point != 0) s += "." + std::to_string(static_cast<uint16_t>(a.point));
  return s;
}

// Running past the end of s counts as a failure, so callers need no length check. With n of 0 the
// answer is true, which is why NetmailFiles turns away a name that starts with a dot.
bool Digits(const std::string& s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// std::stoi throws on text without a number, so call this only after Digits has accepted the same
// range.
int Number(const std::string& s, size_t at, size_t n) { return std::stoi(s.substr(at, n)); }

}  // namespace

std::map<std::string, std::string> SnapshotTree(const std::string& root) {
  std::map<std::string, std::string> out;
  Walk(root, "", &out);
  return out;
}

// --- Netmail -------------------------------------------------------------

std::string EncodeNetmail(const ExpectedNetmail& m) {
  // The zero fill leaves the DateTime field at 144 and the stamps at 176 empty; CompareNetmail
  // handles those bytes separately.
  std::string b(190, '\0');
  PutText(b, 0, m.from, 35);
  PutText(b, 36, m.to, 35);
  PutText(b, 72, m.subject, 71);
  // The four words are not in matching pairs: destination node, origin node, then origin net
  // before destination net.
  PutU16(b, 166, static_cast<uint16_t>(m.dest.node));
  PutU16(b, 168, static_cast<uint16_t>(m.orig.node));
  PutU16(b, 172, static_cast<uint16_t>(m.orig.net));
  PutU16(b, 174, static_cast<uint16_t>(m.dest.net));
  PutU16(b, 186, 0x0181);  // Private, Kill/Sent, Local
  if (m.dest.point != 0) b += "\x01TOPT " + std::to_string(static_cast<uint16_t>(m.dest.point)) + "\r";
  if (m.orig.point != 0) b += "\x01" "FMPT " + std::to_string(static_cast<uint16_t>(m.orig.point)) + "\r";
  if (m.dest.zone != 0) b += "\x01INTL " + Address(m.dest) + " " + Address(m.orig) + "\r";
  for (const std::string& line : m.lines) b += line + "\r";
  // One NUL ends the text even when there are no lines, so the smallest message has 191 bytes.
  b.push_back('\0');
  return b;
}

std::string Tagline() {
  return std::string(" -= VANTOR v4.1  ") + kMakersNotice + " =- ";
}

std::vector<std::string> ExportBody(const std::string& address_line,
                                    const std::vector<std::string>& kept,
                                    const std::string& reply,
                                    const std::vector<std::string>& attachment) {
  std::vector<std::string> body = {"To: " + address_line, " "};
  body.insert(body.end(), kept.begin(), kept.end());
  // The blanks are spelled as std::string because a braced list in a range-for must have elements
  // of one type.
  for (const std::string& line : {std::string(" "), std::string(" "), "Reply to: " + reply,
                                  std::string(" "), std::string(" "), Tagline()}) {
    body.push_back(line);
  }
  // The two separating blanks belong to the attachment; without one the tagline is the last line.
  if (!attachment.empty()) {
    body.push_back(" ");
    body.push_back(" ");
    body.insert(body.end(), attachment.begin(), attachment.end());
  }
  return body;
}

// The time of writing cannot be known beforehand, so the date is checked for its form and against
// the stamp, then replaced by the expected bytes. All bytes outside those two fields must match
// exactly. The length check comes first because the fixed offsets below need the full 190 bytes.
std::string CompareNetmail(const std::string& actual, const std::string& expected) {
  if (actual.size() < 190) return "the file has " + std::to_string(actual.size()) + " bytes";
  // DD Mon YY  HH:MM:SS and a NUL.
  const std::string dt = actual.substr(144, 20);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (dt.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  if (!Digits(dt, 0, 2) || dt[2] != ' ' || month == 0 || dt[6] != ' ' || !Digits(dt, 7, 2) ||
      dt.substr(9, 2) != "  " || !Digits(dt, 11, 2) || dt[13] != ':' || !Digits(dt, 14, 2) ||
      dt[16] != ':' || !Digits(dt, 17, 2) || dt[19] != '\0') {
    return "DateTime field \"" + dt + "\" is not in the form DD Mon YY  HH:MM:SS";
  }
  uint32_t stamp = 0;
  // Unlike the other numbers in the header, the stamp is read with its highest byte first.
  for (int i = 0; i < 4; ++i) stamp = (stamp << 8) | static_cast<uint8_t>(actual[176 + i]);
  const int year = Number(dt, 7, 2);
  // Years 80 to 99 are taken as 19xx and 00 to 79 as 20xx. "05 Mar 24  13:45:10" gives 44, 3, 5,
  // 13 and 45 for year since 1980, month, day, hour and minute, which pack to 0x58656DA0. The low
  // five bits must be zero: the seconds do not enter the stamp.
  const uint32_t want = (static_cast<uint32_t>((year < 80 ? 2000 + year : 1900 + year) - 1980) << 25) |
                        (static_cast<uint32_t>(month) << 21) |
                        (static_cast<uint32_t>(Number(dt, 0, 2)) << 16) |
                        (static_cast<uint32_t>(Number(dt, 11, 2)) << 11) |
                        (static_cast<uint32_t>(Number(dt, 14, 2)) << 5);
  if (stamp != want) return "the message stamp does not hold the DateTime field's date and time";
  std::string masked = actual;
  // An expected file too short to supply a byte yields NUL here, and CompareFile then reports the
  // difference in size.
  for (size_t i = 144; i < 164; ++i) masked[i] = expected.size() > i ? expected[i] : '\0';
  for (size_t i = 176; i < 184; ++i) masked[i] = expected.size() > i ? expected[i] : '\0';
  return CompareFile("netmail", masked, expected);
}

std::map<int, std::string> NetmailFiles(const std::string& dir) {
  std::map<int, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const size_t dot = name.find('.');
    // One to six digits before the first dot keep std::stoi within range. "12.MSG" is filed under
    // 12, while "1.2.msg" fails because its extension is taken from the first dot.
    if (dot == std::string::npos || dot == 0 || dot > 6 || !Digits(name, 0, dot)) continue;
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".msg") continue;
    out[std::stoi(name.substr(0, dot))] = dir + "/" + name;
  }
  ::closedir(d);
  return out;
}

// A field without a NUL comes back at its full size, and a file that ends before the field gives
// an empty string.
std::string NetmailField(const std::string& file, size_t offset, size_t size) {
  if (file.size() < offset + size) return "";
  const std::string field = file.substr(offset, size);
  return field.substr(0, field.find('\0'));
}

// --- The message base ---------------------------------------------------------

BaseImage ReadBase(const std::string& hdr, const std::string& msg, const std::string& mbr) {
  return BaseImage{ReadBytes(hdr), ReadBytes(msg), ReadBytes(mbr)};
}

namespace {

// Header record fields.
constexpr size_t kStatus = 0, kMsgNumber = 1, kThreadKey = 5, kNumberNext = 9,
                 kThreadNext = 13, kFirstText = 17, kToName = 51, kReplyCount = 131,
                 kAttachName = 177, kAttachKept = 190, kPrevNumber = 198, kNextNumber = 202,
                 kPrevInThread = 206, kNextInThread = 210, kThreadRoot = 214,
                 kLastReply = 218, kReplyTo = 222, kPrevRcpt = 226, kNextRcpt = 230,
                 kNextNumberHint = 236, kNextRcptHint = 240;
// Subboard header fields, in the file.
constexpr size_t kSub = 12;
// Record offsets count from the start of a record, but these count from the start of the file,
// hence the added kSub.
constexpr size_t kTallyFlag = kSub + 80, kMsgCount = kSub + 83, kFirstMsg = kSub + 91,
                 kLastMsg = kSub + 95, kTally1 = kSub + 99, kLastMsgHint = kSub + 114;
// Two tables of 1024 four-byte bucket heads follow each other: message numbers from 140, thread
// keys from 4236.
constexpr size_t kBuckets = 140;
constexpr size_t kFreeHead = 8;

// One shared file of the image with its records.
struct Records {
  // Points into the caller's image and does not own it. Record size and data start are read from
  // the file's own header, so the size stored there must not be zero.
  std::string* file;
  size_t RecordSize() const { return GetU16(*file, 2); }
  size_t DataStart() const { return static_cast<size_t>(GetI32(*file, 4)); }
  // A partial record at the end is not counted, because the division rounds down.
  int32_t Count() const {
    if (file->size() < DataStart()) return 0;
    return static_cast<int32_t>((file->size() - DataStart()) / RecordSize());
  }
  // Records are numbered from 1, which leaves 0 to mean "none" in links. With data at 1000 and
  // 256-byte records, record 3 starts at 1512.
  size_t At(int32_t r) const { return DataStart() + static_cast<size_t>(r - 1) * RecordSize(); }
  std::string Get(int32_t r) const { return file->substr(At(r), RecordSize()); }
  // rec must be exactly one record long; any other length would shift all records behind it.
  void Put(int32_t r, const std::string& rec) { file->replace(At(r), RecordSize(), rec); }
  // The newest free record becomes the head of the list: with head 7, freeing record 3 links 3 to
  // 7 and sets the head to 3. The link overwrites bytes 2 to 5, while the rest of the old contents
  // stays and counts in a byte comparison.
  void Free(int32_t r) {
    std::string rec = Get(r);
    rec[0] = static_cast<char>(0xFF);
    PutI32(rec, 2, GetI32(*file, kFreeHead));
    Put(r, rec);
    PutI32(*file, kFreeHead, r);
  }
};

// The first byte holds the length; the cap keeps a larger value from reading into the next field.
std::string LStr(const std::string& rec, size_t at, size_t cap) {
  const size_t n = std::min<size_t>(static_cast<uint8_t>(rec[at]), cap);
  return rec.substr(at + 1, n);
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Works out what deleting one message does to the three files, one Deletion per message. Headers
// are found by scanning rather than through the hash chains, so a search does not depend on links
// being edited.
class Deletion {
 public:
  explicit Deletion(BaseImage* base) : hdr_{&base->hdr}, msg_{&base->msg}, mbr_{&base->mbr} {}

  // The record of the live header with that key (kind 0 number, 1 thread).
  int32_t Find(int kind, int32_t key, std::string* out) {
    // Freed records are skipped because they still hold remnants of their old keys. When 0 is
    // returned, *out is unchanged.
    for (int32_t r = 1; r <= hdr_.Count(); ++r) {
      std::string rec = hdr_.Get(r);
      if (static_cast<uint8_t>(rec[kStatus]) == 0xFF) continue;
      if (GetI32(rec, kind == 0 ? kMsgNumber : kThreadKey) == key) {
        *out = rec;
        return r;
      }
    }
    return 0;
  }

  // w is the message that the deleted one answered; the caller must store it afterwards. If the
  // deleted reply was the latest, the one before it in the thread takes its place: with replies 11
  // and 12 to message 10, deleting 12 makes 11 the last reply. With no earlier message found, w
  // names itself, which stands for "no replies".
  void ReplyRemoved(std::string& w) {
    if (GetI32(w, kReplyCount) > 0) PutI32(w, kReplyCount, GetI32(w, kReplyCount) - 1);
    if (GetI32(w, kLastReply) == GetI32(h_, kThreadKey)) {
      std::string t;
      const int32_t found = Find(1, GetI32(h_, kPrevInThread), &t);
      PutI32(w, kLastReply, found != 0 ? GetI32(t, kThreadKey) : GetI32(w, kThreadKey));
    }
  }

  void Unlink(int kind, int32_t key) {
    const size_t link = kind == 0 ? kNumberNext : kThreadNext;
    // Number 1030 falls in bucket 6, whose head is at 140 + 24 = 164; thread key 1030 has its head
    // at 4260.
    const size_t head_at = kBuckets + (kind == 0 ? 0 : 4096) + 4 * static_cast<size_t>(key % 1024);
    int32_t r = GetI32(*hdr_.file, head_at);
    int32_t prev = 0;
    // The guard ends the walk if damaged links form a circle.
    for (int guard = 0; r != 0 && guard <= hdr_.Count(); ++guard) {
      std::string a = hdr_.Get(r);
      if (GetI32(a, kind == 0 ? kMsgNumber : kThreadKey) == key) {
        if (prev == 0) {
          PutI32(*hdr_.file, head_at, GetI32(a, link));
        } else {
          std::string b = hdr_.Get(prev);
          PutI32(b, link, GetI32(a, link));
          hdr_.Put(prev, b);
        }
        return;
      }
      prev = r;
      r = GetI32(a, link);
    }
  }

  // Returns the name of an attachment that has lost its last user, or an empty string. An unknown
  // number changes nothing. h_ keeps the record as it was before the deletion, so later steps can
  // still read its old links.
  std::string Run(int32_t n) {
    const int32_t rec_h = Find(0, n, &h_);
    if (rec_h == 0) return "";
    const int32_t key = GetI32(h_, kThreadKey);
    std::string w;
    const bool thread_start = key == GetI32(h_, kThreadRoot);
    if (thread_start) {
      w = h_;
      bool first = true;
      int32_t new_root = 0;
      // Remembers the second message, so that the walk stops if the thread's links lead back to
      // it.
      const int32_t start = GetI32(h_, kNextInThread);
      for (int guard = 0; GetI32(w, kNextInThread) != 0 && guard <= hdr_.Count(); ++guard) {
        const int32_t r = Find(1, GetI32(w, kNextInThread), &w);
        if (r == 0) break;
        // The first follower becomes the root of all the rest: deleting 10 from the thread 10, 11,
        // 12 gives both 11 and 12 the root 11.
        if (first) {
          new_root = GetI32(w, kThreadKey);
          first = false;
        }
        PutI32(w, kThreadRoot, new_root);
        // A direct answer to the deleted message no longer has anything to point to.
        if (GetI32(w, kReplyTo) == key) PutI32(w, kReplyTo, 0);
        if (GetI32(w, kThreadKey) == GetI32(h_, kReplyTo)) ReplyRemoved(w);
        hdr_.Put(r, w);
        if (GetI32(w, kNextInThread) == start) break;
      }
    } else {
      if (GetI32(h_, kReplyTo) != 0) {
        const int32_t r = Find(1, GetI32(h_, kReplyTo), &w);
        if (r != 0) {
          ReplyRemoved(w);
          hdr_.Put(r, w);
        }
      }
      // A last reply equal to the message's own key means it has no replies, the same convention
      // ReplyRemoved writes.
      if (GetI32(h_, kLastReply) != key && GetI32(h_, kNextInThread) != 0) {
        int32_t r = Find(1, GetI32(h_, kNextInThread), &w);
        // Only the unbroken run of answers right behind the message is cleared; the first message
        // answering something else ends it.
        for (int guard = 0; r != 0 && GetI32(w, kReplyTo) == key && guard <= hdr_.Count();
             ++guard) {
          PutI32(w, kReplyTo, 0);
          hdr_.Put(r, w);
          r = GetI32(w, kNextInThread) != 0 ? Find(1, GetI32(w, kNextInThread), &w) : 0;
        }
      }
    }
    // The subboard list, the mailbox chain and thread order.
    struct Link {
      // Says which key the neighbour links hold: message numbers for the first two lists, thread
      // keys for the third. A next_hint of 0 means the list has no hint, as offset 0 is the status
      // byte.
      int kind;
      size_t self_prev, self_next, next_hint;
    };
    const Link lists[] = {{0, kPrevNumber, kNextNumber, kNextNumberHint},
                          {0, kPrevRcpt, kNextRcpt, kNextRcptHint},
                          {1, kPrevInThread, kNextInThread, 0}};
    // Deleting 6 from 5, 6, 7 makes 5 point on to 7 and 7 back to 5. One neighbour may be in
    // several lists, so each step finds its record again and keeps what the previous step stored.
    for (const Link& l : lists) {
      if (GetI32(h_, l.self_prev) != 0) {
        const int32_t r = Find(l.kind, GetI32(h_, l.self_prev), &w);
        if (r != 0) {
          PutI32(w, l.self_next, GetI32(h_, l.self_next));
          if (l.next_hint != 0) PutI32(w, l.next_hint, GetI32(h_, l.next_hint));
          hdr_.Put(r, w);
        }
      }
      if (GetI32(h_, l.self_next) != 0) {
        const int32_t r = Find(l.kind, GetI32(h_, l.self_next), &w);
        if (r != 0) {
          PutI32(w, l.self_prev, GetI32(h_, l.self_prev));
          hdr_.Put(r, w);
        }
      }
    }
    // The subboard header; its tally flag is recomputed on every read.
    std::string& f = *hdr_.file;
    // The sum is cut to 16 bits before the test, so tallies adding up to exactly 65536 give a flag
    // of 0.
    const uint16_t tally = static_cast<uint16_t>(GetU16(f, kTally1) + GetU16(f, kTally1 + 2) +
                                                 GetU16(f, kTally1 + 4));
    f[kTallyFlag] = tally != 0 ? 1 : 0;
    if (GetI32(f, kMsgCount) > 0) PutI32(f, kMsgCount, GetI32(f, kMsgCount) - 1);
    // When the only message goes, both of its links are 0 and the subboard's first and last become
    // 0 too.
    if (GetI32(f, kFirstMsg) == n) PutI32(f, kFirstMsg, GetI32(h_, kNextNumber));
    if (GetI32(f, kLastMsg) == n) {
      PutI32(f, kLastMsg, GetI32(h_, kPrevNumber));
      PutI32(f, kLastMsgHint, 0);
    }
    // The recipient's member record.
    const std::string to = Upper(LStr(h_, kToName, 29));
    for (int32_t m = 1; m <= mbr_.Count(); ++m) {
      std::string u = mbr_.Get(m);
      // Only the recipient's name is raised to upper case, so the member's stored name has to be
      // in capitals to match. The first live match is the only one updated.
      if (static_cast<uint8_t>(u[0]) == 0xFF || LStr(u, 17, 25) != to) continue;
      if (GetI32(u, 53) == n) PutI32(u, 53, GetI32(h_, kNextRcpt));
      if (GetI32(u, 57) == n) {
        PutI32(u, 57, GetI32(h_, kPrevRcpt));
        PutI32(u, 61, 0);
      }
      mbr_.Put(m, u);
      break;
    }
    // Both hash chains, then the record itself.
    Unlink(0, n);
    Unlink(1, key);
    // Must follow both Unlink calls: the free link overwrites parts of the message number and
    // thread key by which they recognise the record.
    hdr_.Free(rec_h);
    // The text blocks; a block that other messages share only loses a count.
    bool all_freed = true;
    int32_t b = GetI32(h_, kFirstText);
    for (int guard = 0; b > 0 && b <= msg_.Count() && guard <= msg_.Count(); ++guard) {
      std::string block = msg_.Get(b);
      const uint8_t count = static_cast<uint8_t>(block[0]);
      // A count of 3 becomes 2 and the block stays in use; a count of 1 or 0 frees it. Blocks are
      // freed in chain order, which leaves the last one freed at the head of the free list.
      if (count > 1) {
        block[0] = static_cast<char>(count - 1);
        msg_.Put(b, block);
        all_freed = false;
      } else {
        msg_.Free(b);
      }
      b = GetI32(block, 252);
    }
    const std::string attach = LStr(h_, kAttachName, 12);
    // The file may go only if no text block is still shared and the header does not ask for it to
    // be kept.
    if (all_freed && !attach.empty() && h_[kAttachKept] == 0) return attach;
    return "";
  }

 private:
  Records hdr_, msg_, mbr_;
  std::string h_;
};

}  // namespace

// Changes *base in place. To model several deletions, call it in the order the program makes them,
// since the free lists depend on that order.
std::string ModelDeletion(BaseImage* base, int32_t number) {
  Deletion d(base);
  return d.Run(number);
}

std::string CompareFile(const std::string& name, const std::string& actual,
                        const std::string& expected) {
  if (actual == expected) return "";
  // Lists at most the first 12 differing offsets, as actual "not" expected. If one file is merely
  // a longer copy of the other, only the sizes appear.
  std::ostringstream s;
  s << name << ": " << actual.size() << " bytes, expected " << expected.size() << ";";
  int shown = 0;
  const size_t n = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < n && shown < 12; ++i) {
    if (actual[i] == expected[i]) continue;
    s << " @" << i << ": " << static_cast<int>(static_cast<uint8_t>(actual[i])) << " not "
      << static_cast<int>(static_cast<uint8_t>(expected[i]));
    ++shown;
  }
  return s.str();
}

// --- A program in the background -------------------------------------------

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& cwd,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::string& scratch) {
  // Process id and counter together keep output names apart, both within one test program and
  // between several sharing a scratch directory.
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "." + std::to_string(++serial);
  out_path_ = scratch + "/out." + tag;
  err_path_ = scratch + "/err." + tag;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves through _exit so that it runs none of the parent's exit handlers and does
    // not flush copied stdio buffers. 126 means the set-up failed, 127 that the program could not
    // be started.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Comes after the output files are opened, so a relative scratch path is still taken from the
    // parent's directory. A relative program path, however, is looked up in cwd.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

// Kills a child that was not waited for and reaps it, so that no zombie remains and nothing it
// writes can follow the removal of its files.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void BackgroundProcess::Signal(int sig) {
  // The tests matter: after a failed fork pid_ is -1, which kill takes as every process it may
  // signal, and after the child is reaped its number may belong to another process.
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

// False means not finished yet or not obtainable; after a timeout it can be called again. The
// result is filled in only when this returns true, and further calls then return at once.
bool BackgroundProcess::Wait(int timeout_ms) {
  if (done_) return true;
  if (pid_ <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // Polls without blocking and looks at the deadline afterwards, so even a timeout of 0 notices
    // a child that has already ended.
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done_ = true;
  signalled_ = WIFSIGNALED(status);
  term_signal_ = signalled_ ? WTERMSIG(status) : 0;
  // Follows the shell's convention for a death by signal: SIGTERM, 15, gives 143.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.out = ReadBytes(out_path_);
  result_.err = ReadBytes(err_path_);
  return true;
}

// Waits for the name to appear, not for the contents: the writer may still be filling the file
// when this returns true.
bool WaitForFile(const std::string& path, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vantor::exporter::testing
