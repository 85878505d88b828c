// A second process for the platform's lock tests. It opens a file through
// the platform layer and obeys one-line commands on standard input:
//   lock OFF LEN | unlock OFF LEN | read OFF LEN | write OFF LEN | quit
// and answers each with the DOS status code on standard output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"

int main(int argc, char** argv) {
  using namespace vantor::platform;
  if (argc != 2) {
    std::fprintf(stderr, "usage: platform_lock_helper FILE\n");
    return 1;
  }
  Env* env = Env::Default();
  Handle h;
  vantor::Status s = env->Open(argv[1], kModeReadWriteDenyNone, &h);
  std::printf("%u\n", s);
  std::fflush(stdout);
  if (s != vantor::kOk) return 1;
  char cmd[16];
  unsigned long off, len;
  while (std::scanf("%15s", cmd) == 1) {
    if (std::strcmp(cmd, "quit") == 0) break;
    if (std::scanf("%lu %lu", &off, &len) != 2) break;
    uint32_t o = static_cast<uint32_t>(off), l = static_cast<uint32_t>(len);
    std::vector<uint8_t> buf(l, 0x5A);
    uint32_t n = 0;
    if (std::strcmp(cmd, "lock") == 0) {
      s = env->LockRegion(h, o, l);
    } else if (std::strcmp(cmd, "unlock") == 0) {
      s = env->UnlockRegion(h, o, l);
    } else if (std::strcmp(cmd, "read") == 0) {
      s = env->Seek(h, o, SeekFrom::kStart, nullptr);
      if (s == vantor::kOk) s = env->Read(h, buf.data(), l, &n);
    } else if (std::strcmp(cmd, "write") == 0) {
      s = env->Seek(h, o, SeekFrom::kStart, nullptr);
      if (s == vantor::kOk) s = env->Write(h, buf.data(), l, &n);
    } else {
      s = vantor::kInvalidFunction;
    }
    std::printf("%u\n", s);
    std::fflush(stdout);
  }
  env->Close(h);
  return 0;
}
