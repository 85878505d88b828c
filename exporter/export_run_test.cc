// The exporter end to end: real vantor processes on fixture installations
// (drive C: mapped through VANTOR_DRIVE_C), checked on their console
// output, on every byte of the netmail they write and on every byte of the
// BBS files afterwards, which must equal the original bytes with exactly a
// deletion's changes applied. Real peers: the sharutils uuencode behind
// tools/UUENCODE, the FidoNet tosser crashmail, another node holding the
// base's lock, and a second run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/exporter_run.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/site.h"
#include "testing/msgstore/crashmail_peer.h"
#include "platform/exit_actions.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/peer.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using bbsfixture::BbsBuilder;
using bbsfixture::FileKind;
using bbsfixture::kMailOutbound;
using bbsfixture::Line;
using bbsfixture::MessageSpec;
using bbsfixture::RawLine;
using bbsfixture::SubboardSpec;
using bbsfixture::TextLine;
using platform::BuiltProgram;
using platform::ProcessResult;
using testing::BackgroundProcess;
using testing::Left;
using testing::SplitLines;
using testing::WriteScript;
using testing::BaseImage;
using testing::CompareFile;
using testing::CompareNetmail;
using testing::EncodeNetmail;
using testing::ExpectedNetmail;
using testing::ExportBody;
using testing::Flock;
using testing::kHead;
using testing::Output;
using platform::ReadBytes;
using testing::WaitForFile;
using platform::WriteBytes;

using Clock = std::chrono::steady_clock;

using msgstore::testing::FindOnPath;


using testing::Site;

// FindOnPath answers an empty string for a program it does not find, so empty() is the test for a
// missing one. The two are needed for different ends: the encoder is what the exporter runs
// through its adapter, the decoder is run by the round-trip test itself to get the bytes back.
bool HaveBothCoders() { return testing::HaveUuencode() && !FindOnPath("uudecode").empty(); }

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper function it would leave just the helper and the test would run on. It belongs at the top
// of a test, before a Site is built. The closing semicolon comes from the caller.
#define REQUIRE_UUENCODE()                                                              \
  if (!HaveBothCoders()) GTEST_SKIP() << "uuencode/uudecode (package sharutils) are not " \
                                       "installed; attachments cannot be encoded"

// ---------------------------------------------------------------------------

TEST(ExportRunTest, ThreeOutboundAmongTenAreExportedAndDeleted) {
  // The ten messages have the numbers 1, 2, 5, 6, 7, 9, 12, 14, 15 and 16, and 2, 5 and 12 carry
  // the outbound kind. The rest must survive: a local parent, two replies, a pair sharing text,
  // and the kinds 1, 2, 3, 5 and 255. The gaps make a scan fail that takes a message's position
  // for its number.
  Site site;
  SubboardSpec& mail = site.mail();
  // Free header records, free text blocks and a shuffle seed are asked for so that the base is not
  // one tidy run of used records in number order. The netmail order expected below, messages 2, 5
  // and 12, then has to come from the message numbers and not from the place of the records.
  mail.free_header_records = 3;
  mail.free_text_blocks = 2;
  mail.record_shuffle_seed = 7;
  // The same pointer is set anew for each message, and the fields of one message are filled in
  // before the next is added. Keep to that when adding messages here: the test then does not
  // depend on whether adding one moves those already in the list.
  MessageSpec* m = &mail.AddMessage("SYSOP", "SYSOP", "Welcome", {Line("Hello all"), Line("---")});
  m->number = 1;
  // Outbound reply to message 1: the parent loses a reply.
  m = &mail.AddReply(1, "JOHN SMITH", "UUCP", "Re: Welcome",
                     {Line("jane@example.com"), Line("Hi Jane,"), Line("CC: boss@example.com"),
                      Line("cc:other@example.com"), Line("Cc: third@example.com"),
                      Line("CC boss stays"), Line(" CC: stays"), Line("Cc"), Line(""),
                      Line("--- a tear line"), Line("----------"), Line("-- "),
                      Line("the end of the theme", bbsfixture::kExpansion)});
  // Of the twelve lines after the address nine are expected in the netmail. The three that begin
  // with "cc:" in upper, lower or mixed case are dropped. "CC boss stays" has no colon, " CC:
  // stays" begins with a blank and "Cc" ends too early, so these go through as text.
  m->number = 2;
  m->mail_kind = kMailOutbound;
  m->block_fill = 40;
  // Outbound thread start with two replies; its text goes on into the text
  // of message 1, whose blocks it shares.
  m = &mail.AddMessage("Ann Lee Ray", "UUCP", "News", {Line("bob@example.org"), Line("News:")});
  m->number = 5;
  m->mail_kind = kMailOutbound;
  // The netmail of message 5 therefore holds its own "News:" and then "Hello all" and "---" from
  // message 1, the latter as "-+-". Deleting 5 must leave the shared blocks in use, since message
  // 1 stays in the base. A damaged link into a foreign text is a different case, with its own test
  // below.
  m->share_text_of = 1;
  m->attach_name = "NEWS.TXT";  // stays: its text blocks are not all freed
  m = &mail.AddReply(5, "SYSOP", "Ann Lee Ray", "Re: News", {Line("Thanks")});
  m->number = 6;
  m = &mail.AddMessage("SYSOP", "UUCP", "Not outbound", {Line("x@y.z")});
  m->number = 7;
  // Messages 7, 15 and 16 are addressed to "UUCP" like the exported ones but have the kinds 1, 255
  // and 5. They show that the mail kind decides what is exported, and that the recipient's name
  // alone does not.
  m->mail_kind = 1;
  m = &mail.AddReply(5, "JOHN SMITH", "Ann Lee Ray", "Re: News", {Line("Me too")});
  m->number = 9;
  m->mail_kind = 2;
  // Outbound with an attached file; attachments are off, so the deletion
  // erases the file and no lines are sent.
  m = &mail.AddMessage("Sysop", "UUCP", "Report", {Line("carol@example.net"), Line("See the file")});
  m->number = 12;
  m->mail_kind = kMailOutbound;
  m->attach_name = "REPORT.TXT";
  m = &mail.AddMessage("SYSOP", "SYSOP", "Shares 7", {Line("mine")});
  m->number = 14;
  m->mail_kind = 3;
  m->share_text_of = 7;
  m = &mail.AddMessage("SYSOP", "UUCP", "Kind 255", {Line("a@b.c")});
  m->number = 15;
  m->mail_kind = 255;
  m = &mail.AddMessage("SYSOP", "UUCP", "Kind 5", {Line("a@b.c")});
  m->number = 16;
  m->mail_kind = 5;
  // Another subboard's outbound-looking message is none of the exporter's
  // business.
  SubboardSpec& general = site.bbs().AddSubboard("GENERAL");
  general.AddMessage("SYSOP", "UUCP", "Elsewhere", {Line("a@b.c")}).mail_kind = kMailOutbound;
  site.Write();

  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first argument of Output lists the "left in the base" lines expected between the heading
  // and the summary, the second is the count in the summary. Comparing the whole text also proves
  // that nothing else was printed.
  EXPECT_EQ(r.out, Output({}, 3));
  EXPECT_EQ(r.err, "");
  // The first argument is the number of the first netmail file. An empty directory counts as
  // holding number 1, so the BBS messages 2, 5 and 12 become the netmail files 2, 3 and 4, in that
  // order.
  site.ExpectNetmail(
      2, {site.Expect("JOHN SMITH", "Re: Welcome",
                      ExportBody("jane@example.com",
                                 {"Hi Jane,", "CC boss stays", " CC: stays", "Cc", "", "-+- a tear line",
                                  "----------", "-- ", "the end of the theme"},
                                 "john.smith@bbs.example.org")),
          site.Expect("Ann Lee Ray", "News",
                      ExportBody("bob@example.org", {"News:", "Hello all", "-+-"},
                                 "ann.lee ray@bbs.example.org")),
          site.Expect("Sysop", "Report",
                      ExportBody("carol@example.net", {"See the file"}, "sysop@bbs.example.org"))});
  site.ExpectDeleted({2, 5, 12});
  site.ExpectRunDirClean();

  // A second run finds nothing more to do.
  const ProcessResult again = site.Run();
  // Rerunning is the proof that export and deletion belong together: were a message still in the
  // base as outbound, this run would send it a second time and the netmail directory would hold
  // more than three files.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, Output({}, 0));
  EXPECT_EQ(site.Netmail().size(), 3u);
  site.ExpectDeleted({2, 5, 12});
}

