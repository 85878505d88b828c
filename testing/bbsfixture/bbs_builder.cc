// BbsBuilder: the description of an installation, its paths, and the
// writer that turns it into files.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/file_io.h"
#include "testing/bbsfixture/formats.h"
#include "util/coding.h"

namespace vantor::bbsfixture {

using util::EncodeI16;
using util::EncodeI32;
using util::EncodeU16;
using util::EncodeU32;
using util::PutLStr;

namespace {

// Works on ASCII letters alone and ignores the locale, so bytes above 127 pass through unchanged.
// Names that count as equal regardless of case are compared through this function.
std::string ToUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}
std::string ToLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The pointer goes stale as soon as buf grows or is reassigned, so callers finish their field
// writes before they append to the same string. The offset must lie inside buf, as nothing here
// checks it.
uint8_t* At(std::string& buf, size_t offset) {
  return reinterpret_cast<uint8_t*>(&buf[offset]);
}

// A small generator with a fixed algorithm, so a seed gives the same files
// with every standard library.
struct SplitMix {
  // The whole generator is this one counter: equal starting states give equal sequences. WriteBase
  // seeds it from record_shuffle_seed and does not use it at all when that seed is 0.
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Record numbers 1..total with `free_count` of them spread evenly and set
// apart as free.
void SpreadSlots(int32_t total, int32_t free_count, std::vector<int32_t>* live,
                 std::vector<int32_t>* free_slots) {
  // The free slot for i is i * (total + 1) / (free_count + 1), rounded down. With total 5 and
  // free_count 2 that gives 6 / 3 = 2 and 12 / 3 = 4, so the free list gets 2, 4 and the live list
  // 1, 3, 5. While free_count is at most total the quotients are distinct and within 1..total. The
  // product is taken in 64 bits so that it cannot overflow. Both output lists come out in rising
  // order, which the free chains below build on.
  std::set<int32_t> free_set;
  for (int32_t i = 1; i <= free_count; ++i)
    free_set.insert(static_cast<int32_t>(
        (static_cast<int64_t>(i) * (total + 1)) / (free_count + 1)));
  for (int32_t r = 1; r <= total; ++r) {
    if (free_set.count(r))
      free_slots->push_back(r);
    else
      live->push_back(r);
  }
}

}  // namespace

// The value depends on the three arguments alone, so the expected content of any byte that the
// writer leaves as filler can be computed again without reading the file. The mixing uses unsigned
// arithmetic, where overflow wraps by definition, and the top byte of the result is the answer.
uint8_t FillerByte(FileKind kind, int32_t record, int32_t offset) {
  uint32_t h = (static_cast<uint32_t>(kind) + 1) * 0x9E3779B1u;
  h ^= static_cast<uint32_t>(record) * 0x85EBCA77u;
  h ^= static_cast<uint32_t>(offset) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<uint8_t>(h >> 24);
}

// --- SubboardSpec ---

MessageSpec& SubboardSpec::AddMessage(std::string from, std::string to,
                                      std::string subject,
                                      std::vector<TextLine> lines) {
  MessageSpec& m = messages.emplace_back();
  m.from = std::move(from);
  m.to = std::move(to);
  m.subject = std::move(subject);
  m.lines = std::move(lines);
  return m;
}

// parent_number is a message number, not an index. It is stored unchecked here; WriteBase later
// refuses it unless an earlier message of the same subboard has that number. A message added
// without a number gets the previous number plus one, starting at 1.
MessageSpec& SubboardSpec::AddReply(int32_t parent_number, std::string from,
                                    std::string to, std::string subject,
                                    std::vector<TextLine> lines) {
  MessageSpec& m = AddMessage(std::move(from), std::move(to),
                              std::move(subject), std::move(lines));
  m.reply_to = parent_number;
  return m;
}

// The name is kept as given. WriteBase upper-cases it for the file and refuses two members that
// differ only in case.
void SubboardSpec::AddMember(std::string name) {
  members.push_back(MemberSpec{std::move(name)});
}

// --- BbsBuilder: description and paths ---

BbsBuilder::BbsBuilder(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

void BbsBuilder::UseHostPaths() { drive_paths_ = false; }

// The home is brought to the form that BbsHome relies on, with a backslash at both ends: drive 'c'
// and "BBS" give "C:\BBS\", and an empty home gives "C:\".
void BbsBuilder::UseDrivePaths(char drive, std::string dos_home) {
  drive_paths_ = true;
  drive_ = static_cast<char>(ToUpper(std::string(1, drive))[0]);
  // This must come before the next line: it makes an empty string non-empty, and back() on an
  // empty string is undefined.
  if (dos_home.empty() || dos_home[0] != '\\') dos_home.insert(0, "\\");
  if (dos_home.back() != '\\') dos_home.push_back('\\');
  dos_home_ = dos_home;
}

void BbsBuilder::AddUser(std::string name) { users_.push_back(std::move(name)); }

// The user is not looked up, here or at writing, so an alias may name someone who is not in the
// user list.
void BbsBuilder::AddAlias(std::string user_name, std::string alias) {
  aliases_.emplace_back(std::move(user_name), std::move(alias));
}

// An empty dir stands for the MSGS directory below the home, and a relative one is taken from the
// home as well. A name that is empty, too long or already taken is reported when the list is
// written, not here.
SubboardSpec& BbsBuilder::AddSubboard(std::string name, std::string dir) {
  SubboardSpec& s = subboards_.emplace_back();
  s.name = std::move(name);
  s.dir = std::move(dir);
  return s;
}

// The comparison is exact, including case, and the answer is null when no subboard has the name.
SubboardSpec* BbsBuilder::FindSubboard(const std::string& name) {
  for (auto& s : subboards_)
    if (s.name == name) return &s;
  return nullptr;
}

void BbsBuilder::AddFileDirectory(std::string name, std::string dir) {
  file_dirs_.emplace_back(std::move(name), std::move(dir));
}

// kNone means that no index file is written. The other states write the index and then choose its
// modification time relative to its list file.
void BbsBuilder::SetSqx(SqxState subboards, SqxState filedirs) {
  sqx_subboards_ = subboards;
  sqx_filedirs_ = filedirs;
}

// Stores the message and hands the code back, so a caller can record the error and return in one
// statement. Callers test a Status as a condition, so a failure code must not be zero.
Status BbsBuilder::Fail(Status code, std::string message) {
  error_ = std::move(message);
  return code;
}

// The result ends in a separator in both styles, because SubDir and HostPath append names to it
// directly. The root "/" is a case of its own, since adding a slash would give "//".
std::string BbsBuilder::BbsHome() const {
  if (drive_paths_) return std::string(1, drive_) + ":" + dos_home_;
  return root_ == "/" ? "/" : root_ + "/";
}

namespace {
// A directory below the home, in the home's own style.
std::string SubDir(const std::string& home, bool dos, const std::string& rel) {
  // Expects a home that ends in a separator and a rel that is not empty, as back() is called on
  // it. With dos set, "C:\BBS\" and "FILES/ATTACH" give "C:\BBS\FILES\ATTACH\"; only rel is
  // converted, home is taken as it is.
  std::string r = rel;
  for (char& c : r)
    if (c == '\\' || c == '/') c = dos ? '\\' : '/';
  if (r.back() != (dos ? '\\' : '/')) r.push_back(dos ? '\\' : '/');
  return home + r;
}
}  // namespace

std::string BbsBuilder::DataPath() const {
  // A configured path is returned untouched, without adding a separator. HostPath uses it as a
  // plain prefix, so "C:\D\" leads to "C:\D\USER.SL2" while "C:\D" leads to "C:\DUSER.SL2".
  if (!config_.DataPath.empty()) return config_.DataPath;
  return SubDir(BbsHome(), drive_paths_, "DATA");
}

std::string BbsBuilder::AttachDir() const {
  if (!config_.AttachDir.empty()) return config_.AttachDir;
  return SubDir(BbsHome(), drive_paths_, "FILES\\ATTACH");
}

std::vector<std::pair<std::string, std::string>> BbsBuilder::Environment()
    const {
  // In drive mode the one variable ties the drive letter to the host root, for example
  // VANTOR_DRIVE_C with root_ as its value. Host paths need no such mapping, so the list is then
  // empty.
  if (!drive_paths_) return {};
  return {{std::string("VANTOR_DRIVE_") + drive_, root_}};
}

// Keeps the empty string as it is, so that "not under the root" stays distinguishable from a real
// directory; Run depends on that test.
std::string BbsBuilder::HostDir(const std::string& dos_dir) const {
  std::string f = HostFile(dos_dir);
  return f.empty() ? "" : f + "/";
}

// Translates a path as a reader writes it into the host's path, or answers "" when it lies outside
// the root. In drive mode with drive C and root "/tmp/x", "C:\bbs\data\" becomes
// "/tmp/x/BBS/DATA", or "/tmp/x/bbs/data" with lower_case_ set. The root keeps its own case; only
// the part below it is folded. Repeated and trailing separators vanish, because empty parts are
// dropped.
std::string BbsBuilder::HostFile(const std::string& dos_dir) const {
  std::string rest;
  std::string base;
  if (dos_dir.size() >= 2 && dos_dir[1] == ':') {
    // A path with a drive letter is valid only in drive mode and only for the configured drive.
    // The letter is compared without regard to case, since drive_ is stored in upper case.
    if (!drive_paths_ || ToUpper(dos_dir.substr(0, 1))[0] != drive_) return "";
    base = root_;
    rest = dos_dir.substr(2);
  } else {
    // The slash belongs to the prefix so that "/tmp/xy/a" is not taken for a path below "/tmp/x".
    std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (dos_dir.compare(0, prefix.size(), prefix) != 0) return "";
    base = root_ == "/" ? "" : root_;
    // One character less than the prefix is cut off, so rest still begins with its slash.
    rest = dos_dir.substr(prefix.size() - 1);
  }
  std::string out = base;
  std::string part;
  auto flush = [&] {
    if (!part.empty()) out += "/" + (lower_case_ ? ToLower(part) : ToUpper(part));
    part.clear();
  };
  for (char c : rest) {
    if (c == '\\' || c == '/')
      flush();
    else
      part.push_back(c);
  }
  // The last part has no separator after it, so it has to be flushed separately or the file name
  // would be lost.
  flush();
  return out.empty() ? "/" : out;
}

namespace {
// The three kinds that belong to a subboard yield only an extension here; HostPath puts the
// subboard's name in front of it.
const char* BaseFileName(FileKind kind) {
  switch (kind) {
    case FileKind::kConfig: return "CONFIG.SL2";
    case FileKind::kNodes: return "NODES.SL2";
    case FileKind::kChat: return "CHAT.SL2";
    case FileKind::kUser: return "USER.SL2";
    case FileKind::kAlias: return "ALIAS.SL2";
    case FileKind::kSubboardList: return "SUBBOARD.SL2";
    case FileKind::kFileDirList: return "FILEDIR.SL2";
    case FileKind::kSubboardSqx: return "SUBBOARD.SQX";
    case FileKind::kFileDirSqx: return "FILEDIR.SQX";
    case FileKind::kHdr: return ".HDR";
    case FileKind::kMsg: return ".MSG";
    case FileKind::kMbr: return ".MBR";
  }
  return "";
}
}  // namespace

// The DOS directory of a subboard's base files, as written into its record.
static std::string SubboardDosDir(const std::string& home, bool dos,
                                  const std::string& dir) {
  // Handling the empty string first also makes the look at dir[0] below valid.
  if (dir.empty()) return SubDir(home, dos, "MSGS");
  bool absolute = (dir.size() >= 2 && dir[1] == ':') || dir[0] == '\\' ||
                  dir[0] == '/';
  // An absolute directory keeps its own separators and only gets a closing one, in the style of
  // the current mode. A relative one has its separators converted by SubDir.
  if (absolute) {
    std::string d = dir;
    if (d.back() != '\\' && d.back() != '/') d.push_back(dos ? '\\' : '/');
    return d;
  }
  return SubDir(home, dos, dir);
}

// Derived from the description alone, so it also works before anything is written, and it changes
// when the paths or the letter case are changed. It answers "" for an unknown subboard and for a
// directory outside the root. The subboard argument matters only for the three per-subboard kinds.
std::string BbsBuilder::HostPath(FileKind kind,
                                 const std::string& subboard) const {
  std::string name = BaseFileName(kind);
  std::string dir;
  switch (kind) {
    case FileKind::kConfig:
      dir = BbsHome();
      break;
    case FileKind::kChat:
      // An empty ChatPath means that the chat file lives with the data files. Run repeats this
      // rule for its length check and for the directories it creates.
      dir = config_.ChatPath.empty() ? DataPath() : config_.ChatPath;
      break;
    case FileKind::kHdr:
    case FileKind::kMsg:
    case FileKind::kMbr: {
      const SubboardSpec* s = nullptr;
      for (auto& x : subboards_)
        if (x.name == subboard) s = &x;
      if (s == nullptr) return "";
      dir = SubboardDosDir(BbsHome(), drive_paths_, s->dir);
      name = s->name + name;
      break;
    }
    default:
      dir = DataPath();
  }
  // The path a reader builds: the directory string as a prefix.
  return HostFile(dir + name);
}

// Record numbers start at 1, so 0 can stand for "no such message". The answers come from the last
// write; before one the table is empty.
int32_t BbsBuilder::HeaderRecordOf(const std::string& subboard,
                                   int32_t number) const {
  auto s = header_records_.find(subboard);
  if (s == header_records_.end()) return 0;
  auto r = s->second.find(number);
  return r == s->second.end() ? 0 : r->second;
}

// The blocks are in reading order and include those shared with another message, so the same
// record can appear in the lists of several messages.
std::vector<int32_t> BbsBuilder::TextBlocksOf(const std::string& subboard,
                                              int32_t number) const {
  auto s = text_blocks_.find(subboard);
  if (s == text_blocks_.end()) return {};
  auto r = s->second.find(number);
  return r == s->second.end() ? std::vector<int32_t>{} : r->second;
}

int32_t BbsBuilder::MemberRecordOf(const std::string& subboard,
                                   const std::string& name) const {
  auto s = member_records_.find(subboard);
  if (s == member_records_.end()) return 0;
  // Member names are filed in upper case, so the lookup has to fold the name as well. Aliases and
  // subboard names are filed as given and are looked up exactly.
  auto r = s->second.find(ToUpper(name));
  return r == s->second.end() ? 0 : r->second;
}

int32_t BbsBuilder::SubboardRecordOf(const std::string& name) const {
  auto r = subboard_records_.find(name);
  return r == subboard_records_.end() ? 0 : r->second;
}

int32_t BbsBuilder::AliasRecordOf(const std::string& alias) const {
  auto r = alias_records_.find(alias);
  return r == alias_records_.end() ? 0 : r->second;
}

// Each geometry entry holds the record size first and the data start second. With size 100 and
// data start 40, record 3 begins at 40 + 2 * 100 = 240. The answer is -1 for a file without an
// entry, which includes the config, node and chat files and the index caches. The table is keyed
// by host path, so a change of paths after writing makes the lookup miss.
int64_t BbsBuilder::RecordOffset(FileKind kind, const std::string& subboard,
                                 int32_t record) const {
  auto g = file_geometry_.find(HostPath(kind, subboard));
  if (g == file_geometry_.end()) return -1;
  return g->second.second +
         static_cast<int64_t>(record - 1) * g->second.first;
}

// The order is that of the free chain in the file, starting at its head: highest record first.
std::vector<int32_t> BbsBuilder::FreeHeaderRecords(
    const std::string& subboard) const {
  auto r = free_headers_.find(subboard);
  return r == free_headers_.end() ? std::vector<int32_t>{} : r->second;
}

std::vector<int32_t> BbsBuilder::FreeTextBlocks(
    const std::string& subboard) const {
  auto r = free_blocks_.find(subboard);
  return r == free_blocks_.end() ? std::vector<int32_t>{} : r->second;
}

// --- The writer ---

class Writer {
 public:
  // Keeps a reference, so the builder must outlive the writer. The description is read from it,
  // and the lookup tables behind its query methods are filled in as the files are written.
  explicit Writer(BbsBuilder& b) : b_(b) {}
  Status Run();

 private:
  // The links come in three currencies that must not be mixed. prev_thread, next_thread, root and
  // last_reply hold thread keys; prev_number, next_number, prev_rcpt and next_rcpt hold message
  // numbers; the hints, number_link and thread_link hold record numbers. In all of them 0 means
  // none.
  struct Msg {
    const MessageSpec* wanted;
    int32_t number = 0, key = 0, record = 0;
    // The default is -1 because index 0 is a valid parent.
    int parent = -1;                 // index of the message answered
    std::vector<int> children;
    int32_t prev_thread = 0, next_thread = 0, root = 0, last_reply = 0;
    int32_t prev_number = 0, next_number = 0, next_hint = 0;
    int32_t prev_rcpt = 0, next_rcpt = 0, next_rcpt_hint = 0;
    int32_t number_link = 0, thread_link = 0;
    std::vector<std::string> own_blocks;  // text of this message's own blocks
    std::vector<int32_t> own_records;
    std::vector<int32_t> chain;           // the whole chain, shared part included
  };

  // For faults in the description. Failures of the disk go through b_.Fail directly, with a code
  // of their own.
  Status Fail(const std::string& what) { return b_.Fail(kInvalidFunction, what); }
  Status WriteFile(const std::string& path, const std::string& bytes);
  Status CheckLength(const std::string& what, const std::string& value,
                     size_t cap);
  std::string Filled(FileKind kind, int32_t record, size_t size) const;
  void PutSharedHeader(std::string& buf, uint16_t record_size,
                       int32_t data_start, int32_t free_head) const;
  // Left/right links of a name tree built by inserting keys in record
  // order; false on a duplicate.
  bool BuildTree(const std::vector<std::string>& keys, int32_t* root,
                 std::vector<int32_t>* left, std::vector<int32_t>* right);
  Status WriteConfigFiles();
  Status WriteUsers();
  Status WriteAliases();
  Status WriteDirectory(FileKind kind, FileKind sqx_kind, SqxState sqx,
                        const std::vector<std::string>& names,
                        const std::vector<std::string>& dirs,
                        const std::vector<uint8_t>& index_bytes,
                        const std::vector<uint32_t>& index_flags);
  Status WriteBase(const SubboardSpec& s);
  // The member a message reaches its recipient's mailbox through: its
  // upper-cased name, or "" when the recipient is neither a member nor an
  // alias of one.
  std::string MailboxOwner(const std::string& to,
                           const std::set<std::string>& members) const;

  BbsBuilder& b_;
  // Added to the data start of every file that has a shared header. The additional bytes are
  // filler, so a reader that assumes a fixed start instead of reading it from the header lands on
  // the wrong bytes.
  int32_t extra_ = 0;
};

Status Writer::WriteFile(const std::string& path, const std::string& bytes) {
  // An empty path is how HostFile reports a place outside the root, so callers can pass its result
  // on without a test of their own.
  if (path.empty()) return Fail("a file of the installation is not under the root");
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash)))
    return b_.Fail(kPathNotFound, "cannot create the directory of " + path);
  if (!platform::WriteBytes(path, bytes))
    return b_.Fail(kAccessDenied, "cannot write " + path);
  return kOk;
}

