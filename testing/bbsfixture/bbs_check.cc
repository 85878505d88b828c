// The consistency checker: reads every file of an installation on its own
// (no code shared with the product's readers) and reports each broken
// invariant on one line. Every walk is bounded by the record count of its
// file and remembers what it has visited, so a loop is reported once and
// never followed.
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/file_io.h"
#include "testing/bbsfixture/formats.h"
#include "util/coding.h"

namespace vantor::bbsfixture {
namespace {

using util::DecodeI16;
using util::DecodeI32;
using util::DecodeU16;
using util::DecodeU32;

// Changes ASCII letters only; bytes outside a to z, such as accented letters in a DOS code page,
// stay as they are. Member names and drive letters are compared in this form.
std::string ToUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The 64-bit parameter takes sizes, file offsets, 32-bit fields and single bytes alike, so a
// uint8_t such as a length byte prints as a number and not as a character.
std::string Num(int64_t v) { return std::to_string(v); }

// The limit applies to printed lines only. The counters passed to CheckGaps go on rising past it,
// so that the surplus can be given as one closing line.
constexpr int kMaxFillerLines = 10;

// A shared file in memory.
struct SharedImage {
  std::string label;      // for messages
  std::string bytes;
  uint16_t first_word = 0;
  // Stored as 16 bits in the file and widened here, so that offset arithmetic and comparisons stay
  // signed.
  int32_t record_size = 0;
  // Byte offset of record 1. Load accepts it only between the caller's minimum and the file size.
  int32_t data_start = 0;
  int32_t free_head = 0;
  int32_t count = 0;      // whole records after DataStart
  std::vector<bool> free; // index = record number
  // Set as the last act of a successful Load. CheckTreeFile clears it again when the records are
  // too short for their name field, so callers test it before they decode records.
  bool usable = false;

  // Record numbers start at 1: with DataStart 24 and a record size of 100, record 3 begins at 24 +
  // 2 * 100 = 224. There is no bounds check, so a number read from the file must pass InRange
  // first. The 64-bit product keeps large files from overflowing.
  const uint8_t* Rec(int32_t r) const {
    return reinterpret_cast<const uint8_t*>(bytes.data()) + data_start +
           static_cast<int64_t>(r - 1) * record_size;
  }
  // Unchecked pointer into bytes, valid while bytes is left unchanged. Rec(r) - At(0) gives the
  // file offset of a record, which is the base that CheckGaps expects.
  const uint8_t* At(int64_t off) const {
    return reinterpret_cast<const uint8_t*>(bytes.data()) + off;
  }
  // Record 0 is out of range because 0 is the null link; the walks test for 0 before they ask
  // here.
  bool InRange(int64_t r) const { return r >= 1 && r <= count; }
  // Filler bytes can be predicted only in a file that carries the mark, so each filler comparison
  // depends on this as well as on the verify_filler option.
  bool Marked() const { return first_word == kFixtureMark; }
};

// One live header, decoded.
struct Hdr {
  // The links use three kinds of value that must not be mixed. nlink, tlink and both hints are
  // record numbers; prev_number, next_number, prev_rcpt and next_rcpt are MsgNumbers; prev_thread,
  // next_thread, root, last_reply and reply_to are ThreadKeys. first_block is a block number in
  // the .MSG.
  int32_t rec = 0, number = 0, key = 0, nlink = 0, tlink = 0, first_block = 0;
  std::string to;
  int32_t reply_count = 0;
  uint8_t kind = 0;
  int32_t prev_number = 0, next_number = 0, prev_thread = 0, next_thread = 0;
  int32_t root = 0, last_reply = 0, reply_to = 0, prev_rcpt = 0, next_rcpt = 0;
  int32_t next_hint = 0, next_rcpt_hint = 0;
  std::string box;   // mailbox: member name, or "\1" + upper ToName
  // True when box names a member. Such a message is reached from the member record; an unowned one
  // has no record pointing at it and is walked from the message itself.
  bool owned = false;
};

// What the steps of one message base check share; each step reads what
// the steps before it in CheckBase gathered.
struct BaseState {
  std::string name;
  std::string hdr_label, msg_label, mbr_label;  // for problem lines
  SharedImage hdr;
  // Read for members only if it loaded with the member record size.
  SharedImage mbr;
  // Carried bytes of the .HDR are compared; its header and its records
  // share one budget of problem lines.
  bool hdr_filler = false;
  // Counts each record with a changed byte, printed or not. CheckBase turns the part above the
  // limit into its last line, after both users of the counter have run.
  int hdr_filler_lines = 0;
  // In record order. Complete once collected: the pointers the lookups
  // hand out stay valid.
  std::vector<Hdr> live;
  // Indexes and not pointers, because live may reallocate while it is being filled. With a
  // duplicate MsgNumber or ThreadKey the first record keeps the entry, so lookups lead to the
  // lowest record that uses the value.
  std::map<int32_t, size_t> by_number, by_key, by_rec;  // -> index in live
  int64_t outbound = 0;
  std::map<std::string, int32_t> members;  // name -> .MBR record

  // Doubles as the test for "is a live message": a nullptr result is how the walks notice a
  // dangling link. The pointer refers into live, so two lookups of one message give equal
  // pointers.
  const Hdr* MessageOfNumber(int32_t n) const {
    auto it = by_number.find(n);
    return it == by_number.end() ? nullptr : &live[it->second];
  }
  const Hdr* MessageOfKey(int32_t k) const {
    auto it = by_key.find(k);
    return it == by_key.end() ? nullptr : &live[it->second];
  }
};

// Where each message stands: the ThreadKey of its thread's start and its
// place in that thread's order. Messages that no thread walk reached have
// no place; they are reported once and compared no more.
struct ThreadPlaces {
  // The value holds the ThreadKey of the thread's start, then the position counted from 0. A
  // thread whose keys run 10, 14, 12 gives {10,0}, {10,1} and {10,2}; order comes from the links
  // and not from the size of the keys.
  std::map<int32_t, std::pair<int32_t, int64_t>> place;  // by ThreadKey

  // True when both stand in one thread.
  bool Together(int32_t a, int32_t b) const {
    // A message without a place is together with nothing, itself included. That makes this the
    // guard that must come before a call of Before.
    auto pa = place.find(a), pb = place.find(b);
    return pa != place.end() && pb != place.end() &&
           pa->second.first == pb->second.first;
  }
  // True when a comes before b; only for a and b Together.
  bool Before(int32_t a, int32_t b) const {
    // Dereferences both lookups without a test, so a key without a place would be undefined
    // behaviour.
    return place.find(a)->second.second < place.find(b)->second.second;
  }
};

// What the live replies say about the messages they answer, by ThreadKey.
struct ReplyTally {
  // Counts replies from other threads too, since ReplyCount is compared with every live message
  // that names this one in ReplyTo. last_direct is narrower, because an order exists only within
  // one thread.
  std::map<int32_t, int32_t> count;
  // The last direct reply in thread order, among those placed in the
  // thread of the message they answer.
  std::map<int32_t, const Hdr*> last_direct;
};

// Collects findings and goes on wherever the data still allows it, so one run can report several
// faults. It keeps a reference to the options and a pointer to the report, and both must outlive
// it. The aliases are state shared between calls: load them before CheckBase, which needs them to
// place mail.
class Checker {
 public:
  Checker(const CheckOptions& options, CheckReport* report)
      : options_(options), report_(report) {}

  void CheckHome(const std::string& home);
  void CheckBase(const std::string& hdr, const std::string& msg,
                 const std::string& mbr, const std::string& label,
                 int64_t* live_out);
  void LoadAliases(const std::string& path, bool report_missing);

 private:
  void Problem(const std::string& where, const std::string& what) {
    report_->problems.push_back(where + ": " + what);
  }
  void Note(const std::string& what) { report_->notes.push_back(what); }

  std::string MapDos(const std::string& dos_path, bool* ok);
  bool Load(const std::string& path, const std::string& label,
            int32_t expected_record_size, int32_t min_data_start,
            SharedImage* f);
  void WalkFreeChain(SharedImage& f);
  // In-order records of a name tree (key LStr at key_offset); problems for
  // links out of range, records reached twice, and names out of order.
  std::vector<int32_t> WalkTree(const SharedImage& f, int key_offset,
                                size_t key_cap);
  void CheckGaps(const SharedImage& f, FileKind kind, int32_t rec,
                 const fmt::Gap* gaps, size_t n, int64_t base, int* lines);
  void CheckPrefixFiller(const SharedImage& f, FileKind kind,
                         const std::vector<fmt::Gap>& gaps, int* lines);
  std::string LStrAt(const SharedImage& f, const uint8_t* p, size_t cap,
                     const std::string& where);
  void CheckTreeFile(const std::string& path, const std::string& label,
                     FileKind kind, int32_t record_size, int32_t min_start,
                     int key_offset, const fmt::Gap* gaps, size_t ngaps,
                     bool has_count, std::vector<int32_t>* order,
                     SharedImage* image);
  void CheckSqx(const std::string& sl2_path, const std::string& sqx_path,
                const SharedImage& list, const std::vector<int32_t>& order);