// The first parameter is the -T option or nothing: any other is a usage
// error that touches nothing; further parameters are ignored, each with a
// warning.
TEST(ExportRunTest, RecipientOptionForms) {
  // For a usage error "to" is not looked at, as no netmail is written, and "warnings" counts the
  // one error line. For the other cases it counts the ignored parameters: "-T:GATE second third"
  // gives 2. A name of 40 characters arrives as 35, which with its closing NUL fills the 36-byte
  // name field of a stored netmail message.
  struct Case {
    std::vector<std::string> args;
    std::string to;
    size_t warnings;
    bool usage_error = false;
  } cases[] = {
      {{}, "UUCP", 0},
      {{"-T:GATE"}, "GATE", 0},
      {{"-t:gate"}, "gate", 0},
      {{"-t=Gate Keeper"}, "Gate Keeper", 0},
      {{"-tXname"}, "name", 0},
      {{"-T"}, "", 0},
      {{"-T:" + std::string(40, 'N')}, std::string(35, 'N'), 0},
      {{"-T:GATE", "second"}, "GATE", 1},
      {{"-T:GATE", "second", "third"}, "GATE", 2},
      {{"gate"}, "", 1, true},
      {{"second", "-T:GATE"}, "", 1, true},
      {{"-c", "/etc/vantor.cfg"}, "", 1, true},
      {{"-n"}, "", 1, true},
      {{"-V"}, "", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // A new installation for each case, since a successful run deletes the message and would leave
    // the next case nothing to export.
    Site site;
    site.Outbound("JOHN SMITH", "Option", {Line("a@b.c")});
    site.Write();
    const ProcessResult r = site.Run(c.args);
    EXPECT_EQ(SplitLines(r.err).size(), c.warnings) << r.err;
    // The one error line must quote the parameter that was refused and point to the help. With
    // {"second", "-T:GATE"} that is "second": a -T option further back does not rescue the call.
    // Standard output stays empty, so the run ended before its heading.
    if (c.usage_error) {
      EXPECT_EQ(r.exit_code, kExitUsage) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.args.front()), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("vantor --help"), std::string::npos) << r.err;
      site.ExpectUnchanged();
      site.ExpectRunDirClean();
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Output({}, 1));
    // Starts at 1 because parameter 0 is the accepted -T option. Each later one must be named in a
    // warning of its own, while the export itself goes on and ends with status 0.
    for (size_t i = 1; i < c.args.size(); ++i) {
      EXPECT_NE(r.err.find(c.args[i] + " is ignored"), std::string::npos) << r.err;
    }
    ExpectedNetmail e = site.Expect("JOHN SMITH", "Option", ExportBody("a@b.c", {}, "john.smith@bbs.example.org"));
    e.to = c.to;
    site.ExpectNetmail(2, {e});
    site.ExpectDeleted({1});
  }
}

TEST(ExportRunTest, OwnOptionsTouchNothing) {
  // Help and version answer with status 0 even next to other parameters: {"x", "y", "--help"}
  // prints the help, although "x" alone would be a usage error. Unknown or incomplete options end
  // with 64, the usage status of sysexits.h. An outbound message lies ready in every case, so a
  // run that went on to the scan would be noticed.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out_has;  // "" : no output
    bool err;
  } cases[] = {
      {{"--help"}, 0, "Usage: vantor", false},
      {{"-T:GATE", "--help"}, 0, "Usage: vantor", false},
      {{"x", "y", "--help"}, 0, "Usage: vantor", false},
      {{"--version"}, 0, "vantor 4.1\n", false},
      {{"-h"}, 0, "Usage: vantor", false},
      {{"-?"}, 0, "Usage: vantor", false},
      {{"/?", "--quiet"}, 0, "Usage: vantor", false},
      {{"--bogus"}, 64, "", true},
      {{"-T:GATE", "--x"}, 64, "", true},
      {{"--"}, 64, "", true},
      {{"--log"}, 64, "", true},
      {{"--config="}, 64, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Site site;
    site.Outbound("JOHN SMITH", "Option", {Line("a@b.c")});
    site.Write();
    const ProcessResult r = site.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Three strengths of comparison: an empty out_has demands no output, the version must be the
    // whole output, and the help is compared by its beginning alone. rfind with position 0 can
    // match nowhere but at the start, so help text printed after something else does not pass.
    if (*c.out_has == '\0') {
      EXPECT_EQ(r.out, "");
    } else if (std::string(c.out_has) == "vantor 4.1\n") {
      EXPECT_EQ(r.out, c.out_has);
    } else {
      EXPECT_EQ(r.out.rfind(c.out_has, 0), 0u) << r.out;
    }
    EXPECT_EQ(SplitLines(r.err).size(), c.err ? 1u : 0u) << r.err;
    site.ExpectUnchanged();
    site.ExpectRunDirClean();
  }
}

// The scan visits the numbers a walk from FirstMsg to LastMsg would, in
// ascending order, also when the range is far wider than the file and at
// the very top of the number range.
TEST(ExportRunTest, NumbersOfEveryRangeAreVisitedInOrder) {
  // The patch fields are byte offsets into the subboard's header, 91 for FirstMsg and 95 for
  // LastMsg; an offset of 0 leaves the written value. "exported" is filled in just where the range
  // hides messages: with LastMsg patched to 2, messages 1 and 2 go and 3 and 4 stay although they
  // are outbound.
  struct Case {
    const char* name;
    std::vector<int32_t> numbers;
    int first_patch = 0, last_patch = 0;  // 0: as written
    int64_t first_value = 0, last_value = 0;
    std::vector<int32_t> exported;  // when not all
  } cases[] = {
      {"across 32767", {32765, 32766, 32767, 32768, 32770}, 0, 0, 0, 0, {}},
      {"sparse and wide", {1, 32768, 65536, 1000000, 2147483646}, 0, 0, 0, 0, {}},
      {"at the top", {2147483645, 2147483646, 2147483647}, 0, 0, 0, 0, {}},
      {"damaged LastMsg", {1, 2, 3, 5, 8}, 0, 95, 0, INT32_MAX, {}},
      {"damaged bounds", {3, 4, 7}, 91, 95, INT32_MIN, INT32_MAX, {}},
      // Numbers outside the range are not visited.
      {"LastMsg too small", {1, 2, 3, 4}, 0, 95, 0, 2, {1, 2}},
  };
  // The top case ends at 2147483647, the largest int32_t, where a loop that adds 1 to an int32_t
  // after the last message would overflow. With the bounds INT32_MIN and INT32_MAX the range spans
  // 4,294,967,296 numbers, a count that does not fit into 32 bits, for three messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    std::vector<ExpectedNetmail> expected;
    int key = 1;
    for (int32_t n : c.numbers) {
      MessageSpec& m = site.Outbound("JOHN SMITH", "No " + std::to_string(n), {Line("a@b.c")}, n);
      m.thread_key = key++;
    }
    site.Write();
    if (c.first_patch != 0) {
      ASSERT_EQ(site.bbs().SetSubboardHeaderField("MAIL", c.first_patch,
                                                  static_cast<int32_t>(c.first_value)),
                kOk);
    }
    if (c.last_patch != 0) {
      ASSERT_EQ(site.bbs().SetSubboardHeaderField("MAIL", c.last_patch,
                                                  static_cast<int32_t>(c.last_value)),
                kOk);
    }
    // Taken after the patches, so that the later comparison starts from the damaged header. With
    // the state of Write as its base it would report the patched bounds as changes made by the
    // run.
    site.Remember();
    const std::vector<int32_t> exported = c.exported.empty() ? c.numbers : c.exported;
    for (int32_t n : exported) {
      expected.push_back(site.Expect("JOHN SMITH", "No " + std::to_string(n),
                                     ExportBody("a@b.c", {}, "john.smith@bbs.example.org")));
    }
    const auto start = Clock::now();
    // The time covers the whole process, from its start to its exit, on the steady clock, so a
    // change of the system time cannot spoil it. The limit below is far above what a few messages
    // need and far below what a walk over each number of the range would take.
    const ProcessResult r = site.Run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Output({}, static_cast<int>(exported.size())));
    // Two thousand million FindHeader calls would take minutes.
    EXPECT_LT(seconds, 5.0);
    site.ExpectNetmail(2, expected);
    // A damaged range stays damaged; the checker would say so.
    site.ExpectDeleted(exported, c.first_patch == 0 && c.last_patch == 0);
  }
}