// Counts bytes, and a value of exactly cap bytes passes.
Status Writer::CheckLength(const std::string& what, const std::string& value,
                           size_t cap) {
  if (value.size() > cap)
    return Fail(what + " \"" + value + "\" is longer than " +
                std::to_string(cap) + " characters");
  return kOk;
}

// Records start as filler and have their known fields written over it, so every byte that is not
// set explicitly keeps a predictable value that is not simply zero. Offsets count from the start
// of the record; file headers use record 0.
std::string Writer::Filled(FileKind kind, int32_t record, size_t size) const {
  std::string buf(size, '\0');
  for (size_t i = 0; i < size; ++i)
    buf[i] = static_cast<char>(FillerByte(kind, record, static_cast<int32_t>(i)));
  return buf;
}

// buf must already cover the header fields. A free_head of 0 marks an empty free list.
void Writer::PutSharedHeader(std::string& buf, uint16_t record_size,
                             int32_t data_start, int32_t free_head) const {
  EncodeU16(At(buf, fmt::kFirstWord), kFixtureMark);
  EncodeU16(At(buf, fmt::kRecordSize), record_size);
  EncodeI32(At(buf, fmt::kDataStart), data_start);
  EncodeI32(At(buf, fmt::kFreeHead), free_head);
}

// Inserts without balancing, so the shape follows the order of the keys. For M, C, T, E the root
// is 1, left[1] is 2, right[1] is 3, and E goes left of M and right of C, so right[2] is 4. Keys
// that arrive sorted form a single chain. On a duplicate the links built so far remain in the
// output and must not be used.
bool Writer::BuildTree(const std::vector<std::string>& keys, int32_t* root,
                       std::vector<int32_t>* left,
                       std::vector<int32_t>* right) {
  // One element more than there are keys, so that the vectors can be indexed by record number;
  // element 0 stays unused because 0 means no child.
  left->assign(keys.size() + 1, 0);
  right->assign(keys.size() + 1, 0);
  *root = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    int32_t rec = static_cast<int32_t>(i + 1);
    if (*root == 0) {
      *root = rec;
      continue;
    }
    int32_t cur = *root;
    while (true) {
      int cmp = keys[i].compare(keys[cur - 1]);
      if (cmp == 0) return false;
      std::vector<int32_t>& side = cmp < 0 ? *left : *right;
      if (side[cur] == 0) {
        side[cur] = rec;
        break;
      }
      cur = side[cur];
    }
  }
  return true;
}

