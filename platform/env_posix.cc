// The POSIX Env. The traps of standing in for DOS on Linux are handled here:
// region locks that belong to one handle, SHARE's refusal of other handles'
// reads and writes of locked bytes, the read-only attribute for root, and
// case-insensitive names (path_map.cc).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "platform/dos_time.h"
#include "platform/env.h"
#include "platform/interrupts.h"
#include "platform/lock_errors.h"
#include "platform/path_map.h"

extern char** environ;

namespace vantor::platform {

namespace {

Status FromErrno(int err, Status io_default = kGeneralFailure) {
  switch (err) {
    case ENOENT: return kFileNotFound;
    // A name too long for the file system, or a loop of links, is a path
    // that cannot be found, as DOS says of a path beyond its limits.
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case EEXIST: return kFileExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kDiskFull;
    case EAGAIN: return kLockViolation;
    case ENOMEM: return kNotEnoughMemory;
    default: return io_default;
  }
}

}  // namespace

Status FromLockErrno(int err) {
  switch (err) {
    case EAGAIN:
    case EACCES: return kLockViolation;
    // NFS without its lock daemon; file systems without open-file-
    // description locks.
    case ENOLCK:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return kInvalidFunction;
    default: return FromErrno(err);
  }
}

namespace {

bool IsReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// File systems that give every file one owner and one mode, whatever the
// files are: their owners and modes say nothing. The answer is a device's,
// and asked once for each.
bool KeepsOwners(dev_t device, int fd_or_minus, const char* path) {
  static std::map<dev_t, bool>* known = new std::map<dev_t, bool>;
  auto it = known->find(device);
  if (it != known->end()) return it->second;
  struct statfs fs;
  const int r = fd_or_minus >= 0 ? ::fstatfs(fd_or_minus, &fs) : ::statfs(path, &fs);
  if (r != 0) return true;
  bool keeps = true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT (msdos, vfat)
    case 0x2011BAB0:  // exFAT
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
      keeps = false;
      break;
    default:
      break;
  }
  (*known)[device] = keeps;
  return keeps;
}

// The effective user does not change while the program runs.
uid_t EffectiveUser() {
  static const uid_t euid = ::geteuid();
  return euid;
}

FileInfo InfoOf(const struct stat& st, bool owners_kept) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::kSymlink;
  } else if (S_ISFIFO(st.st_mode)) {
    info.kind = FileInfo::Kind::kFifo;
  }
  info.links = static_cast<uint32_t>(st.st_nlink);
  info.mode = st.st_mode & 07777;
  info.ours = st.st_uid == EffectiveUser();
  info.size = st.st_size;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.owners_kept = owners_kept;
  return info;
}

uint32_t PackTime(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  DosDateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  if (d.year < 1980) return PackDosDateTime({1980, 1, 1, 0, 0, 0});
  if (d.year > 2107) return PackDosDateTime({2107, 12, 31, 23, 59, 58});
  return PackDosDateTime(d);
}