TEST(ExportRunTest, NewNetmailNumbersFollowTheHighestThere) {
  Site site;
  site.Outbound("JOHN SMITH", "first", {Line("a@b.c")});
  site.Outbound("JOHN SMITH", "second", {Line("d@e.f")});
  site.Write();
  // The highest number present is 7, and README.MSG has none, so the two exports must become 8 and
  // 9. The gap from 2 to 6 is not filled. The size of 4 checked below covers 1, 7, 8 and 9: the
  // map is keyed by number and README.MSG has no place in it.
  const std::map<std::string, std::string> old = {
      {"1.MSG", "old one"}, {"7.MSG", "old seven"}, {"README.MSG", "not a message"}};
  for (const auto& [name, bytes] : old) WriteBytes(site.NetmailDir() + "/" + name, bytes);
  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({}, 2));
  const auto files = site.Netmail();
  ASSERT_EQ(files.size(), 4u);
  ASSERT_TRUE(files.count(8) && files.count(9));
  // This run is a real process on the real clock, so the expected bytes carry no fixed date,
  // unlike those of the in-process tests, which fake the clock and compare the date fields too.
  // That is why CompareNetmail is used here and not CompareFile.
  EXPECT_EQ(CompareNetmail(ReadBytes(files.at(8)),
                           EncodeNetmail(site.Expect("JOHN SMITH", "first",
                                                     ExportBody("a@b.c", {}, "john.smith@bbs.example.org")))),
            "");
  EXPECT_EQ(CompareNetmail(ReadBytes(files.at(9)),
                           EncodeNetmail(site.Expect("JOHN SMITH", "second",
                                                     ExportBody("d@e.f", {}, "john.smith@bbs.example.org")))),
            "");
  for (const auto& [name, bytes] : old) EXPECT_EQ(ReadBytes(site.NetmailDir() + "/" + name), bytes);
  site.ExpectDeleted({1, 2});
}

TEST(ExportRunTest, InstallationsWithNothingToExport) {
  // "setup" changes the description of the installation before it is written, "damage" changes the
  // files afterwards; either may be null. The lambdas capture nothing, which lets them convert to
  // plain function pointers, and they return void, which the ASSERT macros inside them require.
  struct Case {
    const char* name;
    void (*setup)(Site&);
    void (*damage)(Site&);
    const char* trailer = "";  // the exit report after a failed open
    int exit_code = 0;
    std::string err = "";      // after the test directory's path
  } cases[] = {
      {"no MAIL subboard",
       [](Site& s) {
         // The loop below has already put four messages into this subboard when setup runs. They
         // are cleared, and one outbound message goes in under the new name, which the run must
         // leave alone: another subboard is not taken in place of MAIL.
         s.mail().name = "LETTERS";
         s.mail().messages.clear();
         s.mail().AddMessage("A", "UUCP", "s", {Line("a@b.c")}).mail_kind = kMailOutbound;
       },
       nullptr, "", kExitNoBbs,
       "vantor: the subboard list C:\\SLBBS\\DATA\\SUBBOARD.SL2 (@/c/SLBBS/DATA/SUBBOARD.SL2) "
       "has no subboard named MAIL\n"},
      {"no CONFIG.SL2", [](Site& s) { s.config.BbsPath = "C:\\NOBBS"; }, nullptr,
       "I/O Error Code = 2\n", kExitNoBbs,
       "vantor: cannot open C:\\NOBBS\\CONFIG.SL2 (@/c/NOBBS/CONFIG.SL2): No such file or "
       "directory\n"},
      {"FirstMsg above LastMsg", nullptr,
       [](Site& s) {
         // Four outbound messages are in the base, but a range from 3 to 2 holds no number, so
         // none is visited. That is an ordinary run with nothing to do and status 0, not an error.
         ASSERT_EQ(s.bbs().SetSubboardHeaderField("MAIL", 91, 3), kOk);
         ASSERT_EQ(s.bbs().SetSubboardHeaderField("MAIL", 95, 2), kOk);
       },
       ""},
      {"both bounds 0", nullptr,
       [](Site& s) {
         ASSERT_EQ(s.bbs().SetSubboardHeaderField("MAIL", 91, 0), kOk);
         ASSERT_EQ(s.bbs().SetSubboardHeaderField("MAIL", 95, 0), kOk);
       },
       ""},
      {"no outbound message",
       [](Site& s) {
         for (MessageSpec& m : s.mail().messages) m.mail_kind = 3;
       },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    for (int i = 0; i < 4; ++i) site.Outbound("JOHN SMITH", "s", {Line("a@b.c")});
    if (c.setup != nullptr) c.setup(site);
    // Made for each case, though one alone points BbsPath at it. The directory exists there, so
    // what is missing is CONFIG.SL2 itself, as the expected error line says.
    fs::create_directories(site.Root() + "/NOBBS");
    site.Write();
    if (c.damage != nullptr) {
      c.damage(site);
      site.Remember();
    }
    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Even a run that could not open the BBS prints the heading and the summary with 0 messages;
    // the trailer, if any, follows the summary. The reason goes to standard error.
    EXPECT_EQ(r.out, Output({}, 0) + c.trailer);
    std::string err = c.err;
    // The temporary directory differs from run to run, so the table writes "@" for it:
    // "@/c/NOBBS/CONFIG.SL2" becomes the path below this test's directory. One replacement is
    // enough, as no expected text holds a second "@".
    if (err.find('@') != std::string::npos) err.replace(err.find('@'), 1, site.dir().path());
    EXPECT_EQ(r.err, err);
    site.ExpectUnchanged();
    site.ExpectRunDirClean();
  }
}

// A base file whose header addresses no records stops the run as any
// damaged layout does, with the READ error and the exit report, instead of
// an empty scan and status 0.
TEST(ExportRunTest, ABaseHeaderThatAddressesNoRecordsStopsTheRun) {
  Site site;
  site.Outbound("JOHN SMITH", "s", {Line("a@b.c")});
  site.Write();
  // A record size of 0 gives no way to compute where a record lies or how many there are. Taking
  // that for an empty base would end with status 0 and leave the outbound mail lying unnoticed, so
  // a damaged header has to stop the run with status 2.
  ASSERT_EQ(site.bbs().SetRecordSize(FileKind::kMsg, "MAIL", 0), kOk);
  site.Remember();
  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 2) << r.err;
  const std::string read_error = "READ Error 100 on file C:\\SLBBS\\MSGS\\MAIL.MSG\n";
  // Compared as a beginning, because the exit report follows. Of that report the test asks for the
  // "I/O Error Code = 100" line alone. The READ error must come directly after the heading, which
  // shows that the scan found no time to print anything.
  EXPECT_EQ(r.out.substr(0, kHead.size() + read_error.size()), kHead + read_error);
  EXPECT_NE(r.out.find("I/O Error Code = 100\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Damaged header on file C:\\SLBBS\\MSGS\\MAIL.MSG: record size 0, data start 256\n");
  site.ExpectUnchanged();
  site.ExpectRunDirClean();
}

// A damaged link runs from the outbound message's text into a local
// message's: the netmail gets the outbound message's own text only, and
// the local message keeps every block of its text.
TEST(ExportRunTest, ATextChainRunningIntoAnotherMessageExportsAndFreesOnlyItsOwn) {
  Site site;
  site.Outbound("JOHN SMITH", "mine", {Line("a@b.c"), Line("my text")}, 1);
  MessageSpec& local = site.mail().AddMessage("SYSOP", "JOHN SMITH", "yours",
                                              {Line("private"), Line(std::string(200, 'p')),
                                               Line(std::string(200, 'q'))});
  local.number = 2;
  // With 100 as block_fill and two lines of 200 characters, the local text is spread over at least
  // three blocks. That gives the damaged link a block to hit that is neither the first nor the
  // last of its chain.
  local.block_fill = 100;
  site.Write();
  // Both block lists are asked for before the link is damaged, while each chain still holds its
  // own blocks and no others. Afterwards message 1's chain would run on into blocks of message 2.
  const std::vector<int32_t> mine = site.bbs().TextBlocksOf("MAIL", 1);
  const std::vector<int32_t> yours = site.bbs().TextBlocksOf("MAIL", 2);
  // Message 1 must have exactly one block: its link is overwritten next, and with a longer text
  // that would cut off blocks of its own, so the netmail could not hold the whole text.
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_GE(yours.size(), 3u);
  ASSERT_EQ(site.bbs().SetTextBlockNext("MAIL", mine[0], yours[1]), kOk);
  const std::string msg = site.bbs().HostPath(FileKind::kMsg, "MAIL");
  // Read after the link was damaged, so the comparison below sees what the run changed and nothing
  // that the test did.
  const std::string before = ReadBytes(msg);

  const ProcessResult r = site.Run();
  // Exported, but the base needs the BBS's repair.
  EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
  EXPECT_EQ(r.out, Output({}, 1));
  EXPECT_EQ(r.err, "The text chain from block " + std::to_string(mine[0]) +
                       " of C:\\SLBBS\\MSGS\\MAIL.MSG runs into the text of message 2 at block " +
                       std::to_string(yours[1]) + " (a damaged link); the walk stopped there\n");
  site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "mine",
                                     ExportBody("a@b.c", {"my text"}, "john.smith@bbs.example.org"))});
  const std::string after = ReadBytes(msg);
  for (int32_t b : yours) {
    // Each text record is 256 bytes long, and those of message 2 are compared whole, including the
    // blocks before and after the one the link hits. A deletion that followed the chain would free
    // yours[1] and what comes after it, and the first byte would then be 0xFF as in message 1's
    // own block.
    const size_t at = static_cast<size_t>(site.bbs().RecordOffset(FileKind::kMsg, "MAIL", b));
    EXPECT_EQ(after.substr(at, 256), before.substr(at, 256)) << "block " << b << " of message 2";
  }
  const size_t own = static_cast<size_t>(site.bbs().RecordOffset(FileKind::kMsg, "MAIL", mine[0]));
  EXPECT_EQ(static_cast<uint8_t>(after[own]), 0xFF) << "message 1's own block is free";
}

