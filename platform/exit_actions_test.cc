#include "platform/exit_actions.h"

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"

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

// A console that failed earlier (standard output on a full disk).
class FailedConsole : public EnvWrapper {
 public:
  FailedConsole() : EnvWrapper(Env::Default()) {}
  Status ConsoleFailure() override { return kDiskFull; }
};

// The failed console write turns any end that is not already on an error
// into a run-time error, once the actions (which see the status it will
// be) have run; a stop on an error keeps its own code and lines.
TEST(ExitActionsDeathTest, AFailedConsoleWriteEndsAsARunTimeError) {
  const std::string console_lines =
      "vantor: run-time error 101 \\(disk full\\)\nvantor: writing to standard output\n";
  const struct Case {
    const char* name;
    std::function<void()> end;
    int status;
    std::string err;  // a regular expression
  } cases[] = {
      {"a normal end", [] { Terminate(0); }, kDiskFull, "^final 101\n" + console_lines + "$"},
      {"an end with a status of its own", [] { Terminate(65); }, kDiskFull,
       "^final 101\n" + console_lines + "$"},
      {"a stop on an error", [] { TerminateOnError(2); }, 2, "^final 2\n$"},
      {"a run-time error", [] { RunTimeError(kReadPastEnd); }, kReadPastEnd,
       "^final 100\nvantor: run-time error 100 \\(read past end of file\\)\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ResetExitActionsForTest();
          SetProgramName("vantor");
          static FailedConsole env;
          ScopedEnv scoped(&env);
          InstallExitAction([] { Say(("final " + std::to_string(FinalStatus()) + "\n").c_str()); });
          c.end();
        },
        ::testing::ExitedWithCode(c.status), c.err);
  }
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
