/*
 * Turns the recorded file calls of a run into the disk contents a power cut could leave. Replay
 * rewrites the record as ops on numbered inodes, Unforced finds the ops no flush has made durable,
 * and Build applies the ops up to a cut without a chosen set of them. BuildCrashStates picks the
 * cuts and the sets and removes duplicates. Replay reads old files from the disk, so the states
 * must be built before WriteCrashState or another run changes it. AppendChange and ReadChanges
 * share one binary layout and must change together.
 */
#include "testing/platform/crash_states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

namespace vantor::platform {

namespace {

namespace fs = std::filesystem;
using Change = FaultEnv::FileChange;
using Kind = FaultEnv::FileChange::Kind;

// Raw bytes in the machine's own order, so the log is to be read on the same kind of machine that
// wrote it.
void PutNumber(std::string* out, int64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutText(std::string* out, const std::string& s) {
  PutNumber(out, static_cast<int64_t>(s.size()));
  out->append(s);
}

// Reads back what PutNumber and PutText wrote. It keeps a reference, so the bytes must outlive it.
// A log cut short yields zeros and empty strings and still reaches the end.
class Cursor {
 public:
  explicit Cursor(const std::string& bytes) : b_(bytes) {}
  bool more() const { return at_ < b_.size(); }
  int64_t Number() {
    int64_t v = 0;
    if (at_ + sizeof v <= b_.size()) std::memcpy(&v, b_.data() + at_, sizeof v);
    // Moves on even when too few bytes were left, so that more() turns false and the reading loop
    // ends.
    at_ += sizeof v;
    return v;
  }
  std::string Text() {
    const int64_t n = Number();
    if (n < 0 || at_ + static_cast<size_t>(n) > b_.size()) {
      at_ = b_.size();
      return "";
    }
    std::string s = b_.substr(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return s;
  }

 private:
  const std::string& b_;
  size_t at_ = 0;
};

std::string Parent(const std::string& path) {
  std::string p = fs::path(path).parent_path().string();
  return p;
}
// Parent gives no trailing slash, and Covers compares directories as strings, so "/t/box/" has to
// become "/t/box" to match. A lone "/" stays.
std::string Bare(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The test for the slash keeps "/t/box2/a" from counting as below "/t/box".
bool Below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// One change as the model sees it.
struct Op {
  // kLink stands both for the entry of a new file and for a second name of an old one. A new
  // file's entry and its data are separate ops, since different flushes make them durable.
  enum class Type { kLink, kRename, kUnlink, kTruncate, kWrite, kFlushFile, kFlushDir } type = Type::kLink;
  // Names and handles of one file share this number; it stays -1 for a directory flush.
  int inode = -1;
  std::string path, other;  // kLink/kUnlink: path; kRename: path -> other
  int64_t offset = 0;
  std::string bytes;
  std::set<std::string> dirs;  // of an entry change
  bool Barrier() const { return type == Type::kFlushFile || type == Type::kFlushDir; }
  bool Data() const { return type == Type::kTruncate || type == Type::kWrite; }
};

Op MakeOp(Op::Type type, int inode = -1, const std::string& path = "", const std::string& other = "") {
  Op op;
  op.type = type;
  op.inode = inode;
  op.path = path;
  op.other = other;
  return op;
}

// The record replayed once, as the run saw it: which inode each handle and
// name stood for.
struct Model {
  std::vector<Op> ops;
  std::map<std::string, int> initial;  // name -> inode of a file there before the run
  std::map<int, std::string> initial_bytes;
  std::set<std::string> touched;       // every name below the root
};

// Looks at the name itself without following a symbolic link, so a link counts as no file. No file
// and an empty file are different answers: nullopt and "".
std::optional<std::string> ReadIfFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Model Replay(const std::vector<Change>& record, const std::string& root) {
  Model m;
  std::map<std::string, int> entries;
  std::map<Handle, int> handles;
  int next_inode = 0;
  // The inode a name stands for at this point of the record, or -1. The disk is read only for a
  // name neither in initial nor in touched; otherwise a file the run erased or moved away would
  // come back from the disk. Callers therefore ask inode_of before they call touch for the same
  // name.
  auto inode_of = [&](const std::string& path) {
    auto it = entries.find(path);
    if (it != entries.end()) return it->second;
    if (m.initial.count(path) == 0 && m.touched.count(path) == 0) {
      // Not seen yet: a file there before the run.
      if (std::optional<std::string> bytes = ReadIfFile(path)) {
        const int id = next_inode++;
        m.initial[path] = id;
        m.initial_bytes[id] = *bytes;
        entries[path] = id;
        return id;
      }
    }
    return -1;
  };
  auto touch = [&](const std::string& path) {
    if (Below(path, root)) m.touched.insert(path);
  };
  for (const Change& c : record) {
    switch (c.kind) {
      case Kind::kOpen: {
        const int id = inode_of(c.path);
        touch(c.path);
        // An open changes nothing on the disk, so it adds no op and only binds the handle for
        // later writes and commits.
        if (id >= 0) handles[c.handle] = id;
        break;
      }
      case Kind::kCreate: {
        int id = inode_of(c.path);
        touch(c.path);
        // Creating over an existing file keeps its inode and empties it, so other names of that
        // file see it emptied too. A new name gets a fresh inode and an entry that needs a flush
        // of its directory.
        if (id >= 0) {
          m.ops.push_back(MakeOp(Op::Type::kTruncate, id));
        } else {
          id = next_inode++;
          entries[c.path] = id;
          Op op = MakeOp(Op::Type::kLink, id, c.path);
          op.dirs = {Parent(c.path)};
          m.ops.push_back(op);
        }
        handles[c.handle] = id;
        break;
      }
      case Kind::kWrite: {
        auto it = handles.find(c.handle);
        if (it == handles.end()) break;  // a file outside the model
        Op op = MakeOp(Op::Type::kWrite, it->second);
        op.offset = c.offset;
        op.bytes = c.bytes;
        m.ops.push_back(op);
        break;
      }
      case Kind::kRename: {
        const int id = inode_of(c.path);
        touch(c.path);
        touch(c.other);
        if (id < 0) break;
        entries.erase(c.path);
        entries[c.other] = id;
        Op op = MakeOp(Op::Type::kRename, id, c.path, c.other);
        op.dirs = {Parent(c.path), Parent(c.other)};
        m.ops.push_back(op);
        break;
      }
      case Kind::kErase: {
        const int id = inode_of(c.path);
        touch(c.path);
        if (id < 0) break;
        entries.erase(c.path);
        Op op = MakeOp(Op::Type::kUnlink, id, c.path);
        op.dirs = {Parent(c.path)};
        m.ops.push_back(op);
        break;
      }
      case Kind::kCommit: {
        auto it = handles.find(c.handle);
        if (it != handles.end()) m.ops.push_back(MakeOp(Op::Type::kFlushFile, it->second));
        break;
      }
      case Kind::kCommitDirectory: {
        // Has no inode: it is matched to earlier entry changes by its path alone.
        Op op = MakeOp(Op::Type::kFlushDir);
        op.path = Bare(c.path);
        m.ops.push_back(op);
        break;
      }
      case Kind::kLink: {
        // A second name of the same file: an entry of its directory.
        const int id = inode_of(c.path);
        touch(c.path);
        touch(c.other);
        if (id < 0) break;
        entries[c.other] = id;
        Op op = MakeOp(Op::Type::kLink, id, c.other);
        op.dirs = {Parent(c.other)};
        m.ops.push_back(op);
        break;
      }
      case Kind::kClose:
        // The number can be given out again for another file, and a later write must not land in
        // this one.
        handles.erase(c.handle);
        break;
      case Kind::kMakeDirectory:
      case Kind::kRemoveDirectory:
        // Directories of the run's own (the attachment's encoding) hold
        // nothing a later run takes up: they are left out of the model.
        break;
    }
  }
  return m;
}

// Whether a flush at g makes op i durable.
bool Covers(const Op& flush, const Op& op) {
  // A file flush covers data but not the name. After create, write and commit, the bytes are
  // durable while the entry still waits for its directory.
  if (flush.type == Op::Type::kFlushFile) return op.Data() && op.inode == flush.inode;
  // A rename lists two directories, and a flush of either one counts for the whole rename.
  if (flush.type == Op::Type::kFlushDir) return op.dirs.count(flush.path) != 0;
  return false;
}

// The changes before `end` that no flush before `end` made durable.
std::vector<size_t> Unforced(const Model& m, size_t end) {
  // A flush covers only ops made before it. For link, write, file flush, rename and an end of 4,
  // the write (1) is forced and the result is 0 and 3.
  std::vector<bool> forced(end, false);
  for (size_t g = 0; g < end; ++g) {
    if (!m.ops[g].Barrier()) continue;
    for (size_t i = 0; i < g; ++i) {
      if (!forced[i] && !m.ops[i].Barrier() && Covers(m.ops[g], m.ops[i])) forced[i] = true;
    }
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < end; ++i) {
    if (!m.ops[i].Barrier() && !forced[i]) out.push_back(i);
  }
  return out;
}

CrashState Build(const Model& m, size_t end, const std::set<size_t>& dropped, const std::string& label) {
  // Works on copies, so that states built from the same model do not affect one another.
  std::map<std::string, int> entries = m.initial;
  std::map<int, std::string> bytes = m.initial_bytes;
  for (size_t i = 0; i < end; ++i) {
    if (dropped.count(i) != 0) continue;
    const Op& op = m.ops[i];
    switch (op.type) {
      case Op::Type::kLink:
        entries[op.path] = op.inode;
        break;
      case Op::Type::kRename:
        // The new name is set even when the op that made the old one was dropped. The old name
        // goes only if it still stands for this inode, because without a dropped op it may be
        // missing or belong to another file.
        entries[op.other] = op.inode;
        if (entries.count(op.path) != 0 && entries[op.path] == op.inode) entries.erase(op.path);
        break;
      case Op::Type::kUnlink:
        if (entries.count(op.path) != 0 && entries[op.path] == op.inode) entries.erase(op.path);
        break;
      case Op::Type::kTruncate:
        bytes[op.inode].clear();
        break;
      case Op::Type::kWrite: {
        std::string& b = bytes[op.inode];
        const size_t at = static_cast<size_t>(op.offset);
        // The gap is filled with NULs. If a first write of 100 bytes is dropped and a second puts
        // 10 at offset 100, the file has 100 NULs and then the 10 bytes.
        if (b.size() < at + op.bytes.size()) b.resize(at + op.bytes.size(), '\0');
        b.replace(at, op.bytes.size(), op.bytes);
        break;
      }
      case Op::Type::kFlushFile:
      case Op::Type::kFlushDir:
        break;
    }
  }
  CrashState s;
  s.label = label;
  for (const std::string& path : m.touched) {
    auto it = entries.find(path);
    if (it == entries.end()) {
      s.files[path] = std::nullopt;
    } else {
      // A new file without any write has no bytes stored yet; the lookup then makes an empty
      // string, so the file exists with length 0.
      s.files[path] = bytes[it->second];
    }
  }
  return s;
}

}  // namespace

void AppendChange(const std::string& log, const FaultEnv::FileChange& c) {
  std::string out;
  // These six fields in this order are the log's format; ReadChanges takes them in the same order.
  PutNumber(&out, static_cast<int64_t>(c.kind));
  PutText(&out, c.path);
  PutText(&out, c.other);
  PutNumber(&out, static_cast<int64_t>(c.handle));
  PutNumber(&out, c.offset);
  PutText(&out, c.bytes);
  // One write per change, appended: the child may end at any call.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t put = ::write(fd, out.data(), out.size());
  (void)put;
  ::close(fd);
}

std::vector<FaultEnv::FileChange> ReadChanges(const std::string& log) {
  std::vector<FaultEnv::FileChange> out;
  const std::optional<std::string> bytes = ReadIfFile(log);
  if (!bytes) return out;
  Cursor c(*bytes);
  while (c.more()) {
    FaultEnv::FileChange change;
    change.kind = static_cast<Kind>(c.Number());
    change.path = c.Text();
    change.other = c.Text();
    change.handle = static_cast<Handle>(c.Number());
    change.offset = c.Number();
    change.bytes = c.Text();
    out.push_back(std::move(change));
  }
  return out;
}

std::vector<CrashState> BuildCrashStates(const std::vector<FaultEnv::FileChange>& record,
                                         const std::string& root, int random_samples, uint32_t seed,
                                         CrashStateCounts* counts) {
  const Model m = Replay(record, Bare(root));
  *counts = CrashStateCounts{};
  for (const Op& op : m.ops) {
    ++(op.Barrier() ? counts->flushes : counts->changes);
  }
  std::vector<CrashState> states;
  std::set<std::string> seen;
  // Keeps a state only if its files differ from all earlier ones. The label is not part of the
  // key, so a state reached twice keeps its first label and counts for the kind that found it
  // first.
  auto add = [&](CrashState s, int* kind) {
    std::string key;
    for (const auto& [path, bytes] : s.files) {
      key += path;
      // The size in front marks where the contents end. An empty file gives "=0:" and a missing
      // one "-", so the two stay distinct.
      key += bytes ? "=" + std::to_string(bytes->size()) + ":" + *bytes : "-";
      key += '\n';
    }
    if (!seen.insert(key).second) return;
    ++*kind;
    states.push_back(std::move(s));
  };
  const size_t n = m.ops.size();
  // Both ends are included: 4 ops give 5 cuts, from the untouched disk to the finished run.
  for (size_t end = 0; end <= n; ++end) add(Build(m, end, {}, "the first " + std::to_string(end) + " changes"), &counts->prefixes);
  for (size_t g = 0; g < n; ++g) {
    if (!m.ops[g].Barrier()) continue;
    // The flush at g has not happened yet. Three open changes give six candidates: one lost at a
    // time, then one kept at a time with the other two lost.
    const std::vector<size_t> open = Unforced(m, g);
    std::set<size_t> all(open.begin(), open.end());
    for (size_t u : open) {
      add(Build(m, g, {u}, "cut at flush " + std::to_string(g) + ", change " + std::to_string(u) + " lost"),
          &counts->alone);
      std::set<size_t> others = all;
      others.erase(u);
      add(Build(m, g, others, "cut at flush " + std::to_string(g) + ", change " + std::to_string(u) + " kept alone"),
          &counts->alone);
    }
  }
  // With the same seed and standard library the samples repeat, so a failure can be run again.
  std::mt19937 random(seed);
  for (int k = 0; k < random_samples; ++k) {
    const size_t end = std::uniform_int_distribution<size_t>(0, n)(random);
    std::set<size_t> dropped;
    for (size_t u : Unforced(m, end)) {
      if (random() & 1) dropped.insert(u);
    }
    add(Build(m, end, dropped, "cut after " + std::to_string(end) + " changes, " + std::to_string(dropped.size()) +
                                   " of them lost (sample " + std::to_string(k) + ")"),
        &counts->random);
  }
  counts->distinct = static_cast<int>(states.size());
  return states;
}

void WriteCrashState(const CrashState& state) {
  for (const auto& [path, bytes] : state.files) {
    std::error_code ec;
    if (!bytes) {
      // Only a regular file is removed; a directory or symbolic link of that name stays.
      if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
      continue;
    }
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::optional<std::string> now = ReadIfFile(path);
    // A file that already has these bytes is not rewritten and keeps its times.
    if (now && *now == *bytes) continue;
    const bool existed = now.has_value();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    ssize_t put = ::write(fd, bytes->data(), bytes->size());
    (void)put;
    // The mode given to open is reduced by the umask; this sets 0600 exactly. A file that was
    // there keeps its own mode.
    if (!existed) ::fchmod(fd, 0600);
    ::close(fd);
  }
}

}  // namespace vantor::platform
