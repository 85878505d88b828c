/*
 * Keeps a whole DOS file system in memory, with a clock that moves only when it is read, so that a
 * run touches no disk and repeats exactly. Paths are first brought to one form by Key, and files
 * and directories are looked up under that form. Handles lead through an OpenFile, which holds the
 * mode and position, to a File, which holds the bytes, so a file can lose its name while handles
 * to it stay usable. Calls that change files or directories add to a list of changes in the order
 * made, while reads and clock readings are counted against limits that end the process.
 */
#include "testing/platform/mem_env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/path_map.h"

namespace vantor::platform {

using platform::Handle;

namespace {

// A file may grow this far; a write beyond is a full disk. A layer that
// seeks to an offset taken from damaged bytes must not make the harness
// allocate gigabytes.
constexpr int64_t kMaxFileSize = 16 << 20;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Aborts rather than answering an error, because an error would go back to the very loop that does
// not end.
[[noreturn]] void Spinning(const char* what, uint64_t n) {
  std::fprintf(stderr, "mem_env: %llu %s: a layer does not stop\n",
               static_cast<unsigned long long>(n), what);
  std::abort();
}

}  // namespace

// Gives the spellings of one path the same key: upper case for a to z, backslashes, no empty or
// "." parts, ".." taking away the part before it. So "c:/dos/./sub/../x.txt" becomes
// "C:\DOS\X.TXT". A trailing separator is dropped except at a root, where "C:\" stays as it is. A
// path without a leading separator stays relative, since no current directory is added.
std::string MemEnv::Key(const std::string& path) {
  std::string drive;
  size_t pos = 0;
  if (path.size() >= 2 && path[1] == ':') {
    drive = std::string(1, Upper(path[0])) + ":";
    pos = 2;
  }
  const bool absolute = pos < path.size() && (path[pos] == '\\' || path[pos] == '/');
  std::vector<std::string> parts;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && path[end] != '\\' && path[end] != '/') ++end;
    std::string part = path.substr(pos, end - pos);
    for (char& c : part) c = Upper(c);
    if (part == "..") {
      // A ".." with nothing left to take away is ignored, so a path cannot climb above its root:
      // "C:\..\A" is "C:\A".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string key = drive + (absolute ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '\\';
    key += parts[i];
  }
  return key;
}

// Keeps the closing separator, the form in which dirs_ holds directories: "C:\A\B" gives "C:\A\",
// "C:B" gives "C:", and a bare "B" gives "". A key that already ends in a separator comes back
// whole, so a caller that wants the parent must cut that character off first.
std::string MemEnv::DirOf(const std::string& key) {
  const size_t cut = key.find_last_of("\\:");
  return cut == std::string::npos ? "" : key.substr(0, cut + 1);
}

// Adds the directory and all its parents. "C:\A\B" puts in "C:\A\B\", "C:\A\", "C:\" and "C:", and
// then the rest is empty and the loop ends. Directories already there are left alone, as insert
// does nothing for them.
void MemEnv::AddDirectory(const std::string& dos_dir) {
  std::string k = Key(dos_dir);
  while (!k.empty()) {
    if (k.back() != '\\' && k.back() != ':') k += '\\';
    dirs_.insert(k);
    k = DirOf(k.substr(0, k.size() - 1));
  }
}

// Puts a new File under the key even when one is there already. Handles open on the old one keep
// its bytes, while later opens find the new, empty one with its own inode. The directory is not
// checked here; that is up to the caller.
std::shared_ptr<MemEnv::File> MemEnv::MakeFile(const std::string& key) {
  auto f = std::make_shared<File>();
  f->key = key;
  f->name = key.substr(DirOf(key).size());
  f->time = PackedNow();
  f->inode = next_inode_++;
  files_[key] = f;
  return f;
}

platform::FileInfo MemEnv::InfoOf(const File& f) const {
  platform::FileInfo info;
  info.kind = platform::FileInfo::Kind::kRegular;
  info.links = 1;
  // The mode is worked out from the read-only attribute alone, and one link is reported because
  // each File has a single name here.
  info.mode = (f.attributes & platform::kAttrReadOnly) ? 0444 : 0644;
  info.ours = true;
  info.size = static_cast<int64_t>(f.data.size());
  info.device = 1;
  info.inode = f.inode;
  return info;
}