// Without VANTOR.CFG nothing is done, also with SLBBS set: a run that went
// on would write the netmail into its own directory, addressed 0:0/0,
// where no mailer sends it, and delete the messages from the BBS.
TEST(ExportRunTest, WithoutConfigurationFileNothingIsDone) {
  Site site;
  // No configuration, an outbound message with an attachment, and SLBBS pointing to the BBS:
  // everything a run would need to find the base and do harm if it went on with defaults. The
  // attachment is there because a deletion would erase the file as well.
  site.write_config = false;
  MessageSpec& m = site.Outbound("JOHN SMITH", "unconfigured", {Line("a@b.c"), Line("text")});
  m.attach_name = "KEEP.ZIP";
  site.extra_env.emplace_back("SLBBS", "C:\\SLBBS\\");
  site.Write();
  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, kExitNoConfig) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(site.RunDir() + "/VANTOR.CFG) does not exist; run vantorcf"), std::string::npos)
      << r.err;
  // Looks into the run directory and not into the configured netmail directory, because without a
  // configuration that is where netmail would turn up.
  EXPECT_TRUE(testing::NetmailFiles(site.RunDir()).empty());
  site.ExpectUnchanged();
  site.ExpectRunDirClean();
}

// Every message that cannot be exported stays as it was and is named by
// one line, in scan order; the others around it go on.
TEST(ExportRunTest, MessagesLeftInTheBaseAreNamedInScanOrder) {
  REQUIRE_UUENCODE();
  Site site;
  site.UseAdapter();
  site.Outbound("No Text", "empty", {}, 1);                                 // left
  site.Outbound("JOHN SMITH", "fine", {Line("a@b.c")}, 2);                  // exported
  // Each pair is the stored name and the name as the message line shows it; a control character is
  // shown as the four characters \x01. The literal is split as "A\x01" "B" because a hex escape
  // takes as many hex digits as follow, so "\x01B" would be the one character 0x1B.
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"..", ".."}, {".", "."}, {"A/B", "A/B"}, {"A\\B", "A\\B"}, {"C:X.TXT", "C:X.TXT"},
      {"A\x01" "B", "A\\x01B"}};
  int32_t n = 3;
  for (const auto& [name, shown] : unsafe) {
    MessageSpec& m = site.Outbound("JOHN SMITH", "unsafe", {Line("a@b.c")}, n++);
    m.attach_name = name;
    // The fixture must not try to create these files: "." and ".." are directories and "A/B" would
    // lie in another one. The exporter has to refuse by the name alone, before it looks for a
    // file.
    m.write_attachment = false;
  }
  MessageSpec& missing = site.Outbound("JOHN SMITH", "missing", {Line("a@b.c")}, 20);
  missing.attach_name = "GONE.ZIP";
  missing.write_attachment = false;
  std::vector<TextLine> big = {Line("a@b.c")};
  // 160 lines of 250 characters are 40,000 bytes, well over the 32,811 the store's text buffer
  // holds, so this message fails on its own text, without any attachment.
  for (int i = 0; i < 160; ++i) big.push_back(Line(std::string(250, 'b')));
  site.Outbound("JOHN SMITH", "too long", big, 21);                         // ~40 KB
  MessageSpec& huge = site.Outbound("JOHN SMITH", "huge file", {Line("a@b.c")}, 22);
  huge.attach_name = "HUGE.BIN";
  std::string bytes;
  // The file is smaller than the 32,811 bytes of the buffer, but its encoded form is not. uuencode
  // turns 45 bytes into a line of 62 with its line end, so 30,000 bytes become 667 lines and more
  // than 41,000 bytes. The size has to be judged after encoding, and the line must blame the
  // attachment.
  for (int i = 0; i < 30000; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xFF));
  huge.attachment_content = bytes;
  site.Outbound("JOHN SMITH", "last", {Line("d@e.f")}, 23);                 // exported
  site.Write();

  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
  const std::vector<std::string> out = SplitLines(r.out);
  std::vector<std::string> left;
  for (const std::string& line : out) {
    if (line.rfind("   Message ", 0) == 0) left.push_back(line);
  }
  // One message without text, the six unsafe names and three more: the missing file, the long text
  // and the huge file. An ASSERT, since the comparison by position below means nothing when a line
  // is missing or extra.
  ASSERT_EQ(left.size(), 1 + unsafe.size() + 3) << r.out;
  struct Want {
    int32_t number;
    std::string has;
  };
  std::vector<Want> want = {{1, "no text"}};
  // Starts again at 3 so that the unsafe names get the numbers 3 to 8 they were given above.
  // "want" has to be filled in the order of the message numbers, because the lines are compared by
  // position and that order is the scan's.
  n = 3;
  for (const auto& [name, shown] : unsafe) want.push_back({n++, "\"" + shown + "\" is not a plain file name"});
  want.push_back({20, "GONE.ZIP"});
  want.push_back({21, "its text does not fit into one netmail message"});
  want.push_back({22, "attachment"});
  for (size_t i = 0; i < want.size() && i < left.size(); ++i) {
    SCOPED_TRACE(left[i]);
    const std::string prefix = "   Message " + std::to_string(want[i].number) + " left in the base: ";
    EXPECT_EQ(left[i].rfind(prefix, 0), 0u);
    EXPECT_NE(left[i].find(want[i].has), std::string::npos);
    EXPECT_EQ(left[i].back(), '.');
  }
  // The lines stand between the scanning line and the summary.
  std::string expected_out = kHead;
  for (const std::string& line : left) expected_out += line + "\n";
  EXPECT_EQ(r.out, expected_out + "\n   Processed 2 Messages.\n\n");
  site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "fine", ExportBody("a@b.c", {}, "john.smith@bbs.example.org")),
                         site.Expect("JOHN SMITH", "last", ExportBody("d@e.f", {}, "john.smith@bbs.example.org"))});
  site.ExpectDeleted({2, 23});
  site.ExpectRunDirClean();
}

