// Another BBS node for the shared-file tests: a second process that opens a
// shared file through the platform layer and, on one-line commands read
// from standard input, does what a node does while it changes the file:
//   lock            lock the header bytes 0-11
//   unlock          unlock them
//   append N B      add N bytes of value B at the end of the file
//   quit
// Each command is answered with its DOS status code on standard output.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/env.h"

int main(int argc, char** argv) {
  using namespace vantor::platform;
  if (argc != 2) {
    std::fprintf(stderr, "usage: sharedio_peer FILE\n");
    return 1;
  }
  Env* env = Env::Default();
  Handle h = kNoHandle;
  vantor::Status s = env->Open(argv[1], kModeReadWriteDenyNone, &h);
  std::printf("%u\n", s);
  std::fflush(stdout);
  if (s != vantor::kOk) return 1;
  char command[16];
  while (std::scanf("%15s", command) == 1) {
    if (std::strcmp(command, "quit") == 0) break;
    if (std::strcmp(command, "lock") == 0) {
      s = env->LockRegion(h, 0, 12);
    } else if (std::strcmp(command, "unlock") == 0) {
      s = env->UnlockRegion(h, 0, 12);
    } else if (std::strcmp(command, "append") == 0) {
      unsigned long count = 0;
      unsigned value = 0;
      if (std::scanf("%lu %u", &count, &value) != 2) break;
      std::vector<uint8_t> bytes(count, static_cast<uint8_t>(value));
      uint32_t put = 0;
      s = env->Seek(h, 0, SeekFrom::kEnd, nullptr);
      if (s == vantor::kOk) {
        s = env->Write(h, bytes.data(), static_cast<uint32_t>(count), &put);
      }
    } else {
      s = vantor::kInvalidFunction;
    }
    std::printf("%u\n", s);
    std::fflush(stdout);
  }
  env->Close(h);
  return 0;
}
