// --dry-run and --quiet on real vantor processes over fixture installations
// (drive C: mapped through VANTOR_DRIVE_C). A dry run must leave every byte,
// every name and every file time of the installation, the netmail
// directory and the exporter's directory as it found them, and say what the
// real run then does; a quiet run must print only when there is something
// to read, and on standard error when it fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/dry_run.h"
#include "exporter/export_message.h"
#include "exporter/export_step.h"
#include "exporter/exporter_run.h"
#include "exporter/export_journal.h"
#include "testing/exporter/journal_fixture.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/site.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/status.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using testing::DecodeJournal;
using testing::EncodeJournal;
using testing::Journal;
using testing::JournalEntry;
using bbsfixture::BbsBuilder;
using bbsfixture::FileKind;
using bbsfixture::kMailOutbound;
using bbsfixture::Line;
using bbsfixture::MessageSpec;
using bbsfixture::SqxState;
using bbsfixture::SubboardSpec;
using bbsfixture::TextLine;
using platform::BuiltProgram;
using platform::ProcessResult;
using testing::CompareTrees;
using testing::Flock;
using testing::LinesByNumber;
using testing::SplitLines;
using testing::Tree;
using testing::kHead;
using testing::Output;
using testing::ReadBytes;
using testing::WriteBytes;

const std::string kBaseDir = "C:\\SLBBS\\MSGS\\";
const std::string kNetmailDir = "C:\\NETMAIL\\";

// ... and of a dry run.
std::string DryOutput(const std::vector<std::string>& lines, int exported, int stay) {
  return Output(lines, 0) + "   Dry run: " + std::to_string(exported) +
         (exported == 1 ? " message" : " messages") + " would be exported, " +
         std::to_string(stay) + " would stay; nothing was changed.\n\n";
}


using testing::Site;

std::string Describe(Status s) { return DescribeStatus(s); }

// ---------------------------------------------------------------------------
// The dry run