// The attached file, encoded by the real uuencode behind the adapter,
// decodes back to its bytes.
TEST(ExportRunTest, AttachmentRoundTripThroughUuencode) {
  REQUIRE_UUENCODE();
  // With "enabled" off the netmail has no encoded lines, but the file is still erased with its
  // message. "kept" is the message's own mark that the file stays on disk. The lower-case row also
  // writes the configured path as "c:\tools" and the adapter as "Uuencode", so no part of the way
  // to the program matches in case.
  struct Case {
    const char* name;
    const char* adapter_name;
    bool enabled;
    bool kept;
    bool stale_tmp;
    bool lower_names = false;
    const char* uuencode_path = "C:\\TOOLS";
  } cases[] = {
      {"attachment sent", "UUENCODE", true, false, false},
      {"adapter found in any case, file kept", "uuencode", true, true, false},
      {"a stale VANTOR.TMP is never attached", "UUENCODE", true, false, true},
      {"attachments off", "UUENCODE", false, false, false},
      {"names on disk in lower case", "Uuencode", true, false, false, true, "c:\\tools"},
  };
  std::string content;
  // Each byte value occurs three times: rising, falling, rising again. That covers NUL, CR, LF and
  // ^A, which would not survive if the file were handled as text. The 768 bytes are 17 full
  // uuencode lines of 45 and a last one of 3, so a short line is tried too.
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) content.push_back(static_cast<char>(round == 1 ? 255 - b : b));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.UseAdapter(c.adapter_name);
    site.config.AttachEnabled = c.enabled ? 1 : 0;
    site.config.UuencodePath = c.uuencode_path;
    site.bbs().UseLowerCaseNames(c.lower_names);
    MessageSpec& m = site.Outbound("JOHN SMITH", "With file", {Line("a@b.c"), Line("Here it is")});
    m.attach_name = "DATA.BIN";
    m.attach_kept = c.kept;
    m.attachment_content = content;
    site.Write();
    // Written after the installation, right where the encoder's output is expected. The netmail
    // must hold the lines for DATA.BIN and none of "STALE", and the file must be gone at the end.
    if (c.stale_tmp) WriteBytes(site.RunDir() + "/VANTOR.TMP", "begin 644 STALE\n#0V%T\n`\nend\n");
    // What uuencode makes of the file, as the adapter runs it.
    const std::string host = site.AttachHost("DATA.BIN");
    // The expected lines are made now, after Write created the file and before the run, which may
    // erase it. The begin line carries the file's mode and the given name, so uuencode gets the
    // same file, and as its second argument the bare name as it stands on disk.
    const ProcessResult encoded =
        platform::RunTestProcess({FindOnPath("uuencode"), host, fs::path(host).filename().string()}, "");
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    const std::vector<std::string> att = c.enabled ? SplitLines(encoded.out) : std::vector<std::string>{};

    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Output({}, 1));
    site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "With file",
                                       ExportBody("a@b.c", {"Here it is"}, "john.smith@bbs.example.org", att))});
    site.ExpectDeleted({1});
    EXPECT_EQ(platform::Exists(host), c.kept);
    site.ExpectRunDirClean();
    if (!c.enabled) continue;

    // The uuencoded part of the body, decoded by uudecode.
    const auto files = site.Netmail();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadBytes(files.begin()->second);
    // The CR in front makes sure that a whole line begins here and not a "begin " inside other
    // text; begin + 1 below skips it again. Netmail lines end in CR, and uudecode reads lines that
    // end in LF, so these are turned before the file is written.
    const size_t begin = text.find("\rbegin ");
    ASSERT_NE(begin, std::string::npos);
    std::string uue = text.substr(begin + 1);
    uue.pop_back();  // the closing NUL
    for (char& ch : uue) {
      if (ch == '\r') ch = '\n';
    }
    WriteBytes(site.dir().Sub("scratch/part.uue"), uue);
    // The -o option names the output, so the file does not land under the name in the begin line,
    // which would put it into the current directory.
    const ProcessResult decoded = platform::RunTestProcess(
        {FindOnPath("uudecode"), "-o", site.dir().Sub("scratch/decoded"), site.dir().Sub("scratch/part.uue")}, "");
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(ReadBytes(site.dir().Sub("scratch/decoded")), content);
  }
}

TEST(ExportRunTest, UuencodeThatFailsLeavesTheMessage) {
  // Two values of "script" are signals: empty means that the tools directory exists without a
  // program, "-" means a program that lacks its execute permission. The other scripts run and fail
  // in their own way; "$3", the third argument, is the file the exporter reads afterwards.
  struct Case {
    const char* name;
    std::string script;  // empty: no program at all
    const char* why;
  } cases[] = {
      {"missing program", "", "could not be started"},
      {"exit status 1", "#!/bin/sh\necho 'begin 644 X' > \"$3\"\nexit 1\n", "exit status 1"},
      {"writes nothing", "#!/bin/sh\nexit 0\n", "VANTOR.TMP"},
      {"writes an empty file", "#!/bin/sh\n: > \"$3\"\nexit 0\n", "empty"},
      {"killed by a signal", "#!/bin/sh\nkill -KILL $$\n", "UUENCODE"},
      {"not executable", "-", "could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (c.script.empty()) {
      fs::create_directories(site.ToolsDir());
      site.config.UuencodePath = "C:\\TOOLS";
      site.config.AttachEnabled = 1;
    } else if (c.script == "-") {
      site.UseScript("#!/bin/sh\nexit 0\n");
      ::chmod((site.ToolsDir() + "/UUENCODE").c_str(), 0644);
    } else {
      site.UseScript(c.script);
    }
    MessageSpec& m = site.Outbound("JOHN SMITH", "With file", {Line("a@b.c")});
    m.attach_name = "DATA.BIN";
    // A second message without an attachment shows that a failed encoder costs just the message it
    // was run for. The run goes on, exports this one and still reports the failure in its exit
    // status.
    site.Outbound("JOHN SMITH", "plain", {Line("d@e.f")});
    site.Write();
    // A stale file must not be taken for this message's output.
    WriteBytes(site.RunDir() + "/VANTOR.TMP", "begin 644 STALE\n`\nend\n");
    const ProcessResult r = site.Run();
    // The other message went; this one's output could not be made.
    EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 6u) << r.out;
    const std::string& left = lines[5];
    EXPECT_EQ(left.rfind("   Message 1 left in the base: ", 0), 0u) << r.out;
    EXPECT_NE(left.find(c.why), std::string::npos) << left;
    EXPECT_EQ(r.out, Output({left}, 1));
    site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "plain", ExportBody("d@e.f", {}, "john.smith@bbs.example.org"))});
    site.ExpectDeleted({2});
    site.ExpectRunDirClean();
  }
}