Status Writer::WriteConfigFiles() {
  const ConfigSpec& c = b_.config_;

  std::string cfg = Filled(FileKind::kConfig, 0, fmt::kConfigSize);
  EncodeI16(At(cfg, fmt::kNodeNumber), c.NodeNumber);
  EncodeI16(At(cfg, fmt::kNodeCount), c.NodeCount);
  EncodeI16(At(cfg, fmt::kVersion), c.Version);
  // The data and attachment paths are stored as resolved, defaults included, while ChatPath is
  // stored as configured and may be empty.
  PutLStr(At(cfg, fmt::kDataPath), fmt::kDataPathCap, b_.DataPath());
  PutLStr(At(cfg, fmt::kChatPath), fmt::kChatPathCap, c.ChatPath);
  cfg[fmt::kDelayMethod] = static_cast<char>(c.delay_method);
  PutLStr(At(cfg, fmt::kAttachDir), fmt::kAttachDirCap, b_.AttachDir());
  if (Status s = WriteFile(b_.HostPath(FileKind::kConfig), cfg)) return s;

  if (c.write_nodes) {
    // A node_records of 0 or more sets the count directly. Otherwise there is one record more than
    // there are nodes: 4 nodes give records 0 to 4. These records have no shared header and their
    // filler is numbered from 0, unlike the record files below.
    int n = c.node_records >= 0 ? c.node_records : c.NodeCount + 1;
    std::string nodes;
    for (int i = 0; i < n; ++i)
      nodes += Filled(FileKind::kNodes, i, fmt::kNodeRecordSize);
    if (Status s = WriteFile(b_.HostPath(FileKind::kNodes), nodes)) return s;
  }
  if (c.write_chat) {
    std::string chat;
    // The bound is clamped at 0, so at least one record is written even for a negative node count.
    for (int i = 0; i <= std::max<int>(c.NodeCount, 0); ++i)
      chat += Filled(FileKind::kChat, i, fmt::kChatRecordSize);
    if (Status s = WriteFile(b_.HostPath(FileKind::kChat), chat)) return s;
  }
  return kOk;
}