// Messages of every kind of outcome; the dry run names each outbound one in
// scan order and changes nothing, and the real run that follows does what
// it said, for the reasons it gave.
TEST(DryRunTest, ListsWhatARunWouldDoAndChangesNothing) {
  struct Case {
    const char* name;
    bool attachments;
    SqxState sqx;
    bool lower_case;
    std::vector<std::string> args;
  } cases[] = {
      {"attachments on, no subboard index yet", true, SqxState::kNone, false, {"--dry-run"}},
      {"attachments off, an index older than the list", false, SqxState::kOlder, false,
       {"--dry-run"}},
      {"names on disk in lower case, the option after -T", true, SqxState::kSameTime, true,
       {"-T:GATE", "--dry-run"}},
  };
  const std::string attach_dir = "C:\\SLBBS\\FILES\\ATTACH\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.UseMarkingEncoder();
    site.config.AttachEnabled = c.attachments ? 1 : 0;
    site.bbs().SetSqx(c.sqx);
    site.bbs().UseLowerCaseNames(c.lower_case);
    site.Outbound("JOHN SMITH", "Re: Welcome", {Line("jane@example.com"), Line("Hi Jane,")}, 1);
    site.mail().AddMessage("SYSOP", "SYSOP", "Local", {Line("not outbound")}).number = 2;
    MessageSpec& report = site.Outbound("Sysop", "Report", {Line("carol@example.net")}, 3);
    report.attach_name = "REPORT.TXT";
    report.attachment_content = std::string(768, 'r');
    site.Outbound("No Text", "empty", {}, 4);
    MessageSpec& gone = site.Outbound("Ann Lee Ray", "missing", {Line("bob@example.org")}, 5);
    gone.attach_name = "GONE.ZIP";
    gone.write_attachment = false;
    MessageSpec& huge = site.Outbound("JOHN SMITH", "huge", {Line("a@b.c")}, 6);
    huge.attach_name = "HUGE.BIN";
    huge.attachment_content = std::string(30000, 'h');
    std::vector<TextLine> big = {Line("a@b.c")};
    for (int i = 0; i < 160; ++i) big.push_back(Line(std::string(250, 'b')));
    site.Outbound("JOHN SMITH", "too long", big, 7);
    MessageSpec& odd = site.Outbound("JOHN\x07SMITH", "Sub\x07ject", {Line("x\x07y@b.c")}, 8);
    odd.attach_name = "A/B";
    odd.write_attachment = false;
    site.Write();
    const Tree before = site.Snapshot();

    const std::string off = c.attachments ? "" : " not sent: attachments are off";
    std::vector<std::string> lines = {
        "   Message 1 would be exported: from JOHN SMITH to jane@example.com, subject "
        "\"Re: Welcome\".",
        "   Message 3 would be exported: from Sysop to carol@example.net, subject \"Report\", "
        "attachment REPORT.TXT (768 bytes)" + off + ".",
        "   Message 4 would stay in the base: from No Text, no address, subject \"empty\"; it has "
        "no text, so no Internet address.",
    };
    if (c.attachments) {
      lines.push_back("   Message 5 would stay in the base: from Ann Lee Ray to bob@example.org, "
                      "subject \"missing\", attachment GONE.ZIP; its attached file " + attach_dir +
                      "GONE.ZIP cannot be read (" + Describe(kFileNotFound) + ").");
      lines.push_back("   Message 6 would stay in the base: from JOHN SMITH to a@b.c, subject "
                      "\"huge\", attachment HUGE.BIN (30000 bytes); its text and attachment do "
                      "not fit into one netmail message.");
    } else {
      lines.push_back("   Message 5 would be exported: from Ann Lee Ray to bob@example.org, "
                      "subject \"missing\", attachment GONE.ZIP" + off + ".");
      lines.push_back("   Message 6 would be exported: from JOHN SMITH to a@b.c, subject \"huge\", "
                      "attachment HUGE.BIN (30000 bytes)" + off + ".");
    }
    lines.push_back("   Message 7 would stay in the base: from JOHN SMITH to a@b.c, subject "
                    "\"too long\"; its text does not fit into one netmail message.");
    if (c.attachments) {
      lines.push_back("   Message 8 would stay in the base: from JOHN\\x07SMITH to x\\x07y@b.c, "
                      "subject \"Sub\\x07ject\", attachment A/B; its attached file name \"A/B\" is "
                      "not a plain file name.");
    } else {
      lines.push_back("   Message 8 would be exported: from JOHN\\x07SMITH to x\\x07y@b.c, subject "
                      "\"Sub\\x07ject\", attachment A/B" + off + ".");
    }
    const int exported = c.attachments ? 2 : 5;
    const ProcessResult dry = site.Run(c.args);
    // Messages stay for reasons of their own: the status the real run has.
    EXPECT_EQ(dry.exit_code, kExitNeedsSysop) << dry.err;
    EXPECT_EQ(dry.out, DryOutput(lines, exported, 7 - exported));
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
    EXPECT_FALSE(testing::Exists(site.Mark("encoder.ran"))) << "the dry run ran UUENCODE";

    // The real run exports what the dry run said it would, and leaves the
    // others for the same reasons.
    const ProcessResult real = site.Run(std::vector<std::string>(c.args.begin(), c.args.end() - 1));
    EXPECT_EQ(real.exit_code, dry.exit_code) << real.err;
    const auto would_stay = LinesByNumber(dry.out, "   Message ");
    const auto left = LinesByNumber(real.out, "   Message ");
    std::set<int32_t> stayed;
    for (const auto& [n, rest] : would_stay) {
      const std::string mark = " would stay in the base: ";
      if (rest.rfind(mark, 0) != 0) continue;
      stayed.insert(n);
      SCOPED_TRACE("message " + std::to_string(n));
      ASSERT_TRUE(left.count(n)) << real.out;
      const std::string why = rest.substr(rest.find("; ") + 2);
      EXPECT_EQ(left.at(n), " left in the base: " + why);
    }
    EXPECT_EQ(left.size(), stayed.size()) << real.out;
    EXPECT_EQ(site.NetmailCount(), static_cast<size_t>(exported));
    EXPECT_NE(real.out.find("   Processed " + std::to_string(exported) + " Messages."),
              std::string::npos)
        << real.out;
  }
}