// Sets up a file for a test: it makes the directories that are missing, replaces a file of that
// name even if read-only, and adds nothing to the list of changes.
void MemEnv::PutFile(const std::string& dos_path, const std::string& bytes,
                     uint8_t attributes, uint32_t packed_time) {
  const std::string key = Key(dos_path);
  AddDirectory(DirOf(key));
  std::shared_ptr<File> f = MakeFile(key);
  f->data = bytes;
  f->attributes = attributes;
  f->time = packed_time;
}

bool MemEnv::HasFile(const std::string& dos_path) const { return files_.count(Key(dos_path)) != 0; }

std::string MemEnv::FileBytes(const std::string& dos_path) const {
  auto it = files_.find(Key(dos_path));
  return it == files_.end() ? std::string() : it->second->data;
}

void MemEnv::SetFileTimeOf(const std::string& dos_path, uint32_t packed_time) {
  auto it = files_.find(Key(dos_path));
  if (it != files_.end()) it->second->time = packed_time;
}

// Starts the counts and the list of changes afresh, but leaves the files, the open handles and the
// clock as they are.
void MemEnv::ResetCounters() {
  read_calls_ = 0;
  read_bytes_ = 0;
  clock_readings_ = 0;
  changes_.clear();
}

// The name must be in the stored form, with its closing separator: "C:\A" is not found where
// "C:\A\" is.
bool MemEnv::DirExists(const std::string& dir) const { return dirs_.count(dir) != 0; }

void MemEnv::Note(ChangeKind kind, const std::string& key, int64_t offset, int64_t length,
                  const std::string& other) {
  changes_.push_back(Change{kind, key, offset, length, other});
}

Status MemEnv::NewHandle(std::shared_ptr<File> file, uint8_t mode, Handle* out) {
  auto open = std::make_shared<OpenFile>();
  open->file = std::move(file);
  open->mode = mode;
  *out = next_handle_++;
  handles_[*out] = std::move(open);
  return kOk;
}

// The pointer is good only while some handle still refers to the OpenFile; closing the last one
// frees it.
MemEnv::OpenFile* MemEnv::Find(Handle h) {
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second.get();
}

Status MemEnv::Open(const std::string& path, uint8_t mode, Handle* out) {
  *out = platform::kNoHandle;
  const std::string key = Key(path);
  if (!DirExists(DirOf(key))) return kPathNotFound;
  auto it = files_.find(key);
  if (it == files_.end()) return kFileNotFound;
  // The low three bits of the mode are the access asked for; the bits above them are the sharing
  // mode, which is not enforced here. A read-only file opens for reading only.
  if ((mode & 7) != platform::kOpenRead && (it->second->attributes & platform::kAttrReadOnly)) {
    return kAccessDenied;
  }
  return NewHandle(it->second, mode, out);
}

Status MemEnv::Create(const std::string& path, Handle* out) {
  *out = platform::kNoHandle;
  const std::string key = Key(path);
  if (!DirExists(DirOf(key)) || key.empty() || key.back() == '\\') return kPathNotFound;
  auto it = files_.find(key);
  if (it != files_.end() && (it->second->attributes & platform::kAttrReadOnly)) {
    return kAccessDenied;
  }
  // An existing file is replaced rather than cut in place, so its attributes and inode go as well.
  std::shared_ptr<File> f = MakeFile(key);
  Note(ChangeKind::kCreate, key);
  return NewHandle(f, platform::kOpenReadWrite, out);
}

Status MemEnv::CreateNew(const std::string& path, Handle* out, uint32_t, platform::NewName) {
  *out = platform::kNoHandle;
  const std::string key = Key(path);
  // Directories are stored with a closing backslash, so the second test catches a directory that
  // already has this name.
  if (files_.count(key) != 0 || DirExists(key + "\\")) return kFileExists;
  return Create(path, out);
}

Status MemEnv::OpenNoFollow(const std::string& path, Handle* out) {
  return Open(path, platform::kModeReadDenyNone, out);
}