Status Writer::WriteUsers() {
  std::vector<std::string> names;
  for (const auto& u : b_.users_) {
    if (Status s = CheckLength("user name", u, fmt::kNameCap)) return s;
    // Folding before the tree is built makes "Ann" and "ANN" duplicates, which BuildTree then
    // refuses. Without users the root is 0 and the file consists of its header alone.
    names.push_back(ToUpper(u));
  }
  int32_t root;
  std::vector<int32_t> left, right;
  if (!BuildTree(names, &root, &left, &right))
    return Fail("two users have the same name");
  int32_t ds = fmt::kUserDataStart + extra_;
  std::string file = Filled(FileKind::kUser, 0, ds);
  PutSharedHeader(file, fmt::kUserRecordSize, ds, 0);
  EncodeI32(At(file, fmt::kTreeRoot), root);
  for (size_t i = 0; i < names.size(); ++i) {
    int32_t rec = static_cast<int32_t>(i + 1);
    std::string r = Filled(FileKind::kUser, rec, fmt::kUserRecordSize);
    r[0] = 0;
    EncodeI32(At(r, fmt::kLeftChild), left[rec]);
    EncodeI32(At(r, fmt::kRightChild), right[rec]);
    PutLStr(At(r, fmt::kUserName), fmt::kNameCap, names[i]);
    file += r;
  }
  b_.file_geometry_[b_.HostPath(FileKind::kUser)] = {fmt::kUserRecordSize, ds};
  return WriteFile(b_.HostPath(FileKind::kUser), file);
}

Status Writer::WriteAliases() {
  std::vector<std::string> keys;
  for (const auto& [user, alias] : b_.aliases_) {
    if (Status s = CheckLength("alias", alias, fmt::kNameCap)) return s;
    if (Status s = CheckLength("user name", user, fmt::kNameCap)) return s;
    // Aliases stay in the case they were given, so the tree is ordered by exact bytes and "Bob"
    // and "BOB" are two different aliases. Only the user name stored beside them is upper-cased,
    // matching the user file.
    keys.push_back(alias);
  }
  int32_t root;
  std::vector<int32_t> left, right;
  if (!BuildTree(keys, &root, &left, &right))
    return Fail("two aliases have the same name");
  int32_t ds = fmt::kAliasDataStart + extra_;
  std::string file = Filled(FileKind::kAlias, 0, ds);
  PutSharedHeader(file, fmt::kAliasRecordSize, ds, 0);
  EncodeI32(At(file, fmt::kTreeRoot), root);
  for (size_t i = 0; i < keys.size(); ++i) {
    int32_t rec = static_cast<int32_t>(i + 1);
    std::string r = Filled(FileKind::kAlias, rec, fmt::kAliasRecordSize);
    EncodeI32(At(r, fmt::kLeftChild), left[rec]);
    EncodeI32(At(r, fmt::kRightChild), right[rec]);
    PutLStr(At(r, fmt::kAliasUser), fmt::kNameCap, ToUpper(b_.aliases_[i].first));
    PutLStr(At(r, fmt::kAliasName), fmt::kNameCap, keys[i]);
    file += r;
    b_.alias_records_[keys[i]] = rec;
  }
  b_.file_geometry_[b_.HostPath(FileKind::kAlias)] = {fmt::kAliasRecordSize,
                                                       ds};
  return WriteFile(b_.HostPath(FileKind::kAlias), file);
}