// What the encoder writes goes into the body as it is, but for a ^A, which
// would start a control line; a line that looks like a tear line may be
// encoded data and stays.
TEST(ExportRunTest, EncoderOutputForgesNoControlLine) {
  Site site;
  // The doubled backslashes reach the shell as \001 and \n, which printf turns into a ^A byte and
  // line ends. The third line looks like a tear line. Expected are "@INTL ..." for the second and
  // "--- x" unchanged: typed text would have got "-+-", but changing encoded data would damage the
  // file.
  site.UseScript("#!/bin/sh\nprintf 'begin 644 X\\n\\001INTL 1:1/1 2:2/2\\n--- x\\nend\\n' > \"$3\"\n");
  MessageSpec& m = site.Outbound("JOHN SMITH", "With file", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Write();
  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({}, 1));
  site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "With file",
                                     ExportBody("a@b.c", {}, "john.smith@bbs.example.org",
                                                {"begin 644 X", "@INTL 1:1/1 2:2/2", "--- x", "end"}))});
  site.ExpectDeleted({1});
  site.ExpectRunDirClean();
}

// ---------------------------------------------------------------------------
// A real FidoNet tosser picks the netmail up.

using msgstore::testing::CrashmailPeer;
using msgstore::testing::PackedMsg;
using msgstore::testing::Packet;

TEST(ExportRunTest, CrashmailRoutesEveryExportedMessageToTheGateway) {
  if (FindOnPath("crashmail").empty()) {
    GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail); the real-peer "
                    "netmail test cannot run";
  }
  Site site;
  site.Outbound("JOHN SMITH", "First", {Line("jane@example.com"), Line("Hello"), Line("--- no tear")});
  site.Outbound("Ann Lee Ray", "Second", {Line("bob@example.org"), RawLine("x\x01")});
  site.mail().AddMessage("SYSOP", "SYSOP", "stays", {Line("local")});
  site.Outbound("Sysop", "Third", {Line("carol@example.net")});
  site.Write();
  const ProcessResult r = site.Run();
  // ASSERTs, because the tosser has nothing to work on unless the export succeeded; a failure
  // further down would then point at the wrong program.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, Output({}, 3));

  CrashmailPeer peer(site.dir().Sub("fido"), site.NetmailDir());
  std::string why;
  ASSERT_TRUE(peer.Scan(&why)) << why;
  std::vector<std::string> names;
  const std::vector<Packet> packets = peer.Packets(&names);
  ASSERT_EQ(packets.size(), 1u) << peer.Log();
  // The name is the destination in hexadecimal, four digits for the net and four for the node: net
  // 1 is 0001 and node 31 is 001f. The directory's extension 001 is the zone. One packet for the
  // three messages shows that they all went to the same node.
  EXPECT_EQ(names[0], "outbound.001/0001001f.out");  // netmail for 1:1/31
  const Packet& p = packets[0];
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.type, 2);
  EXPECT_EQ(p.dest_zone, 1);
  EXPECT_EQ(p.dest_net, 1);
  EXPECT_EQ(p.dest_node, 31);
  EXPECT_EQ(p.orig_zone, 2);
  EXPECT_EQ(p.orig_net, 250);
  EXPECT_EQ(p.orig_node, 7);
  ASSERT_EQ(p.messages.size(), 3u);
  const std::vector<ExpectedNetmail> expected = {
      site.Expect("JOHN SMITH", "First",
                  ExportBody("jane@example.com", {"Hello", "-+- no tear"}, "john.smith@bbs.example.org")),
      site.Expect("Ann Lee Ray", "Second", ExportBody("bob@example.org", {"x@"}, "ann.lee ray@bbs.example.org")),
      site.Expect("Sysop", "Third", ExportBody("carol@example.net", {}, "sysop@bbs.example.org")),
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].subject);
    const PackedMsg& m = p.messages[i];
    EXPECT_EQ(m.from, expected[i].from);
    EXPECT_EQ(m.to, "UUCP");
    EXPECT_EQ(m.subject, expected[i].subject);
    EXPECT_EQ(m.dest_net, 1);
    EXPECT_EQ(m.dest_node, 31);
    EXPECT_EQ(m.orig_net, 250);
    EXPECT_EQ(m.orig_node, 7);
    EXPECT_TRUE(m.attribute & 1) << "private";
    // The first line is expected from the netmail writer, destination before origin, since the
    // zones 1 and 2 differ and the packed message's own net and node fields name no zone. It
    // starts with ^A, and each line ends in CR.
    std::string text = "\x01INTL 1:1/31 2:250/7\r";
    for (const std::string& line : expected[i].lines) text += line + "\r";
    // The tosser may add lines, so the text may be longer and is compared up to our length first.
    // What follows is split at CR, and each piece must start with ^A, which keeps it out of what a
    // reader sees.
    ASSERT_GE(m.text.size(), text.size());
    EXPECT_EQ(m.text.substr(0, text.size()), text);
    // After our text only the tosser's own control lines.
    for (const std::string& added : SplitLines(m.text.substr(text.size()), '\r')) {
      EXPECT_EQ(added.substr(0, 1), "\x01") << "body line added: " << added;
    }
  }
  // The tosser took every message: each is marked sent (or gone).
  for (const auto& [number, path] : site.Netmail()) {
    const std::string bytes = ReadBytes(path);
    ASSERT_GE(bytes.size(), 190u);
    // Bytes 186 and 187 of a stored netmail are its attribute word, low byte first, and 0x0008 is
    // the "sent" bit.
    const unsigned attribute = static_cast<uint8_t>(bytes[186]) | static_cast<uint8_t>(bytes[187]) << 8;
    EXPECT_TRUE(attribute & 0x0008) << "netmail " << number << " not marked sent";
  }
}

// ---------------------------------------------------------------------------
// Other processes at the same time.

// A UUENCODE that says when it has started, then waits until the test
// lets it go on (at most half a minute) and says when it is done: the
// window in which a test acts while the exporter waits for its encoder.
std::string SlowScript(const std::string& marks) {
  // "marks" is the common beginning of three files: the script creates .started and .done, the
  // test creates .go. 600 rounds of 0.05 s make the half minute, so a failed test leaves no script
  // waiting for good. printf gets the data as arguments to '%s\n' because one line holds a "%",
  // which would be taken as a format otherwise. The output is complete before .done appears.
  return "#!/bin/sh\n"
         ": > '" + marks + ".started'\n"
         "i=0\n"
         "while [ ! -e '" + marks + ".go' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
         "printf '%s\\n' 'begin 644 X' '#0V%T' '`' 'end' > \"$3\"\n"
         ": > '" + marks + ".done'\n"
         "exit 0\n";
}
// The file's existence is the signal, its content does not matter. It is not removed, so a later
// run of the same Site finds it and its encoder does not wait.
void LetGo(const std::string& marks) { WriteBytes(marks + ".go", ""); }
// The body lines of what SlowScript prints; the two must be changed together.
const std::vector<std::string> kSlowLines = {"begin 644 X", "#0V%T", "`", "end"};

