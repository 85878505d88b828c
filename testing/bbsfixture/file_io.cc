/*
 * Changes files in place, creates directories and finds paths regardless of case by direct POSIX
 * calls. Failure is reported as false, or as an empty path.
 */
#include "testing/bbsfixture/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::bbsfixture {

// Nothing is created or cut off. A short write or a failed close counts as failure, though some
// bytes may have been written by then.
bool PatchFileBytes(const std::string& path, int64_t offset,
                    const std::string& bytes) {
  if (offset < 0) return false;
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
  bool ok = n == static_cast<ssize_t>(bytes.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A size beyond the end extends the file with zero bytes.
bool TruncateFile(const std::string& path, int64_t size) {
  return size >= 0 && ::truncate(path.c_str(), size) == 0;
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return true;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" creates "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST also comes from a plain file of that name, so the end result is checked.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileMTime(const std::string& path, time_t* t) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *t = st.st_mtime;
  return true;
}

bool SetFileMTime(const std::string& path, time_t t) {
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  // The access time is set too, to the same whole second.
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

namespace {
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// Resolves one component at a time: "data/mail.hdr" becomes "DATA/", then "DATA/MAIL.HDR". If
// several entries differ only in case, the first one readdir returns is taken, and an earlier
// choice is not revisited.
std::string ResolveIgnoringCase(const std::string& path) {
  if (path.empty()) return "";
  std::string done = path[0] == '/' ? "/" : "";
  size_t pos = path[0] == '/' ? 1 : 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) {
      // A trailing slash leaves an empty last part, which ends the walk.
      if (end == path.size()) break;
      continue;
    }
    std::string dir = done.empty() ? "." : done;
    std::string exact = done + part;
    if (part == "." || part == ".." || platform::Exists(exact)) {
      done = exact;
    } else {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return "";
      std::string found;
      while (struct dirent* e = ::readdir(d)) {
        if (SameIgnoringCase(e->d_name, part)) {
          found = e->d_name;
          break;
        }
      }
      ::closedir(d);
      if (found.empty()) return "";
      done += found;
    }
    if (end < path.size()) done += "/";
  }
  return platform::Exists(done) ? done : "";
}

}  // namespace vantor::bbsfixture
