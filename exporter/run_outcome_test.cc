// What a run tells the sysop, on real vantor processes over fixture
// installations: the exit status of each kind of end with its lines, what
// --quiet keeps and what it prints, the --log record and the --verbose
// lines, --config, and what a dry run foresees as a user who may not do
// everything. Mistakes a new sysop makes are run under --quiet, as cron
// runs them: each must end with its status and a line that names the cause.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "testing/exporter/journal_fixture.h"
#include "testing/exporter/site.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/fault_env.h"
#include "platform/status.h"
#include "testing/platform/peer.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using testing::DecodeJournal;
using testing::EncodeJournal;
using testing::Journal;
using testing::JournalEntry;
using bbsfixture::FileKind;
using bbsfixture::Line;
using bbsfixture::MessageSpec;
using platform::FaultEnv;
using platform::ProcessResult;
using testing::Flock;
using testing::kHead;
using testing::Output;
using platform::ReadBytes;
using testing::SplitLines;
using platform::WriteBytes;
using testing::Site;

std::string Left(int32_t number, const std::string& why) {
  return "   Message " + std::to_string(number) + " left in the base: " + why + ".";
}

// "@" in a text stands for the test's directory.
std::string At(const std::string& text, const Site& site) {
  std::string out = text;
  for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at)) {
    out.replace(at, 1, site.dir().path());
    at += site.dir().path().size();
  }
  return out;
}

// The tree without the subboard index, which every run that opens the
// "MAIL" base brings up to date (and its directory with it).
testing::Tree WithoutIndex(testing::Tree tree) {
  tree.erase("c/SLBBS/DATA");
  tree.erase("c/SLBBS/DATA/SUBBOARD.SQX");
  return tree;
}

// ---------------------------------------------------------------------------
// One row per exit status, each under --quiet as cron runs it.