// A netmail message that cannot be written leaves its BBS message alone.
TEST(ExportRunTest, NetmailThatCannotBeWrittenLeavesTheMessages) {
  struct Case {
    const char* name;
    bool number_taken;  // else: no netmail directory
    const char* why;
  } cases[] = {{"65535 in use", true, "65535"}, {"no netmail directory", false, "could not be written"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (!c.number_taken) site.config.NetmailPath = "C:\\NONE";
    site.Outbound("JOHN SMITH", "one", {Line("a@b.c")});
    site.Outbound("JOHN SMITH", "two", {Line("d@e.f")});
    site.Write();
    // 65535.MSG is in use and the next number would be 65536, above the highest the store gives
    // out. Remember is called again so that this added file belongs to the state the run must
    // leave unchanged.
    if (c.number_taken) {
      WriteBytes(site.NetmailDir() + "/65535.MSG", "the last number");
      site.Remember();
    }
    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 7u) << r.out;
    // Index 5 is the first line after the heading, so i - 4 gives the message numbers 1 and 2.
    // Both must be reported: a failed write for the first message does not keep the second from
    // being tried.
    for (int i : {5, 6}) {
      EXPECT_EQ(lines[i].rfind("   Message " + std::to_string(i - 4) + " left in the base: ", 0), 0u) << r.out;
      EXPECT_NE(lines[i].find(c.why), std::string::npos) << lines[i];
    }
    EXPECT_EQ(r.out, Output({lines[5], lines[6]}, 0));
    site.ExpectUnchanged();
    site.ExpectRunDirClean();
  }
}

// A node that keeps the base locked past every attempt: the lock error
// line, then each message stays; after the first hold that failed the run
// tries no more, as each would wait as long again. The next run exports
// them.
TEST(ExportRunTest, BaseLockNeverObtainedLeavesTheMessages) {
  Site site;
  site.bbs().config().NodeCount = 2;
  site.bbs().config().delay_method = 7;  // no waits: the attempts run out at once
  const std::string marks = site.dir().Sub("scratch/mark");
  // The encoder opens the window this test needs. The run has opened the base by then and holds no
  // lock on it, so the other node can take the lock while the exporter waits for UUENCODE; LetGo
  // then sends the run into a lock that is held.
  site.UseScript(SlowScript(marks));
  MessageSpec& m = site.Outbound("JOHN SMITH", "first", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Outbound("JOHN SMITH", "second", {Line("d@e.f")});
  site.Write();
  {
    auto run = site.Start();
    ASSERT_TRUE(WaitForFile(marks + ".started", 20000));
    platform::PeerProcess node(site.Hdr());
    ASSERT_EQ(node.Send("lock"), kOk);
    LetGo(marks);
    ASSERT_TRUE(run->Wait(30000));
    const ProcessResult& r = run->result();
    EXPECT_EQ(r.exit_code, kExitBaseHeld) << r.err;
    const std::string lock_line = "LOCK Error 33 on file C:\\SLBBS\\MSGS\\MAIL.HDR";
    // There is one lock error line but two messages left. A second line would mean that the run
    // had gone through its attempts again for message 2.
    EXPECT_EQ(r.out, kHead + lock_line + "\n" + Left(1, "the message base could not be locked") + "\n" +
                         Left(2, "the message base could not be locked") + "\n" +
                         "\n   Processed 0 Messages.\n\n");
    site.ExpectUnchanged();
    site.ExpectRunDirClean();
  }
  // The peer was destroyed with the block above, so its lock no longer stands in the way. The
  // marks are still there, .go among them, so the slow encoder finishes at once this time.
  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({}, 2));
  site.ExpectDeleted({1, 2});
}

// A file system that cannot lock (NFS without its lock daemon) answers
// every lock call as DOS did without SHARE: the run stops at its first
// lock, the one it takes when the base opens, before anything is written,
// and also when there is nothing to export.
TEST(ExportRunTest, AFileSystemThatCannotLockStopsTheRunAtOnce) {
  for (const bool outbound : {true, false}) {
    SCOPED_TRACE(outbound ? "a message to export" : "nothing to export");
    Site site;
    site.bbs().config().NodeCount = 2;  // locking on
    if (outbound) site.Outbound("JOHN SMITH", "first", {Line("a@b.c")});
    site.mail().AddMessage("SYSOP", "SYSOP", "local", {Line("mine")});
    site.Write();
    const std::string out_path = site.dir().Sub("scratch/out");
    // This runs in the child process that EXPECT_EXIT makes, so the change of directory, the
    // environment and the reset layers do not touch the test itself. Status 126 for a failed chdir
    // cannot be taken for the expected 2.
    auto run = [&] {
      if (::chdir(site.RunDir().c_str()) != 0) std::_Exit(126);
      for (const auto& [name, value] : site.Env()) ::setenv(name.c_str(), value.c_str(), 1);
      testing::ResetLayers();
      platform::FaultEnv env;
      // The count -1 keeps the fault in place for each further lock call, so the "locks 1"
      // expected below means that the exporter gave up after one attempt and not that the second
      // one succeeded.
      env.FailNext(platform::FaultEnv::Op::kLock, kInvalidFunction, -1);
      platform::ScopedEnv scoped(&env);
      // Runs last, after the exporter's own exit actions.
      platform::InstallExitAction([&] {
        WriteBytes(out_path, env.console_out);
        std::fprintf(stderr, "locks %d netmail %zu\n", env.Calls(platform::FaultEnv::Op::kLock),
                     site.Netmail().size());
      });
      char program[] = "vantor";
      char* argv[] = {program, nullptr};
      // The run ends the process from inside this call, so the frame with env and out_path still
      // exists when the exit action uses them. The parent cannot see the child's variables: the
      // console text comes back through a file, the counts through standard error, which the
      // pattern must match from start to end.
      RunExporter(1, argv);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(2), "^locks 1 netmail 0\n$");
    EXPECT_EQ(ReadBytes(out_path), kHead + "\nShare not detected.  Load SHARE.EXE or equivalent.\n");
    site.ExpectUnchanged();
    site.ExpectRunDirClean();
  }
}

TEST(ExportRunTest, ExporterWaitsForANodeHoldingTheBaseLock) {
  Site site;
  site.bbs().config().NodeCount = 2;  // locking on
  const std::string marks = site.dir().Sub("scratch/mark");
  site.UseScript(SlowScript(marks));
  MessageSpec& m = site.Outbound("JOHN SMITH", "Locked", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Write();

  auto run = site.Start();
  ASSERT_TRUE(WaitForFile(marks + ".started", 20000));
  platform::PeerProcess node(site.Hdr());
  ASSERT_EQ(node.opened(), kOk);
  ASSERT_EQ(node.Send("lock"), kOk);
  LetGo(marks);
  // From here on the encoder is finished and the lock is what holds the run up. The pause below
  // gives it time to go on wrongly: no netmail may appear, and Wait(0) must say that the process
  // still runs.
  ASSERT_TRUE(WaitForFile(marks + ".done", 20000));
  // The exporter now retries its lock; nothing may be written meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(site.Netmail().empty());
  EXPECT_FALSE(run->Wait(0));
  // The release comes while the exporter is still trying. That it then finishes with status 0 and
  // no lock error line shows that waiting for another node is an ordinary event.
  ASSERT_EQ(node.Send("unlock"), kOk);
  ASSERT_TRUE(run->Wait(30000));
  const ProcessResult& r = run->result();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({}, 1));
  site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "Locked",
                                     ExportBody("a@b.c", {}, "john.smith@bbs.example.org", kSlowLines))});
  site.ExpectDeleted({1});
  site.ExpectRunDirClean();
}

TEST(ExportRunTest, TerminationDuringALockWaitLeavesTheMessage) {
  Site site;
  site.bbs().config().NodeCount = 2;
  const std::string marks = site.dir().Sub("scratch/mark");
  site.UseScript(SlowScript(marks));
  MessageSpec& m = site.Outbound("JOHN SMITH", "Locked", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Outbound("JOHN SMITH", "never reached", {Line("a@b.c")});
  site.Write();

  auto run = site.Start();
  ASSERT_TRUE(WaitForFile(marks + ".started", 20000));
  platform::PeerProcess node(site.Hdr());
  ASSERT_EQ(node.Send("lock"), kOk);
  LetGo(marks);
  ASSERT_TRUE(WaitForFile(marks + ".done", 20000));
  // The pause lets the run get from the end of its encoder into the lock wait, so the signal meets
  // it there and not during UUENCODE, which would give another reason in the line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto sent = Clock::now();
  run->Signal(SIGTERM);
  ASSERT_TRUE(run->Wait(10000));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 3.0);
  const ProcessResult& r = run->result();
  // 143 is 128 + 15, the shell's way to report SIGTERM. One message is named although two are
  // outbound: the second was not begun, so it gets no line and simply stays for the next run.
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_EQ(r.out, Output({Left(1, "the run was asked to stop while it waited for the message base")}, 0) +
                       "   Interrupted by SIGTERM: the run stopped after its current message.\n");
  EXPECT_EQ(r.out.find("LOCK Error"), std::string::npos);
  ASSERT_EQ(node.Send("unlock"), kOk);
  site.ExpectUnchanged();
  site.ExpectRunDirClean();
}

