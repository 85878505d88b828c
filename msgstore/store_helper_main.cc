// Another program at work in a netmail directory, for the store's tests.
//   msgstore_test_helper create PATH TEXT
//     creates PATH (a host path, exact name) exclusively and writes TEXT,
//     as a mailer or tosser would drop a message file;
//   msgstore_test_helper hold PATH OFFSET LEN
//     opens PATH through the platform layer, locks the region, prints the
//     status, and holds the lock until its standard input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/env.h"

int main(int argc, char** argv) {
  using namespace vantor;
  if (argc == 4 && std::strcmp(argv[1], "create") == 0) {
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 1;
    const size_t n = std::strlen(argv[3]);
    const bool ok = ::write(fd, argv[3], n) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
    platform::Env* env = platform::Env::Default();
    platform::Handle h = platform::kNoHandle;
    Status s = env->Open(argv[2], platform::kModeReadWriteDenyNone, &h);
    if (s == kOk) {
      s = env->LockRegion(h, static_cast<uint32_t>(std::atol(argv[3])),
                          static_cast<uint32_t>(std::atol(argv[4])));
    }
    std::printf("%u\n", s);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    if (h != platform::kNoHandle) env->Close(h);
    return s == kOk ? 0 : 1;
  }
  std::fprintf(stderr, "usage: msgstore_test_helper create PATH TEXT | hold PATH OFFSET LEN\n");
  return 2;
}
