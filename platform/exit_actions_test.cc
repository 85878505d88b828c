/*
 * Runs each scenario in a child process through EXPECT_EXIT, since a stop ends the process that
 * makes it. The actions write words to standard error, so the matched text shows their order and
 * the exit status shows which stop won.
 */
#include "platform/exit_actions.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace vantor::platform {
namespace {

void Say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

TEST(ExitActionsDeathTest, RunInReverseOrderOnceEach) {
  EXPECT_EXIT(
      {
        ResetExitActionsForTest();
        InstallExitAction([] { Say("first "); });
        InstallExitAction([] { Say("second "); });
        Terminate(0);
      },
      ::testing::ExitedWithCode(0), "^second first $");
}

// The newest action prints "subboards", then "close" calls Terminate(2), which itself runs
// "report" and exits with 2. The outer Terminate(0) never gets control back.
TEST(ExitActionsDeathTest, AStopInsideAnActionGoesOnWithTheRest) {
  EXPECT_EXIT(
      {
        ResetExitActionsForTest();
        InstallExitAction([] { Say("report "); });
        InstallExitAction([] {
          Say("close ");
          Terminate(2);
        });
        InstallExitAction([] { Say("subboards "); });
        Terminate(0);
      },
      ::testing::ExitedWithCode(2), "^subboards close report $");
}

TEST(ExitActionsDeathTest, RunTimeErrorNamesTheCodeAfterTheActions) {
  EXPECT_EXIT(
      {
        ResetExitActionsForTest();
        SetProgramName("vantorcf");
        InstallExitAction([] { Say("closed\n"); });
        RunTimeError(kInvalidNumber);
      },
      ::testing::ExitedWithCode(106), "closed\nvantorcf: run-time error 106 \\(invalid numeric format\\)\n");
}

// Returning from main amounts to calling exit(), so this reaches the handler that
// InstallExitAction registered.
TEST(ExitActionsDeathTest, APlainReturnFromMainRunsThemToo) {
  EXPECT_EXIT(
      {
        ResetExitActionsForTest();
        InstallExitAction([] { Say("ran"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^ran$");
}

}  // namespace
}  // namespace vantor::platform
