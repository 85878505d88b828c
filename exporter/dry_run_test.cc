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
using platform::ReadBytes;
using platform::WriteBytes;

// DOS paths as the program prints them, for the expected lines only; the tests reach the same
// directories on disk through Site's BaseDir and NetmailDir. Both end in the separator, so a file
// name can be appended as it is.
const std::string kBaseDir = "C:\\SLBBS\\MSGS\\";
const std::string kNetmailDir = "C:\\NETMAIL\\";

// ... and of a dry run, after the settings it begins with (which
// SettingsTest compares with --show-config's).
std::string DryOutput(const std::vector<std::string>& lines, int exported, int stay) {
  // The wording must follow ShowDryRunSummary to the letter: 1 takes "message", while 0 and 2 take
  // "messages". The second count has no noun and so no such choice.
  return Output(lines, 0) + "   Dry run: " + std::to_string(exported) +
         (exported == 1 ? " message" : " messages") + " would be exported, " +
         std::to_string(stay) + " would stay; nothing was changed.\n\n";
}

// A dry run's output after its settings and the empty line that ends them.
std::string AfterSettings(const std::string& out) {
  if (out.rfind("Settings of ", 0) != 0) return "(no settings first) " + out;
  const size_t end = out.find("\n\n");
  return end == std::string::npos ? out : out.substr(end + 2);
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
    EXPECT_EQ(AfterSettings(dry.out), DryOutput(lines, exported, 7 - exported));
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
    EXPECT_FALSE(platform::Exists(site.Mark("encoder.ran"))) << "the dry run ran UUENCODE";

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
    if (c.journal && c.whole) {
      // Its message, whose netmail may be out already, is the journal's:
      // removing the journal would send it twice.
      lines.push_back("   Message 77 was being exported when that run stopped; the next run finishes "
                      "it with the journal, and its netmail goes out once.");
      lines.push_back("   Do not remove " + kBaseDir + journal +
                      ": without it the next run would export that message again, and the netmail "
                      "would go out twice.");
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
    EXPECT_EQ(AfterSettings(dry.out), DryOutput(lines, 1, 0));
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");

    // The real run finishes a whole journal, clears the rest away and
    // exports the message; another BBS's file stays.
    const ProcessResult real = site.Run();
    EXPECT_EQ(real.exit_code, 0) << real.err;
    EXPECT_FALSE(platform::Exists(site.BaseDir() + "/" + journal));
    EXPECT_FALSE(platform::Exists(site.NetmailDir() + "/" + mine));
    EXPECT_TRUE(platform::Exists(site.NetmailDir() + "/" + foreign));
    EXPECT_FALSE(platform::Exists(site.RunDir() + "/VANTOR.TMP"));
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
  EXPECT_EQ(AfterSettings(dry.out),
            DryOutput({"   Message 2 would stay in the base: from No Text, no address, subject "
                       "\"two\"; it has no text, so no Internet address.",
                       "   1 message would stay in the base: the netmail message could not be "
                       "written in C:\\NONE (" + Describe(kPathNotFound) + ", code 3)."},
                      0, 2));
  EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
  const ProcessResult real = site.Run();
  EXPECT_EQ(real.exit_code, kExitNoOutput) << real.err;
  EXPECT_EQ(LinesByNumber(real.out, "   Message ").size(), 2u) << real.out;
  // The dry run's reason is the real run's.
  EXPECT_EQ(LinesByNumber(real.out, "   Message ").at(1),
            " left in the base: the netmail message could not be written in C:\\NONE (" +
                Describe(kPathNotFound) + ", code 3).");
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
  EXPECT_EQ(AfterSettings(dry.out), DryOutput({"   Message 1 would be exported: from JOHN SMITH to a@b.c, "
                                "subject \"held\"."},
                               1, 0));
  EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
  const ProcessResult real = site.Run();
  EXPECT_EQ(real.exit_code, kExitBusy) << real.err;
}

// What the installation lacks is checked whether or not mail waits, and
// said once, with the messages it holds back counted.
TEST(DryRunTest, ChecksWhatARunNeedsWhetherOrNotMailWaits) {
  const std::string no_netmail = "the netmail message could not be written in C:\\NONE (" +
                                 Describe(kPathNotFound) + ", code 3)";
  const std::string no_encoder =
      "the UUENCODE program C:\\TOOLS\\UUENCODE could not be started (" + Describe(kFileNotFound) + ")";
  const struct Case {
    const char* name;
    bool netmail_missing, encoder_missing;
    int waiting;  // outbound messages, each with an attached file
    int exit_code;
    std::vector<std::string> lines;
  } cases[] = {
      {"no mail, no netmail directory", true, false, 0, kExitNormal,
       {"   No message waits, but a run could export none: " + no_netmail + "."}},
      {"no mail, no UUENCODE", false, true, 0, kExitNormal,
       {"   No message with an attached file waits, but a run could send no attachment: " +
        no_encoder + "."}},
      {"three messages, no netmail directory", true, false, 3, kExitNoOutput,
       {"   3 messages would stay in the base: " + no_netmail + "."}},
      {"three messages, no UUENCODE", false, true, 3, kExitNoOutput,
       {"   3 messages would stay in the base: " + no_encoder + "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.UseScript("#!/bin/sh\nbase64 \"$2\" > \"$3\"\n");
    if (c.netmail_missing) site.config.NetmailPath = "C:\\NONE";
    for (int i = 1; i <= c.waiting; ++i) {
      MessageSpec& m = site.Outbound("JOHN SMITH", "out " + std::to_string(i), {Line("a@b.c")}, i);
      m.attach_name = "F" + std::to_string(i) + ".ZIP";
    }
    site.Write();
    if (c.encoder_missing) fs::remove(site.ToolsDir() + "/UUENCODE");
    const Tree before = site.Snapshot();
    const ProcessResult dry = site.Run({"--dry-run"});
    EXPECT_EQ(dry.exit_code, c.exit_code) << dry.err;
    EXPECT_EQ(AfterSettings(dry.out), DryOutput(c.lines, 0, c.waiting));
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
    if (c.waiting > 0) {
      EXPECT_EQ(site.Run().exit_code, c.exit_code);
    }
  }
}

// --show-config prints what the run will use, and the dry run begins with
// the same lines; a domain that runs into the sender's name is warned of by
// both, and used as it stands.
TEST(SettingsTest, ShowConfigAndTheDryRunShowWhatTheRunWillUse) {
  const struct Case {
    const char* name;
    std::string domain;
    bool attachments;
    std::vector<std::string> args;
    std::string domain_row, attachments_row, addressee_row;
    std::string err;
  } cases[] = {
      {"as configured", "@bbs.example.org", false, {},
       "\"@bbs.example.org\"; replies go to ines.jansen@bbs.example.org", "not sent",
       "UUCP (no -T given)", ""},
      {"a domain without its @, attachments on, a -T name", "bbs.example.org", true, {"-T:GATE"},
       "\"bbs.example.org\"; replies go to ines.jansenbbs.example.org",
       "sent, encoded by C:\\TOOLS\\UUENCODE (@/c/TOOLS/UUENCODE)", "GATE (-T)",
       "vantor: the domain \"bbs.example.org\" begins with neither @ nor %, so the reply address "
       "runs the sender's name into it (ines.jansenbbs.example.org); it is used as it stands\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.config.Domain = c.domain;
    if (c.attachments) site.UseScript("#!/bin/sh\nexit 0\n");
    site.Write();
    const std::string at = site.dir().path();
    auto with_dir = [&](std::string text) {
      for (size_t p = text.find('@' + std::string("/")); p != std::string::npos; p = text.find("@/", p)) {
        text.replace(p, 1, at);
      }
      return text;
    };
    const std::string settings = with_dir(
        "Settings of VANTOR.CFG (@/run/VANTOR.CFG):\n"
        "  BBS directory:      C:\\SLBBS (@/c/SLBBS)\n"
        "  netmail directory:  C:\\NETMAIL (@/c/NETMAIL)\n"
        "  domain:             " + c.domain_row + "\n"
        "  own address:        2:250/7\n"
        "  gateway:            1:1/31\n"
        "  attachments:        " + c.attachments_row + "\n"
        "  addressee:          " + c.addressee_row + "\n");
    std::vector<std::string> show = {"--show-config"};
    show.insert(show.end(), c.args.begin(), c.args.end());
    const ProcessResult shown = site.Run(show);
    EXPECT_EQ(shown.exit_code, kExitNormal) << shown.err;
    EXPECT_EQ(shown.out, settings);
    EXPECT_EQ(shown.err, c.err);
    std::vector<std::string> dry_args = {"--dry-run"};
    dry_args.insert(dry_args.end(), c.args.begin(), c.args.end());
    const ProcessResult dry = site.Run(dry_args);
    EXPECT_EQ(dry.out.substr(0, settings.size() + 1), settings + "\n");
    EXPECT_EQ(dry.err, c.err);
  }
}

// Without a usable VANTOR.CFG --show-config ends as a run would.
TEST(SettingsTest, ShowConfigEndsAsARunWouldWithoutAUsableFile) {
  Site site;
  site.Write();
  WriteBytes(site.RunDir() + "/VANTOR.CFG", "short");
  EXPECT_EQ(site.Run({"--show-config"}).exit_code, kReadPastEnd);
  fs::remove(site.RunDir() + "/VANTOR.CFG");
  const ProcessResult none = site.Run({"--show-config"});
  EXPECT_EQ(none.exit_code, kExitNoConfig);
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace vantor::exporter