  // The steps of CheckBase, in the order it runs them.
  void CollectLiveHeaders(BaseState& s);
  Hdr ReadLiveHeader(const BaseState& s, int32_t r);
  void CheckSubboardCounters(const BaseState& s);
  void CheckSubboardHeaderFiller(BaseState& s);
  void CheckHashChains(const BaseState& s, KeyKind kind);
  void WalkBucket(const BaseState& s, KeyKind kind, int b,
                  std::vector<bool>* reached);
  void CheckSubboardList(const BaseState& s);
  const Hdr* WalkSubboardList(const BaseState& s, int32_t first_msg,
                              std::set<int32_t>* seen);
  void CheckThreadOrder(const BaseState& s);
  ThreadPlaces CheckThreadLinks(const BaseState& s);
  void WalkThread(const BaseState& s, const Hdr& head, std::set<int32_t>* seen,
                  ThreadPlaces* places);
  ReplyTally CheckReplyLinks(const BaseState& s, const ThreadPlaces& places);
  void CheckReplyCountAndLastReply(const BaseState& s,
                                   const ThreadPlaces& places,
                                   const ReplyTally& replies, const Hdr& h);
  void CheckMemberRecords(BaseState& s, const std::string& mbr_path);
  void AssignMailboxes(BaseState& s) const;
  void CheckMailboxChains(const BaseState& s);
  void CheckMemberMailbox(const BaseState& s, const std::string& mname,
                          int32_t rec, std::set<int32_t>* seen);
  const Hdr* WalkMailbox(const BaseState& s, const Hdr* h,
                         const std::string& box, std::set<int32_t>* seen);
  void CheckTextChains(const BaseState& s, const std::string& msg_path);
  void WalkTextChain(const BaseState& s, const SharedImage& msg, const Hdr& h,
                     std::vector<int>* refs);
  int32_t CheckReferenceCounts(const BaseState& s, const SharedImage& msg,
                               const std::vector<int>& refs);