TEST(RunOutcomeTest, EachExitStatusWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(Site&)> setup;    // before Write
    std::function<void(Site&)> damage;   // after Write
    std::vector<std::string> args;
    int exit_code;
    std::string out;   // "@": the test's directory
    std::string err;   // every line of standard error, "@" as above
    bool unchanged = true;  // the installation as it was
  } cases[] = {
      {"0: nothing to export", [](Site& s) { s.mail().AddMessage("SYSOP", "SYSOP", "Local", {Line("x")}); },
       nullptr, {}, kExitNormal, "", ""},
      {"0: a message exported", [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); }, nullptr,
       {}, kExitNormal, Output({}, 1), "", false},
      {"65: a message without text stays", [](Site& s) { s.Outbound("No Text", "empty", {}); }, nullptr, {},
       kExitNeedsSysop, Output({Left(1, "it has no text, so no Internet address")}, 0), ""},
      {"65: a journal that names a foreign scratch file is not trusted",
       [](Site& s) { s.Outbound("JOHN SMITH", "waits", {Line("a@b.c")}); },
       [](Site& s) {
         Journal j;
         j.msgNumber = 77;
         j.baseName = "MAIL.HDR";
         j.scratch = s.dir().Sub("elsewhere.tmp");
         j.netmail = s.NetmailDir() + "/9.msg";
         j.directory = s.NetmailDirEntry();
         const std::vector<uint8_t> bytes = EncodeJournal(j);
         WriteBytes(s.BaseDir() + "/VANTOR.JNL", std::string(bytes.begin(), bytes.end()));
       },
       {}, kExitNeedsSysop, Output({}, 0),
       "vantor: the journal C:\\SLBBS\\MSGS\\VANTOR.JNL names @/elsewhere.tmp, which is not one of "
       "this installation's scratch files in the netmail directory; it was left alone and the scan is "
       "skipped\n"},
      {"66: the drive maps to an empty directory",
       [](Site& s) {
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
         s.extra_env.emplace_back("VANTOR_DRIVE_C", s.dir().Sub("scratch"));
       },
       nullptr, {}, kExitNoBbs, Output({}, 0) + "I/O Error Code = 2\n",
       "vantor: cannot open C:\\SLBBS\\CONFIG.SL2 (@/scratch/SLBBS/CONFIG.SL2): No such file or directory\n"},
      {"66: the BBS directory typed one level too deep",
       [](Site& s) {
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
         s.config.BbsPath = "C:\\SLBBS\\SLBBS";
       },
       nullptr, {}, kExitNoBbs, Output({}, 0) + "I/O Error Code = 2\n",
       "vantor: cannot open C:\\SLBBS\\SLBBS\\CONFIG.SL2 (@/c/SLBBS/SLBBS/CONFIG.SL2): No such file or "
       "directory\n"},
      {"66: MAIL.HDR is read-only, which even root may not write",
       [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); },
       [](Site& s) { ::chmod(s.Hdr().c_str(), 0444); }, {}, kExitNoBbs,
       Output({}, 0) + "I/O Error Code = 5\n",
       "vantor: cannot open C:\\SLBBS\\MSGS\\MAIL.HDR (@/c/SLBBS/MSGS/MAIL.HDR): Permission denied (it has "
       "no write permission, so it is read-only)\n"},
      {"66: MAIL.MBR is a directory", [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); },
       [](Site& s) {
         const std::string mbr = s.bbs().HostPath(FileKind::kMbr, "MAIL");
         fs::remove(mbr);
         fs::create_directory(mbr);
       },
       {}, kExitNoBbs, Output({}, 0) + "I/O Error Code = 5\n",
       "vantor: cannot open C:\\SLBBS\\MSGS\\MAIL.MBR (@/c/SLBBS/MSGS/MAIL.MBR): Is a directory\n"},
      {"66: no subboard named MAIL",
       [](Site& s) {
         s.mail().name = "LETTERS";
         s.mail().AddMessage("A", "UUCP", "s", {Line("a@b.c")}).mail_kind = bbsfixture::kMailOutbound;
       },
       nullptr, {}, kExitNoBbs, Output({}, 0),
       "vantor: the subboard list C:\\SLBBS\\DATA\\SUBBOARD.SL2 (@/c/SLBBS/DATA/SUBBOARD.SL2) has no "
       "subboard named MAIL\n"},
      {"73: the netmail directory does not exist",
       [](Site& s) {
         s.config.NetmailPath = "C:\\NONE";
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
       },
       nullptr, {}, kExitNoOutput,
       Output({Left(1, "the netmail message could not be written in C:\\NONE (path not found, code 3)")}, 0),
       ""},
      {"73: UUENCODE is not there",
       [](Site& s) {
         s.UseScript("#!/bin/sh\nexit 0\n");
         fs::remove(s.Root() + "/TOOLS/UUENCODE");
         MessageSpec& m = s.Outbound("JOHN SMITH", "file", {Line("a@b.c")});
         m.attach_name = "DATA.BIN";
       },
       nullptr, {}, kExitNoOutput,
       Output({Left(1, "the UUENCODE program C:\\TOOLS\\UUENCODE could not be started (file not found)")}, 0),
       ""},
      {"73 comes before 65",
       [](Site& s) {
         s.config.NetmailPath = "C:\\NONE";
         s.Outbound("No Text", "empty", {});
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
       },
       nullptr, {}, kExitNoOutput,
       Output({Left(1, "it has no text, so no Internet address"),
               Left(2, "the netmail message could not be written in C:\\NONE (path not found, code 3)")},
              0),
       ""},
      {"64: a first parameter that is no -T option",
       [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); }, nullptr, {"-n"}, kExitUsage, "",
       "vantor: -n is no parameter of vantor; the only one is -T:NAME, the gateway's user (vantor --help "
       "tells the usage)\n"},
      {"78: no VANTOR.CFG",
       [](Site& s) {
         s.write_config = false;
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
         s.extra_env.emplace_back("SLBBS", "C:\\SLBBS");
       },
       nullptr, {}, kExitNoConfig, "",
       "vantor: no configuration: VANTOR.CFG (@/run/VANTOR.CFG) does not exist; run vantorcf here to "
       "write one, or give --config FILE; nothing was done\n"},
      {"100: a VANTOR.CFG too short", [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); },
       [](Site& s) { WriteBytes(s.RunDir() + "/VANTOR.CFG", "short"); }, {}, kReadPastEnd, "",
       "vantor: run-time error 100 (read past end of file)\n"
       "vantor: VANTOR.CFG (@/run/VANTOR.CFG) holds 5 bytes, not the 1042 of a whole record; run "
       "vantorcf to write it again\n"},
      {"1: a BBS of another version",
       [](Site& s) {
         s.bbs().config().Version = 100;
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
       },
       nullptr, {}, kExitHostConfig, kHead + "Version mismatch -- Please run CONFIG program\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // An index as new as the list, so that no run writes one.
    site.bbs().SetSqx(bbsfixture::SqxState::kSameTime);
    if (c.setup) c.setup(site);
    site.Write();
    if (c.damage) c.damage(site);
    const testing::Tree before = site.Snapshot();
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = site.Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, At(c.out, site));
    EXPECT_EQ(r.err, At(c.err, site));
    if (c.unchanged) {
      EXPECT_EQ(testing::CompareTrees(WithoutIndex(site.Snapshot()), WithoutIndex(before)), "");
    }
  }
}

