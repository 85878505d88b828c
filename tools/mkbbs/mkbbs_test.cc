// The mkbbs program, run as a separate process: usage errors, a written
// installation that its own check accepts, and reproducible output.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/test_reader.h"

namespace vantor::bbsfixture {
namespace {

using platform::ProcessResult;
using platform::RunTestProcess;

// Takes args by value because the program's path is inserted in front of them. Relative
// directories such as "bbs" resolve against cwd, which keeps each run inside its own test
// directory.
ProcessResult Mkbbs(std::vector<std::string> args, const std::string& cwd,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // The environment names the build dir under ctest; the macro otherwise.
  const char* env_dir = std::getenv("VANTOR_BUILD_DIR");
  args.insert(args.begin(),
              std::string(env_dir != nullptr ? env_dir : VANTOR_BUILD_DIR) + "/mkbbs");
  return RunTestProcess(args, cwd, "", env);
}

// Covers both modes: the cases that start with --check go through Check, the others through Build.
// Each gives a fragment of the expected reason, not the full message.
TEST(MkbbsTest, BadInputGetsAUsageErrorAndExitOne) {
  platform::TestDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no arguments"},
      {{"d"}, "--messages and --outbound are required"},
      {{"d", "--messages", "5"}, "--messages and --outbound are required"},
      {{"d", "--messages", "5", "--outbound", "6"}, "is more than --messages"},
      {{"d", "--messages", "12x", "--outbound", "1"}, "needs a number"},
      {{"d", "--messages", "-3", "--outbound", "1"}, "needs a number"},
      {{"d", "--messages", "99999999999", "--outbound", "1"}, "needs a number"},
      {{"d", "--messages", "5", "--outbound"}, "--outbound needs a value"},
      {{"d", "--messages", "5", "--outbound", "1", "--frob"}, "unknown option --frob"},
      {{"d", "e", "--messages", "5", "--outbound", "1"}, "more than one directory"},
      {{"d", "--messages", "5", "--outbound", "1", "--drive", "CD"}, "drive letter"},
      {{"--check"}, "needs the directory"},
      {{"--check", "d", "--drive", "C"}, "X=HOSTDIR"},
      {{"--check", "d", "--expect", "many"}, "needs a number"},
  };
  // The count 99999999999 has only digits and fails on range: its seventh digit makes 9999999,
  // which is above 2000000.
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Names the failing command line, since all the cases share the assertions below.
    SCOPED_TRACE(line);
    ProcessResult r = Mkbbs(c.args, dir.path());
    EXPECT_EQ(1, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    // Exit status 1 is also used for failed writes, so the usage text is what shows that the
    // arguments were rejected.
    EXPECT_NE(std::string::npos, r.err.find("usage: mkbbs")) << r.err;
  }
  // No rejected command line may have got as far as creating its directory.
  EXPECT_FALSE(dir.Exists("d"));
}

// Follows one installation through writing and checking, then shows that the check can also fail,
// so that its acceptance means something.
TEST(MkbbsTest, WritesAnInstallationItsCheckAccepts) {
  platform::TestDir dir;
  ProcessResult r = Mkbbs({"bbs", "--messages", "50", "--outbound", "12", "--seed",
                           "3"}, dir.path());
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("MAIL holds 50 messages, 12 of them outbound"));
  EXPECT_TRUE(dir.Exists("bbs/CONFIG.SL2"));
  EXPECT_TRUE(dir.Exists("bbs/MSGS/MAIL.HDR"));

  r = Mkbbs({"--check", "bbs", "--expect", "50"}, dir.path());
  EXPECT_EQ(0, r.exit_code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("MAIL: 50 live messages (12 outbound)"));
  EXPECT_NE(std::string::npos, r.out.find("consistent"));

  // The installation is unchanged; only the expectation is off by one, which counts as a finding
  // (3), not as bad usage (1).
  r = Mkbbs({"--check", "bbs", "--expect", "49"}, dir.path());
  EXPECT_EQ(3, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("MAIL: holds 50 live messages, not 49"));

  // A directory that does not exist is also a finding, because the arguments themselves are well
  // formed.
  r = Mkbbs({"--check", "nowhere"}, dir.path());
  EXPECT_EQ(3, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("CONFIG.SL2: is missing"));
}

// The two builds live in different host directories, so equal files also show that no host path
// leaks into them when --drive is used.
TEST(MkbbsTest, DrivePathsAreReproducibleAndNeedTheMapping) {
  platform::TestDir a, b;
  // The lower-case letter is deliberate input for the upper-casing: the output below must say C.
  const std::vector<std::string> args = {"bbs", "--messages", "40", "--outbound",
                                         "10", "--seed", "8", "--drive", "c"};
  ProcessResult r = Mkbbs(args, a.path());
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("BBS home: C:\\"));
  EXPECT_NE(std::string::npos, r.out.find("set VANTOR_DRIVE_C="));
  ASSERT_EQ(0, Mkbbs(args, b.path()).exit_code);
  for (const char* f : {"bbs/CONFIG.SL2", "bbs/DATA/SUBBOARD.SL2", "bbs/DATA/ALIAS.SL2",
                        "bbs/MSGS/MAIL.HDR", "bbs/MSGS/MAIL.MSG", "bbs/MSGS/MAIL.MBR"}) {
    SCOPED_TRACE(f);
    // Comparing inside EXPECT_TRUE keeps the binary contents out of a failure message.
    EXPECT_TRUE(platform::ReadBytes(a.Sub(f)) == platform::ReadBytes(b.Sub(f)));
  }
  platform::TestDir c;
  std::vector<std::string> other = args;
  // Index 6 is the value after --seed, so this build differs from the first in its seed alone, 9
  // instead of 8. Inserting an argument earlier in the list would shift it.
  other[6] = "9";
  ASSERT_EQ(0, Mkbbs(other, c.path()).exit_code);
  EXPECT_FALSE(platform::ReadBytes(a.Sub("bbs/MSGS/MAIL.HDR")) == platform::ReadBytes(c.Sub("bbs/MSGS/MAIL.HDR")));

  // The variable is emptied explicitly so that a mapping inherited from the caller's environment
  // cannot make this run pass.
  r = Mkbbs({"--check", "bbs"}, a.path(), {{"VANTOR_DRIVE_C", ""}});
  EXPECT_EQ(3, r.exit_code);
  // DIR itself plays the root of drive C, so the mapping names the bbs directory and not its
  // parent. The option and, next, the variable must each be enough alone.
  r = Mkbbs({"--check", "bbs", "--drive", "C=" + a.Sub("bbs")}, a.path());
  EXPECT_EQ(0, r.exit_code) << r.out;
  r = Mkbbs({"--check", "bbs"}, a.path(), {{"VANTOR_DRIVE_C", a.Sub("bbs")}});
  EXPECT_EQ(0, r.exit_code) << r.out;
}

}  // namespace
}  // namespace vantor::bbsfixture