// Writes a directory list and, unless sqx is kNone, its index cache. The four vectors run in
// parallel and must have the same length; entry i becomes record i + 1.
Status Writer::WriteDirectory(FileKind kind, FileKind sqx_kind, SqxState sqx,
                              const std::vector<std::string>& names,
                              const std::vector<std::string>& dirs,
                              const std::vector<uint8_t>& index_bytes,
                              const std::vector<uint32_t>& index_flags) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) return Fail("a directory entry has no name");
    if (Status s = CheckLength("subboard name", names[i], fmt::kDirNameCap))
      return s;
    if (Status s = CheckLength("subboard directory", dirs[i], fmt::kDirPathCap))
      return s;
  }
  int32_t root;
  std::vector<int32_t> left, right;
  if (!BuildTree(names, &root, &left, &right))
    return Fail("two directory entries have the same name");
  int32_t ds = fmt::kDirDataStart + extra_;
  std::string file = Filled(kind, 0, ds);
  PutSharedHeader(file, fmt::kDirRecordSize, ds, 0);
  EncodeI32(At(file, fmt::kTreeRoot), root);
  EncodeI32(At(file, fmt::kTreeCount), static_cast<int32_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    int32_t rec = static_cast<int32_t>(i + 1);
    std::string r = Filled(kind, rec, fmt::kDirRecordSize);
    EncodeI32(At(r, fmt::kLeftChild), left[rec]);
    EncodeI32(At(r, fmt::kRightChild), right[rec]);
    PutLStr(At(r, fmt::kDirName), fmt::kDirNameCap, names[i]);
    PutLStr(At(r, fmt::kDirPath), fmt::kDirPathCap, dirs[i]);
    r[fmt::kDirIndexByte] = static_cast<char>(index_bytes[i]);
    EncodeU32(At(r, fmt::kDirIndexFlags), index_flags[i]);
    file += r;
    // Both lists pass through here, but only subboards have a record lookup in the builder.
    if (kind == FileKind::kSubboardList) b_.subboard_records_[names[i]] = rec;
  }
  std::string path = b_.HostPath(kind);
  b_.file_geometry_[path] = {fmt::kDirRecordSize, ds};
  if (Status s = WriteFile(path, file)) return s;
  if (sqx == SqxState::kNone) return kOk;

  // The index cache: the tree in order.
  std::string index;
  // Visits the left subtree, the entry and then the right one, which yields the names in rising
  // order: for M, C, T the records come out as 2, 1, 3. A chain of n names reaches depth n at its
  // empty end, so the depth bound never cuts off a real entry.
  std::function<void(int32_t, int)> walk = [&](int32_t rec, int depth) {
    if (rec == 0 || depth > static_cast<int>(names.size())) return;
    walk(left[rec], depth + 1);
    // Index entries start as zeros, not as filler like the records.
    std::string e(fmt::kSqxEntrySize, '\0');
    EncodeU16(At(e, fmt::kSqxRecord), static_cast<uint16_t>(rec));
    util::EncodeLStr(At(e, fmt::kSqxName), fmt::kDirNameCap, names[rec - 1]);
    e[fmt::kSqxIndexByte] = static_cast<char>(index_bytes[rec - 1]);
    EncodeU32(At(e, fmt::kSqxIndexFlags), index_flags[rec - 1]);
    index += e;
    walk(right[rec], depth + 1);
  };
  walk(root, 0);
  std::string sqx_path = b_.HostPath(sqx_kind);
  if (Status s = WriteFile(sqx_path, index)) return s;
  // DOS file times count in two seconds; an even second compares equal.
  time_t t0 = (std::time(nullptr) - 7200) & ~static_cast<time_t>(1);
  // The list file is dated about two hours back, so an index made one hour newer still lies in the
  // past. Any other state gives both files the same time.
  time_t t_sqx = sqx == SqxState::kOlder   ? t0 - 3600
                 : sqx == SqxState::kNewer ? t0 + 3600
                                           : t0;
  // The times are set only after both files are written, because writing would update them again.
  if (!SetFileMTime(path, t0) || !SetFileMTime(sqx_path, t_sqx))
    return b_.Fail(kAccessDenied, "cannot set the time of " + sqx_path);
  return kOk;
}

// A direct match wins over an alias. The recipient is matched to members without regard to case,
// but an alias must match exactly, and its user must be a member too. Recipients are cut to the
// length of a member name first, since the two fields have separate limits.
std::string Writer::MailboxOwner(const std::string& to,
                                 const std::set<std::string>& members) const {
  std::string direct = ToUpper(to.substr(0, fmt::kNameCap));
  if (members.count(direct)) return direct;
  std::string alias = to.substr(0, fmt::kNameCap);
  for (const auto& [user, a] : b_.aliases_) {
    if (a == alias) {
      std::string owner = ToUpper(user.substr(0, fmt::kNameCap));
      return members.count(owner) ? owner : "";
    }
  }
  return "";
}