// A directory of the BBS that this user may not search is no missing file:
// the line says what the kernel said, and the report gives code 5, as the
// other files that may not be opened do.
TEST(RunOutcomeTest, ADirectoryThatMayNotBeSearchedIsPermissionDenied) {
  if (!testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    const char* name;
    const char* dir;   // below drive C:, taken away from the user
    std::string err;   // "@": the test's directory
  } cases[] = {
      {"the BBS directory", "SLBBS",
       "vantor: cannot open C:\\SLBBS\\CONFIG.SL2 (@/c/SLBBS/CONFIG.SL2): Permission denied\n"},
      {"its DATA directory", "SLBBS/DATA",
       "vantor: cannot open C:\\SLBBS\\DATA\\SUBBOARD.SL2 (@/c/SLBBS/DATA/SUBBOARD.SL2): Permission "
       "denied\n"},
      {"its MSGS directory", "SLBBS/MSGS",
       "vantor: cannot open C:\\SLBBS\\MSGS\\MAIL.HDR (@/c/SLBBS/MSGS/MAIL.HDR): Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
    site.Write();
    site.OpenToAll();
    // Its configuration as a sysop keeps it: read by all, written by none
    // of them.
    ASSERT_EQ(::chmod((site.RunDir() + "/VANTOR.CFG").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((site.Root() + "/" + c.dir).c_str(), 0), 0);
    const ProcessResult r = site.RunAsNobody({"--quiet"});
    EXPECT_EQ(r.exit_code, kExitNoBbs) << r.err;
    EXPECT_TRUE(r.out.ends_with("I/O Error Code = 5\n")) << r.out;
    EXPECT_EQ(r.err, At(c.err, site));
    EXPECT_EQ(site.NetmailCount(), 0u);
  }
}

// A node keeps the base locked past the retries: the message in hand stays
// with the LOCK line, and so do the rest, each with its line and without
// a wait of its own.
TEST(RunOutcomeTest, ABaseHeldByANodeEndsWith69) {
  Site site;
  site.bbs().config().NodeCount = 2;
  site.bbs().config().delay_method = 7;  // no waits: the attempts run out at once
  const std::string marks = site.Mark("mark");
  site.UseScript("#!/bin/sh\n: > '" + marks + ".started'\n"
                 "while [ ! -e '" + marks + ".go' ]; do sleep 0.05; done\n"
                 "printf '%s\\n' 'begin 644 X' '#0V%T' '`' 'end' > \"$3\"\n");
  MessageSpec& m = site.Outbound("JOHN SMITH", "first", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Outbound("JOHN SMITH", "second", {Line("d@e.f")});
  site.Outbound("JOHN SMITH", "third", {Line("g@h.i")});
  site.Write();
  auto run = site.Start({"--quiet"});
  ASSERT_TRUE(testing::WaitForFile(marks + ".started", 20000));
  platform::PeerProcess node(site.Hdr());
  ASSERT_EQ(node.Send("lock"), kOk);
  WriteBytes(marks + ".go", "");
  ASSERT_TRUE(run->Wait(30000));
  const ProcessResult& r = run->result();
  EXPECT_EQ(r.exit_code, kExitBaseHeld) << r.err;
  EXPECT_EQ(r.out, Output({"LOCK Error 33 on file C:\\SLBBS\\MSGS\\MAIL.HDR",
                           Left(1, "the message base could not be locked"),
                           Left(2, "the message base could not be locked"),
                           Left(3, "the message base could not be locked")},
                          0));
  // The wait is seen as it begins, once: the node's lock is of the kind
  // that names no process.
  EXPECT_EQ(r.err, At("vantor: waiting for the lock of C:\\SLBBS\\MSGS\\MAIL.HDR (@/c/SLBBS/MSGS/MAIL.HDR), "
                      "which another process holds: 46 attempts at once (delay method 7 makes no pause)\n",
                      site));
  EXPECT_EQ(site.NetmailCount(), 0u);
}

// A run stopped by SIGTERM has not failed: what it held is printed, as the
// message it was working on stays.
TEST(RunOutcomeTest, RunStoppedByATerminationSignalPrintsWhatItHeld) {
  Site site;
  const std::string started = site.Mark("encoder.started");
  site.UseScript("#!/bin/sh\n: > '" + started + "'\nexec sleep 30\n");
  MessageSpec& m = site.Outbound("JOHN SMITH", "Slow", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Write();
  auto run = site.Start({"--quiet"});
  ASSERT_TRUE(testing::WaitForFile(started, 20000));
  run->Signal(SIGTERM);
  ASSERT_TRUE(run->Wait(20000));
  const ProcessResult& r = run->result();
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.out, Output({Left(1, "the run was asked to stop while UUENCODE was running")}, 0) +
                       "   Interrupted by SIGTERM: the run stopped after its current message.\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// --quiet: the held output is dropped only when it holds no news and the
// run ends with 0.

// Rows that need a run killed in the middle of a step, or a failing call:
// the fault double in a child, then the real program.
TEST(QuietTest, JournalLinesAndLockLinesAreNews) {
  using testing::Call;
  struct Case {
    const char* name;
    int exit_code;
    std::function<void(testing::Site&)> prepare;
    std::function<void(const testing::Site&, const ProcessResult&)> check;
  } cases[] = {
      {"a journal that an interrupted run left is finished", kExitNormal,
       [](testing::Site& site) {
         int status = -1;
         const std::vector<Call> calls = site.Trace(&status);
         ASSERT_EQ(status, 0);
         site.Restore("pristine");
         // Killed before the first rename onto a netmail number.
         for (const Call& call : calls) {
           if (call.op == FaultEnv::Op::kRename && testing::IsScratch(call.path) &&
               testing::Upper(call.other).find(".MSG") != std::string::npos) {
             ASSERT_EQ(site.RunInChild([&](FaultEnv& env) { env.CrashAt(call.op, call.nth); }),
                       FaultEnv::kCrashStatus);
             return;
           }
         }
         FAIL() << "no rename of a scratch file";
       },
       [](const testing::Site& site, const ProcessResult& r) {
         EXPECT_NE(r.out.find(": the export that an interrupted run began was finished."), std::string::npos)
             << r.out;
         EXPECT_EQ(site.JournalOnDisk(), "");
       }},
      {"a message a node changed before its removal was finished is held for the sysop", kExitNeedsSysop,
       [](testing::Site& site) {
         int status = -1;
         const std::vector<Call> calls = site.Trace(&status);
         ASSERT_EQ(status, 0);
         site.Restore("pristine");
         const Call* last = nullptr;
         for (const Call& call : calls) {
           if (call.op == FaultEnv::Op::kRename && testing::IsScratch(call.path) &&
               testing::Upper(call.other).find(".MSG") != std::string::npos) {
             last = &call;
           }
         }
         ASSERT_NE(last, nullptr);
         ASSERT_EQ(site.RunInChild([&](FaultEnv& env) { env.CrashAt(last->op, last->nth); }),
                   FaultEnv::kCrashStatus);
         // A user edits the subject of the last message, whose netmail
         // is about to go out.
         std::string hdr = ReadBytes(site.Hdr());
         bbsfixture::testing::Image image;
         ASSERT_TRUE(bbsfixture::testing::ImageFromBytes(hdr, &image));
         const int32_t record = bbsfixture::testing::FindRecord(image, 0, site.AllOutbound().back());
         ASSERT_NE(record, 0);
         hdr[static_cast<size_t>(image.Off(record) + bbsfixture::fmt::kSubject + 1)] ^= 0x20;
         WriteBytes(site.Hdr(), hdr);
       },
       [](const testing::Site&, const ProcessResult& r) {
         EXPECT_NE(r.out.find("its netmail went out, but a node changed the message before its removal from "
                              "the base was finished"),
                   std::string::npos)
             << r.out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Site site(testing::SiteShape::kMixed);
    site.Write();
    c.prepare(site);
    if (HasFatalFailure()) return;
    const ProcessResult r = site.Run({"--quiet"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    ASSERT_EQ(r.out.rfind(kHead, 0), 0u) << "the held output was dropped: " << r.out;
    c.check(site, r);
  }
}

// An UNLOCK error and a LOCK failure print what was held; the UNLOCK line
// is news though the run ends with 0.
TEST(QuietTest, LockAndUnlockErrorsAreNews) {
  // The unlocks of a clean run, counted in the child as they are made.
  auto count_unlocks = [](const testing::Site& site) {
    const std::string counts = site.RunDir() + "/../unlocks";
    site.RunInChild([&](FaultEnv& env) {
      env.observer = [counts](FaultEnv::Op op, const std::string&, const std::string&) {
        if (op == FaultEnv::Op::kUnlock) {
          const int fd = ::open(counts.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          if (fd < 0 || ::write(fd, "u", 1) != 1) ::_exit(124);
          ::close(fd);
        }
      };
    });
    return static_cast<int>(ReadBytes(counts).size());
  };
  struct Case {
    const char* name;
    bool unlock;
    int exit_code;
    const char* line;
  } cases[] = {
      {"the last unlock fails", true, kExitNormal, "UNLOCK Error 33 on file C:\\SLBBS\\MSGS\\"},
      {"a lock a node keeps", false, kExitBaseHeld, "LOCK Error 33 on file C:\\SLBBS\\MSGS\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Site site(testing::SiteShape::kMixed);
    site.bbs().config().NodeCount = 2;
    site.bbs().config().delay_method = 7;  // no waits between the attempts
    site.Write();
    std::string out;
    int status = -1;
    if (c.unlock) {
      const int unlocks = count_unlocks(site);
      ASSERT_GT(unlocks, 1);
      site.Restore("pristine");
      // Every attempt of the last release; the locks end with the process.
      status = site.RunInChild(
          [&](FaultEnv& env) { env.FailNext(FaultEnv::Op::kUnlock, kLockViolation, 46, unlocks - 1); }, &out,
          60, {"--quiet"});
    } else {
      // Every lock after the probe as the base opens.
      status = site.RunInChild(
          [&](FaultEnv& env) { env.FailNext(FaultEnv::Op::kLock, kLockViolation, -1, 1); }, &out, 60,
          {"--quiet"});
    }
    EXPECT_EQ(status, c.exit_code);
    EXPECT_EQ(out.rfind(kHead, 0), 0u) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

// A warning on standard error (an ignored parameter) is written at once;
// with nothing else to say, standard output stays empty.
TEST(QuietTest, AWarningAloneLeavesStandardOutputEmpty) {
  Site site;
  site.mail().AddMessage("SYSOP", "SYSOP", "Local", {Line("x")});
  site.Write();
  const ProcessResult r = site.Run({"--quiet", "-T:UUCP", "extra"});
  EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vantor: the parameter extra is ignored; only the first parameter (-T:NAME) is read\n");
}

// ---------------------------------------------------------------------------
// The record of a run: --verbose and --log.

// "YYYY-MM-DDThh:mm:ss+hh:mm vantor[PID]: ", the level ("info: ",
// "warning: ", "error: ") and the text.
void ExpectLogLines(const std::string& log, const std::vector<std::string>& texts) {
  const std::vector<std::string> lines = SplitLines(log);
  ASSERT_EQ(lines.size(), texts.size()) << log;
  const std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d vantor\[\d+\]: )");
  std::string pid;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, prefix)) << lines[i];
    const std::string head = m.str();
    const std::string this_pid = head.substr(head.find('[') + 1, head.find(']') - head.find('[') - 1);
    if (i == 0) pid = this_pid;
    EXPECT_EQ(this_pid, pid) << "one run, one process";
    EXPECT_EQ(lines[i].substr(head.size()), texts[i]);
  }
}

TEST(RunLogTest, EveryRunLeavesARecordAndTheLogMayBeRotated) {
  Site site;
  site.UseMarkingEncoder();
  MessageSpec& a = site.Outbound("JOHN SMITH", "with file", {Line("jane@example.com"), Line("hi")}, 1);
  a.attach_name = "F1.ZIP";
  a.attachment_content = std::string(25, 'z');
  site.Outbound("No Text", "empty", {}, 2);
  site.Outbound("Ann Lee Ray", "plain", {Line("bob@example.org")}, 3);
  site.Write();
  const std::string log = site.Mark("vantor.log");

  const std::string exported1 =
      "Message 1 exported as C:\\NETMAIL\\2.msg: from JOHN SMITH to jane@example.com, attachment F1.ZIP "
      "(25 bytes).";
  const std::string exported3 = "Message 3 exported as C:\\NETMAIL\\3.msg: from Ann Lee Ray to bob@example.org.";
  const ProcessResult r = site.Run({"--quiet", "--verbose", "--log", log});
  EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
  EXPECT_EQ(r.out, Output({"   " + exported1, Left(2, "it has no text, so no Internet address"),
                           "   " + exported3},
                          2));
  ExpectLogLines(ReadBytes(log), {"info: start: vantor 4.1 in " + site.RunDir(), "info: " + exported1,
                                  "warning: Message 2 left in the base: it has no text, so no Internet address.",
                                  "info: " + exported3,
                                  "warning: end: 2 messages exported, 1 stayed in the base; exit status 65"});
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

  // logrotate moves the log away between runs: the next run makes a new
  // one, and the moved one keeps its lines.
  const std::string first = ReadBytes(log);
  fs::rename(log, log + ".1");
  const ProcessResult again = site.Run({"--log=" + log});
  EXPECT_EQ(again.exit_code, kExitNeedsSysop) << again.err;
  // Without --verbose the exported lines go to the log alone.
  EXPECT_EQ(again.out, Output({Left(2, "it has no text, so no Internet address")}, 0));
  ExpectLogLines(ReadBytes(log), {"info: start: vantor 4.1 in " + site.RunDir(),
                                  "warning: Message 2 left in the base: it has no text, so no Internet address.",
                                  "warning: end: 0 messages exported, 1 stayed in the base; exit status 65"});
  EXPECT_EQ(ReadBytes(log + ".1"), first);
}

// A run that starts at the midnight that ends 2026, on a clock whose
// GetDate lags an hour behind its other readings (as time()'s coarse clock
// lags by a few milliseconds): each netmail's date fields and each line of
// the log are of the new year, their dates and times of one reading.
TEST(RunLogTest, ARunJustAfterMidnightDatesEverythingOnTheNewDay) {
  Site site;
  for (int i = 1; i <= 5; ++i) {
    site.Outbound("JOHN SMITH", "at midnight " + std::to_string(i), {Line("a@b.c")}, i);
  }
  site.Write();
  const std::string log = site.Mark("vantor.log");
  std::string out;
  const int status = site.RunInChild(
      [](FaultEnv& env) {
        env.fake_clock = true;
        env.fake_date = {2026, 12, 31, 4};
        env.fake_ms = 86400000;
        env.date_lag_ms = 3600000;
      },
      &out, 60, {"--log", log});
  EXPECT_EQ(status, 0) << out;
  const auto netmail = site.Netmail();
  EXPECT_EQ(netmail.size(), 5u);
  // The day's half of a stamp, most significant byte first: 1 January 2027.
  const std::string new_day("\x5E\x21", 2);
  for (const auto& [number, path] : netmail) {
    SCOPED_TRACE(number);
    const std::string file = ReadBytes(path);
    ASSERT_GE(file.size(), 190u);
    EXPECT_EQ(file.substr(144, 13), "01 Jan 27  00") << file.substr(144, 19);
    EXPECT_EQ(file.substr(176, 2), new_day);
    EXPECT_EQ(file.substr(180, 2), new_day);
  }
  const std::vector<std::string> lines = SplitLines(ReadBytes(log));
  EXPECT_GE(lines.size(), 7u);
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("2027-01-01T00:")) << line;
}

// Every run that gets as far as opening its log leaves its record there,
// whatever ends it: another run busy, no configuration, a configuration
// too short (whose run-time error lines come after the exit actions).
TEST(RunLogTest, RunsThatEndBeforeTheExportAreRecordedToo) {
  const struct Case {
    const char* name;
    std::function<void(Site&)> damage;
    int exit_code;
    std::vector<std::string> lines;  // between the start and the end
    const char* end_level;
  } cases[] = {
      {"another run is busy", nullptr, kExitBusy,
       {"warning: another vantor run is busy with this directory; nothing was done"}, "warning"},
      {"no VANTOR.CFG", [](Site& s) { fs::remove(s.RunDir() + "/VANTOR.CFG"); }, kExitNoConfig,
       {"warning: no configuration: VANTOR.CFG (@/run/VANTOR.CFG) does not exist; run vantorcf here "
        "to write one, or give --config FILE; nothing was done"},
       "error"},
      {"a VANTOR.CFG too short", [](Site& s) { WriteBytes(s.RunDir() + "/VANTOR.CFG", "short"); },
       kReadPastEnd,
       {"error: run-time error 100 (read past end of file)",
        "error: VANTOR.CFG (@/run/VANTOR.CFG) holds 5 bytes, not the 1042 of a whole record; run "
        "vantorcf to write it again"},
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
    site.Write();
    if (c.damage) c.damage(site);
    const std::string log = site.Mark("vantor.log");
    std::unique_ptr<Flock> busy;
    if (c.exit_code == kExitBusy) busy = std::make_unique<Flock>(site.RunDir());
    const ProcessResult r = site.Run({"--quiet", "--log", log});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::vector<std::string> want = {"info: start: vantor 4.1 in " + site.RunDir()};
    for (const std::string& line : c.lines) want.push_back(At(line, site));
    want.push_back(std::string(c.end_level) + ": end: 0 messages exported, 0 stayed in the base; exit status " +
                   std::to_string(c.exit_code));
    ExpectLogLines(ReadBytes(log), want);
    EXPECT_EQ(site.NetmailCount(), 0u);
  }
}

// A log that cannot be opened stops the run before anything is exported.
TEST(RunLogTest, ALogThatCannotBeOpenedStopsTheRunBeforeAnyExport) {
  struct Case {
    const char* name;
    std::function<std::string(Site&)> make;  // answers the path to give
  } cases[] = {
      {"a directory", [](Site& s) { fs::create_directory(s.Mark("log.d")); return s.Mark("log.d"); }},
      {"a symbolic link", [](Site& s) {
         WriteBytes(s.Mark("victim"), "not a log");
         fs::create_symlink(s.Mark("victim"), s.Mark("link.log"));
         return s.Mark("link.log");
       }},
      {"in a directory that does not exist", [](Site& s) { return s.Mark("none/vantor.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
    site.Write();
    const std::string path = c.make(site);
    const testing::Tree before = site.Snapshot();
    const ProcessResult r = site.Run({"--quiet", "--log", path});
    EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("the log " + path + " cannot be opened"), std::string::npos) << r.err;
    EXPECT_EQ(testing::CompareTrees(site.Snapshot(), before), "");
    if (fs::exists(site.Mark("victim"))) {
      EXPECT_EQ(ReadBytes(site.Mark("victim")), "not a log");
    }
  }
}

// ---------------------------------------------------------------------------
// --config

TEST(RunConfigTest, AConfigurationElsewhereIsReadAndTheRunStaysInItsDirectory) {
  Site site;
  site.write_config = false;
  site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
  site.Write();
  const std::string config = site.Mark("etc-vantor.cfg");
  WriteBytes(config, testing::ConfigBytes(site.config));
  const ProcessResult r = site.Run({"--config", config});
  EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
  EXPECT_EQ(r.out, Output({}, 1));
  EXPECT_EQ(site.NetmailCount(), 1u);
  // Another run in the same directory is busy, wherever its configuration.
  Flock busy(site.RunDir());
  ASSERT_TRUE(busy.locked());
  EXPECT_EQ(site.Run({"--config", config}).exit_code, kExitBusy);
}

TEST(RunConfigTest, AConfigurationThatCannotBeReadDoesNothing) {
  struct Case {
    const char* name;
    std::function<void(Site&)> damage;
    bool as_nobody;
    std::string err;
  } cases[] = {
      {"a directory",
       [](Site& s) {
         fs::remove(s.RunDir() + "/VANTOR.CFG");
         fs::create_directory(s.RunDir() + "/VANTOR.CFG");
       },
       false,
       "vantor: no configuration: VANTOR.CFG (@/run/VANTOR.CFG) cannot be read: Is a directory; run "
       "vantorcf here to write one, or give --config FILE; nothing was done\n"},
      {"not readable by this user", [](Site& s) { ::chmod((s.RunDir() + "/VANTOR.CFG").c_str(), 0600); },
       true,
       "vantor: no configuration: VANTOR.CFG (@/run/VANTOR.CFG) cannot be read: Permission denied; run "
       "vantorcf here to write one, or give --config FILE; nothing was done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
    Site site;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
    site.Write();
    ProcessResult r;
    if (c.as_nobody) {
      // Opened to all first, then the one file taken away.
      site.OpenToAll();
      c.damage(site);
      r = site.RunAsNobody({"--quiet"});
    } else {
      c.damage(site);
      r = site.Run({"--quiet"});
    }
    EXPECT_EQ(r.exit_code, kExitNoConfig) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, At(c.err, site));
    EXPECT_EQ(site.NetmailCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// The dry run foresees what the real run would meet, as a user who may not
// do everything: the same line and the same status, without making any
// file.

// A tosser marks what it sent by changing the netmail file. When the
// netmail directory is another user's, the run and the dry run say so once
// if that user could not change the files the run writes there.
TEST(NetmailAccessTest, ARunWarnsWhenTheMailerCouldNotMarkItsNetmail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to another user";
  const struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;  // the directory's
    mode_t umask;
    bool warned;
  } cases[] = {
      {"another user's directory, umask 022", 65534, 0755, 022, true},
      {"another user's setgid directory its group may write, umask 002", 65534, 02775, 002, false},
      {"the same, umask 022", 65534, 02775, 022, true},
      {"another user's directory, files writable by all", 65534, 0755, 0, false},
      {"our own directory", 0, 0755, 022, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
    site.Write();
    ASSERT_EQ(::chown(site.NetmailDir().c_str(), c.owner, 65534), 0);
    ASSERT_EQ(::chmod(site.NetmailDir().c_str(), c.mode), 0);
    const mode_t saved = ::umask(c.umask);
    const ProcessResult dry = site.Run({"--dry-run"});
    const ProcessResult real = site.Run();
    ::umask(saved);
    const std::string warning = "vantor: the netmail directory C:\\NETMAIL (" + site.NetmailDir() +
                                ") belongs to user 65534, who cannot change the netmail this run "
                                "writes there (mode 0644, group 0), and neither can a group that may "
                                "write the directory: the mailer may be unable to mark it sent and "
                                "send it again. Run vantor as that user, or give the directory the "
                                "setgid bit and a group both share with write access, and run vantor "
                                "with umask 002 (see the README)\n";
    const bool in_dry = dry.err.find("vantor: the netmail directory ") != std::string::npos;
    const bool in_real = real.err.find("vantor: the netmail directory ") != std::string::npos;
    EXPECT_EQ(in_dry, c.warned) << dry.err;
    EXPECT_EQ(in_real, c.warned) << real.err;
    if (c.mode == 0755 && c.umask == 022 && c.warned) {
      EXPECT_EQ(real.err, warning);
    }
    EXPECT_EQ(real.exit_code, kExitNormal) << real.err;
    EXPECT_EQ(site.NetmailCount(), 1u);
  }
}

TEST(DryRunForesightTest, WhatThisUserMayNotDoIsForeseen) {
  if (!testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    const char* name;
    std::function<void(Site&)> setup;   // before Write
    std::function<void(Site&)> deny;    // after the tree was opened to all
    int exit_code;
    std::string line;  // of message 1, after "would stay in the base: ...; " ("" none)
  } cases[] = {
      {"a netmail directory this user cannot write", nullptr,
       [](Site& s) { ::chmod(s.NetmailDir().c_str(), 0755); }, kExitNoOutput,
       "the netmail message could not be written in C:\\NETMAIL (access denied, code 5)"},
      {"an UUENCODE this user may not run",
       [](Site& s) {
         s.UseScript("#!/bin/sh\nbase64 \"$2\" > \"$3\"\n");
         s.mail().messages.front().attach_name = "F.ZIP";
       },
       [](Site& s) { ::chmod((s.Root() + "/TOOLS/UUENCODE").c_str(), 0744); }, kExitNoOutput,
       "the UUENCODE program C:\\TOOLS\\UUENCODE could not be started (access denied)"},
      {"an attached file this user may not read",
       [](Site& s) {
         s.UseScript("#!/bin/sh\nbase64 \"$2\" > \"$3\"\n");
         s.mail().messages.front().attach_name = "F.ZIP";
       },
       [](Site& s) { ::chmod((s.Root() + "/SLBBS/FILES/ATTACH/F.ZIP").c_str(), 0600); }, kExitNeedsSysop,
       "its attached file C:\\SLBBS\\FILES\\ATTACH\\F.ZIP cannot be read (access denied)"},
      {"a MAIL base this user may not write", nullptr,
       [](Site& s) { ::chmod(s.Hdr().c_str(), 0644); }, kExitNoBbs, ""},
      // The code of the place where the file is, not the 2 of a later open.
      {"a CONFIG.SL2 this user may not open", nullptr,
       [](Site& s) { ::chmod((s.Root() + "/SLBBS/CONFIG.SL2").c_str(), 0644); }, kExitNoBbs, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")}, 1);
    if (c.setup) c.setup(site);
    site.Write();
    site.OpenToAll();
    c.deny(site);
    const testing::Tree before = site.Snapshot();
    const ProcessResult dry = site.RunAsNobody({"--dry-run"});
    EXPECT_EQ(dry.exit_code, c.exit_code) << dry.err;
    EXPECT_EQ(testing::CompareTrees(site.Snapshot(), before), "") << "the dry run changed something";
    const ProcessResult real = site.RunAsNobody();
    EXPECT_EQ(real.exit_code, c.exit_code) << real.err;
    EXPECT_EQ(dry.err, real.err);
    if (c.exit_code == kExitNoBbs) {
      EXPECT_TRUE(real.out.ends_with("I/O Error Code = 5\n")) << real.out;
      EXPECT_NE(real.err.find(": Permission denied"), std::string::npos) << real.err;
    }
    if (c.line.empty()) continue;
    const auto would = testing::LinesByNumber(dry.out, "   Message ");
    const auto left = testing::LinesByNumber(real.out, "   Message ");
    ASSERT_TRUE(left.count(1)) << real.out;
    EXPECT_EQ(left.at(1), " left in the base: " + c.line + ".");
    if (c.exit_code == kExitNoOutput) {
      // What the installation lacks is one line, with the messages counted.
      EXPECT_EQ(would.count(1), 0u) << dry.out;
      EXPECT_NE(dry.out.find("\n   1 message would stay in the base: " + c.line + ".\n"), std::string::npos)
          << dry.out;
    } else {
      ASSERT_TRUE(would.count(1)) << dry.out;
      EXPECT_EQ(would.at(1).substr(would.at(1).find("; ") + 2), c.line + ".");
    }
  }
}

}  // namespace
}  // namespace vantor::exporter
