#include "platform/heap_stop.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exit_actions.h"

namespace vantor::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Memory that a container cannot have stops the program as a run-time
// error: the exit actions run (so cached records are written back), then
// the line, and the status is 203. The sanitizers' allocator reports such
// an allocation itself, so there the handler is called as the allocator
// would call it.
TEST(HeapStopDeathTest, AnAllocationThatFailsRunsTheExitActions) {
  EXPECT_EXIT(
      {
        InstallHeapStop();
        InstallExitAction([] { std::fprintf(stderr, "exit action ran\n"); });
        if (kSanitized) {
          std::get_new_handler()();
        } else {
          std::vector<char> huge;
          huge.reserve(huge.max_size() / 2);
        }
        std::fprintf(stderr, "went on\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(203), "exit action ran\n.*run-time error 203");
}

// An exit action that cannot have memory either ends the process at once,
// with the same status, instead of calling the handler again and again.
TEST(HeapStopDeathTest, AFailureInsideTheExitActionsEndsAtOnce) {
  EXPECT_EXIT(
      {
        InstallHeapStop();
        InstallExitAction([] { std::get_new_handler()(); });
        std::get_new_handler()();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(203), "run-time error 203 \\(heap overflow\\)");
}

}  // namespace
}  // namespace vantor::platform