// Lays out the base in memory before it writes any of its files, because the records refer to each
// other: numbers and keys come first, then record slots, then the chains that point at those
// slots, and finally the text blocks. A fault in the description found along the way returns
// before the base has touched the disk.
Status Writer::WriteBase(const SubboardSpec& s) {
  const std::string& sub = s.name;
  std::vector<Msg> msgs(s.messages.size());
  std::map<int32_t, int> by_number;
  std::set<int32_t> keys;

  // Numbers, keys, parents.
  int32_t prev = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const MessageSpec& wanted = s.messages[i];
    Msg& m = msgs[i];
    m.wanted = &wanted;
    // An explicit number also moves the automatic ones: 0, 10, 0 become 1, 10, 11.
    m.number = wanted.number != 0 ? wanted.number : prev + 1;
    if (m.number <= prev)
      return Fail(sub + ": message numbers must rise (" +
                  std::to_string(m.number) + " after " + std::to_string(prev) +
                  ")");
    prev = m.number;
    // Automatic keys advance by three per message number, so numbers 1 and 2 get the base plus 3
    // and the base plus 6. An explicit key may still collide with one of these, hence the check
    // for uniqueness.
    m.key = wanted.thread_key != 0 ? wanted.thread_key
                                 : kAutoThreadKeyBase + 3 * m.number;
    if (m.key <= 0 || !keys.insert(m.key).second)
      return Fail(sub + ": message " + std::to_string(m.number) +
                  " has a ThreadKey that is not positive or not unique");
    // This status value marks free records, so a live message carrying it would be
    // indistinguishable from a free slot.
    if (wanted.status == fmt::kFreeStatus)
      return Fail(sub + ": a live header cannot have Status 0xFF");
    if (Status st = CheckLength("FromName", wanted.from, fmt::kPersonCap)) return st;
    if (Status st = CheckLength("ToName", wanted.to, fmt::kPersonCap)) return st;
    if (Status st = CheckLength("Subject", wanted.subject, fmt::kSubjectCap)) return st;
    if (Status st = CheckLength("AttachName", wanted.attach_name, fmt::kAttachNameCap))
      return st;
    // The lower bound matters for the loop that cuts the text: it advances by block_fill and would
    // never end with 0.
    if (wanted.block_fill < 1 || wanted.block_fill > fmt::kBlockTextCap)
      return Fail(sub + ": block_fill must be 1 to 250");
    if (wanted.reply_to != 0) {
      // A message enters by_number only at the end of its own round, so it can answer neither
      // itself nor a later message. The reply links therefore cannot form a cycle, and the thread
      // walk below is sure to end.
      auto p = by_number.find(wanted.reply_to);
      if (p == by_number.end())
        return Fail(sub + ": message " + std::to_string(m.number) +
                    " answers " + std::to_string(wanted.reply_to) +
                    ", which is not an earlier message");
      m.parent = p->second;
      msgs[p->second].children.push_back(static_cast<int>(i));
    }
    // Sharing looks back only as well, so the chain of the other message is complete by the time
    // it is appended.
    if (wanted.share_text_of != 0 && !by_number.count(wanted.share_text_of))
      return Fail(sub + ": message " + std::to_string(m.number) +
                  " shares the text of " + std::to_string(wanted.share_text_of) +
                  ", which is not an earlier message");
    by_number[m.number] = static_cast<int>(i);
  }

  // Header records.
  std::vector<int32_t> live_slots, free_slots;
  SpreadSlots(static_cast<int32_t>(msgs.size()) + s.free_header_records,
              s.free_header_records, &live_slots, &free_slots);
  // Shuffles only which live slot each message gets. The free slots stay where they are, and the
  // same seed repeats the same assignment.
  if (s.record_shuffle_seed != 0) {
    SplitMix rng{s.record_shuffle_seed};
    for (size_t i = live_slots.size(); i > 1; --i)
      std::swap(live_slots[i - 1], live_slots[rng.Next() % i]);
  }
  for (size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].record = live_slots[i];
    b_.header_records_[sub][msgs[i].number] = live_slots[i];
  }

  // Thread order: each thread depth first, replies in the order given.
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Only messages without a parent start a walk, so each message is placed in exactly one
    // thread.
    if (msgs[i].parent >= 0) continue;
    std::vector<int> order;
    std::vector<int> stack{static_cast<int>(i)};
    while (!stack.empty()) {
      int cur = stack.back();
      stack.pop_back();
      order.push_back(cur);
      const auto& ch = msgs[cur].children;
      // Pushed in reverse so that the first reply is popped first. If 2 and 4 answer 1 and 3
      // answers 2, the order is 1, 2, 3, 4.
      for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
    }
    for (size_t k = 0; k < order.size(); ++k) {
      Msg& m = msgs[order[k]];
      m.root = msgs[i].key;
      m.prev_thread = k > 0 ? msgs[order[k - 1]].key : 0;
      m.next_thread = k + 1 < order.size() ? msgs[order[k + 1]].key : 0;
    }
  }
  for (Msg& m : msgs)
    m.last_reply = m.children.empty() ? m.key : msgs[m.children.back()].key;

  // Subboard list.
  for (size_t i = 0; i < msgs.size(); ++i) {
    // The messages are already in rising number order, so neighbours in the vector are neighbours
    // in the list. The two ends keep their 0. The hint gives the record of the next message beside
    // its number.
    if (i > 0) msgs[i].prev_number = msgs[i - 1].number;
    if (i + 1 < msgs.size()) {
      msgs[i].next_number = msgs[i + 1].number;
      msgs[i].next_hint = msgs[i + 1].record;
    }
  }

  // Mailbox chains, per owning member, or per recipient name for mail to
  // someone who is not a member.
  std::set<std::string> member_names;
  for (const auto& mem : s.members) {
    if (Status st = CheckLength("member name", mem.name, fmt::kNameCap)) return st;
    if (!member_names.insert(ToUpper(mem.name)).second)
      return Fail(sub + ": two members have the same name");
  }
  std::map<std::string, std::vector<int>> boxes;
  std::vector<std::string> owner(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    owner[i] = MailboxOwner(msgs[i].wanted->to, member_names);
    // The leading control byte keeps the boxes of outsiders apart from those of members, so the
    // lookup by member name for the .MBR file finds only mail that the member owns. The messages
    // of an outsider are still chained to each other.
    std::string box = owner[i].empty() ? "\x01" + ToUpper(msgs[i].wanted->to)
                                       : owner[i];
    boxes[box].push_back(static_cast<int>(i));
  }
  for (const auto& [box, list] : boxes) {
    for (size_t k = 0; k < list.size(); ++k) {
      Msg& m = msgs[list[k]];
      if (k > 0) m.prev_rcpt = msgs[list[k - 1]].number;
      if (k + 1 < list.size()) {
        m.next_rcpt = msgs[list[k + 1]].number;
        m.next_rcpt_hint = msgs[list[k + 1]].record;
      }
    }
  }

  // Hash chains, largest key first.
  auto link_buckets = [&](bool by_thread, std::vector<int32_t>* heads) {
    // Builds one hash table: heads gets the first record of each bucket, and the messages get the
    // record that follows them. With 100 buckets, numbers 5, 105 and 205 would share bucket 5,
    // whose head is the record of 205, followed by 105 and 5. Keys and numbers are positive at
    // this point, so the remainder is a valid index.
    heads->assign(fmt::kBucketCount, 0);
    std::map<int, std::vector<int>> buckets;
    for (size_t i = 0; i < msgs.size(); ++i) {
      int32_t key = by_thread ? msgs[i].key : msgs[i].number;
      buckets[key % fmt::kBucketCount].push_back(static_cast<int>(i));
    }
    for (auto& [bucket, list] : buckets) {
      std::sort(list.begin(), list.end(), [&](int a, int c) {
        return by_thread ? msgs[a].key > msgs[c].key
                         : msgs[a].number > msgs[c].number;
      });
      (*heads)[bucket] = msgs[list[0]].record;
      for (size_t k = 0; k < list.size(); ++k) {
        int32_t next = k + 1 < list.size() ? msgs[list[k + 1]].record : 0;
        (by_thread ? msgs[list[k]].thread_link : msgs[list[k]].number_link) =
            next;
      }
    }
  };
  std::vector<int32_t> number_heads, thread_heads;
  link_buckets(false, &number_heads);
  link_buckets(true, &thread_heads);

  // Text: each message's own lines cut into blocks, then block records.
  int32_t used_blocks = 0;
  for (Msg& m : msgs) {
    std::string text;
    const auto& lines = m.wanted->lines;
    for (size_t k = 0; k < lines.size(); ++k) {
      std::string stored, why;
      if (!EncodeLine(lines[k], &stored, &why))
        return Fail(sub + ": message " + std::to_string(m.number) + " line " +
                    std::to_string(k + 1) + ": " + why);
      text += stored;
      // Lines are separated by a carriage return; the last one gets it only when final_cr is set.
      if (k + 1 < lines.size() || m.wanted->final_cr) text.push_back('\r');
    }
    // The cut ignores line ends: 25 bytes with a block_fill of 10 become pieces of 10, 10 and 5. A
    // message without text gets no block at all. All messages are cut before any slot is given
    // out, because SpreadSlots needs the total.
    for (size_t p = 0; p < text.size(); p += m.wanted->block_fill)
      m.own_blocks.push_back(text.substr(p, m.wanted->block_fill));
    used_blocks += static_cast<int32_t>(m.own_blocks.size());
  }
  std::vector<int32_t> live_blocks, free_blocks;
  SpreadSlots(used_blocks + s.free_text_blocks, s.free_text_blocks,
              &live_blocks, &free_blocks);
  size_t next_block = 0;
  std::map<int32_t, const std::string*> block_text;
  std::map<int32_t, int32_t> block_next;
  std::map<int32_t, int> refcount;
  for (Msg& m : msgs) {
    for (const std::string& piece : m.own_blocks) {
      int32_t rec = live_blocks[next_block++];
      m.own_records.push_back(rec);
      // Points into own_blocks, so those vectors must not change until the .MSG file is written.
      block_text[rec] = &piece;
      block_next[rec] = 0;
    }
    for (size_t k = 0; k + 1 < m.own_records.size(); ++k)
      block_next[m.own_records[k]] = m.own_records[k + 1];
    m.chain = m.own_records;
    // The message's own blocks come first and the last of them links to the start of the other
    // chain. If message 1 has blocks 1, 2 and message 2 owns block 3 and shares the text of 1, its
    // chain is 3, 1, 2. Without blocks of its own it simply begins at the other's first block.
    if (m.wanted->share_text_of != 0) {
      const Msg& other = msgs[by_number[m.wanted->share_text_of]];
      if (!m.own_records.empty() && !other.chain.empty())
        block_next[m.own_records.back()] = other.chain.front();
      m.chain.insert(m.chain.end(), other.chain.begin(), other.chain.end());
    }
    // Counts every message that reaches a block, directly or through sharing; in the example above
    // blocks 1 and 2 have a count of 2 and block 3 has 1. The count is stored in a single byte,
    // which the limit keeps from wrapping.
    for (int32_t rec : m.chain)
      if (++refcount[rec] > 250)
        return Fail(sub + ": more than 250 messages share one text block");
    b_.text_blocks_[sub][m.number] = m.chain;
  }

  // Files of the base.
  std::string hdr_path = b_.HostPath(FileKind::kHdr, sub);
  std::string msg_path = b_.HostPath(FileKind::kMsg, sub);
  std::string mbr_path = b_.HostPath(FileKind::kMbr, sub);
  // .HDR
  {
    int32_t ds = fmt::kHdrDataStart + extra_;
    int32_t free_head = 0;
    std::map<int32_t, std::string> records;
    // Each free record becomes the new head and links to the previous one. Free slots 2 and 4 give
    // a head of 4, which links to 2, which links to 0, so the reversed list below is the order in
    // which the chain is walked.
    for (int32_t rec : free_slots) {
      std::string r = Filled(FileKind::kHdr, rec, fmt::kHdrRecordSize);
      r[fmt::kStatus] = static_cast<char>(fmt::kFreeStatus);
      EncodeI32(At(r, fmt::kFreeLink), free_head);
      free_head = rec;
      records[rec] = r;
    }
    std::vector<int32_t> free_order(free_slots.rbegin(), free_slots.rend());
    b_.free_headers_[sub] = free_order;

    std::string file = Filled(FileKind::kHdr, 0, ds);
    PutSharedHeader(file, fmt::kHdrRecordSize, ds, free_head);
    // Points into file, so every write through it has to happen before the records are appended at
    // the end of this block.
    uint8_t* sh = At(file, fmt::kSubboardHeader);
    sh[fmt::kIndexByte] = s.index_byte;
    EncodeU32(sh + fmt::kIndexFlags, s.index_flags);
    uint16_t sum = static_cast<uint16_t>(static_cast<uint16_t>(s.tally1) +
                                         static_cast<uint16_t>(s.tally2) +
                                         static_cast<uint16_t>(s.tally3));
    // A stored_tally_flag of 0 or more is written as it is. Otherwise the flag says whether the
    // 16-bit sum is nonzero, not whether any tally is: 1, -1 and 0 add up to 0 after wrapping and
    // leave the flag at 0.
    sh[fmt::kTallyFlag] = s.stored_tally_flag >= 0
                              ? static_cast<uint8_t>(s.stored_tally_flag)
                              : (sum != 0 ? 1 : 0);
    EncodeI32(sh + fmt::kMsgCount, static_cast<int32_t>(msgs.size()));
    EncodeI32(sh + fmt::kFirstMsg, msgs.empty() ? 0 : msgs.front().number);
    EncodeI32(sh + fmt::kLastMsg, msgs.empty() ? 0 : msgs.back().number);
    EncodeI16(sh + fmt::kTally1, s.tally1);
    EncodeI16(sh + fmt::kTally2, s.tally2);
    EncodeI16(sh + fmt::kTally3, s.tally3);
    EncodeI32(sh + fmt::kLastMsgHint, msgs.empty() ? 0 : msgs.back().record);
    for (int b = 0; b < fmt::kBucketCount; ++b) {
      // Two tables of four-byte heads lie one after the other, by message number first and by
      // thread key second.
      EncodeI32(At(file, fmt::kBucketTables + 4 * b), number_heads[b]);
      EncodeI32(At(file, fmt::kBucketTables + fmt::kBucketTableSize + 4 * b),
                thread_heads[b]);
    }
    for (const Msg& m : msgs) {
      std::string r = Filled(FileKind::kHdr, m.record, fmt::kHdrRecordSize);
      const MessageSpec& wanted = *m.wanted;
      r[fmt::kStatus] = static_cast<char>(wanted.status);
      EncodeI32(At(r, fmt::kMsgNumber), m.number);
      EncodeI32(At(r, fmt::kThreadKey), m.key);
      EncodeI32(At(r, fmt::kNumberHashNext), m.number_link);
      EncodeI32(At(r, fmt::kThreadHashNext), m.thread_link);
      EncodeI32(At(r, fmt::kFirstTextBlock), m.chain.empty() ? 0 : m.chain[0]);
      PutLStr(At(r, fmt::kFromName), fmt::kPersonCap, wanted.from);
      PutLStr(At(r, fmt::kToName), fmt::kPersonCap, wanted.to);
      PutLStr(At(r, fmt::kSubject), fmt::kSubjectCap, wanted.subject);
      // Counts direct answers only; replies to replies are counted at their own parent. kLastReply
      // follows the same rule and holds the message's own key when nobody answered.
      EncodeI32(At(r, fmt::kReplyCount), static_cast<int32_t>(m.children.size()));
      r[fmt::kMailKind] = static_cast<char>(wanted.mail_kind);
      PutLStr(At(r, fmt::kAttachName), fmt::kAttachNameCap, wanted.attach_name);
      r[fmt::kAttachKept] = wanted.attach_kept ? 1 : 0;
      EncodeI32(At(r, fmt::kPrevNumber), m.prev_number);
      EncodeI32(At(r, fmt::kNextNumber), m.next_number);
      EncodeI32(At(r, fmt::kPrevInThread), m.prev_thread);
      EncodeI32(At(r, fmt::kNextInThread), m.next_thread);
      EncodeI32(At(r, fmt::kThreadRoot), m.root);
      EncodeI32(At(r, fmt::kLastReply), m.last_reply);
      // Stored as the parent's thread key, although the description names the parent by number.
      EncodeI32(At(r, fmt::kReplyTo),
                m.parent >= 0 ? msgs[m.parent].key : 0);
      EncodeI32(At(r, fmt::kPrevForRecipient), m.prev_rcpt);
      EncodeI32(At(r, fmt::kNextForRecipient), m.next_rcpt);
      EncodeI32(At(r, fmt::kNextNumberHint), m.next_hint);
      EncodeI32(At(r, fmt::kNextForRecipientHint), m.next_rcpt_hint);
      records[m.record] = r;
    }
    // The map is ordered by record number, and live and free slots together cover 1 to the total
    // without a gap. That is what puts each record at the offset that RecordOffset computes.
    for (auto& [rec, r] : records) file += r;
    b_.file_geometry_[hdr_path] = {fmt::kHdrRecordSize, ds};
    if (Status st = WriteFile(hdr_path, file)) return st;
  }

  // .MSG
  if (s.write_msg) {
    // When the subboard asks for no .MSG file, the free block list and the geometry stay unset,
    // while the header records still refer to their text blocks.
    int32_t ds = fmt::kMsgDataStart + extra_;
    int32_t free_head = 0;
    std::map<int32_t, std::string> records;
    for (int32_t rec : free_blocks) {
      std::string r = Filled(FileKind::kMsg, rec, fmt::kMsgRecordSize);
      r[0] = static_cast<char>(fmt::kFreeStatus);
      EncodeI32(At(r, fmt::kFreeLink), free_head);
      free_head = rec;
      records[rec] = r;
    }
    b_.free_blocks_[sub] =
        std::vector<int32_t>(free_blocks.rbegin(), free_blocks.rend());
    for (const auto& [rec, text] : block_text) {
      std::string r = Filled(FileKind::kMsg, rec, fmt::kMsgRecordSize);
      r[fmt::kRefCount] = static_cast<char>(refcount[rec]);
      PutLStr(At(r, fmt::kBlockText), fmt::kBlockTextCap, *text);
      EncodeI32(At(r, fmt::kBlockNext), block_next[rec]);
      records[rec] = r;
    }
    std::string file = Filled(FileKind::kMsg, 0, ds);
    PutSharedHeader(file, fmt::kMsgRecordSize, ds, free_head);
    for (auto& [rec, r] : records) file += r;
    b_.file_geometry_[msg_path] = {fmt::kMsgRecordSize, ds};
    if (Status st = WriteFile(msg_path, file)) return st;
  }

  // .MBR
  if (s.write_mbr) {
    std::vector<std::string> names;
    for (const auto& mem : s.members) names.push_back(ToUpper(mem.name));
    int32_t root;
    std::vector<int32_t> left, right;
    // The result can be ignored, because members with the same name were already refused when the
    // mailboxes were built.
    BuildTree(names, &root, &left, &right);
    int32_t ds = fmt::kMbrDataStart + extra_;
    std::string file = Filled(FileKind::kMbr, 0, ds);
    PutSharedHeader(file, fmt::kMbrRecordSize, ds, 0);
    EncodeI32(At(file, fmt::kTreeRoot), root);
    for (size_t i = 0; i < names.size(); ++i) {
      int32_t rec = static_cast<int32_t>(i + 1);
      std::string r = Filled(FileKind::kMbr, rec, fmt::kMbrRecordSize);
      r[0] = 0;
      EncodeI32(At(r, fmt::kLeftChild), left[rec]);
      EncodeI32(At(r, fmt::kRightChild), right[rec]);
      PutLStr(At(r, fmt::kMemberName), fmt::kNameCap, names[i]);
      // boxes is keyed by upper-cased member name, the same form as names. The first and last mail
      // are message numbers, and the hint is the record of the last one; all three stay 0 for a
      // member without mail.
      auto box = boxes.find(names[i]);
      int32_t first = 0, last = 0, hint = 0;
      if (box != boxes.end()) {
        first = msgs[box->second.front()].number;
        last = msgs[box->second.back()].number;
        hint = msgs[box->second.back()].record;
      }
      EncodeI32(At(r, fmt::kFirstMail), first);
      EncodeI32(At(r, fmt::kLastMail), last);
      EncodeI32(At(r, fmt::kLastMailHint), hint);
      file += r;
      b_.member_records_[sub][names[i]] = rec;
    }
    b_.file_geometry_[mbr_path] = {fmt::kMbrRecordSize, ds};
    if (Status st = WriteFile(mbr_path, file)) return st;
  }

  // Attached files.
  for (const Msg& m : msgs) {
    const MessageSpec& wanted = *m.wanted;
    if (wanted.attach_name.empty() || !wanted.write_attachment) continue;
    // AttachDir serves as a prefix, and HostFile folds the case of the attachment's name too.
    // Messages that use the same attachment name write to the same file, and the later content
    // stays.
    std::string path = b_.HostFile(b_.AttachDir() + wanted.attach_name);
    if (path.empty())
      return Fail("AttachDir " + b_.AttachDir() + " is not under the root");
    if (Status st = WriteFile(path, wanted.attachment_content)) return st;
  }
  return kOk;
}