Status MemEnv::Read(Handle h, void* buf, uint32_t count, uint32_t* got) {
  *got = 0;
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  if ((f->mode & 7) == platform::kOpenWrite) return kAccessDenied;
  // A limit of 0 means none, though the calls are still counted. ReadAt comes through here too, so
  // both kinds of read share the one limit.
  if (++read_calls_ > max_read_calls && max_read_calls != 0) Spinning("reads", read_calls_);
  const std::string& data = f->file->data;
  // At or beyond the end nothing is copied and the answer is kOk with *got at 0, which is how a
  // caller sees the end. With 10 bytes in the file, position 8 and a count of 5, 2 bytes are
  // delivered.
  if (f->pos < static_cast<int64_t>(data.size())) {
    const uint32_t n = static_cast<uint32_t>(
        std::min<int64_t>(count, static_cast<int64_t>(data.size()) - f->pos));
    std::memcpy(buf, data.data() + f->pos, n);
    f->pos += n;
    *got = n;
  }
  read_bytes_ += *got;
  return kOk;
}

Status MemEnv::Write(Handle h, const void* buf, uint32_t count, uint32_t* put) {
  *put = 0;
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  if ((f->mode & 7) == platform::kOpenRead) return kAccessDenied;
  // A write of no bytes leaves the size, the time and the list of changes as they were.
  if (count == 0) return kOk;
  Note(ChangeKind::kWrite, f->file->key, f->pos, count);
  // All or nothing: a write that would pass the limit stores no part of its bytes. One that ends
  // exactly at 16777216 still fits.
  if (f->pos + static_cast<int64_t>(count) > kMaxFileSize) return kDiskFull;
  std::string& data = f->file->data;
  // A position beyond the end, left by a Seek, leaves a gap that is filled with zeros: with 4
  // bytes in the file, 2 bytes written at 10 make it 12 long, and bytes 4 to 9 are zero.
  if (static_cast<int64_t>(data.size()) < f->pos + count) data.resize(f->pos + count, '\0');
  std::memcpy(data.data() + f->pos, buf, count);
  f->pos += count;
  *put = count;
  f->file->time = PackedNow();
  return kOk;
}

// A positioned transfer is a positioning and a transfer that leave the
// handle's position where it was.
Status MemEnv::ReadAt(Handle h, int64_t offset, void* buf, uint32_t count, uint32_t* got) {
  *got = 0;
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  if (offset < 0) return kInvalidFunction;
  const int64_t kept = f->pos;
  f->pos = offset;
  const Status s = Read(h, buf, count, got);
  // Put back whether or not the read succeeded, since handles made by Duplicate share this
  // position.
  f->pos = kept;
  return s;
}

Status MemEnv::WriteAt(Handle h, int64_t offset, const void* buf, uint32_t count, uint32_t* put) {
  *put = 0;
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  if (offset < 0) return kInvalidFunction;
  const int64_t kept = f->pos;
  f->pos = offset;
  const Status s = Write(h, buf, count, put);
  f->pos = kept;
  return s;
}

Status MemEnv::Seek(Handle h, int64_t offset, platform::SeekFrom from, int64_t* pos) {
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  int64_t base = 0;
  if (from == platform::SeekFrom::kCurrent) base = f->pos;
  if (from == platform::SeekFrom::kEnd) base = static_cast<int64_t>(f->file->data.size());
  // Going beyond the end is allowed and does not change the size; only a later write does. A
  // result below 0 is refused and the position stays put.
  const int64_t to = base + offset;
  if (to < 0) return kInvalidFunction;
  f->pos = to;
  if (pos != nullptr) *pos = to;
  return kOk;
}

Status MemEnv::FileSize(Handle h, int64_t* size) {
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  *size = static_cast<int64_t>(f->file->data.size());
  return kOk;
}

// Drops this handle only. The OpenFile lives on while a duplicate holds it, and the File while a
// name or another handle does.
Status MemEnv::Close(Handle h) { return handles_.erase(h) != 0 ? kOk : kInvalidHandle; }