// SIGINT, SIGTERM and SIGHUP while UUENCODE runs: the encoder is stopped,
// its message stays, the run ends after the summary.
TEST(ExportRunTest, TerminationWhileUuencodeRuns) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    Site site;
    const std::string marks = site.dir().Sub("scratch/mark");
    // The pid is written first and the shell is then replaced by sleep through exec, which keeps
    // the pid. Without exec, sleep would be a child of the shell, and the check below would look
    // at the shell while the sleeper might still run. Partial output is there before .started, so
    // the run has something to clean up.
    site.UseScript("#!/bin/sh\necho $$ > '" + marks + ".pid'\necho partial > \"$3\"\n"
                   ": > '" + marks + ".started'\nexec sleep 30\n");
    site.Outbound("JOHN SMITH", "before", {Line("a@b.c")});
    MessageSpec& m = site.Outbound("JOHN SMITH", "Slow", {Line("a@b.c")});
    m.attach_name = "DATA.BIN";
    site.Outbound("JOHN SMITH", "never reached", {Line("a@b.c")});
    site.Write();

    auto run = site.Start();
    ASSERT_TRUE(WaitForFile(marks + ".started", 20000));
    const auto sent = Clock::now();
    run->Signal(sig);
    ASSERT_TRUE(run->Wait(20000));
    // The encoder would sleep for 30 s, so an end within 10 s shows that it was stopped and not
    // waited for.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 10.0);
    const ProcessResult& r = run->result();
    // 143 for SIGTERM, 130 for SIGINT and 129 for SIGHUP. The message before the slow one was
    // exported and counts as processed; the one after it is not mentioned.
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    EXPECT_EQ(r.out, Output({Left(2, "the run was asked to stop while UUENCODE was running")}, 1) +
                         "   Interrupted by " + name + ": the run stopped after its current message.\n");
    // The encoder is gone, and with it what it wrote.
    const pid_t encoder = std::atoi(ReadBytes(marks + ".pid").c_str());
    ASSERT_GT(encoder, 0);
    // Signal 0 delivers nothing and just asks whether the process exists, so a result other than 0
    // is the wanted one. The line after it ends a sleeper that was found alive, so that a failed
    // test leaves no process behind.
    EXPECT_NE(::kill(encoder, 0), 0) << "UUENCODE still runs";
    if (::kill(encoder, 0) == 0) ::kill(encoder, SIGKILL);
    site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "before", ExportBody("a@b.c", {}, "john.smith@bbs.example.org"))});
    site.ExpectDeleted({1});
    site.ExpectRunDirClean();
  }
}

TEST(ExportRunTest, MessageChangedByTheBbsDuringItsExportStays) {
  Site site;
  const std::string marks = site.dir().Sub("scratch/mark");
  site.UseScript(SlowScript(marks));
  MessageSpec& m = site.Outbound("JOHN SMITH", "Original", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Write();
  auto run = site.Start();
  ASSERT_TRUE(WaitForFile(marks + ".started", 20000));
  // A node edits the subject meanwhile (the first letter).
  const int64_t at = site.bbs().RecordOffset(FileKind::kHdr, "MAIL", site.bbs().HeaderRecordOf("MAIL", 1));
  // The patch hits the header after the exporter has read the message and before it writes the
  // netmail. Offset 82 of the header record is the first letter of the subject: "Original" becomes
  // "Eriginal", which the second run must then send.
  ASSERT_EQ(site.bbs().PatchBytes(FileKind::kHdr, "MAIL", at + 82, "E"), kOk);
  // The edit is the node's, not the exporter's, so it joins the state to compare with. The run is
  // still waiting for its encoder at this point and has changed nothing in the base.
  site.Remember();
  LetGo(marks);
  ASSERT_TRUE(run->Wait(30000));
  const ProcessResult& r = run->result();
  // Status 0, as this is no failure: sending the old text and deleting the edited message would
  // lose the edit, so the run leaves it for the next one.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({Left(1, "the BBS changed it while it was being exported; the next run takes it")}, 0));
  site.ExpectUnchanged();
  // The next run takes it, as it is now.
  const ProcessResult next = site.Run();
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, Output({}, 1));
  site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "Eriginal",
                                     ExportBody("a@b.c", {}, "john.smith@bbs.example.org", kSlowLines))});
  site.ExpectDeleted({1});
}

TEST(ExportRunTest, SecondRunAtTheSameTimeChangesNothing) {
  struct Case {
    const char* name;
    bool base_lock;  // else the exporter's directory
  } cases[] = {{"same directory", false}, {"same base from another directory", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "once", {Line("a@b.c")});
    site.Write();
    {
      // The test holds the very lock a running exporter would hold, on the run directory or on the
      // base's header file. It is released at the end of the block, and the run after it must then
      // succeed.
      Flock held(c.base_lock ? site.Hdr() : site.RunDir());
      ASSERT_TRUE(held.locked());
      const ProcessResult r = site.Run();
      EXPECT_EQ(r.exit_code, 75) << r.err;
      EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
      // The output tells where the run gave way. The lock on its own directory comes before the
      // heading, so nothing is printed; the one on the base comes after it. Status 75 is the "try
      // again later" of sysexits.h.
      EXPECT_EQ(r.out, c.base_lock ? kHead : "");
      site.ExpectUnchanged();
      site.ExpectRunDirClean();
    }
    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    site.ExpectDeleted({1});
  }
}

// Two real runs: while the first is busy, a second one in the same
// directory and a third one in another directory both give way.
TEST(ExportRunTest, RealSecondRunsGiveWay) {
  Site site;
  const std::string marks = site.dir().Sub("scratch/mark");
  site.UseScript(SlowScript(marks));
  MessageSpec& m = site.Outbound("JOHN SMITH", "busy", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Write();
  site.dir().MakeDir("other");
  // The third run gets a directory of its own but the same configuration, hence the same base. It
  // passes the directory lock, prints its heading and is stopped by the base's lock alone.
  WriteBytes(site.dir().Sub("other/VANTOR.CFG"), testing::ConfigBytes(site.config));
  auto first = site.Start();
  ASSERT_TRUE(WaitForFile(marks + ".started", 20000));
  const ProcessResult same = site.Run();
  EXPECT_EQ(same.exit_code, 75) << same.err;
  const ProcessResult other =
      platform::RunTestProcess(site.Argv({}), site.dir().Sub("other"), "", site.Env());
  EXPECT_EQ(other.exit_code, 75) << other.err;
  EXPECT_EQ(other.out, kHead);
  LetGo(marks);
  ASSERT_TRUE(first->Wait(30000));
  EXPECT_EQ(first->result().exit_code, 0) << first->result().err;
  EXPECT_EQ(first->result().out, Output({}, 1));
  // One netmail file and one deletion after three runs: the two that gave way neither sent the
  // message again nor disturbed the first while its encoder was at work.
  site.ExpectNetmail(2, {site.Expect("JOHN SMITH", "busy",
                                     ExportBody("a@b.c", {}, "john.smith@bbs.example.org", kSlowLines))});
  site.ExpectDeleted({1});
}

}  // namespace
}  // namespace vantor::exporter