Status Writer::Run() {
  // The results of an earlier write are dropped first, so a builder can be changed and written
  // again without old record numbers surviving. Lengths and directories are checked before the
  // first file is written; a later failure leaves the files written so far in place.
  extra_ = b_.extra_data_start_;
  if (extra_ < 0) return Fail("the extra data start must not be negative");
  b_.header_records_.clear();
  b_.text_blocks_.clear();
  b_.member_records_.clear();
  b_.free_headers_.clear();
  b_.free_blocks_.clear();
  b_.subboard_records_.clear();
  b_.alias_records_.clear();
  b_.file_geometry_.clear();
  b_.error_.clear();

  if (Status s = CheckLength("BbsHome", b_.BbsHome(), fmt::kBbsHomeCap))
    return s;
  if (Status s = CheckLength("DataPath", b_.DataPath(), fmt::kDataPathCap))
    return s;
  if (Status s = CheckLength("ChatPath", b_.config_.ChatPath, fmt::kChatPathCap))
    return s;
  if (Status s = CheckLength("AttachDir", b_.AttachDir(), fmt::kAttachDirCap))
    return s;
  // Every path a reader builds must fit a DOS file name.
  std::vector<std::pair<std::string, std::string>> dos_files = {
      {b_.BbsHome(), "CONFIG.SL2"},   {b_.DataPath(), "SUBBOARD.SL2"},
      {b_.DataPath(), "FILEDIR.SL2"}, {b_.DataPath(), "NODES.SL2"},
      {b_.config_.ChatPath.empty() ? b_.DataPath() : b_.config_.ChatPath,
       "CHAT.SL2"}};
  // Runs parallel to subboards_ and is used again further down, so the directory that is checked
  // is the very string stored in the list.
  std::vector<std::string> sub_dirs;
  for (const SubboardSpec& s : b_.subboards_) {
    std::string d = SubboardDosDir(b_.BbsHome(), b_.drive_paths_, s.dir);
    sub_dirs.push_back(d);
    // Checking .HDR is enough, as the other two extensions of a base are just as long.
    dos_files.emplace_back(d, s.name + ".HDR");
  }
  for (const auto& [dir, name] : dos_files) {
    if (dir.size() + name.size() > fmt::kMaxFileName)
      return Fail("the path " + dir + name + " is longer than 79 characters");
  }

  std::vector<std::string> host_dirs = {
      b_.HostDir(b_.BbsHome()), b_.HostDir(b_.DataPath()),
      b_.HostDir(b_.AttachDir()),
      b_.HostDir(b_.config_.ChatPath.empty() ? b_.DataPath()
                                             : b_.config_.ChatPath)};
  // The directory of a subboard is created even if its base is not to be written.
  for (const std::string& d : sub_dirs) host_dirs.push_back(b_.HostDir(d));
  for (const std::string& d : host_dirs) {
    if (d.empty())
      return Fail("a directory of the installation is not under the root " +
                  b_.root_);
    if (!MakeDirs(d.substr(0, d.size() - 1)))
      return b_.Fail(kPathNotFound, "cannot create the directory " + d);
  }

  if (Status s = WriteConfigFiles()) return s;
  if (Status s = WriteUsers()) return s;
  if (Status s = WriteAliases()) return s;

  std::vector<std::string> names, dirs;
  std::vector<uint8_t> ibytes;
  std::vector<uint32_t> iflags;
  for (size_t i = 0; i < b_.subboards_.size(); ++i) {
    names.push_back(b_.subboards_[i].name);
    dirs.push_back(sub_dirs[i]);
    ibytes.push_back(b_.subboards_[i].index_byte);
    iflags.push_back(b_.subboards_[i].index_flags);
  }
  if (Status s = WriteDirectory(FileKind::kSubboardList, FileKind::kSubboardSqx,
                                b_.sqx_subboards_, names, dirs, ibytes, iflags))
    return s;
  names.clear();
  dirs.clear();
  for (const auto& [name, dir] : b_.file_dirs_) {
    names.push_back(name);
    dirs.push_back(SubboardDosDir(b_.BbsHome(), b_.drive_paths_,
                                  dir.empty() ? "FILES\\" + name : dir));
  }
  ibytes.assign(names.size(), 0);
  iflags.assign(names.size(), 0);
  if (Status s = WriteDirectory(FileKind::kFileDirList, FileKind::kFileDirSqx,
                                b_.sqx_filedirs_, names, dirs, ibytes, iflags))
    return s;

  for (const SubboardSpec& s : b_.subboards_) {
    // Such a subboard still has its entry in the list but no base files, so its message and member
    // lookups answer 0.
    if (!s.write_base) continue;
    if (Status st = WriteBase(s)) return st;
  }
  // Reached only when every file has been written.
  b_.written_ = true;
  return kOk;
}

// The writer lives for a single run; what has to last is stored in the builder.
Status BbsBuilder::Write() {
  Writer w(*this);
  return w.Run();
}

}  // namespace vantor::bbsfixture