// A time release sleeps one step of the DOS clock (a hundredth of a
// second). A millisecond woke a waiting process a thousand times a second,
// each time to read the clock; at a hundredth a delay, which reads its
// clock after every release, still ends within one step of the DOS clock
// (a PC tick is 55 ms).
void SleepOneClockStep() {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

struct Lock {
  uint32_t offset;
  uint32_t length;
};

struct OpenFile {
  std::vector<Lock> locks;  // regions this handle holds
};

class PosixEnv : public Env {
 public:
  PosixEnv() {
    const char* no_color = std::getenv("NO_COLOR");
    ansi_ = ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr);
  }

  Status Open(const std::string& path, uint8_t mode, Handle* out) override {
    *out = kNoHandle;
    std::string host;
    Status s = MapPath(this, path, PathUse::kExisting, &host);
    if (s != kOk) return s;
    int flags;
    switch (mode & 0x07) {
      case kOpenRead: flags = O_RDONLY; break;
      case kOpenWrite: flags = O_WRONLY; break;
      case kOpenReadWrite: flags = O_RDWR; break;
      default: return kInvalidFunction;
    }
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return FromErrno(errno);
    if (S_ISDIR(st.st_mode)) return kAccessDenied;
    // DOS refuses write access to a read-only file for everybody; root on
    // Linux would be let through, so the attribute is checked here.
    if (flags != O_RDONLY && IsReadOnly(st)) return kAccessDenied;
    return OpenRegular(host, flags, out);
  }

  Status OpenNoFollow(const std::string& path, Handle* out) override {
    *out = kNoHandle;
    std::string host;
    Status s = MapPath(this, path, PathUse::kExisting, &host);
    if (s != kOk) return s;
    s = OpenRegular(host, O_RDONLY | O_NOFOLLOW, out);
    if (s != kOk) return s;
    struct stat st;
    if (::fstat(*out, &st) != 0 || st.st_nlink != 1) {
      Close(*out);
      *out = kNoHandle;
      return kAccessDenied;
    }
    return kOk;
  }

  // A name that is not taken is created exclusively; an existing file is
  // truncated, but only a regular one reached without a link in the last
  // component, so that nothing is created or emptied elsewhere.
  Status Create(const std::string& path, Handle* out) override {
    *out = kNoHandle;
    std::string host;
    Status s = MapPath(this, path, PathUse::kCreate, &host);
    if (s != kOk) return s;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return Adopt(fd, out);
      if (errno != EEXIST) return FromErrno(errno);
      struct stat st;
      if (::lstat(host.c_str(), &st) != 0) continue;  // gone again: try the create
      if (!S_ISREG(st.st_mode) || IsReadOnly(st)) return kAccessDenied;
      const int old = ::open(host.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (old < 0) {
        if (errno == ENOENT) continue;
        return errno == ELOOP ? kAccessDenied : FromErrno(errno);
      }
      struct stat now;
      if (::fstat(old, &now) != 0 || !S_ISREG(now.st_mode) || ::ftruncate(old, 0) != 0) {
        ::close(old);
        return kAccessDenied;
      }
      ClearNonBlocking(old);
      return Adopt(old, out);
    }
    return kAccessDenied;
  }

  Status CreateNew(const std::string& path, Handle* out, uint32_t mode, NewName name) override {
    *out = kNoHandle;
    std::string host;
    Status s = MapPath(this, path, name == NewName::kAsGiven ? PathUse::kCreateAsGiven : PathUse::kCreate,
                       &host);
    if (s != kOk) return s;
    // O_EXCL refuses any entry at the name, a symbolic link included,
    // dangling or not.
    return Adopt(::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777)),
                 out);
  }

  Status Read(Handle h, void* buf, uint32_t count, uint32_t* got) override {
    *got = 0;
    if (files_.count(h) == 0) return kInvalidHandle;
    if (count > 0) {
      Status s = CheckForeignLock(h, count, F_RDLCK);
      if (s != kOk) return s;
    }
    auto* p = static_cast<uint8_t*>(buf);
    while (*got < count) {
      ssize_t n = ::read(h, p + *got, count - *got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A known handle opened without read access: DOS says access denied.
        return errno == EBADF ? kAccessDenied : FromErrno(errno, kReadFault);
      }
      if (n == 0) break;
      *got += static_cast<uint32_t>(n);
    }
    return kOk;
  }

  Status Write(Handle h, const void* buf, uint32_t count, uint32_t* put) override {
    *put = 0;
    if (files_.count(h) == 0) return kInvalidHandle;
    if (count == 0) return kOk;
    Status s = CheckForeignLock(h, count, F_WRLCK);
    if (s != kOk) return s;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (*put < count) {
      ssize_t n = ::write(h, p + *put, count - *put);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A known handle opened without write access: DOS says access denied.
        return errno == EBADF ? kAccessDenied : FromErrno(errno, kWriteFault);
      }
      if (n == 0) return kDiskFull;
      *put += static_cast<uint32_t>(n);
    }
    return kOk;
  }

  Status ReadAt(Handle h, int64_t offset, void* buf, uint32_t count, uint32_t* got) override {
    *got = 0;
    if (files_.count(h) == 0) return kInvalidHandle;
    if (offset < 0) return kInvalidFunction;
    if (count > 0) {
      Status s = CheckForeignLockAt(h, offset, count, F_RDLCK);
      if (s != kOk) return s;
    }
    auto* p = static_cast<uint8_t*>(buf);
    while (*got < count) {
      ssize_t n = ::pread(h, p + *got, count - *got, static_cast<off_t>(offset + *got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EBADF ? kAccessDenied : FromErrno(errno, kReadFault);
      }
      if (n == 0) break;
      *got += static_cast<uint32_t>(n);
    }
    return kOk;
  }

  Status WriteAt(Handle h, int64_t offset, const void* buf, uint32_t count, uint32_t* put) override {
    *put = 0;
    if (files_.count(h) == 0) return kInvalidHandle;
    if (offset < 0) return kInvalidFunction;
    if (count == 0) return kOk;
    Status s = CheckForeignLockAt(h, offset, count, F_WRLCK);
    if (s != kOk) return s;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (*put < count) {
      ssize_t n = ::pwrite(h, p + *put, count - *put, static_cast<off_t>(offset + *put));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EBADF ? kAccessDenied : FromErrno(errno, kWriteFault);
      }
      if (n == 0) return kDiskFull;
      *put += static_cast<uint32_t>(n);
    }
    return kOk;
  }

  Status Seek(Handle h, int64_t offset, SeekFrom from, int64_t* pos) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    int whence = from == SeekFrom::kStart ? SEEK_SET
                 : from == SeekFrom::kCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(h, static_cast<off_t>(offset), whence);
    if (r < 0) return errno == EINVAL ? kInvalidFunction : FromErrno(errno);
    if (pos != nullptr) *pos = r;
    return kOk;
  }

  Status FileSize(Handle h, int64_t* size) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    struct stat st;
    if (::fstat(h, &st) != 0) return FromErrno(errno);
    *size = st.st_size;
    return kOk;
  }

  Status Close(Handle h) override {
    auto it = files_.find(h);
    if (it == files_.end()) return kInvalidHandle;
    files_.erase(it);
    // Only the last descriptor of an open file description ends its OFD
    // locks, so closing a duplicate leaves the original's locks in place,
    // as DOS does.
    if (::close(h) != 0 && errno != EINTR) return FromErrno(errno, kWriteFault);
    return kOk;
  }

  Status Duplicate(Handle h, Handle* out) override {
    *out = kNoHandle;
    if (files_.count(h) == 0) return kInvalidHandle;
    return Adopt(::fcntl(h, F_DUPFD_CLOEXEC, 0), out);
  }

  Status Commit(Handle h) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    if (::fsync(h) != 0) return FromErrno(errno, kWriteFault);
    return kOk;
  }

  Status CommitData(Handle h) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    if (::fdatasync(h) != 0) return FromErrno(errno, kWriteFault);
    return kOk;
  }

  Status StartWriteback(Handle h) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    if (::sync_file_range(h, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return kOk;
    // Pipes, and file systems that leave the writeback to the flush.
    if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return kInvalidFunction;
    }
    return FromErrno(errno, kWriteFault);
  }

  Status SetMode(Handle h, uint32_t mode) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    if (::fchmod(h, static_cast<mode_t>(mode & 07777)) != 0) return FromErrno(errno);
    return kOk;
  }

  Status SetOwner(Handle h, uint32_t owner, uint32_t group) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    // (uid_t)-1 and (gid_t)-1 are fchown's own "leave it".
    if (::fchown(h, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
      return FromErrno(errno);
    }
    return kOk;
  }

  Status GetFileTime(Handle h, uint32_t* packed) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    struct stat st;
    if (::fstat(h, &st) != 0) return FromErrno(errno);
    *packed = PackTime(st.st_mtime);
    return kOk;
  }

  Status SetFileTime(Handle h, uint32_t packed) override {
    if (files_.count(h) == 0) return kInvalidHandle;
    DosDateTime d = UnpackDosDateTime(packed);
    struct tm tm = {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    if (::futimens(h, times) != 0) return FromErrno(errno);
    return kOk;
  }

  Status Erase(const std::string& path) override {
    std::string host;
    Status s = MapPath(this, path, PathUse::kExisting, &host);
    if (s != kOk) return s;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return FromErrno(errno);
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return kAccessDenied;
    if (::unlink(host.c_str()) != 0) return FromErrno(errno);
    return kOk;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::string host_from, host_to;
    Status s = MapPath(this, from, PathUse::kExisting, &host_from);
    if (s != kOk) return s;
    s = MapPath(this, to, PathUse::kCreate, &host_to);
    if (s != kOk) return s;
    if (::rename(host_from.c_str(), host_to.c_str()) != 0) return FromErrno(errno);
    return kOk;
  }

  Status RenameNew(const std::string& from, const std::string& to) override {
    std::string host_from, host_to;
    Status s = MapPath(this, from, PathUse::kExisting, &host_from);
    if (s != kOk) return s;
    // An existing name in another case is the same name, as on DOS.
    s = MapPath(this, to, PathUse::kCreate, &host_to);
    if (s != kOk) return s;
    if (::renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) == 0) {
      return kOk;
    }
    const int err = errno;
    if (err == EEXIST) return kFileExists;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) return kInvalidFunction;
    return FromErrno(err);
  }

  Status LinkNew(const std::string& from, const std::string& to) override {
    std::string host_from, host_to;
    Status s = MapPath(this, from, PathUse::kExisting, &host_from);
    if (s != kOk) return s;
    s = MapPath(this, to, PathUse::kCreate, &host_to);
    if (s != kOk) return s;
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never
    // what it points to.
    if (::linkat(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), 0) == 0) return kOk;
    const int err = errno;
    if (err == EEXIST) return kFileExists;
    if (err == EPERM || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) return kInvalidFunction;
    return FromErrno(err);
  }

  Status CommitDirectory(const std::string& dir) override {
    std::string host = ".";
    if (!dir.empty()) {
      Status s = MapPath(this, dir, PathUse::kExisting, &host);
      if (s != kOk) return s == kFileNotFound ? kPathNotFound : s;
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno == ENOENT ? ENOTDIR : errno);
    int r = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (r == 0) return kOk;
    // Some shared file systems cannot sync a directory; that is no I/O
    // error, and the callers decide whether the files' flushes suffice.
    if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) return kInvalidFunction;
    return FromErrno(err, kWriteFault);
  }

  Status HoldExclusive(const std::string& path, Handle* out) override {
    *out = kNoHandle;
    std::string host = ".";
    if (!path.empty() && path != ".") {
      Status s = MapPath(this, path, PathUse::kExisting, &host);
      if (s != kOk) return s;
    }
    // Without waiting: a FIFO at the name must not hold the run.
    int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? kLockViolation : kInvalidFunction;
    }
    files_[fd] = OpenFile{};
    *out = fd;
    return kOk;
  }

  Status Stat(const std::string& path, bool follow, FileInfo* out) override {
    *out = FileInfo{};
    std::string host = ".";
    if (!path.empty() && path != ".") {
      Status s = MapPath(this, path, PathUse::kExisting, &host);
      if (s != kOk) return s;
    }
    struct stat st;
    if ((follow ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st)) != 0) {
      return FromErrno(errno);
    }
    *out = InfoOf(st, KeepsOwners(st.st_dev, -1, host.c_str()));
    return kOk;
  }

  Status StatHandle(Handle h, FileInfo* out) override {
    *out = FileInfo{};
    if (files_.count(h) == 0) return kInvalidHandle;
    struct stat st;
    if (::fstat(h, &st) != 0) return FromErrno(errno);
    *out = InfoOf(st, KeepsOwners(st.st_dev, h, nullptr));
    return kOk;
  }

  Status EraseEntry(const std::string& path, const FileInfo& expected) override {
    std::string host;
    Status s = MapPath(this, path, PathUse::kExisting, &host);
    if (s != kOk) return s;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return FromErrno(errno);
    if (st.st_dev != expected.device || st.st_ino != expected.inode) return kFileExists;
    if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return kAccessDenied;
    if (::unlink(host.c_str()) != 0) return FromErrno(errno);
    return kOk;
  }

  Status MakeDirectory(const std::string& path, uint32_t mode) override {
    std::string host;
    Status s = MapPath(this, path, PathUse::kCreate, &host);
    if (s != kOk) return s;
    if (::mkdir(host.c_str(), static_cast<mode_t>(mode)) != 0) return FromErrno(errno);
    return kOk;
  }

  Status RemoveDirectory(const std::string& path) override {
    std::string host;
    Status s = MapPath(this, path, PathUse::kExisting, &host);
    if (s != kOk) return s;
    const int dfd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return FromErrno(errno == ENOENT ? ENOTDIR : errno);
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      return kAccessDenied;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) ::unlinkat(dfd, name.c_str(), 0);
    ::closedir(d);
    if (::rmdir(host.c_str()) != 0) return FromErrno(errno == ENOTEMPTY ? EACCES : errno);
    return kOk;
  }

  Status CheckAccess(const std::string& path, uint8_t access) override {
    std::string host = ".";
    if (!path.empty() && path != ".") {
      Status s = MapPath(this, path, PathUse::kExisting, &host);
      if (s != kOk) return s;
    }
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return FromErrno(errno);
    int mode = 0;
    if (access & kMayCreateIn) {
      if (!S_ISDIR(st.st_mode)) return kPathNotFound;
      mode |= W_OK | X_OK;
    }
    if ((access & kMayWrite) != 0 && IsReadOnly(st)) return kAccessDenied;
    if ((access & (kMayRead | kMayWrite)) != 0 && S_ISDIR(st.st_mode)) return kAccessDenied;
    if (access & kMayRun) {
      // Root passes every X_OK check of a file with any execute bit, and
      // of every directory; neither a directory nor a file without one can
      // be run by anybody.
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return kAccessDenied;
      mode |= X_OK;
    }
    if (access & kMayRead) mode |= R_OK;
    if (access & kMayWrite) mode |= W_OK;
    if (mode == 0) return kOk;
    if (::faccessat(AT_FDCWD, host.c_str(), mode, AT_EACCESS) != 0) return FromErrno(errno);
    return kOk;
  }

  Status OpenAppend(const std::string& path, Handle* out) override {
    *out = kNoHandle;
    std::string host;
    Status s = MapPath(this, path, PathUse::kCreate, &host);
    if (s != kOk) return s;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // A new file is made exclusively; an existing one is opened without
      // following a link and without waiting, so that a FIFO planted at the
      // name cannot hold the open. Only a regular file is kept.
      int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (fd < 0 && errno == EEXIST) {
        fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: make it
      }
      if (fd < 0) return errno == ELOOP || errno == ENXIO ? kAccessDenied : FromErrno(errno);
      // A second name of the file may be anybody's file that lines would be
      // added to.
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return kAccessDenied;
      }
      ClearNonBlocking(fd);
      return Adopt(fd, out);
    }
    return kAccessDenied;
  }

  // Region locks are Linux open-file-description locks. Classic fcntl
  // locks belong to the process and vanish when any descriptor of the file
  // is closed, and they do not exclude other opens in the same process;
  // DOS locks belong to one handle. OFD locks exclude every other open file
  // description, in this process or another, which is the DOS behaviour.
  Status LockRegion(Handle h, uint32_t offset, uint32_t length) override {
    auto it = files_.find(h);
    if (it == files_.end()) return kInvalidHandle;
    if (length == 0) return kOk;
    // DOS refuses a lock that overlaps one of the same handle; OFD locks
    // would merge it silently.
    for (const Lock& l : it->second.locks) {
      if (Overlaps(l.offset, l.length, offset, length)) return kLockViolation;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    if (::fcntl(h, F_OFD_SETLK, &fl) != 0) return FromLockErrno(errno);
    it->second.locks.push_back({offset, length});
    return kOk;
  }

  Status UnlockRegion(Handle h, uint32_t offset, uint32_t length) override {
    auto it = files_.find(h);
    if (it == files_.end()) return kInvalidHandle;
    if (length == 0) return kOk;
    auto& locks = it->second.locks;
    auto lock = std::find_if(locks.begin(), locks.end(), [&](const Lock& l) {
      return l.offset == offset && l.length == length;
    });
    if (lock == locks.end()) return kLockViolation;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    if (::fcntl(h, F_OFD_SETLK, &fl) != 0) return FromLockErrno(errno);
    locks.erase(lock);
    return kOk;
  }

  // The kernel names the process of a classic POSIX lock (l_pid) and none
  // for an open-file-description lock (-1), which is what another vantor
  // or a BBS on this platform takes.
  Status FindLockHolder(Handle h, uint32_t offset, uint32_t length, LockHolder* out) override {
    *out = LockHolder{};
    if (files_.count(h) == 0) return kInvalidHandle;
    if (length == 0) return kOk;  // l_len 0 would mean "to the end of the file"
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    if (::fcntl(h, F_OFD_GETLK, &fl) != 0) return FromLockErrno(errno);
    if (fl.l_type == F_UNLCK) return kOk;
    out->held = true;
    out->pid = fl.l_pid > 0 ? static_cast<uint32_t>(fl.l_pid) : 0;
    return kOk;
  }

  Status FindFirst(const std::string& pattern, uint8_t attributes,
                   DirSearch* search, DirEntry* out) override {
    search->entries.clear();
    search->next = 0;
    std::string dir, name;
    SplitDosPath(pattern, &dir, &name);
    std::string host = ".";
    if (!dir.empty()) {
      Status s = MapPath(this, dir, PathUse::kExisting, &host);
      if (s != kOk) return s == kFileNotFound ? kPathNotFound : s;
    }
    struct stat dir_st;
    if (::stat(host.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return kPathNotFound;
    std::vector<std::string> candidates;
    if (name.find_first_of("*?") == std::string::npos) {
      // A name without wildcards names at most one entry: look it up
      // rather than read the whole directory, which would make every
      // "does this message exist" a walk of the netmail folder.
      std::string found;
      if (!name.empty() && MapPath(this, pattern, PathUse::kExisting, &found) == kOk) {
        candidates.push_back(found.substr(found.find_last_of('/') + 1));
      }
    } else {
      DIR* d = ::opendir(host.c_str());
      if (d == nullptr) return errno == EACCES ? kAccessDenied : kPathNotFound;
      while (struct dirent* e = ::readdir(d)) {
        std::string entry = e->d_name;
        if (entry != "." && entry != ".." && WildcardMatch(name, entry)) {
          candidates.push_back(std::move(entry));
        }
      }
      ::closedir(d);
    }
    for (const std::string& entry : candidates) {
      struct stat st;
      std::string full = host == "/" ? "/" + entry : host + "/" + entry;
      if (::stat(full.c_str(), &st) != 0) continue;
      DirEntry de;
      de.name = entry;
      de.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
      de.packed_time = PackTime(st.st_mtime);
      if (S_ISDIR(st.st_mode)) {
        de.attributes |= kAttrDirectory;
      } else if (S_ISREG(st.st_mode)) {
        de.attributes |= kAttrArchive;
      } else {
        continue;
      }
      if (IsReadOnly(st)) de.attributes |= kAttrReadOnly;
      if (entry[0] == '.') de.attributes |= kAttrHidden;
      // Read-only and archive files are always found; hidden files and
      // directories only when the mask asks for them.
      if ((de.attributes & kAttrDirectory) && !(attributes & kAttrDirectory)) continue;
      if ((de.attributes & kAttrHidden) && !(attributes & kAttrHidden)) continue;
      search->entries.push_back(std::move(de));
    }
    std::sort(search->entries.begin(), search->entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return FindNext(search, out);
  }

  Status FindNext(DirSearch* search, DirEntry* out) override {
    if (search->next >= search->entries.size()) return kNoMoreFiles;
    *out = search->entries[search->next++];
    return kOk;
  }

  bool GetEnvVar(const std::string& name, std::string* value) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    *value = v;
    return true;
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(::getpid()); }

  Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                    int* exit_code) override {
    RunEnd end;
    return RunProgramFor(program, args, "", 0, exit_code, &end);
  }

  Status RunProgramFor(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, uint32_t limit_seconds, int* exit_code,
                       RunEnd* end) override {
    *exit_code = -1;
    *end = RunEnd::kExited;
    std::string host = program;
    bool search_path = program.find_first_of("\\/") == std::string::npos &&
                       !(program.size() >= 2 && program[1] == ':');
    if (!search_path) {
      Status s = MapPath(this, program, PathUse::kExisting, &host);
      if (s != kOk) return s;
      // The program is named from this directory, whichever it runs in.
      if (!host.empty() && host[0] != '/') {
        std::string absolute;
        if (AbsoluteHostPath(this, program, &absolute) == kOk) host = absolute;
      }
    }
    std::string host_dir;
    if (!dir.empty()) {
      Status s = MapPath(this, dir, PathUse::kExisting, &host_dir);
      if (s != kOk) return s == kFileNotFound ? kPathNotFound : s;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child starts as a program started from a shell would: nothing
    // held back (a shared file may be locked here, with the termination
    // signals held), and the default action for every caught signal.
    // A program asked to end starts nothing more.
    if (TerminationSignal() != 0) {
      *end = RunEnd::kInterrupted;
      return kOk;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!host_dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, host_dir.c_str());
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own, so that stopping it also stops what it started
    // (a wrapper script's encoder).
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                          POSIX_SPAWN_SETPGROUP);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid;
    int r = search_path
                ? ::posix_spawnp(&pid, host.c_str(), &actions, &attr, argv.data(), environ)
                : ::posix_spawn(&pid, host.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (r == EACCES && search_path && !OnSearchPath(program)) return kFileNotFound;
    if (r != 0) return FromErrno(r);

    struct timespec started;
    ::clock_gettime(CLOCK_MONOTONIC, &started);
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return FromErrno(errno);
      if (TerminationSignal() != 0) {
        *end = RunEnd::kInterrupted;
      } else if (limit_seconds != 0) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t elapsed_ns = (static_cast<int64_t>(now.tv_sec) - started.tv_sec) *
                                       1000000000LL + (now.tv_nsec - started.tv_nsec);
        if (elapsed_ns >= static_cast<int64_t>(limit_seconds) * 1000000000LL) {
          *end = RunEnd::kTimedOut;
        }
      }
      if (*end != RunEnd::kExited) {
        StopChild(pid);
        return kOk;
      }
      struct timespec pause = {0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return kOk;
  }

  bool ProcessExists(uint32_t pid) override {
    return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  }

  bool RunningAsRoot() override { return EffectiveUser() == 0; }

  Identity ProcessIdentity() override {
    Identity id;
    id.user = EffectiveUser();
    id.group = ::getegid();
    // The only way to read the umask is to set it; it is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    id.umask = mask;
    return id;
  }

  bool UserInGroup(uint32_t user, uint32_t group) override {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(user), &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr) {
      return false;
    }
    if (pw.pw_gid == static_cast<gid_t>(group)) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i) {
      if (groups[static_cast<size_t>(i)] == static_cast<gid_t>(group)) return true;
    }
    return false;
  }

  // Asks a child to end, then ends it, and waits for it.
  static void StopChild(pid_t pid) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      struct timespec pause = {0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The mask is saved when the signals are first held back and put back
  // when they are let through: a signal that the parent had blocked on
  // purpose stays blocked.
  void DeferTermination(bool defer) override {
    if (defer) {
      if (defer_depth_++ > 0) return;
      sigset_t set;
      sigemptyset(&set);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
      ::sigprocmask(SIG_BLOCK, &set, &saved_mask_);
      return;
    }
    if (defer_depth_ == 0 || --defer_depth_ > 0) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (sigismember(&saved_mask_, sig) == 0) sigaddset(&set, sig);
    }
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }

  // Every reading of the date or the time is one reading of the precise
  // clock, both taken from it. time() reads the kernel's coarse clock,
  // which lags CLOCK_REALTIME by up to a tick (a few milliseconds): a date
  // from the one and a time from the other put a stamp taken just after
  // midnight on the day before.
  DosDate GetDate() override { return ReadLocalTime().date; }
  DosTime GetTime() override { return ReadLocalTime().time; }
  LocalTime GetLocalTime() override { return ReadLocalTime(); }

  static LocalTime ReadLocalTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    LocalTime t;
    t.date.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.date.month = static_cast<uint8_t>(tm.tm_mon + 1);
    t.date.day = static_cast<uint8_t>(tm.tm_mday);
    t.date.weekday = static_cast<uint8_t>(tm.tm_wday);
    t.time.hour = static_cast<uint8_t>(tm.tm_hour);
    t.time.minute = static_cast<uint8_t>(tm.tm_min);
    t.time.second = static_cast<uint8_t>(tm.tm_sec);
    t.time.hundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000);
    t.utc_offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
    return t;
  }

  void SetDate(const DosDate&) override {}

  // Ticks at 18.2 Hz from the monotonic clock, so a wait is not disturbed
  // by changes of the wall clock and never meets a midnight reset.
  //
  // The delays read the counter until it changes before they count, and
  // that read releases no time: a spin of up to a tick (55 ms) before every
  // 9-tick retry pause, a tenth of a core for as long as a node holds a
  // file. So a reading that would answer the same count a third time in a
  // row sleeps until the next tick and answers that one. The first repeat
  // is answered at once: a delay's first reading may fall in the tick in
  // which the last delay ended, and must not wait for a tick of its own.
  uint32_t TickCounter() override {
    uint64_t ticks = TicksNow();
    if (ticks == last_ticks_ && ++tick_repeats_ >= 2) {
      const unsigned __int128 next_ns = (static_cast<unsigned __int128>(ticks + 1) * 10000000000ull + 181) / 182;
      struct timespec until;
      until.tv_sec = static_cast<time_t>(next_ns / 1000000000u);
      until.tv_nsec = static_cast<long>(next_ns % 1000000000u);
      while ((ticks = TicksNow()) == last_ticks_) {
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      }
    }
    if (ticks != last_ticks_) {
      last_ticks_ = ticks;
      tick_repeats_ = 0;
    }
    return static_cast<uint32_t>(ticks);
  }

  uint64_t MonotonicMicros() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }

  uint16_t TimerService(bool* midnight) override {
    *midnight = false;
    return static_cast<uint16_t>(TickCounter());
  }

  // Linux runs no DOS multitasker: every check says absent, and giving up
  // the time slice sleeps a clock step so that a wait never spins a core.
  DosVersion GetDosVersion() override { return {7, 10}; }
  uint8_t DesqviewCheck() override { return 0xFF; }
  uint8_t WindowsEnhancedCheck() override { return 0x00; }
  uint16_t WindowsStandardCheck() override { return 0x4680; }
  uint8_t DoubleDosCheck() override { return 0x00; }
  void DesqviewRelease() override { SleepOneClockStep(); }
  void DoubleDosRelease() override { SleepOneClockStep(); }
  uint8_t WindowsIdle() override {
    SleepOneClockStep();
    return 0;
  }
  void DosIdle() override { SleepOneClockStep(); }

  uint32_t FreeHeap() override { return 16u << 20; }
  uint32_t LargestFreeBlock() override { return 16u << 20; }

  // Each write is flushed, so that a failure is known while the program
  // can still end cleanly, rather than at exit when the buffer is emptied.
  void ConsoleWrite(const std::string& text) override {
    if (stdout_failed_) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      stdout_failed_ = true;
      NoteConsoleFailure(errno);
    }
  }

  void ConsoleClear() override {
    if (ansi_) ConsoleWrite("\x1b[2J\x1b[H");
  }

  void ConsoleSetColor(uint8_t color) override {
    if (!ansi_) return;
    static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC order -> ANSI
    int base = kAnsi[color & 7];
    int code = (color & 8) ? 90 + base : 30 + base;
    ConsoleWrite("\x1b[" + std::to_string(code) + "m");
    if (!color_used_) {
      color_used_ = true;
      std::atexit([] { std::fputs("\x1b[0m", stdout); });
    }
  }

  int ConsoleReadChar() override {
    std::fflush(stdout);
    int c = std::getchar();
    return c == EOF ? -1 : c;
  }

  void ErrorLine(const std::string& text) override {
    if (stderr_failed_) return;
    if (std::fprintf(stderr, "%s\n", text.c_str()) < 0 || std::fflush(stderr) != 0) {
      stderr_failed_ = true;
      NoteConsoleFailure(errno);
    }
  }

  Status ConsoleFailure() override { return console_failure_; }

 private:
  void NoteConsoleFailure(int err) {
    if (console_failure_ == kOk) console_failure_ = FromErrno(err, kWriteFault);
  }

  bool stdout_failed_ = false;
  bool stderr_failed_ = false;
  Status console_failure_ = kOk;

  static bool Overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
    uint64_t a_end = static_cast<uint64_t>(a) + alen;
    uint64_t b_end = static_cast<uint64_t>(b) + blen;
    return a < b_end && b < a_end;
  }

  // The PATH search answers EACCES when any directory on PATH cannot be
  // searched, even though the program is in none of them. DOS says "not
  // found" for a program that is nowhere to be seen, and "access denied"
  // only for one that is there but cannot be run.
  static bool OnSearchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      struct stat st;
      std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::stat(full.c_str(), &st) == 0) return true;
      start = end + 1;
    }
    return false;
  }

  static void ClearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

  // Opens without waiting, so that a FIFO planted at the name cannot hold
  // the open (a FIFO's open blocks until another process opens its other
  // end), and keeps the handle only for a regular file.
  Status OpenRegular(const std::string& host, int flags, Handle* out) {
    const int fd = ::open(host.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? kAccessDenied : FromErrno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return kAccessDenied;
    }
    ClearNonBlocking(fd);
    return Adopt(fd, out);
  }

  Status Adopt(int fd, Handle* out) {
    if (fd < 0) return FromErrno(errno);
    files_[fd] = OpenFile{};
    *out = fd;
    return kOk;
  }

  // SHARE refuses reads and writes of bytes that another handle has
  // locked. Linux locks are advisory, so the transfer asks first whether
  // another open file description holds a lock over the range.
  //
  // Between the question and the transfer another process may take a lock
  // over the range, and the transfer still goes ahead. Under the BBS's
  // protocol the only lock is a file's first 12 bytes, taken by whoever
  // changes the file: our writes are made under that lock of our own, so
  // no node holds it then; a read that slips into the window is one that
  // came a moment before the lock, and reads of shared files without the
  // lock are checked again under it before anything is changed. Closing
  // the window would take a lock of our own around every transfer, which
  // would make nodes wait where SHARE does not.
  Status CheckForeignLock(Handle h, uint32_t count, short type) {
    off_t pos = ::lseek(h, 0, SEEK_CUR);
    if (pos < 0) return kOk;  // pipes and the like hold no locks
    return CheckForeignLockAt(h, pos, count, type);
  }

  Status CheckForeignLockAt(Handle h, int64_t pos, uint32_t count, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = count;
    if (::fcntl(h, F_OFD_GETLK, &fl) != 0) return kOk;
    return fl.l_type == F_UNLCK ? kOk : kLockViolation;
  }

  std::map<int, OpenFile> files_;
  bool ansi_ = false;
  // DeferTermination: how deep the hold-back is, and the mask before it.
  int defer_depth_ = 0;
  sigset_t saved_mask_{};
  bool color_used_ = false;
  // TickCounter: the count it answered last, and how often in a row.
  uint64_t last_ticks_ = ~0ull;
  int tick_repeats_ = 0;

  static uint64_t TicksNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned __int128 ns = static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    return static_cast<uint64_t>(ns * 182 / 10000000000ull);
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new PosixEnv;
  return env;
}

}  // namespace vantor::platform
