/*
 * Checks the console lines and exit statuses of the shared-file layer's error reporting. Cases
 * whose calls return compare the text collected in env.console_out; cases that end the program run
 * in a child process under EXPECT_EXIT, which matches the exit status and the child's standard
 * error. LastIoResult links the two: a test or a failed open sets it, and the exit report turns it
 * into text.
 */
#include "sharedio/io_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/exit_actions.h"
#include "sharedio/multitasker.h"
#include "testing/sharedio/shared_file_builder.h"

namespace vantor::sharedio {
namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

// The alias shares the fixture under a suite name ending in DeathTest, which gtest runs ahead of
// the other suites.
class IoReportTest : public testing::SharedIoTest {};
using IoReportDeathTest = IoReportTest;

TEST_F(IoReportTest, ExitReportTextsAndPause) {
  struct Case {
    uint16_t code;
    const char* text;
  };
  // Only 4 and 100 carry advice. The code is printed through int16_t, so 0xFFFF (65535) comes out
  // as -1.
  const Case cases[] = {
      {0, ""},
      {2, "I/O Error Code = 2\n"},
      {4,
       "I/O Error Code = 4\n"
       "This error may be due to lack of file handles. Increase the FILES= statement\n"
       "in your CONFIG.SYS file, reboot your system and try again.\n"
       "\n"},
      {100,
       "I/O Error Code = 100\n"
       "This error usually indicates that a data file is corrupt. If the error occured\n"
       "on a message subboard or file area, use the CONFIG program to repair the area.\n"
       "If it occured on the User or Alias file, run User/Balance. If you cannot\n"
       "resolve the problem, try restoring the affected files from your last backup.\n"
       "\n"},
      {101, "I/O Error Code = 101\n"},
      {0xFFFF, "I/O Error Code = -1\n"},
  };
  CountWaits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    env.console_out.clear();
    env.windows_idles = 0;
    LastIoResult = c.code;
    // No stop is under way in this process, so stop_result is 0 and the report falls back on
    // LastIoResult.
    IoExitReport();
    EXPECT_EQ(env.console_out, c.text);
    // A pause of 4 ticks after any report; none after a clean run.
    EXPECT_EQ(env.Releases(), c.code == 0 ? 0 : 4);
  }
}

TEST_F(IoReportTest, LockAndUnlockLinesReturnToTheCaller) {
  FileHandle file;
  AssignFile(file, "C:\\SLBBS\\MAIL.HDR");
  // If either kind stopped the program, the test process would end here and never reach the
  // comparison.
  ReportFileError(file, kLock, 33);
  ReportFileError(file, kUnlock, 1);
  EXPECT_EQ(env.console_out,
            "LOCK Error 33 on file C:\\SLBBS\\MAIL.HDR\n"
            "UNLOCK Error 1 on file C:\\SLBBS\\MAIL.HDR\n");
}

TEST_F(IoReportTest, InitialiserResetsTheLayer) {
  LastIoResult = 7;
  MultinodeLocking = true;
  DosVersion = platform::DosVersion{};
  // The installer copies the version from the environment, so it must be set before the call.
  env.dos_version = platform::DosVersion{5, 0};
  InstallIoExitReport();
  EXPECT_EQ(LastIoResult, 0);
  EXPECT_FALSE(MultinodeLocking);
  EXPECT_EQ(DosVersion.major, 5);
  EXPECT_EQ(DosVersion.minor, 0);
}

// READ and WRITE stop with 2; the host layer's actions, installed after
// the report, run before it.
TEST_F(IoReportDeathTest, ReadAndWriteErrorsStopAfterTheExitActions) {
  struct Case {
    FileErrorKind kind;
    const char* word;
  };
  const Case cases[] = {{kRead, "READ"}, {kWrite, "WRITE"}};
  FileHandle file;
  AssignFile(file, "D:\\BBS\\USER.SL2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // ReportFileError prints only the code it is given, while the exit report reads LastIoResult,
    // so the block sets both to 100. Installing the report zeroes LastIoResult, so the value has
    // to be set afterwards.
    EXPECT_EXIT(
        {
          StartProgram();
          LastIoResult = 100;
          ReportFileError(file, c.kind, 100);
          env.console_out += "not stopped\n";
        },
        ExitedWithCode(2),
        StrEq(std::string(c.word) + " Error 100 on file D:\\BBS\\USER.SL2\n" +
              "host closed\nI/O Error Code = 100\n" +
              "This error usually indicates that a data file is corrupt. If the error occured\n"
              "on a message subboard or file area, use the CONFIG program to repair the area.\n"
              "If it occured on the User or Alias file, run User/Balance. If you cannot\n"
              "resolve the problem, try restoring the affected files from your last backup.\n"
              "\n"));
  }
}

// A missing file that the caller treated as non-fatal leaves its code for
// the report; the report does not change the exit status.
TEST_F(IoReportDeathTest, AMissingFileIsReportedAtANormalEnd) {
  // Status 0 makes TakeStopResult keep nothing, so the 2 printed is what LastIoResult still holds
  // after the host's action has run.
  EXPECT_EXIT(
      {
        StartProgram();
        AssignFile(f, dir.Sub("absent.sl2"));
        OpenShared(f);
        platform::Terminate(0);
      },
      ExitedWithCode(0), StrEq("host closed\nI/O Error Code = 2\n"));
}

}  // namespace
}  // namespace vantor::sharedio
