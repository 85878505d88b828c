// Another program at work on the same files, for the tests of every layer:
// a BBS node, a mailer or a tosser, in a process of its own.
//
//   platform_peer FILE       opens FILE through the platform layer and obeys
//                            one-line commands on standard input:
//     lock [OFF LEN]         lock a region (the header bytes 0-11 by default)
//     plock [OFF LEN]        lock it with a classic POSIX lock, which
//                            belongs to this process (as a program that
//                            knows no open-file-description locks takes it)
//     punlock [OFF LEN]      unlock that
//     unlock [OFF LEN]       unlock it
//     read OFF LEN           read bytes
//     write OFF LEN          write LEN bytes of 0x5A
//     append N B             add N bytes of value B at the end of the file
//     quit
//                            The first answer is the status of the open, then
//                            one DOS status code per command.
//   platform_peer --create PATH TEXT
//                            creates PATH (a host path, exact name)
//                            exclusively and writes TEXT, as a mailer drops a
//                            message file; exit status 0 when it did.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

using namespace vantor::platform;
using vantor::Status;

int CreateFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 1;
  const size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok ? 0 : 1;
}

Status Obey(Env* env, Handle h, const char* line) {
  char cmd[16] = {};
  unsigned long a = 0, b = 0;
  int n = std::sscanf(line, "%15s %lu %lu", cmd, &a, &b);
  if (n < 1) return vantor::kInvalidFunction;
  if (n == 1) {
    a = 0;
    b = 12;
  }
  const auto off = static_cast<uint32_t>(a), len = static_cast<uint32_t>(b);
  uint32_t done = 0;
  if (std::strcmp(cmd, "lock") == 0) return env->LockRegion(h, off, len);
  if (std::strcmp(cmd, "plock") == 0 || std::strcmp(cmd, "punlock") == 0) {
    // The platform's handles are file descriptors.
    struct flock fl = {};
    fl.l_type = cmd[1] == 'l' ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = len;
    return ::fcntl(h, F_SETLK, &fl) == 0 ? vantor::kOk : vantor::kLockViolation;
  }
  if (std::strcmp(cmd, "unlock") == 0) return env->UnlockRegion(h, off, len);
  if (std::strcmp(cmd, "read") == 0 || std::strcmp(cmd, "write") == 0) {
    std::vector<uint8_t> buf(len, 0x5A);
    Status s = env->Seek(h, off, SeekFrom::kStart, nullptr);
    if (s != vantor::kOk) return s;
    return cmd[0] == 'r' ? env->Read(h, buf.data(), len, &done)
                         : env->Write(h, buf.data(), len, &done);
  }
  if (std::strcmp(cmd, "append") == 0 && n == 3) {
    std::vector<uint8_t> bytes(a, static_cast<uint8_t>(b));
    Status s = env->Seek(h, 0, SeekFrom::kEnd, nullptr);
    if (s != vantor::kOk) return s;
    return env->Write(h, bytes.data(), static_cast<uint32_t>(a), &done);
  }
  return vantor::kInvalidFunction;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--create") == 0) return CreateFile(argv[2], argv[3]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: platform_peer FILE | platform_peer --create PATH TEXT\n");
    return 2;
  }
  Env* env = Env::Default();
  Handle h = kNoHandle;
  Status s = env->Open(argv[1], kModeReadWriteDenyNone, &h);
  std::printf("%u\n", s);
  std::fflush(stdout);
  if (s != vantor::kOk) return 1;
  char line[128];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "quit", 4) == 0) break;
    std::printf("%u\n", Obey(env, h, line));
    std::fflush(stdout);
  }
  env->Close(h);
  return 0;
}