// A journal, scratch netmail files and a VANTOR.TMP that interrupted runs
// left are named, each with what the next run does about it, and left as
// they are; the real run then does what the lines said.
TEST(DryRunTest, ReportsWhatAnInterruptedRunLeftAndLeavesIt) {
  struct Case {
    const char* name;
    bool journal, own_scratch, lower_case;
    bool whole = false;  // the journal is a whole one (else: bytes that are none)
  } cases[] = {
      {"a journal and this BBS's scratch file", true, true, false},
      {"this BBS's scratch file without a journal", false, true, false},
      {"a journal alone, names in lower case", true, false, true},
      {"a scratch file without a journal, in lower case", false, true, true},
      {"a whole journal and this BBS's scratch file", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "waiting", {Line("a@b.c")});
    site.Write();
    auto named = [&](const std::string& name) {
      std::string n = name;
      if (c.lower_case) {
        for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      return n;
    };
    const std::string own = site.OwnScratchName();
    ASSERT_EQ(own.size(), 12u);
    const std::string journal = named("VANTOR.JNL");
    const std::string foreign = named("VT123456.T00");
    const std::string mine = named(own);
    if (c.journal && c.whole) {
      // A step that had numbered its netmail and changed nothing yet.
      exporter::testing::Journal j;
      j.msgNumber = 77;
      j.baseName = "MAIL.HDR";
      j.netmail = site.NetmailDir() + "/9.msg";
      j.directory = site.NetmailDirEntry();
      const std::vector<uint8_t> bytes = exporter::testing::EncodeJournal(j);
      WriteBytes(site.BaseDir() + "/" + journal, std::string(bytes.begin(), bytes.end()));
    } else if (c.journal) {
      WriteBytes(site.BaseDir() + "/" + journal, "no journal a run could finish");
    }
    if (c.own_scratch) WriteBytes(site.NetmailDir() + "/" + mine, "half a netmail");
    WriteBytes(site.NetmailDir() + "/" + foreign, "another BBS's netmail");
    WriteBytes(site.RunDir() + "/VANTOR.TMP", "begin 644 STALE\n`\nend\n");
    const Tree before = site.Snapshot();

    const std::string prefix = "   Left by an interrupted run: ";
    std::vector<std::string> lines;
    if (c.journal) {
      lines.push_back(prefix + kBaseDir + journal +
                      (c.whole ? "; the next run finishes its export."
                               : ", which holds no whole journal; the next run removes it."));
    }
    std::map<std::string, std::string> vt = {
        {foreign, "; not this BBS's scratch name, so the next run leaves it."}};
    if (c.own_scratch) {
      vt[mine] = c.whole ? "; the next run finishes it with the journal."
                         : "; the next run removes it.";
    }
    for (const auto& [name, fate] : vt) lines.push_back(prefix + kNetmailDir + name + fate);
    lines.push_back(prefix + "VANTOR.TMP; the next run removes it.");
    lines.push_back("   Message 1 would be exported: from JOHN SMITH to a@b.c, subject \"waiting\".");

    const ProcessResult dry = site.Run({"--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.out, DryOutput(lines, 1, 0));
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");

    // The real run finishes a whole journal, clears the rest away and
    // exports the message; another BBS's file stays.
    const ProcessResult real = site.Run();
    EXPECT_EQ(real.exit_code, 0) << real.err;
    EXPECT_FALSE(testing::Exists(site.BaseDir() + "/" + journal));
    EXPECT_FALSE(testing::Exists(site.NetmailDir() + "/" + mine));
    EXPECT_TRUE(testing::Exists(site.NetmailDir() + "/" + foreign));
    EXPECT_FALSE(testing::Exists(site.RunDir() + "/VANTOR.TMP"));
  }
}

// Without the netmail directory no message can be exported; the dry run
// says so in the real run's words, and with its status.
TEST(DryRunTest, MissingNetmailDirectoryKeepsEveryMessage) {
  Site site;
  site.config.NetmailPath = "C:\\NONE";
  site.Outbound("JOHN SMITH", "one", {Line("a@b.c")});
  site.Outbound("No Text", "two", {});
  site.Write();
  const Tree before = site.Snapshot();
  const ProcessResult dry = site.Run({"--dry-run"});
  EXPECT_EQ(dry.exit_code, kExitNoOutput) << dry.err;
  EXPECT_EQ(dry.out,
            DryOutput({"   Message 1 would stay in the base: from JOHN SMITH to a@b.c, subject "
                       "\"one\"; the netmail message could not be written in C:\\NONE (" +
                           Describe(kPathNotFound) + ", code 3).",
                       "   Message 2 would stay in the base: from No Text, no address, subject "
                       "\"two\"; it has no text, so no Internet address."},
                      0, 2));
  EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
  const ProcessResult real = site.Run();
  EXPECT_EQ(real.exit_code, kExitNoOutput) << real.err;
  EXPECT_EQ(LinesByNumber(real.out, "   Message ").size(), 2u) << real.out;
  // The dry run's line is the real run's.
  EXPECT_EQ(LinesByNumber(real.out, "   Message ").at(1),
            " left in the base: " + LinesByNumber(dry.out, "   Message ").at(1).substr(
                                        LinesByNumber(dry.out, "   Message ").at(1).find("; ") + 2));
  EXPECT_EQ(site.NetmailCount(), 0u);
}

// The dry run takes no lock on the mail base: it goes on while another run
// holds it, which a real run does not.
TEST(DryRunTest, RunsWhileAnotherRunHoldsTheBase) {
  Site site;
  site.Outbound("JOHN SMITH", "held", {Line("a@b.c")});
  site.Write();
  Flock held(site.Hdr());
  ASSERT_TRUE(held.locked());
  const Tree before = site.Snapshot();
  const ProcessResult dry = site.Run({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, DryOutput({"   Message 1 would be exported: from JOHN SMITH to a@b.c, "
                                "subject \"held\"."},
                               1, 0));
  EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
  const ProcessResult real = site.Run();
  EXPECT_EQ(real.exit_code, kExitBusy) << real.err;
}

}  // namespace
}  // namespace vantor::exporter
