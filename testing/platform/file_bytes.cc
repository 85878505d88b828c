#include "testing/platform/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace vantor::platform {

// Sized from the file's entry and read in as few calls as it takes: the
// checker reads bases of thousands of messages after every hundred
// deletions, and a copy through a stream, byte by byte, would cost more
// than the checks themselves.
bool ReadBytes(const std::string& path, std::string* bytes) {
  bytes->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  size_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = static_cast<size_t>(st.st_size);
  }
  // One byte more than the entry says, so that the end is seen at once;
  // a file that grows, or that has no size (a pipe), takes more turns.
  bytes->resize(size + 1);
  size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == bytes->size()) bytes->resize(bytes->size() * 2);
    const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes->resize(ok ? got : 0);
  return ok;
}

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  ReadBytes(path, &bytes);
  return bytes;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vantor::platform
