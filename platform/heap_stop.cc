#include "platform/heap_stop.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/exit_actions.h"
#include "platform/status.h"

namespace vantor::platform {

namespace {

// Enough for the exit actions' strings and the records they write back.
constexpr size_t kReserveSize = 256 * 1024;
char* reserve = nullptr;
bool stopping = false;

void OutOfMemory() {
  if (stopping) {
    // The exit actions ran out too: nothing more can be done safely.
    static const char kLine[] = ": run-time error 203 (heap overflow)\n";
    const std::string& name = ProgramName();
    ssize_t ignored = ::write(STDERR_FILENO, name.data(), name.size());
    ignored = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)ignored;
    std::_Exit(kHeapOverflow);
  }
  stopping = true;
  delete[] reserve;
  reserve = nullptr;
  RunTimeError(kHeapOverflow);
}

}  // namespace

void InstallHeapStop() {
  if (reserve == nullptr) reserve = new (std::nothrow) char[kReserveSize];
  std::set_new_handler(OutOfMemory);
}

}  // namespace vantor::platform