  const CheckOptions& options_;
  CheckReport* report_;
  // Keyed by the alias exactly as stored, case included, while member names are looked up in upper
  // case.
  std::map<std::string, std::string> aliases_;  // alias -> user name
};

// Turns a DOS path into a host path. With drive C mapped to /srv/c, "C:\BBS\DATA\" becomes base
// "/srv/c/" and rest "/BBS/DATA/"; the doubled slash is dropped and the result is
// "/srv/c/BBS/DATA/". A path without a drive only has its separators changed. *ok is false only
// for a drive that has no mapping.
std::string Checker::MapDos(const std::string& dos_path, bool* ok) {
  *ok = true;
  std::string rest = dos_path;
  std::string base;
  if (dos_path.size() >= 2 && dos_path[1] == ':') {
    char d = ToUpper(dos_path.substr(0, 1))[0];
    auto it = options_.drives.find(d);
    // The letter was upper-cased above, so a map keyed by lower-case letters needs this second
    // lookup; adding 32 turns 'C' into 'c'.
    if (it == options_.drives.end())
      it = options_.drives.find(static_cast<char>(d + 32));
    if (it != options_.drives.end()) {
      base = it->second;
    } else {
      // The options win over the environment. An empty variable counts as unset, because an empty
      // base would silently turn the path into one from the host's root.
      const char* env = std::getenv((std::string("VANTOR_DRIVE_") + d).c_str());
      if (env == nullptr || *env == '\0') {
        *ok = false;
        return "";
      }
      base = env;
    }
    rest = dos_path.substr(2);
    if (!base.empty() && base.back() != '/') base.push_back('/');
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  // Removes the slash that followed the colon, since base already ends in one. Without a base the
  // leading slash stays and the path remains absolute.
  if (!base.empty() && !rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return base + rest;
}

// Reads the whole file and decodes the shared header. False means that no record can be located. A
// wrong record size or a partial last record is reported but still returns true, so a caller that
// depends on an exact size must compare record_size itself.
bool Checker::Load(const std::string& path, const std::string& label,
                   int32_t expected_record_size, int32_t min_data_start,
                   SharedImage* f) {
  f->label = label;
  if (!platform::ReadBytes(path, &f->bytes)) {
    Problem(label, "cannot be read");
    return false;
  }
  // Must come before the decoding below, which reads header fields at fixed offsets.
  if (f->bytes.size() < fmt::kSharedHeaderSize) {
    Problem(label, "is " + Num(f->bytes.size()) +
                       " bytes, shorter than its 12-byte header");
    return false;
  }
  f->first_word = DecodeU16(f->At(fmt::kFirstWord));
  f->record_size = DecodeU16(f->At(fmt::kRecordSize));
  f->data_start = DecodeI32(f->At(fmt::kDataStart));
  f->free_head = DecodeI32(f->At(fmt::kFreeHead));
  // The record count is a division by this value, so zero has to stop here.
  if (f->record_size == 0) {
    Problem(label, "has record size 0");
    return false;
  }
  // An expected size of 0 accepts whatever the file states; the tree files are loaded that way and
  // their callers check that the needed fields fit.
  if (expected_record_size > 0 && f->record_size != expected_record_size)
    Problem(label, "has record size " + Num(f->record_size) + ", not " +
                       Num(expected_record_size));
  // Besides placing record 1, this proves that the file holds at least min_data_start bytes, so
  // header fields below that offset can be read later without another size test. A negative
  // DataStart fails the lower bound.
  if (f->data_start < min_data_start ||
      f->data_start > static_cast<int64_t>(f->bytes.size())) {
    Problem(label, "has DataStart " + Num(f->data_start) +
                       " outside " + Num(min_data_start) + ".." +
                       Num(f->bytes.size()));
    return false;
  }
  // A file of 1030 bytes with DataStart 24 and record size 100 has a body of 1006 bytes: 10 whole
  // records and a partial one of 6 bytes. The partial one is not counted, so InRange keeps the
  // walks out of it.
  int64_t body = static_cast<int64_t>(f->bytes.size()) - f->data_start;
  f->count = static_cast<int32_t>(body / f->record_size);
  if (body % f->record_size != 0)
    Problem(label, "ends in a partial record (" + Num(body % f->record_size) +
                       " bytes after record " + Num(f->count) + ")");
  // One slot more than there are records, so a record number indexes it directly; slot 0 stays
  // unused.
  f->free.assign(static_cast<size_t>(f->count) + 1, false);
  f->usable = true;
  return true;
}

// Fills f.free, which the later steps use to tell live from free, so it has to run before them.
// The walk ends at the first link it cannot follow; records further down the chain then stay
// unmarked and may draw a report of their own.
void Checker::WalkFreeChain(SharedImage& f) {
  int32_t r = f.free_head;
  int64_t steps = 0;
  // Names the holder of the link being followed, so that a bad link is reported at the place that
  // contains it and not at its target.
  std::string from = "FreeHead";
  while (r != 0) {
    if (!f.InRange(r)) {
      Problem(f.label, from + " links to record " + Num(r) + ", outside 1.." +
                           Num(f.count));
      return;
    }
    if (f.free[r]) {
      Problem(f.label, "the free chain loops back to record " + Num(r));
      return;
    }
    // A wrong status byte does not end the walk: the record still counts as free because the chain
    // holds it, and its link is still followed.
    if (f.Rec(r)[0] != fmt::kFreeStatus)
      Problem(f.label, "record " + Num(r) +
                           " is on the free chain but its first byte is not 0xFF");
    // Marked before the link is read, so a record that links to itself is caught on the next
    // round.
    f.free[r] = true;
    if (++steps > f.count) return;  // cannot happen once loops are caught
    from = "free record " + Num(r);
    r = DecodeI32(f.Rec(r) + fmt::kFreeLink);
  }
}

// p points at the length byte, and cap counts the characters after it, so the field takes cap + 1
// bytes. An excessive length is reported and the string is decoded all the same, which lets the
// caller carry on with a name.
std::string Checker::LStrAt(const SharedImage& f, const uint8_t* p, size_t cap,
                            const std::string& where) {
  if (p[0] > cap)
    Problem(f.label, where + " has length " + Num(p[0]) + " above its capacity " +
                         Num(cap));
  return util::DecodeLStr(p, cap);
}

// Walks without recursion. Each record is pushed twice: first to check its name and queue its
// children, then as expanded to be listed between them. For root 2 with children 1 and 3 the
// result is 1, 2, 3. That list is the order an .SQX index is compared with, and the only source of
// members and aliases.
std::vector<int32_t> Checker::WalkTree(const SharedImage& f, int key_offset,
                                       size_t key_cap) {
  std::vector<int32_t> order;
  int32_t root = DecodeI32(f.At(fmt::kTreeRoot));
  if (root == 0) return order;
  if (!f.InRange(root)) {
    Problem(f.label, "tree root " + Num(root) + " is outside 1.." + Num(f.count));
    return order;
  }
  std::vector<bool> seen(static_cast<size_t>(f.count) + 1, false);
  // Explicit stack: a degenerate tree may be as deep as the file is long.
  struct Item {
    // lo and hi are the names a record must lie strictly between, inherited from its ancestors.
    // The flags are needed because an empty string could not be told from "no bound".
    int32_t rec;
    bool has_lo, has_hi;
    std::string lo, hi;
    bool expanded;
  };
  std::vector<Item> stack{{root, false, false, "", "", false}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const uint8_t* p = f.Rec(it.rec);
    std::string name = util::DecodeLStr(p + key_offset, key_cap);
    if (it.expanded) {
      order.push_back(it.rec);
      continue;
    }
    // Checking against inherited bounds finds more than comparing with the parent would: under
    // root "M", the right child of "D" must lie between "D" and "M", so "P" is reported although
    // it is greater than "D". Equal names fail as well. The record still enters the order.
    if ((it.has_lo && !(it.lo < name)) || (it.has_hi && !(name < it.hi)))
      Problem(f.label, "record " + Num(it.rec) + " (\"" + name +
                           "\") is out of order in the name tree");
    int32_t left = DecodeI32(p + fmt::kLeftChild);
    int32_t right = DecodeI32(p + fmt::kRightChild);
    // Decides whether a child link may be followed. Accepting a child marks it at once, before it
    // is popped, so a second link to the same record is refused even while the first is still
    // waiting on the stack.
    auto child = [&](int32_t c, const char* side) -> bool {
      if (c == 0) return false;
      if (!f.InRange(c)) {
        Problem(f.label, std::string("the ") + side + " child of record " +
                             Num(it.rec) + " is " + Num(c) + ", outside 1.." +
                             Num(f.count));
        return false;
      }
      if (seen[c]) {
        Problem(f.label, std::string("the ") + side + " child of record " +
                             Num(it.rec) + " leads back to record " + Num(c) +
                             " (a loop in the name tree)");
        return false;
      }
      if (f.free.size() > static_cast<size_t>(c) && f.free[c])
        Problem(f.label, "the name tree reaches free record " + Num(c));
      seen[c] = true;
      return true;
    };
    // Needed for the root, which no child link has marked. It comes before the two calls below so
    // that a record naming itself as a child is caught.
    seen[it.rec] = true;
    bool go_left = child(left, "left");
    bool go_right = child(right, "right");
    // The stack returns the last push first, so right, self, left are pushed to come out as left,
    // self, right. The left subtree gets this name as its upper bound, the right one as its lower
    // bound; the other bound is passed down unchanged.
    if (go_right) stack.push_back({right, true, it.has_hi, name, it.hi, false});
    stack.push_back({it.rec, false, false, "", "", true});
    if (go_left) stack.push_back({left, it.has_lo, true, it.lo, name, false});
  }
  return order;
}

// Compares the bytes in each gap, begin included and end excluded, with the filler computed for
// them. rec 0 stands for the file header, with base 0 and gap offsets that are file offsets;
// otherwise base is the record's file offset and the gaps count from the record's start.
void Checker::CheckGaps(const SharedImage& f, FileKind kind, int32_t rec,
                        const fmt::Gap* gaps, size_t n, int64_t base,
                        int* lines) {
  for (size_t g = 0; g < n; ++g) {
    for (int off = gaps[g].begin; off < gaps[g].end; ++off) {
      // The gap tables are constants but the record size comes from the file. In a shorter record
      // the offset would run into the next one, whose filler differs. The header has no record
      // size to respect.
      if (off >= f.record_size && rec != 0) return;
      int64_t pos = base + off;
      if (pos >= static_cast<int64_t>(f.bytes.size())) return;
      // The expected byte depends on the position in the file for the header and on the offset
      // within the record for a record, so the two cases pass different positions.
      uint8_t want = FillerByte(kind, rec, rec == 0 ? static_cast<int32_t>(pos) : off);
      if (f.At(pos)[0] != want) {
        // Incremented even when nothing is printed, since the callers report how far the counter
        // went past the limit.
        if (++*lines <= kMaxFillerLines)
          Problem(f.label, (rec == 0 ? std::string("header byte ")
                                     : "record " + Num(rec) + " byte ") +
                               Num(off) + " was changed (" +
                               "a carried byte the fixture filled)");
        return;  // one line per record
      }
    }
  }
}

// Passes all header gaps in one call, so a changed header adds at most one to the counter however
// many bytes differ.
void Checker::CheckPrefixFiller(const SharedImage& f, FileKind kind,
                                const std::vector<fmt::Gap>& gaps,
                                int* lines) {
  CheckGaps(f, kind, 0, gaps.data(), gaps.size(), 0, lines);
}

// The common check for files that hold a name tree: load, free chain, tree, name lengths, stored
// count, filler. On failure *order stays as the caller passed it and image->usable is false. The
// free chain goes first because the tree walk reports free records it reaches.
void Checker::CheckTreeFile(const std::string& path, const std::string& label,
                            FileKind kind, int32_t record_size,
                            int32_t min_start, int key_offset,
                            const fmt::Gap* gaps, size_t ngaps, bool has_count,
                            std::vector<int32_t>* order, SharedImage* image) {
  if (!Load(path, label, record_size, min_start, image)) return;
  WalkFreeChain(*image);
  const size_t cap =
      kind == FileKind::kSubboardList || kind == FileKind::kFileDirList
          ? fmt::kDirNameCap
          : fmt::kNameCap;
  // The + 1 is the length byte. Without this test the tree walk could read a name past the end of
  // the last record.
  if (image->record_size < key_offset + 1 + static_cast<int>(cap)) {
    Problem(label, "records of " + Num(image->record_size) +
                       " bytes cannot hold a name at offset " + Num(key_offset));
    image->usable = false;
    return;
  }
  *order = WalkTree(*image, key_offset, cap);
  // Called for the report on the length alone; the result is dropped. WalkTree decodes names
  // without that test, so each bad length is reported once.
  for (int32_t r : *order)
    LStrAt(*image, image->Rec(r) + key_offset, cap,
           "the name of record " + Num(r));
  // If the walk had to refuse a link, the tree holds fewer records than the header says and this
  // line follows the report on the link.
  if (has_count) {
    int32_t count = DecodeI32(image->At(fmt::kTreeCount));
    if (count != static_cast<int32_t>(order->size()))
      Problem(label, "the tree header counts " + Num(count) +
                         " records but the tree holds " + Num(order->size()));
  }
  if (options_.verify_filler && image->Marked()) {
    int lines = 0;
    std::vector<fmt::Gap> prefix;
    // The root link lies before byte 16 or the count after byte 20 only as the has_count flag
    // says, so the gaps differ: with a count, bytes 20 to 23 are left out and the rest is
    // compared; without one, a single gap runs from 16 to DataStart.
    int from = has_count ? 24 : 16;
    prefix.push_back({16, 20});
    prefix.push_back({from, image->data_start});
    if (!has_count) prefix = {{16, image->data_start}};
    CheckPrefixFiller(*image, kind, prefix, &lines);
    // Runs over every record in the file, not just those in the tree, so free and unreachable
    // records are compared too.
    for (int32_t r = 1; r <= image->count; ++r)
      CheckGaps(*image, kind, r, gaps, ngaps, image->Rec(r) - image->At(0),
                &lines);
    if (lines > kMaxFillerLines)
      Problem(label, Num(lines - kMaxFillerLines) + " more records with changed carried bytes");
  }
}

// An empty path means that there are no aliases to load and is no problem. CheckBase must come
// later, or mail addressed to an alias would be placed in a mailbox without a member.
void Checker::LoadAliases(const std::string& path, bool report_missing) {
  if (path.empty()) return;
  std::string real = ResolveIgnoringCase(path);
  if (real.empty()) {
    if (report_missing) Problem(path, "is missing");
    return;
  }
  SharedImage f;
  std::vector<int32_t> order;
  CheckTreeFile(real, "ALIAS.SL2", FileKind::kAlias, 0, fmt::kAliasDataStart,
                fmt::kAliasName, fmt::kAliasGaps, std::size(fmt::kAliasGaps),
                false, &order, &f);
  if (f.usable && f.record_size < fmt::kAliasName + 1 + fmt::kNameCap) {
    Problem("ALIAS.SL2", "records of " + Num(f.record_size) +
                             " bytes cannot hold an alias");
    return;
  }
  // Takes aliases from the tree walk, so a record that the tree does not reach contributes none.
  // If an alias occurs twice, the one later in tree order wins.
  for (int32_t r : order) {
    const uint8_t* p = f.Rec(r);
    aliases_[util::DecodeLStr(p + fmt::kAliasName, fmt::kNameCap)] =
        LStrAt(f, p + fmt::kAliasUser, fmt::kNameCap,
               "the user name of alias record " + Num(r));
  }
}

// The index must repeat the tree in order: entry i holds the record number and name of the i-th
// record of the walk. This is compared only when the index is not older than its list. If either
// time cannot be read, the comparison is skipped.
void Checker::CheckSqx(const std::string& sl2_path, const std::string& sqx_path,
                       const SharedImage& list,
                       const std::vector<int32_t>& order) {
  time_t t_sl2 = 0, t_sqx = 0;
  if (!FileMTime(sl2_path, &t_sl2) || !FileMTime(sqx_path, &t_sqx)) return;
  // DOS times count in two seconds.
  if (t_sqx / 2 < t_sl2 / 2) {
    Note(sqx_path + " is older than its list and will be rebuilt");
    return;
  }
  std::string bytes;
  if (!platform::ReadBytes(sqx_path, &bytes)) {
    Problem(sqx_path, "cannot be read");
    return;
  }
  // A partial last entry is reported, and the whole entries are still compared.
  if (bytes.size() % fmt::kSqxEntrySize != 0)
    Problem(sqx_path, "is not a whole number of 16-byte entries");
  size_t n = bytes.size() / fmt::kSqxEntrySize;
  // With different lengths the entries would be shifted against each other from some point on, so
  // comparing them one by one would say nothing useful.
  if (n != order.size()) {
    Problem(sqx_path, "holds " + Num(n) + " entries but the tree holds " +
                          Num(order.size()) + " (and the index is not older)");
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e =
        reinterpret_cast<const uint8_t*>(bytes.data()) + i * fmt::kSqxEntrySize;
    uint16_t rec = DecodeU16(e + fmt::kSqxRecord);
    std::string name = util::DecodeLStr(e + fmt::kSqxName, fmt::kDirNameCap);
    std::string want = util::DecodeLStr(list.Rec(order[i]) + fmt::kDirName,
                                        fmt::kDirNameCap);
    // Stops at the first difference, since one inserted or missing name displaces the entries that
    // follow it.
    if (rec != order[i] || name != want) {
      Problem(sqx_path, "entry " + Num(i + 1) + " is record " + Num(rec) +
                            " \"" + name + "\", the tree has record " +
                            Num(order[i]) + " \"" + want + "\"");
      return;
    }
  }
}

// Follows the installation as the product would find it: the configuration gives the data
// directory, that gives the lists, and the subboard list gives the message bases. It returns early
// where the next location is unknown, and loads the aliases before it checks a base.
void Checker::CheckHome(const std::string& home) {
  std::string h = home;
  if (!h.empty() && h.back() != '/') h.push_back('/');
  std::string cfg_path = ResolveIgnoringCase(h + "CONFIG.SL2");
  if (cfg_path.empty()) {
    Problem(h + "CONFIG.SL2", "is missing");
    return;
  }
  std::string cfg;
  if (!platform::ReadBytes(cfg_path, &cfg)) {
    Problem("CONFIG.SL2", "cannot be read");
    return;
  }
  if (cfg.size() != fmt::kConfigSize)
    Problem("CONFIG.SL2", "is " + Num(cfg.size()) + " bytes, not " +
                              Num(fmt::kConfigSize));
  // Only a short file ends the check, because the fields are read at fixed offsets. A longer one
  // has been reported above and can still be decoded.
  if (cfg.size() < fmt::kConfigSize) return;
  const uint8_t* c = reinterpret_cast<const uint8_t*>(cfg.data());
  int16_t version = DecodeI16(c + fmt::kVersion);
  int16_t nodes = DecodeI16(c + fmt::kNodeCount);
  int16_t node = DecodeI16(c + fmt::kNodeNumber);
  if (version < 200)
    Problem("CONFIG.SL2", "Version is " + Num(version) + ", below 200");
  if (nodes < 1) Problem("CONFIG.SL2", "NodeCount is " + Num(nodes));
  // 0 is accepted as a node number; with NodeCount 4 the valid values are 0 to 4.
  if (node < 0 || node > nodes)
    Problem("CONFIG.SL2", "NodeNumber " + Num(node) + " is outside 0.." +
                              Num(nodes));
  if (c[fmt::kDataPath] > fmt::kDataPathCap)
    Problem("CONFIG.SL2", "DataPath has a length above 45");
  std::string data_dos = util::DecodeLStr(c + fmt::kDataPath, fmt::kDataPathCap);
  std::string chat_dos = util::DecodeLStr(c + fmt::kChatPath, fmt::kChatPathCap);
  std::string attach_dos =
      util::DecodeLStr(c + fmt::kAttachDir, fmt::kAttachDirCap);
  Note("CONFIG.SL2: Version " + Num(version) + ", node " + Num(node) + " of " +
       Num(nodes) + ", DataPath \"" + data_dos + "\", AttachDir \"" +
       attach_dos + "\"");
  // File names are appended to this path as it stands. With C mapped to /srv/c, "C:\DATA" would
  // lead to /srv/c/DATAUSER.SL2. A final colon passes because MapDos puts a slash after the mapped
  // drive, and an empty path passes because the names then stand alone.
  if (!data_dos.empty() && data_dos.back() != '\\' && data_dos.back() != '/' &&
      data_dos.back() != ':')
    Problem("CONFIG.SL2", "DataPath \"" + data_dos +
                              "\" does not end with a separator");
  bool ok;
  std::string data = MapDos(data_dos, &ok);
  if (!ok) {
    Problem("CONFIG.SL2", "the drive of DataPath \"" + data_dos +
                              "\" is not mapped (set VANTOR_DRIVE_" +
                              data_dos.substr(0, 1) + ")");
    return;
  }

  // For files without the shared header, where the size is the only thing tested: it must be a
  // multiple of the record size. An empty file passes.
  auto plain_file = [&](const std::string& path, const char* name, int size,
                        bool required) {
    std::string real = ResolveIgnoringCase(path);
    if (real.empty()) {
      if (required) Problem(name, "is missing");
      return;
    }
    std::string bytes;
    platform::ReadBytes(real, &bytes);
    if (bytes.size() % size != 0)
      Problem(name, "is " + Num(bytes.size()) +
                        " bytes, not a whole number of " + Num(size) +
                        "-byte records");
  };
  plain_file(data + "NODES.SL2", "NODES.SL2", fmt::kNodeRecordSize, false);
  // Without a ChatPath the file is looked for in the data directory, and ok is still true from the
  // mapping of DataPath.
  std::string chat = chat_dos.empty() ? data : MapDos(chat_dos, &ok);
  if (ok) plain_file(chat + "CHAT.SL2", "CHAT.SL2", fmt::kChatRecordSize, false);

  // USER.SL2
  {
    std::string real = ResolveIgnoringCase(data + "USER.SL2");
    if (real.empty()) {
      Problem("USER.SL2", "is missing");
    } else {
      SharedImage f;
      std::vector<int32_t> order;
      CheckTreeFile(real, "USER.SL2", FileKind::kUser, 0, 16, fmt::kUserName,
                    fmt::kUserGaps, std::size(fmt::kUserGaps), false, &order,
                    &f);
      Note("USER.SL2: " + Num(order.size()) + " users");
    }
  }
  // Has to happen before the loop over the subboards, since placing the mail of each base uses
  // these aliases.
  LoadAliases(data + "ALIAS.SL2", true);
  Note("ALIAS.SL2: " + Num(aliases_.size()) + " aliases");

  // SUBBOARD.SL2 and the bases it names.
  std::string list_path = ResolveIgnoringCase(data + "SUBBOARD.SL2");
  if (list_path.empty()) {
    Problem("SUBBOARD.SL2", "is missing");
    return;
  }
  SharedImage list;
  std::vector<int32_t> order;
  // The minimum DataStart of 24 covers the tree count in the header, which this list has and the
  // user and alias files do not.
  CheckTreeFile(list_path, "SUBBOARD.SL2", FileKind::kSubboardList, 0, 24,
                fmt::kDirName, fmt::kDirGaps, std::size(fmt::kDirGaps), true,
                &order, &list);
  if (!list.usable) return;
  // CheckTreeFile only made sure that the name fits. The loop below also reads the directory path,
  // so the record must reach the end of its last field.
  if (list.record_size < fmt::kDirIndexFlags + 4) {
    Problem("SUBBOARD.SL2", "records of " + Num(list.record_size) +
                                " bytes cannot hold a directory record");
    return;
  }
  std::string sqx = ResolveIgnoringCase(data + "SUBBOARD.SQX");
  // The index files may be absent; one that exists must agree with its list.
  if (!sqx.empty()) CheckSqx(list_path, sqx, list, order);

  std::string fdir = ResolveIgnoringCase(data + "FILEDIR.SL2");
  if (!fdir.empty()) {
    SharedImage f;
    std::vector<int32_t> forder;
    CheckTreeFile(fdir, "FILEDIR.SL2", FileKind::kFileDirList, 0, 24,
                  fmt::kDirName, fmt::kDirGaps, std::size(fmt::kDirGaps), true,
                  &forder, &f);
    std::string fsqx = ResolveIgnoringCase(data + "FILEDIR.SQX");
    if (!fsqx.empty() && f.usable) CheckSqx(fdir, fsqx, f, forder);
  }

  bool have_mail = false;
  // Goes through the list in name order and sees only records the tree reaches. A fault in one
  // subboard moves on to the next and does not end the check.
  for (int32_t r : order) {
    const uint8_t* p = list.Rec(r);
    std::string name = util::DecodeLStr(p + fmt::kDirName, fmt::kDirNameCap);
    std::string dir_dos = LStrAt(list, p + fmt::kDirPath, fmt::kDirPathCap,
                                 "the directory of record " + Num(r));
    if (name == "MAIL") have_mail = true;
    if (!dir_dos.empty() && dir_dos.back() != '\\' && dir_dos.back() != '/' &&
        dir_dos.back() != ':')
      Problem("SUBBOARD.SL2", "the directory \"" + dir_dos + "\" of " + name +
                                  " does not end with a separator");
    std::string dir = MapDos(dir_dos, &ok);
    if (!ok) {
      Problem("SUBBOARD.SL2", "the drive of \"" + dir_dos + "\" (" + name +
                                  ") is not mapped");
      continue;
    }
    std::string hdr = ResolveIgnoringCase(dir + name + ".HDR");
    if (hdr.empty()) {
      // Only MAIL must have a message base. For other subboards a missing .HDR is a note, which
      // does not make the installation inconsistent.
      if (name == "MAIL")
        Problem("MAIL", "has no message base (" + dir_dos + "MAIL.HDR)");
      else
        Note(name + ": no message base");
      continue;
    }
    // Starts at 0 because CheckBase leaves it alone when the .HDR cannot be used; the expected
    // number of messages is then compared with 0.
    int64_t live = 0;
    // A missing .MSG or .MBR arrives as an empty path, which CheckBase reports while it still
    // checks what the other files allow.
    CheckBase(hdr, ResolveIgnoringCase(dir + name + ".MSG"),
              ResolveIgnoringCase(dir + name + ".MBR"), name, &live);
    if (name == "MAIL" && options_.expect_live >= 0 &&
        live != options_.expect_live)
      Problem("MAIL", "holds " + Num(live) + " live messages, not " +
                          Num(options_.expect_live));
  }
  if (!have_mail) Problem("SUBBOARD.SL2", "has no subboard \"MAIL\"");
}

// A mailbox as problem lines name it.
std::string BoxName(const std::string& box) {
  // The leading byte 1 is an internal mark and must not reach a message: "\1GUEST" is shown as
  // "GUEST" (no member), while the mailbox of a member is shown as it is.
  return box[0] == '\x01' ? "\"" + box.substr(1) + "\" (no member)"
                          : "\"" + box + "\"";
}

const char* ChainName(KeyKind kind) {
  return kind == KeyKind::kByNumber ? "ByNumber" : "ByThread";
}

// The order of the steps matters. The free chain separates live from free headers, the live
// headers feed the lookups that the other steps use, and the members must be known before mail is
// assigned to mailboxes and the mailbox chains are walked. If the .HDR cannot be used, *live_out
// is not written.
void Checker::CheckBase(const std::string& hdr_path, const std::string& msg_path,
                        const std::string& mbr_path, const std::string& name,
                        int64_t* live_out) {
  BaseState s;
  s.name = name;
  s.hdr_label = name + ".HDR";
  s.msg_label = name + ".MSG";
  s.mbr_label = name + ".MBR";
  if (!Load(hdr_path, s.hdr_label, fmt::kHdrRecordSize, fmt::kHdrDataStart,
            &s.hdr))
    return;
  // Load reported the size; every step reads fields up to the end of a
  // 256-byte record.
  if (s.hdr.record_size != fmt::kHdrRecordSize) return;
  WalkFreeChain(s.hdr);
  // Decided once here, because both the record loop and the header step depend on it.
  s.hdr_filler = options_.verify_filler && s.hdr.Marked();

  CollectLiveHeaders(s);
  *live_out = static_cast<int64_t>(s.live.size());
  CheckSubboardCounters(s);
  if (s.hdr_filler) CheckSubboardHeaderFiller(s);
  CheckHashChains(s, KeyKind::kByNumber);
  CheckHashChains(s, KeyKind::kByThread);
  CheckSubboardList(s);
  CheckThreadOrder(s);
  CheckMemberRecords(s, mbr_path);
  AssignMailboxes(s);
  CheckMailboxChains(s);
  CheckTextChains(s, msg_path);
  // Comes last, when both sources of filler lines have added to the counter.
  if (s.hdr_filler_lines > kMaxFillerLines)
    Problem(s.hdr_label, Num(s.hdr_filler_lines - kMaxFillerLines) +
                             " more records with changed carried bytes");
}

// Every header record not on the free chain is live; MsgNumber and
// ThreadKey must each name one of them only.
void Checker::CollectLiveHeaders(BaseState& s) {
  const std::string& H = s.hdr_label;
  const SharedImage& hdr = s.hdr;
  for (int32_t r = 1; r <= hdr.count; ++r) {
    const uint8_t* p = hdr.Rec(r);
    if (s.hdr_filler)
      CheckGaps(hdr, FileKind::kHdr, r, fmt::kHeaderGaps,
                std::size(fmt::kHeaderGaps), p - hdr.At(0),
                &s.hdr_filler_lines);
    // Status byte and free chain give four cases. 0xFF and on the chain is a free record; 0xFF but
    // not on the chain is reported and not treated as live; another status on the chain is skipped
    // below; another status off the chain is a live message.
    if (p[fmt::kStatus] == fmt::kFreeStatus) {
      if (!hdr.free[r])
        Problem(H, "record " + Num(r) +
                       " is marked free (0xFF) but is not on the free chain");
      continue;
    }
    if (hdr.free[r]) continue;  // reported by the free-chain walk
    Hdr h = ReadLiveHeader(s, r);
    if (h.kind == kMailOutbound) ++s.outbound;
    // The position that the push_back at the end of the loop will give this header, so all three
    // maps can be filled before it is stored.
    size_t idx = s.live.size();
    // emplace leaves an existing entry alone, so on a duplicate the lookup in the message finds
    // the first record with that number. The second one still joins live and goes through the
    // later checks.
    if (!s.by_number.emplace(h.number, idx).second)
      Problem(H, "MsgNumber " + Num(h.number) + " is used by records " +
                     Num(s.live[s.by_number[h.number]].rec) + " and " + Num(r));
    if (!s.by_key.emplace(h.key, idx).second)
      Problem(H, "ThreadKey " + Num(h.key) + " is used by records " +
                     Num(s.live[s.by_key[h.key]].rec) + " and " + Num(r));
    s.by_rec[r] = idx;
    s.live.push_back(h);
  }
}

// Decodes live header record r; its strings must fit their fields, its
// MsgNumber and ThreadKey be positive, its ReplyCount not negative.
Hdr Checker::ReadLiveHeader(const BaseState& s, int32_t r) {
  // Faults are reported but the header is returned regardless, so every live record takes part in
  // the chain checks, even one with a MsgNumber of 0.
  const std::string& H = s.hdr_label;
  const SharedImage& hdr = s.hdr;
  const uint8_t* p = hdr.Rec(r);
  Hdr h;
  h.rec = r;
  h.number = DecodeI32(p + fmt::kMsgNumber);
  h.key = DecodeI32(p + fmt::kThreadKey);
  h.nlink = DecodeI32(p + fmt::kNumberHashNext);
  h.tlink = DecodeI32(p + fmt::kThreadHashNext);
  h.first_block = DecodeI32(p + fmt::kFirstTextBlock);
  std::string where = "message " + Num(h.number) + " (record " + Num(r) + ")";
  // FromName, Subject and AttachName are read only to test their lengths. ToName is also kept,
  // because it decides the mailbox.
  LStrAt(hdr, p + fmt::kFromName, fmt::kPersonCap, where + " FromName");
  h.to = LStrAt(hdr, p + fmt::kToName, fmt::kPersonCap, where + " ToName");
  LStrAt(hdr, p + fmt::kSubject, fmt::kSubjectCap, where + " Subject");
  LStrAt(hdr, p + fmt::kAttachName, fmt::kAttachNameCap, where + " AttachName");
  h.reply_count = DecodeI32(p + fmt::kReplyCount);
  h.kind = p[fmt::kMailKind];
  h.prev_number = DecodeI32(p + fmt::kPrevNumber);
  h.next_number = DecodeI32(p + fmt::kNextNumber);
  h.prev_thread = DecodeI32(p + fmt::kPrevInThread);
  h.next_thread = DecodeI32(p + fmt::kNextInThread);
  h.root = DecodeI32(p + fmt::kThreadRoot);
  h.last_reply = DecodeI32(p + fmt::kLastReply);
  h.reply_to = DecodeI32(p + fmt::kReplyTo);
  h.prev_rcpt = DecodeI32(p + fmt::kPrevForRecipient);
  h.next_rcpt = DecodeI32(p + fmt::kNextForRecipient);
  h.next_hint = DecodeI32(p + fmt::kNextNumberHint);
  h.next_rcpt_hint = DecodeI32(p + fmt::kNextForRecipientHint);
  if (h.number <= 0) Problem(H, where + " has a MsgNumber that is not positive");
  if (h.key <= 0) Problem(H, where + " has a ThreadKey that is not positive");
  if (h.reply_count < 0) Problem(H, where + " has a negative ReplyCount");
  return h;
}

// MsgCount counts the live messages; TallyFlag agrees with the tallies.
void Checker::CheckSubboardCounters(const BaseState& s) {
  const std::string& H = s.hdr_label;
  const uint8_t* sh = s.hdr.At(fmt::kSubboardHeader);
  int32_t msg_count = DecodeI32(sh + fmt::kMsgCount);
  if (msg_count != static_cast<int32_t>(s.live.size()))
    Problem(H, "MsgCount is " + Num(msg_count) + " but " + Num(s.live.size()) +
                   " messages are live");
  // Every reader recomputes the flag and every writer stores it, so a
  // stored flag that disagrees with the tallies was never written back.
  const uint16_t tallies = static_cast<uint16_t>(
      DecodeU16(sh + fmt::kTally1) + DecodeU16(sh + fmt::kTally2) +
      DecodeU16(sh + fmt::kTally3));
  // The cast to 16 bits makes the sum wrap: tallies of 65535, 1 and 0 add up to 0, so the flag
  // must be 0 although two of them are set.
  const uint8_t want = tallies != 0 ? 1 : 0;
  if (sh[fmt::kTallyFlag] != want)
    Problem(H, "TallyFlag is " + Num(sh[fmt::kTallyFlag]) +
                   " but the tallies sum to " + Num(tallies) +
                   " (modulo 65536), so it must be " + Num(want));
}

// The carried bytes of the subboard header and those between the bucket
// tables and DataStart.
void Checker::CheckSubboardHeaderFiller(BaseState& s) {
  // The gap table counts from the start of the subboard header, while CheckGaps expects file
  // offsets for record 0, hence the shift of both ends.
  std::vector<fmt::Gap> prefix;
  for (const fmt::Gap& g : fmt::kSubboardHeaderGaps)
    prefix.push_back({g.begin + fmt::kSubboardHeader,
                      g.end + fmt::kSubboardHeader});
  // Empty when DataStart has its smallest value; a larger DataStart leaves room in front of the
  // first record that must also hold filler.
  prefix.push_back({fmt::kHdrDataStart, s.hdr.data_start});
  CheckPrefixFiller(s.hdr, FileKind::kHdr, prefix, &s.hdr_filler_lines);
}

// The bucket chains of one key kind together hold every live header once.
void Checker::CheckHashChains(const BaseState& s, KeyKind kind) {
  // Shared by all buckets of the kind. A record found in the wrong bucket counts as reached and is
  // not reported again as absent. When a chain breaks off, the messages behind the break are
  // listed here one by one.
  std::vector<bool> reached(static_cast<size_t>(s.hdr.count) + 1, false);
  for (int b = 0; b < fmt::kBucketCount; ++b) WalkBucket(s, kind, b, &reached);
  for (const Hdr& h : s.live)
    if (!reached[h.rec])
      Problem(s.hdr_label, "message " + Num(h.number) + " (record " +
                               Num(h.rec) + ") is not in its " +
                               ChainName(kind) + " bucket chain");
}

// One bucket chain: live headers whose key falls in the bucket, largest key
// first. *reached spans all chains of the kind, so a record reached a
// second time ends the walk as a loop.
void Checker::WalkBucket(const BaseState& s, KeyKind kind, int b,
                         std::vector<bool>* reached) {
  const std::string& H = s.hdr_label;
  const SharedImage& hdr = s.hdr;
  const char* kname = ChainName(kind);
  const bool by_number = kind == KeyKind::kByNumber;
  // The tables follow each other, one per kind, and the value of kind selects the table. Each
  // entry is a 4-byte record number, 0 for an empty bucket.
  int32_t r = DecodeI32(hdr.At(fmt::kBucketTables +
                               static_cast<int>(kind) * fmt::kBucketTableSize +
                               4 * b));
  std::string from = std::string(kname) + " bucket " + Num(b);
  int64_t prev_key = 0;
  bool first = true;
  while (r != 0) {
    if (!hdr.InRange(r)) {
      Problem(H, from + " links to record " + Num(r) + ", outside 1.." +
                     Num(hdr.count));
      break;
    }
    if ((*reached)[r]) {
      Problem(H, from + " links back to record " + Num(r) +
                     " (a loop in the " + kname + " chains)");
      break;
    }
    (*reached)[r] = true;
    // A record that is in range but not in by_rec was not collected as live. It has no decoded
    // links, so the walk cannot go on from it.
    auto it = s.by_rec.find(r);
    if (it == s.by_rec.end()) {
      Problem(H, from + " links to free record " + Num(r));
      break;
    }
    const Hdr& h = s.live[it->second];
    int32_t key = by_number ? h.number : h.key;
    // A key that is zero or negative has been reported when the header was read, and the remainder
    // of a negative number would name no bucket.
    if (key > 0 && key % fmt::kBucketCount != b)
      Problem(H, "message " + Num(h.number) + " (key " + Num(key) +
                     ") is in " + kname + " bucket " + Num(b) +
                     " instead of " + Num(key % fmt::kBucketCount));
    // Equal keys fail too. The separate first flag is needed because a damaged key may have any
    // value, so no starting value of prev_key could mean "none yet".
    if (!first && key >= prev_key)
      Problem(H, std::string(kname) + " bucket " + Num(b) +
                     " is not ordered largest first at key " + Num(key));
    first = false;
    prev_key = key;
    from = "message " + Num(h.number) + " (" + kname + " link)";
    r = by_number ? h.nlink : h.tlink;
  }
}

// The subboard list runs from FirstMsg to LastMsg through every live
// message, in ascending MsgNumber.
void Checker::CheckSubboardList(const BaseState& s) {
  const std::string& H = s.hdr_label;
  const uint8_t* sh = s.hdr.At(fmt::kSubboardHeader);
  int32_t first_msg = DecodeI32(sh + fmt::kFirstMsg);
  int32_t last_msg = DecodeI32(sh + fmt::kLastMsg);
  int32_t last_hint = DecodeI32(sh + fmt::kLastMsgHint);
  std::set<int32_t> seen;
  const Hdr* last = WalkSubboardList(s, first_msg, &seen);
  int32_t end = last ? last->number : 0;
  // When FirstMsg is not 0 but no message was reached, the walk has already reported FirstMsg, and
  // a second line about LastMsg would add nothing. For an empty list both ends must be 0.
  if (end != last_msg && !(last == nullptr && first_msg != 0))
    Problem(H, "LastMsg is " + Num(last_msg) + " but the subboard list ends at " +
                   Num(end));
  // A hint is a record number that saves a lookup, and 0 means that none is stored. Any other
  // value must be the record of LastMsg, so a hint beside a LastMsg that is not live is reported.
  if (last_hint != 0) {
    const Hdr* lm = s.MessageOfNumber(last_msg);
    if (lm == nullptr || lm->rec != last_hint)
      Problem(H, "LastMsgHint " + Num(last_hint) +
                     " is not the record of LastMsg " + Num(last_msg));
  }
  for (const Hdr& h : s.live)
    if (!seen.count(h.number))
      Problem(H, "message " + Num(h.number) + " is not on the subboard list");
}

// Walks the subboard list from first_msg, checking each step's back link
// and hint; returns the last message reached (nullptr for none).
const Hdr* Checker::WalkSubboardList(const BaseState& s, int32_t first_msg,
                                     std::set<int32_t>* seen) {
  // prev is 0 until the first message has been passed. That demands a PrevNumber of 0 from the
  // first message and lets the report name FirstMsg as the source of a bad link. Wrong back links,
  // order and hints are reported without ending the walk; a dangling link or a loop ends it.
  const std::string& H = s.hdr_label;
  int32_t n = first_msg, prev = 0;
  const Hdr* last = nullptr;
  while (n != 0) {
    const Hdr* h = s.MessageOfNumber(n);
    if (h == nullptr) {
      Problem(H, (prev == 0 ? std::string("FirstMsg")
                            : "NextNumber of message " + Num(prev)) +
                     " is " + Num(n) + ", which is not a live message");
      break;
    }
    if (!seen->insert(n).second) {
      Problem(H, "the subboard list loops back to message " + Num(n));
      break;
    }
    if (h->prev_number != prev)
      Problem(H, "message " + Num(n) + " has PrevNumber " +
                     Num(h->prev_number) + ", the list comes from " + Num(prev));
    if (prev != 0 && n <= prev)
      Problem(H, "the subboard list is not ascending: " + Num(prev) +
                     " then " + Num(n));
    // Checked against the message that NextNumber names, so a hint on a message without a live
    // successor is reported as well.
    if (h->next_hint != 0) {
      const Hdr* nx = s.MessageOfNumber(h->next_number);
      if (nx == nullptr || nx->rec != h->next_hint)
        Problem(H, "message " + Num(n) + " has NextNumberHint " +
                       Num(h->next_hint) + ", not the record of message " +
                       Num(h->next_number));
    }
    last = h;
    prev = n;
    n = h->next_number;
  }
  return last;
}

// Thread order: the thread links, then what replies and their counts say
// against it.
void Checker::CheckThreadOrder(const BaseState& s) {
  // The places must exist first: whether a reply comes after its parent, and which reply is last,
  // can only be asked of messages that have a position.
  const ThreadPlaces places = CheckThreadLinks(s);
  const ReplyTally replies = CheckReplyLinks(s, places);
  for (const Hdr& h : s.live)
    CheckReplyCountAndLastReply(s, places, replies, h);
}

// Every live message lies on the thread of a thread start (a message
// without PrevInThread); returns where each stands.
ThreadPlaces Checker::CheckThreadLinks(const BaseState& s) {
  // Shared by all threads, so a thread that runs into another one is stopped. A ring of messages
  // has no start and is never walked; its members are missing from this set and are reported
  // below.
  std::set<int32_t> seen;
  ThreadPlaces places;
  for (const Hdr& head : s.live)
    if (head.prev_thread == 0) WalkThread(s, head, &seen, &places);
  for (const Hdr& h : s.live)
    if (!seen.count(h.key))
      Problem(s.hdr_label, "message " + Num(h.number) +
                               " is in thread order without a thread start (a loop or a dangling PrevInThread)");
  return places;
}

// One thread, from its start through NextInThread: each message links
// back to the one before it and names the start as ThreadRoot.
void Checker::WalkThread(const BaseState& s, const Hdr& head,
                         std::set<int32_t>* seen, ThreadPlaces* places) {
  const std::string& H = s.hdr_label;
  if (head.root != head.key)
    Problem(H, "message " + Num(head.number) +
                   " starts a thread but its ThreadRoot is " + Num(head.root));
  const Hdr* h = &head;
  // The start is entered before the loop, so a link back to it is recognised as a loop.
  seen->insert(h->key);
  int64_t index = 0;
  places->place[h->key] = {head.key, index};
  while (h->next_thread != 0) {
    const Hdr* nx = s.MessageOfKey(h->next_thread);
    if (nx == nullptr) {
      Problem(H, "NextInThread of message " + Num(h->number) + " is " +
                     Num(h->next_thread) + ", which is no live message's ThreadKey");
      break;
    }
    // Tested before the loop test, so a link that leads back into the thread can be reported both
    // for its wrong PrevInThread and as a loop.
    if (nx->prev_thread != h->key)
      Problem(H, "message " + Num(nx->number) + " has PrevInThread " +
                     Num(nx->prev_thread) + ", the thread comes from " +
                     Num(h->key));
    // Leaves before a place is assigned, so a message keeps the position of its first visit.
    if (!seen->insert(nx->key).second) {
      Problem(H, "thread order loops back to message " + Num(nx->number));
      break;
    }
    places->place[nx->key] = {head.key, ++index};
    if (nx->root != head.key)
      Problem(H, "message " + Num(nx->number) + " has ThreadRoot " +
                     Num(nx->root) + " in the thread of " + Num(head.key));
    h = nx;
  }
}

// A live reply answers a message of its own thread that comes before it;
// returns the replies each message has.
ReplyTally Checker::CheckReplyLinks(const BaseState& s,
                                    const ThreadPlaces& places) {
  const std::string& H = s.hdr_label;
  ReplyTally replies;
  for (const Hdr& h : s.live) {
    if (h.reply_to == 0) continue;
    const Hdr* parent = s.MessageOfKey(h.reply_to);
    // A reply whose parent was deleted may keep the old key: a deletion
    // clears only the replies that follow it directly in thread order
    // (and all of a thread start's), so a dangling ReplyTo is no fault.
    if (parent == nullptr) continue;
    // Counted before the tests on thread and order, since ReplyCount covers a misplaced reply too.
    ++replies.count[parent->key];
    // Compares the stored ThreadRoot values. Whether both were really reached in one walk is a
    // separate question, which Together answers before the order is tested.
    if (parent->root != h.root) {
      Problem(H, "message " + Num(h.number) + " answers message " +
                     Num(parent->number) + " of another thread");
    } else if (places.Together(parent->key, h.key)) {
      if (!places.Before(parent->key, h.key))
        Problem(H, "message " + Num(h.number) + " answers message " +
                       Num(parent->number) +
                       ", which does not come before it in thread order");
      // A reference to the map's slot, created as nullptr on first use, so the assignment below
      // updates the map itself. The stored pointer refers into s.live, which no longer changes.
      const Hdr*& last = replies.last_direct[parent->key];
      if (last == nullptr || places.Before(last->key, h.key)) last = &h;
    }
  }
  return replies;
}

// ReplyCount counts the live replies to h; LastReply stays in h's thread,
// after h and not before h's last direct reply.
void Checker::CheckReplyCountAndLastReply(const BaseState& s,
                                          const ThreadPlaces& places,
                                          const ReplyTally& replies,
                                          const Hdr& h) {
  const std::string& H = s.hdr_label;
  auto counted = replies.count.find(h.key);
  // A message that nobody answers has no entry in the tally and must store 0.
  const int32_t answers = counted == replies.count.end() ? 0 : counted->second;
  if (h.reply_count != answers)
    Problem(H, "message " + Num(h.number) + " has ReplyCount " +
                   Num(h.reply_count) + " but " + Num(answers) +
                   " live messages answer it");
  if (h.last_reply == 0)
    Problem(H, "message " + Num(h.number) + " has LastReply 0");
  // LastReply may name a deleted message (a deletion moves it only
  // when the deleted message answered this one directly), but a live
  // one lies after this message, and not before its last reply.
  const Hdr* lr = s.MessageOfKey(h.last_reply);
  // Ends the check here, because positions in different threads cannot be compared.
  if (lr != nullptr && lr->root != h.root) {
    Problem(H, "message " + Num(h.number) +
                   " has a LastReply in another thread");
    return;
  }
  // A message may name itself, which is why lr == &h is excepted. Comparing addresses works
  // because lookups return pointers into the same vector that h comes from.
  if (lr != nullptr && lr != &h && places.Together(h.key, lr->key) &&
      !places.Before(h.key, lr->key))
    Problem(H, "message " + Num(h.number) + " has LastReply " +
                   Num(lr->number) +
                   ", which does not come after it in thread order");
  // In a thread ordered 10, 14, 12 where 14 and 12 both answer 10, the last direct reply is 12. A
  // LastReply of 12 passes, 14 is reported as too early, and 10 itself is reported because an
  // answer exists. A message placed after 12 would pass too.
  auto last = replies.last_direct.find(h.key);
  if (last == replies.last_direct.end()) return;
  if (lr == &h)
    Problem(H, "message " + Num(h.number) +
                   " has its own ThreadKey as LastReply but message " +
                   Num(last->second->number) + " answers it");
  else if (lr != nullptr && places.Together(lr->key, last->second->key) &&
           places.Before(lr->key, last->second->key))
    Problem(H, "message " + Num(h.number) + " has LastReply " +
                   Num(lr->number) + ", before its last reply " +
                   Num(last->second->number) + " in thread order");
}

// The .MBR: its free chain, its name tree of upper-case member names (into
// s.members) and its carried bytes.
void Checker::CheckMemberRecords(BaseState& s, const std::string& mbr_path) {
  // If this step stops early, s.members stays empty. Each message then falls to a mailbox named
  // after its ToName, and those chains are still walked.
  const std::string& B = s.mbr_label;
  SharedImage& mbr = s.mbr;
  if (mbr_path.empty()) {
    Problem(B, "is missing");
    return;
  }
  // Load reports another record size but returns true, so the size is tested again here before
  // fields are read from the records.
  if (!Load(mbr_path, B, fmt::kMbrRecordSize, 16, &mbr) ||
      mbr.record_size != fmt::kMbrRecordSize)
    return;
  WalkFreeChain(mbr);
  // Only members that the name tree reaches enter the map; mail to any other name is treated as
  // mail without a member.
  for (int32_t r : WalkTree(mbr, fmt::kMemberName, fmt::kNameCap)) {
    std::string n = LStrAt(mbr, mbr.Rec(r) + fmt::kMemberName, fmt::kNameCap,
                           "the name of member record " + Num(r));
    if (n != ToUpper(n))
      Problem(B, "member \"" + n + "\" is not stored in upper case");
    s.members[n] = r;
  }
  if (options_.verify_filler && mbr.Marked()) {
    int lines = 0;
    CheckPrefixFiller(mbr, FileKind::kMbr, {{16, mbr.data_start}}, &lines);
    for (int32_t r = 1; r <= mbr.count; ++r)
      CheckGaps(mbr, FileKind::kMbr, r, fmt::kMemberGaps,
                std::size(fmt::kMemberGaps), mbr.Rec(r) - mbr.At(0), &lines);
  }
}

// The mailbox of each live message: the member its ToName names, directly
// or through an alias, or else a mailbox of its own upper-cased ToName.
void Checker::AssignMailboxes(BaseState& s) const {
  for (Hdr& h : s.live) {
    // ToName can be longer than a member name can be, so it is cut to the member's length before
    // the lookup. A member of that name takes precedence over an alias.
    std::string direct = ToUpper(h.to.substr(0, fmt::kNameCap));
    if (s.members.count(direct)) {
      h.box = direct;
    } else {
      // The alias is looked up in the case in which ToName was written, and only its user name is
      // upper-cased. If "Sysop" is an alias of "Admin" and ADMIN is a member, the mail goes to
      // ADMIN; if ADMIN is no member, the alias has no effect.
      auto a = aliases_.find(h.to.substr(0, fmt::kNameCap));
      std::string via = a == aliases_.end()
                            ? ""
                            : ToUpper(a->second.substr(0, fmt::kNameCap));
      if (!via.empty() && s.members.count(via))
        h.box = via;
    }
    h.owned = !h.box.empty();
    // The leading byte 1 keeps these boxes apart from those of members. The name is used at full
    // length here, so two long names that differ only near the end have separate boxes.
    if (!h.owned) h.box = "\x01" + ToUpper(h.to);
  }
}

// Every live message lies on the mailbox chain of its mailbox: a member's
// starts at the member record's FirstMail, any other at a message without
// PrevForRecipient.
void Checker::CheckMailboxChains(const BaseState& s) {
  // Shared by all mailboxes, so a message that lies on two chains is noticed on the second one.
  // Members go first.
  std::set<int32_t> seen;
  for (const auto& [mname, r] : s.members)
    CheckMemberMailbox(s, mname, r, &seen);
  for (const Hdr& h : s.live) {
    // An owned message that no FirstMail leads to is left out on purpose: starting a walk from it
    // would hide that its member record does not reach it, and the loop below reports it.
    if (h.owned || h.prev_rcpt != 0) continue;
    WalkMailbox(s, &h, h.box, &seen);
  }
  for (const Hdr& h : s.live)
    if (!seen.count(h.number))
      Problem(s.hdr_label, "message " + Num(h.number) + " to \"" + h.to +
                               "\" is not on the mailbox chain of " +
                               BoxName(h.box));
}

// The chain of one member's mailbox, and the member record's FirstMail,
// LastMail and LastMailHint against it.
void Checker::CheckMemberMailbox(const BaseState& s, const std::string& mname,
                                 int32_t rec, std::set<int32_t>* seen) {
  const std::string& B = s.mbr_label;
  const uint8_t* p = s.mbr.Rec(rec);
  int32_t first = DecodeI32(p + fmt::kFirstMail);
  int32_t last = DecodeI32(p + fmt::kLastMail);
  int32_t hint = DecodeI32(p + fmt::kLastMailHint);
  const Hdr* end = nullptr;
  if (first != 0) {
    const Hdr* h = s.MessageOfNumber(first);
    if (h == nullptr)
      Problem(B, "FirstMail of \"" + mname + "\" is " + Num(first) +
                     ", which is not a live message");
    if (h != nullptr) end = WalkMailbox(s, h, mname, seen);
  }
  int32_t end_number = end ? end->number : 0;
  // Silent when FirstMail is set but the walk yielded no message, because the cause has been
  // reported already. A member without mail must have 0 in both fields.
  if (last != end_number && !(first != 0 && end == nullptr))
    Problem(B, "LastMail of \"" + mname + "\" is " + Num(last) +
                   " but the mailbox chain ends at " + Num(end_number));
  if (hint != 0) {
    const Hdr* lm = s.MessageOfNumber(last);
    if (lm == nullptr || lm->rec != hint)
      Problem(B, "LastMailHint of \"" + mname + "\" is " + Num(hint) +
                     ", not the record of LastMail " + Num(last));
  }
}

// Walks the chain of mailbox box from h through NextForRecipient: messages
// of that mailbox, ascending, each linking back to the one before. *seen
// spans all chains, so a message reached a second time ends the walk as a
// loop. Returns the last message reached.
const Hdr* Checker::WalkMailbox(const BaseState& s, const Hdr* h,
                                const std::string& box,
                                std::set<int32_t>* seen) {
  const std::string& H = s.hdr_label;
  const Hdr* last = nullptr;
  int32_t prev = 0;
  while (h != nullptr) {
    if (!seen->insert(h->number).second) {
      Problem(H, "the mailbox chain of " + BoxName(box) +
                     " loops back to message " + Num(h->number));
      break;
    }
    // A message in the wrong mailbox is reported, but the walk goes on through it, so the rest of
    // the chain is still checked.
    if (h->box != box)
      Problem(H, "message " + Num(h->number) + " is in the mailbox of " +
                     BoxName(box) + " but is addressed to \"" + h->to + "\"");
    // prev starts at 0, so the first message of a chain must have a PrevForRecipient of 0, also
    // when it was reached through FirstMail.
    if (h->prev_rcpt != prev)
      Problem(H, "message " + Num(h->number) + " has PrevForRecipient " +
                     Num(h->prev_rcpt) + ", the chain comes from " + Num(prev));
    if (prev != 0 && h->number <= prev)
      Problem(H, "the mailbox of " + BoxName(box) + " is not ascending at " +
                     Num(h->number));
    last = h;
    prev = h->number;
    if (h->next_rcpt == 0) break;
    const Hdr* nx = s.MessageOfNumber(h->next_rcpt);
    if (nx == nullptr) {
      Problem(H, "NextForRecipient of message " + Num(h->number) + " is " +
                     Num(h->next_rcpt) + ", which is not a live message");
      break;
    }
    // A hint of 0 means none. It is compared only after the next message has been found, so nx is
    // valid here.
    if (h->next_rcpt_hint != 0 && h->next_rcpt_hint != nx->rec)
      Problem(H, "message " + Num(h->number) + " has NextForRecipientHint " +
                     Num(h->next_rcpt_hint) + ", not the record of message " +
                     Num(nx->number));
    h = nx;
  }
  return last;
}

// The .MSG: its free chain, the text chain of every live message, the
// reference count of every block, its carried header bytes; then the
// summary note of the base.
void Checker::CheckTextChains(const BaseState& s, const std::string& msg_path) {
  const std::string& M = s.msg_label;
  if (msg_path.empty()) {
    Problem(M, "is missing");
    return;
  }
  SharedImage msg;
  if (!Load(msg_path, M, fmt::kMsgRecordSize, 12, &msg) ||
      msg.record_size != fmt::kMsgRecordSize)
    return;
  WalkFreeChain(msg);
  // One slot per block plus the unused slot 0. It counts holders over all messages, so every text
  // chain has to be walked before the counts are compared.
  std::vector<int> refs(static_cast<size_t>(msg.count) + 1, 0);
  for (const Hdr& h : s.live) WalkTextChain(s, msg, h, &refs);
  const int32_t free_blocks = CheckReferenceCounts(s, msg, refs);
  // Only the bytes between the 12-byte header and DataStart are compared here; the text blocks get
  // no filler check.
  if (options_.verify_filler && msg.Marked()) {
    int lines = 0;
    CheckPrefixFiller(msg, FileKind::kMsg, {{12, msg.data_start}}, &lines);
  }
  // Free headers are all header records that are not live, so one marked 0xFF but missing from the
  // free chain is counted among them.
  Note(s.name + ": " + Num(s.live.size()) + " live messages (" +
       Num(s.outbound) + " outbound), " +
       Num(s.hdr.count - static_cast<int32_t>(s.live.size())) +
       " free headers, " + Num(msg.count) + " text blocks (" +
       Num(free_blocks) + " free), " + Num(s.members.size()) + " members");
}

// The text chain of h, from FirstTextBlock: blocks in range, not free,
// each reached once, their text within its field; counts each block's
// holders into *refs.
void Checker::WalkTextChain(const BaseState& s, const SharedImage& msg,
                            const Hdr& h, std::vector<int>* refs) {
  const std::string& M = s.msg_label;
  // Separate for each message, because different messages may share a block; only a repeat within
  // one chain is a loop.
  std::set<int32_t> seen;
  int32_t b = h.first_block;
  std::string from = "FirstTextBlock of message " + Num(h.number);
  while (b != 0) {
    if (!msg.InRange(b)) {
      Problem(M, from + " is " + Num(b) + ", outside 1.." + Num(msg.count));
      break;
    }
    if (!seen.insert(b).second) {
      Problem(M, "the text chain of message " + Num(h.number) +
                     " loops back to block " + Num(b));
      break;
    }
    if (msg.free[b]) {
      Problem(M, "the text chain of message " + Num(h.number) +
                     " runs into free block " + Num(b));
      break;
    }
    // A block is counted once per message that holds it, and only after it proved to be in range,
    // new to this chain and not free. Blocks behind a break are not counted and may then be
    // reported as held by nobody.
    ++(*refs)[b];
    LStrAt(msg, msg.Rec(b) + fmt::kBlockText, fmt::kBlockTextCap,
           "the text of block " + Num(b));
    from = "the next link of block " + Num(b);
    b = DecodeI32(msg.Rec(b) + fmt::kBlockNext);
  }
}

// Every block not on the free chain is held by some chain, and its
// reference count is the number of chains that hold it. Returns the count
// of free blocks.
int32_t Checker::CheckReferenceCounts(const BaseState& s,
                                      const SharedImage& msg,
                                      const std::vector<int>& refs) {
  const std::string& M = s.msg_label;
  int32_t free_blocks = 0;
  for (int32_t b = 1; b <= msg.count; ++b) {
    // A block on the chains of two messages must store 2. A block that no chain holds gets the
    // line about being unreachable instead, whatever count it stores.
    uint8_t count = msg.Rec(b)[fmt::kRefCount];
    if (msg.free[b]) {
      ++free_blocks;
      continue;
    }
    if (refs[b] == 0)
      Problem(M, "text block " + Num(b) +
                     " is neither in a message's chain nor on the free chain");
    else if (count != refs[b])
      Problem(M, "text block " + Num(b) + " has reference count " +
                     Num(count) + " but " + Num(refs[b]) +
                     " messages' chains hold it");
  }
  return free_blocks;
}

}  // namespace

// Lists the problems and closes with a verdict line. Notes are left out, so a report with notes
// alone reads as "consistent".
std::string CheckReport::ToString() const {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  if (problems.empty())
    out += "consistent\n";
  else
    out += std::to_string(problems.size()) + " problem(s)\n";
  return out;
}

// The checker writes into the local report through a pointer, so all checks must be finished
// before the report is returned.
CheckReport CheckInstallation(const std::string& home,
                              const CheckOptions& options) {
  CheckReport report;
  Checker checker(options, &report);
  checker.CheckHome(home);
  return report;
}

// Checks a single base directly in a host directory, without a configuration or a subboard list.
// The aliases are loaded first, for the assignment of mailboxes; an empty alias_file skips them.
CheckReport CheckMessageBase(const std::string& host_dir,
                             const std::string& name,
                             const std::string& alias_file,
                             const CheckOptions& options) {
  CheckReport report;
  Checker checker(options, &report);
  checker.LoadAliases(alias_file, true);
  std::string dir = host_dir;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  std::string hdr = ResolveIgnoringCase(dir + name + ".HDR");
  if (hdr.empty()) {
    report.problems.push_back(dir + name + ".HDR: is missing");
    return report;
  }
  int64_t live = 0;
  checker.CheckBase(hdr, ResolveIgnoringCase(dir + name + ".MSG"),
                    ResolveIgnoringCase(dir + name + ".MBR"), name, &live);
  // A negative expect_live turns the comparison off. Here it applies to the base that was named,
  // while a check of a whole installation applies it to MAIL.
  if (options.expect_live >= 0 && live != options.expect_live)
    report.problems.push_back(name + ": holds " + std::to_string(live) +
                              " live messages, not " +
                              std::to_string(options.expect_live));
  return report;
}

}  // namespace vantor::bbsfixture