Status MemEnv::Duplicate(Handle h, Handle* out) {
  *out = platform::kNoHandle;
  auto it = handles_.find(h);
  if (it == handles_.end()) return kInvalidHandle;
  *out = next_handle_++;
  // Both numbers lead to the same OpenFile, so a read or seek through one moves the other.
  handles_[*out] = it->second;
  return kOk;
}

// Bytes are in place as soon as Write returns, so there is nothing to flush; the three calls only
// check the handle.
Status MemEnv::Commit(Handle h) { return Find(h) != nullptr ? kOk : kInvalidHandle; }
Status MemEnv::CommitData(Handle h) { return Commit(h); }
Status MemEnv::StartWriteback(Handle h) { return Commit(h); }

Status MemEnv::GetFileTime(Handle h, uint32_t* packed) {
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  *packed = f->file->time;
  return kOk;
}

Status MemEnv::SetFileTime(Handle h, uint32_t packed) {
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  Note(ChangeKind::kSetTime, f->file->key);
  f->file->time = packed;
  return kOk;
}

Status MemEnv::Erase(const std::string& path) {
  const std::string key = Key(path);
  if (!DirExists(DirOf(key))) return kPathNotFound;
  auto it = files_.find(key);
  if (it == files_.end()) return kFileNotFound;
  if (it->second->attributes & platform::kAttrReadOnly) return kAccessDenied;
  Note(ChangeKind::kErase, key);
  // Only the name goes. A handle still open on the file goes on reading and writing its bytes.
  files_.erase(it);
  return kOk;
}

Status MemEnv::Rename(const std::string& from, const std::string& to) {
  const std::string a = Key(from);
  const std::string b = Key(to);
  if (!DirExists(DirOf(a)) || !DirExists(DirOf(b))) return kPathNotFound;
  auto it = files_.find(a);
  if (it == files_.end()) return kFileNotFound;
  Note(ChangeKind::kRename, a, 0, 0, b);
  if (a == b) return kOk;
  std::shared_ptr<File> f = it->second;
  files_.erase(it);
  // The File itself moves, with its inode, time and attributes, and open handles follow it. Its
  // key must change too, since later writes through those handles are noted under it. A file
  // already at the new name loses that name.
  f->key = b;
  f->name = b.substr(DirOf(b).size());
  files_[b] = f;
  return kOk;
}

Status MemEnv::RenameNew(const std::string& from, const std::string& to) {
  if (files_.count(Key(to)) != 0) return kFileExists;
  return Rename(from, to);
}

Status MemEnv::CommitDirectory(const std::string& dir) {
  std::string k = Key(dir);
  if (!k.empty() && k.back() != '\\' && k.back() != ':') k += '\\';
  return DirExists(k) ? kOk : kPathNotFound;
}

Status MemEnv::HoldExclusive(const std::string& path, Handle* out) {
  *out = platform::kNoHandle;
  const std::string key = Key(path);
  auto it = files_.find(key);
  if (it != files_.end()) return NewHandle(it->second, platform::kOpenRead, out);
  if (!DirExists(key.empty() || key.back() == '\\' ? key : key + "\\")) return kFileNotFound;
  // A directory has no File, so the handle gets an empty one that is in no listing; this gives
  // calls such as StatHandle something to look at.
  return NewHandle(std::make_shared<File>(), platform::kOpenRead, out);
}

Status MemEnv::Stat(const std::string& path, bool, platform::FileInfo* out) {
  *out = platform::FileInfo{};
  const std::string key = Key(path);
  auto it = files_.find(key);
  if (it != files_.end()) {
    *out = InfoOf(*it->second);
    return kOk;
  }
  // An empty key, as "." gives, counts as a directory whether or not it is in dirs_.
  if (key.empty() || DirExists(key.back() == '\\' ? key : key + "\\")) {
    out->kind = platform::FileInfo::Kind::kDirectory;
    out->links = 2;
    out->mode = 0755;
    out->ours = true;
    out->device = 1;
    return kOk;
  }
  return DirExists(DirOf(key)) ? kFileNotFound : kPathNotFound;
}

Status MemEnv::StatHandle(Handle h, platform::FileInfo* out) {
  *out = platform::FileInfo{};
  OpenFile* f = Find(h);
  if (f == nullptr) return kInvalidHandle;
  *out = InfoOf(*f->file);
  return kOk;
}

