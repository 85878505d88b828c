// vantorls run as a program on netmail directories whose files are written
// byte by byte from the *.MSG format, not by our own writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/msgstore/msg_fixture.h"
#include "testing/platform/peer.h"
#include "testing/platform/process.h"

namespace vantor {
namespace {

using msgstore::testing::MsgFixture;
using msgstore::testing::Netmail;
using msgstore::testing::TempDir;

platform::ProcessResult RunVantorls(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {platform::BuiltProgram("vantorls")};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunTestProcess(argv, "");
}

// A netmail directory: messages 2, 3 and 10 (names in mixed case), a
// Received one, and files that are not messages.
class VantorlsTest : public ::testing::Test {
 protected:
  VantorlsTest() {
    MsgFixture m2 = Netmail("John Doe", "UUCP", "Greetings");
    m2.attribute = 0x0181;
    m2.Kludge("TOPT 5").Kludge("FMPT 3").Kludge("INTL 1:1/31.5 2:250/7.3");
    m2.orig_net = 250;
    m2.orig_node = 7;
    m2.dest_net = 1;
    m2.dest_node = 31;
    m2.Line("To: jane@example.com").Line("");
    m2.Line("This line is long enough that a reader with a width of seventy-nine "
            "characters has to wrap it once.");
    m2.Line("Bye.");
    dir_.WriteMsg("2.MSG", m2);

    MsgFixture m3 = Netmail("Mary\tMajor", "sysop", "Tab in the name");
    m3.date_time = "Mon 01 Jan 96 10:30";
    m3.Line("Hi.");
    dir_.WriteMsg("3.msg", m3);

    MsgFixture m10 = Netmail("Ann", "Sysop", "Already received");
    m10.attribute = 0x0004;
    m10.date_time = "garbage";
    dir_.WriteMsg("10.Msg", m10);

    dir_.WriteFile("NOTES.MSG", "not a message");
    dir_.WriteFile("7.TXT", "not a message either");
  }
  TempDir dir_;
};

TEST_F(VantorlsTest, ListsEveryMessageInNumberOrder) {
  platform::ProcessResult r = RunVantorls({dir_.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "2\tJohn Doe\tUUCP\tGreetings\t12-25-95\t08:05\t2:250/7.3\t1:1/31.5\t0181\n"
            "3\tMary Major\tsysop\tTab in the name\t01-01-96\t10:30\t1:250/7\t1:250/1\t0101\n"
            "10\tAnn\tSysop\tAlready received\t09-06-89\t19:76\t1:250/7\t1:250/1\t0004\n");
}

TEST_F(VantorlsTest, ShowsOneMessageWithItsText) {
  platform::ProcessResult r = RunVantorls({dir_.path(), "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Message: 2\n"
            "From:    John Doe\n"
            "To:      UUCP\n"
            "Subject: Greetings\n"
            "Date:    12-25-95 08:05\n"
            "Orig:    2:250/7.3\n"
            "Dest:    1:1/31.5\n"
            "Attr:    0181 Private KillSent Local\n"
            "\n"
            "@TOPT 5\n"
            "@FMPT 3\n"
            "@INTL 1:1/31.5 2:250/7.3\n"
            "To: jane@example.com\n"
            "\n"
            // As stored: a reader that wraps at 79 characters would cut it.
            "This line is long enough that a reader with a width of seventy-nine characters "
            "has to wrap it once.\n"
            "Bye.\n");
}

TEST_F(VantorlsTest, ToListsOnlyUnreceivedMessagesForTheName) {
  platform::ProcessResult r = RunVantorls({"--to", "SYSOP", dir_.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "3\tMary Major\tsysop\tTab in the name\t01-01-96\t10:30\t1:250/7\t1:250/1\t0101\n");
  r = RunVantorls({dir_.path(), "--to", "nobody"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A message that is listed must have been read: a file that another
// program keeps locked, or a name that reads as a number without being
// that number's file name, would otherwise show as an empty message (with
// the date of the one before it). Each is reported and left out, and the
// run ends with status 1.
TEST_F(VantorlsTest, UnreadableMessagesAreReportedNotListedEmpty) {
  const std::string line2 =
      "2\tJohn Doe\tUUCP\tGreetings\t12-25-95\t08:05\t2:250/7.3\t1:1/31.5\t0181\n";
  const std::string line10 =
      "10\tAnn\tSysop\tAlready received\t09-06-89\t19:76\t1:250/7\t1:250/1\t0004\n";

  {
    SCOPED_TRACE("another program locks message 3 throughout");
    platform::PeerProcess holder(dir_.Sub("3.msg"));
    ASSERT_EQ(holder.opened(), kOk);
    ASSERT_EQ(holder.Send("lock 0 200"), kOk);
    platform::ProcessResult r = RunVantorls({dir_.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, line2 + line10);
    EXPECT_NE(r.err.find("vantorls: cannot read message 3"), std::string::npos) << r.err;

    r = RunVantorls({dir_.path(), "3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("vantorls: cannot read message 3"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("a name that is not the number's own");
    MsgFixture m = Netmail("Zed", "sysop", "Zero-padded name");
    dir_.WriteMsg("0007.MSG", m);
    platform::ProcessResult r = RunVantorls({dir_.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              line2 +
              "3\tMary Major\tsysop\tTab in the name\t01-01-96\t10:30\t1:250/7\t1:250/1\t0101\n" +
              line10);
    EXPECT_NE(r.err.find("vantorls: no message 7 in"), std::string::npos) << r.err;
  }
}

TEST(Vantorls, EmptyDirectoryListsNothing) {
  TempDir dir;
  platform::ProcessResult r = RunVantorls({dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the directory
  const char* message;            // part of the error line
};

TEST_F(VantorlsTest, ErrorsAreClearAndExitWith1) {
  const ErrorCase cases[] = {
      {"missing directory", {"@/absent"}, "cannot read directory"},
      {"a file, not a directory", {"@/7.TXT"}, "cannot read directory"},
      {"missing message", {"@", "5"}, "no message 5 in"},
      {"not a number", {"@", "five"}, "not a message number: five"},
      {"number 0", {"@", "0"}, "not a message number: 0"},
      {"no arguments", {}, "usage: vantorls"},
      {"too many", {"@", "2", "3"}, "usage: vantorls"},
      {"--to without a name", {"@", "--to"}, "usage: vantorls"},
      {"--to with a number", {"--to", "x", "@", "2"}, "usage: vantorls"},
      {"an unknown option", {"--top", "x", "@"}, "unknown option --top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a[0] == '@') a = dir_.path() + a.substr(1);
      args.push_back(a);
    }
    platform::ProcessResult r = RunVantorls(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, 10), "vantorls: ");
  }
}

// The conventions of a Linux tool: the usage and the version on standard
// output, status 0, whatever else stands on the line.
TEST(Vantorls, HelpAndVersionGoToStandardOutput) {
  platform::ProcessResult help = RunVantorls({"--help", "/absent"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: vantorls DIR", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  platform::ProcessResult version = RunVantorls({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "vantorls 4.1\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace vantor