Status MemEnv::EraseEntry(const std::string& path, const platform::FileInfo& expected) {
  auto it = files_.find(Key(path));
  // The inode tells whether the name still leads to the file the caller looked at; one put there
  // since has another number and is kept. A missing file falls through to Erase, which picks the
  // error.
  if (it != files_.end() && it->second->inode != expected.inode) return kFileExists;
  return Erase(path);
}

Status MemEnv::MakeDirectory(const std::string& path, uint32_t) {
  const std::string key = Key(path);
  if (!DirExists(DirOf(key))) return kPathNotFound;
  if (files_.count(key) != 0 || DirExists(key + "\\")) return kFileExists;
  AddDirectory(key);
  // The closing backslash marks the entry as a directory in the list of changes.
  Note(ChangeKind::kCreate, key + "\\");
  return kOk;
}

Status MemEnv::RemoveDirectory(const std::string& path) {
  std::string dir = Key(path);
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  if (!DirExists(dir)) return kPathNotFound;
  for (auto it = files_.begin(); it != files_.end();) {
    // Matches files directly in the directory; those further down have a longer DirOf.
    if (DirOf(it->first) == dir) {
      Note(ChangeKind::kErase, it->first);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& d : dirs_) {
    // Finds directories below this one. The closing backslash keeps neighbours out: "C:\AB\" does
    // not begin with "C:\A\".
    if (d != dir && d.rfind(dir, 0) == 0) return kAccessDenied;
  }
  dirs_.erase(dir);
  Note(ChangeKind::kErase, dir);
  return kOk;
}

Status MemEnv::CheckAccess(const std::string& path, uint8_t access) {
  const std::string key = Key(path);
  auto it = files_.find(key);
  if (it == files_.end()) {
    if (DirExists(key.empty() || key.back() == '\\' ? key : key + "\\")) return kOk;
    return DirExists(DirOf(key)) ? kFileNotFound : kPathNotFound;
  }
  if ((access & platform::kMayWrite) && (it->second->attributes & platform::kAttrReadOnly)) {
    return kAccessDenied;
  }
  return kOk;
}

Status MemEnv::OpenAppend(const std::string& path, Handle* out) {
  *out = platform::kNoHandle;
  const std::string key = Key(path);
  if (!DirExists(DirOf(key)) || key.empty() || key.back() == '\\') return kPathNotFound;
  auto it = files_.find(key);
  std::shared_ptr<File> f;
  if (it != files_.end()) {
    f = it->second;
  } else {
    f = MakeFile(key);
    Note(ChangeKind::kCreate, key);
  }
  Status s = NewHandle(f, platform::kOpenWrite, out);
  // Writing starts after the bytes already there; NewHandle alone would leave the position at the
  // start.
  if (s == kOk) Find(*out)->pos = static_cast<int64_t>(f->data.size());
  return s;
}

// Locks are not kept, so no two handles ever conflict; only the handle is checked.
Status MemEnv::LockRegion(Handle h, uint32_t, uint32_t) {
  return Find(h) != nullptr ? kOk : kInvalidHandle;
}

Status MemEnv::UnlockRegion(Handle h, uint32_t, uint32_t) {
  return Find(h) != nullptr ? kOk : kInvalidHandle;
}

Status MemEnv::FindFirst(const std::string& pattern, uint8_t attributes,
                         platform::DirSearch* search, platform::DirEntry* out) {
  search->entries.clear();
  search->next = 0;
  const std::string key = Key(pattern);
  const std::string dir = DirOf(key);
  const std::string name = key.substr(dir.size());
  if (!DirExists(dir)) return kPathNotFound;
  // The keys are sorted, so those that begin with the directory stand together: the walk starts at
  // the first and stops at the first that differs. Keys with a further backslash lie in
  // subdirectories and are passed over.
  for (auto it = files_.lower_bound(dir); it != files_.end(); ++it) {
    const std::string& k = it->first;
    if (k.compare(0, dir.size(), dir) != 0) break;
    if (k.find('\\', dir.size()) != std::string::npos) continue;
    const File& f = *it->second;
    if ((f.attributes & platform::kAttrHidden) && !(attributes & platform::kAttrHidden)) continue;
    if (!platform::WildcardMatch(name, f.name)) continue;
    search->entries.push_back(platform::DirEntry{
        f.name, static_cast<int64_t>(f.data.size()), f.attributes, f.time});
  }
  // The matches are copied into the search up front, so files made or erased afterwards do not
  // disturb the calls of FindNext.
  return FindNext(search, out);
}

Status MemEnv::FindNext(platform::DirSearch* search, platform::DirEntry* out) {
  if (search->next >= search->entries.size()) return kNoMoreFiles;
  *out = search->entries[search->next++];
  return kOk;
}

bool MemEnv::GetEnvVar(const std::string& name, std::string* value) {
  auto it = env_vars.find(name);
  if (it == env_vars.end()) return false;
  *value = it->second;
  return true;
}

Status MemEnv::RunProgram(const std::string& program, const std::vector<std::string>& args,
                          int* exit_code) {
  RunEnd end;
  return RunProgramFor(program, args, "", 0, exit_code, &end);
}

Status MemEnv::RunProgramFor(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, uint32_t, int* exit_code, RunEnd* end) {
  *exit_code = 0;
  *end = RunEnd::kExited;
  // Without a run_program hook no program exists. With one, its answer says how the run ended and
  // it may set the exit code, which is 0 until then.
  if (!run_program) return kFileNotFound;
  *end = run_program(program, args, dir, exit_code);
  return kOk;
}

// Each reading moves the clock on by 10 ms, so a loop that waits for a time to pass does come to
// its end, and one that does not is stopped by the limit.
void MemEnv::Tick() {
  fake_ms_ += 10;
  if (++clock_readings_ > max_clock_readings && max_clock_readings != 0) {
    Spinning("clock readings", clock_readings_);
  }
}

uint32_t MemEnv::PackedNow() const {
  // Seconds since the default time, which lies at 12:00:00.
  const uint64_t s = 12 * 3600 + fake_ms_ / 1000;
  const uint32_t hour = static_cast<uint32_t>((s / 3600) % 24);
  const uint32_t minute = static_cast<uint32_t>((s / 60) % 60);
  const uint32_t second = static_cast<uint32_t>(s % 60);
  // The upper half keeps the date of kDefaultTime, and the lower half packs the time with seconds
  // in steps of two. At 61000 ms the time is 12:01:01, stored as 12, 1 and 0. Taking a stamp does
  // not move the clock.
  return (kDefaultTime & 0xFFFF0000u) | (hour << 11) | (minute << 5) | (second / 2);
}

platform::DosDate MemEnv::GetDate() {
  Tick();
  // The date stands still even when the time of day passes midnight; the call still counts as a
  // clock reading.
  return platform::DosDate{1996, 2, 28, 3};
}

platform::DosTime MemEnv::GetTime() {
  Tick();
  const uint64_t ms = 12 * 3600000ull + fake_ms_;
  platform::DosTime t;
  t.hour = static_cast<uint8_t>((ms / 3600000) % 24);
  t.minute = static_cast<uint8_t>((ms / 60000) % 60);
  t.second = static_cast<uint8_t>((ms / 1000) % 60);
  t.hundredths = static_cast<uint8_t>((ms / 10) % 100);
  return t;
}

platform::LocalTime MemEnv::GetLocalTime() {
  platform::LocalTime t;
  t.date = GetDate();
  // This is a second reading, so one call moves the clock by 20 ms and counts twice.
  t.time = GetTime();
  return t;
}

uint64_t MemEnv::MonotonicMicros() {
  Tick();
  return fake_ms_ * 1000;
}

uint32_t MemEnv::TickCounter() {
  Tick();
  // The PC timer runs at about 18.2 ticks a second: 10000 ms give 182 ticks, and 50 ms still give
  // 0.
  return static_cast<uint32_t>(fake_ms_ * 182 / 10000);
}

uint16_t MemEnv::TimerService(bool* midnight) {
  *midnight = false;
  // Keeps the low 16 bits, so the count wraps from 65535 to 0, and midnight is never reported.
  return static_cast<uint16_t>(TickCounter());
}

}  // namespace vantor::platform
