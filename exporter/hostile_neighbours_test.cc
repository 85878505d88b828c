// Neighbours who may write where the programs work, on real processes:
// every name the programs create or read, planted as a link to a file
// outside, a dangling link, a second name of a file outside, a FIFO or a
// directory, must leave the file outside as it was and unread, and no run
// may hang; links planted while a run works change nothing either; no NUL
// or control character from the BBS reaches the netmail where it could
// cut the text or start a header; and a huge message costs no more memory
// than a small one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "testing/exporter/journal_fixture.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/site.h"
#include "platform/status.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"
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
using platform::ProcessResult;
using platform::ReadBytes;
using platform::WriteBytes;
using testing::Site;

constexpr char kSecret[] = "the victim's own bytes, which no run may read or change";

// What is planted at a name.
enum class Plant { kLinkToVictim, kDanglingLink, kHardLink, kFifo, kDirectory };
const char* PlantName(Plant p) {
  switch (p) {
    case Plant::kLinkToVictim: return "a symbolic link to a file outside";
    case Plant::kDanglingLink: return "a dangling symbolic link";
    case Plant::kHardLink: return "a second name of a file outside";
    case Plant::kFifo: return "a FIFO";
    case Plant::kDirectory: return "a directory";
  }
  return "?";
}
constexpr Plant kAllPlants[] = {Plant::kLinkToVictim, Plant::kDanglingLink, Plant::kHardLink,
                                Plant::kFifo, Plant::kDirectory};

// A file outside every directory the programs work in, and the path a
// dangling link points to.
struct Victim {
  explicit Victim(const Site& site)
      : path(site.dir().Sub("outside/victim")), missing(site.dir().Sub("outside/not-there")) {
    fs::create_directories(site.dir().Sub("outside"));
    WriteBytes(path, kSecret);
    ::chmod(path.c_str(), 0644);
  }
  std::string path, missing;
};

void PlantAt(const std::string& at, Plant plant, const Victim& victim) {
  fs::create_directories(fs::path(at).parent_path());
  std::error_code ec;
  fs::remove_all(at, ec);
  switch (plant) {
    case Plant::kLinkToVictim: fs::create_symlink(victim.path, at); break;
    case Plant::kDanglingLink: fs::create_symlink(victim.missing, at); break;
    case Plant::kHardLink: fs::create_hard_link(victim.path, at); break;
    case Plant::kFifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << at; break;
    case Plant::kDirectory: fs::create_directory(at); break;
  }
}

// A run that must end by itself within a minute (a hang is a failure).
ProcessResult RunWithin(const Site& site, const std::vector<std::string>& args) {
  auto run = site.Start(args);
  if (!run->Wait(60000)) {
    ADD_FAILURE() << "the run hung";
    run->Signal(SIGKILL);
    run->Wait(10000);
  }
  return run->result();
}

// The path of an entry in dir whose name is name in any case ("" none):
// a new file gets its name in lower case.
std::string AnyCase(const std::string& dir, const std::string& name) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return e.path().string();
    }
  }
  return "";
}

bool RegularFileInAnyCase(const std::string& dir, const std::string& name) {
  const std::string path = AnyCase(dir, name);
  return !path.empty() && fs::is_regular_file(fs::symlink_status(path));
}

// planted: the planted entry, which is not the run's output.
void ExpectVictimUntouched(const Victim& victim, const std::vector<std::string>& outputs,
                           const Site& site, const std::string& planted = "") {
  EXPECT_EQ(ReadBytes(victim.path), kSecret) << "the file outside was changed";
  EXPECT_FALSE(fs::exists(victim.missing)) << "a file was made behind a dangling link";
  for (const std::string& out : outputs) {
    EXPECT_EQ(out.find(kSecret), std::string::npos) << "the file outside was read: " << out;
  }
  for (const auto& [number, path] : testing::NetmailFiles(site.NetmailDir())) {
    // Only what the run wrote: a planted FIFO would hold the test.
    if (!fs::is_regular_file(fs::symlink_status(path)) || path == planted) continue;
    EXPECT_EQ(ReadBytes(path).find(kSecret), std::string::npos) << "the file outside went out";
  }
}

// ---------------------------------------------------------------------------
// Every name vantor creates or reads.

struct NameCase {
  const char* name;
  // Where to plant, once the installation is written; "" skips the plant.
  std::function<std::string(Site&)> where;
  // What the run must have done, given the plant.
  std::function<void(Site&, Plant, const ProcessResult&)> check;
  std::vector<std::string> args = {};
  bool attachment = false;  // the message has an attached file, encoded
};

TEST(PlantedNamesTest, NothingOutsideIsWrittenOrReadThroughAName) {
  const NameCase cases[] = {
      {"the netmail's scratch name",
       [](Site& s) { return s.NetmailDir() + "/" + s.OwnScratchName(); },
       [](Site& s, Plant p, const ProcessResult& r) {
         if (p == Plant::kDirectory) {
           EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
           EXPECT_EQ(s.NetmailCount(), 0u);
         } else {
           EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
           EXPECT_EQ(s.NetmailCount(), 1u);
         }
       }},
      {"the rename probe's first name",
       [](Site& s) {
         const std::string name = s.OwnScratchName();
         return s.NetmailDir() + "/" + name.substr(0, 8) + ".tp0";
       },
       [](Site& s, Plant p, const ProcessResult& r) {
         EXPECT_EQ(r.exit_code, p == Plant::kDirectory ? kExitNoOutput : kExitNormal) << r.err;
         EXPECT_EQ(s.NetmailCount(), p == Plant::kDirectory ? 0u : 1u);
       }},
      {"the rename probe's second name",
       [](Site& s) {
         const std::string name = s.OwnScratchName();
         return s.NetmailDir() + "/" + name.substr(0, 8) + ".tp1";
       },
       [](Site& s, Plant p, const ProcessResult& r) {
         EXPECT_EQ(r.exit_code, p == Plant::kDirectory ? kExitNoOutput : kExitNormal) << r.err;
         EXPECT_EQ(s.NetmailCount(), p == Plant::kDirectory ? 0u : 1u);
       }},
      {"the netmail's number", [](Site& s) { return s.NetmailDir() + "/2.msg"; },
       [](Site& s, Plant, const ProcessResult& r) {
         // The name is taken: the netmail gets the next number.
         EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.NetmailDir() + "/3.msg")));
       }},
      {"the journal", [](Site& s) { return s.BaseDir() + "/VANTOR.JNL"; },
       [](Site& s, Plant, const ProcessResult& r) {
         // Not a journal this run can trust: left where it is, and the
         // scan waits for the sysop.
         EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
         EXPECT_NE(r.err.find("the journal C:\\SLBBS\\MSGS\\VANTOR.JNL "), std::string::npos) << r.err;
         EXPECT_EQ(s.NetmailCount(), 0u);
         EXPECT_TRUE(fs::exists(fs::symlink_status(s.BaseDir() + "/VANTOR.JNL")));
       }},
      {"the subboard index's temporary file", [](Site& s) { return s.Root() + "/SLBBS/DATA/SUBBOARD.$$$"; },
       [](Site& s, Plant p, const ProcessResult& r) {
         EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
         if (p != Plant::kDirectory) {
           EXPECT_TRUE(RegularFileInAnyCase(s.Root() + "/SLBBS/DATA", "SUBBOARD.SQX"));
         }
       }},
      {"VANTOR.TMP in the exporter's directory", [](Site& s) { return s.RunDir() + "/VANTOR.TMP"; },
       [](Site& s, Plant, const ProcessResult& r) {
         // Not this run's file, nor where it encodes: left alone.
         EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
         EXPECT_TRUE(fs::exists(fs::symlink_status(s.RunDir() + "/VANTOR.TMP")));
         EXPECT_EQ(s.NetmailCount(), 1u);
       },
       {}, true},
      {"the attached file", [](Site& s) { return s.Root() + "/SLBBS/FILES/ATTACH/F1.ZIP"; },
       [](Site& s, Plant p, const ProcessResult& r) {
         EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
         const char* why = p == Plant::kLinkToVictim || p == Plant::kDanglingLink
                               ? "is a symbolic link; not followed"
                               : p == Plant::kHardLink ? "has 2 names (a hard link); not sent"
                                                       : "is not a regular file";
         EXPECT_NE(r.out.find("   Message 1 left in the base: its attached file "
                              "C:\\SLBBS\\FILES\\ATTACH\\F1.ZIP " +
                              std::string(why) + "."),
                   std::string::npos)
             << r.out;
         EXPECT_EQ(s.NetmailCount(), 0u);
         EXPECT_TRUE(fs::exists(fs::symlink_status(s.Root() + "/SLBBS/FILES/ATTACH/F1.ZIP")));
       },
       {}, true},
      {"the log", [](Site& s) { return s.Mark("vantor.log"); },
       [](Site& s, Plant, const ProcessResult& r) {
         EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
         EXPECT_NE(r.err.find("cannot be opened"), std::string::npos) << r.err;
         EXPECT_EQ(s.NetmailCount(), 0u);
       },
       {"--log", "@log"}},
  };
  for (const NameCase& c : cases) {
    for (const Plant plant : kAllPlants) {
      SCOPED_TRACE(std::string(c.name) + " planted as " + PlantName(plant));
      Site site;
      if (c.attachment) site.UseScript("#!/bin/sh\nbase64 \"$2\" > \"$3\"\n");
      MessageSpec& m = site.Outbound("JOHN SMITH", "out", {Line("a@b.c")}, 1);
      if (c.attachment) m.attach_name = "F1.ZIP";
      site.Write();
      const Victim victim(site);
      const std::string at = c.where(site);
      PlantAt(at, plant, victim);
      if (HasFatalFailure()) return;
      std::vector<std::string> args = c.args;
      for (std::string& a : args) {
        if (a == "@log") a = at;
      }
      const ProcessResult r = RunWithin(site, args);
      c.check(site, plant, r);
      ExpectVictimUntouched(victim, {r.out, r.err}, site, at);
    }
  }
}

// VANTOR.CFG may be a link the sysop made; what no run may do is wait for
// ever on a FIFO, or take a directory for the configuration.
TEST(PlantedNamesTest, AConfigurationThatIsNoFileDoesNothing) {
  for (const Plant plant : {Plant::kFifo, Plant::kDirectory, Plant::kDanglingLink}) {
    SCOPED_TRACE(PlantName(plant));
    Site site;
    site.write_config = false;
    site.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
    site.Write();
    const Victim victim(site);
    PlantAt(site.RunDir() + "/VANTOR.CFG", plant, victim);
    const ProcessResult r = RunWithin(site, {"--quiet"});
    EXPECT_EQ(r.exit_code, kExitNoConfig) << r.err;
    EXPECT_EQ(site.NetmailCount(), 0u);
    ExpectVictimUntouched(victim, {r.out, r.err}, site);
  }
}

// A journal of another user, or one others may write, is no journal to
// trust, however well formed: its scratch file stays unpublished.
TEST(PlantedNamesTest, AJournalThatSomeoneElseCouldHaveWrittenIsNotTrusted) {
  if (!testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    const char* name;
    bool as_nobody;   // the journal is root's, the run nobody's
    mode_t mode;
  } cases[] = {{"another user's journal", true, 0600}, {"a journal others may write", false, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "waits", {Line("a@b.c")});
    site.Write();
    const std::string scratch = site.NetmailDir() + "/" + site.OwnScratchName();
    WriteBytes(scratch, "a netmail someone else wrote");
    Journal j;
    j.msgNumber = 1;
    j.baseName = "MAIL.HDR";
    j.scratch = scratch;
    j.netmail = site.NetmailDir() + "/2.msg";
    j.directory = site.NetmailDirEntry();
    const std::vector<uint8_t> bytes = EncodeJournal(j);
    const std::string journal = site.BaseDir() + "/VANTOR.JNL";
    if (c.as_nobody) site.OpenToAll();
    WriteBytes(journal, std::string(bytes.begin(), bytes.end()));
    ::chmod(journal.c_str(), c.mode);
    const ProcessResult r = c.as_nobody ? site.RunAsNobody() : site.Run();
    EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
    EXPECT_NE(r.err.find(c.as_nobody ? "belongs to another user" : "may be written by group or others"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadBytes(scratch), "a netmail someone else wrote");
    EXPECT_EQ(site.NetmailCount(), 0u);
  }
}

// As root, an UUENCODE that group, others or another user could change is
// not run: whoever could change it would choose what root runs.
TEST(PlantedNamesTest, AsRootAnEncoderOthersMayChangeIsNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    mode_t program, dir;
  } cases[] = {{"writable by others", 0757, 0755}, {"writable by its group", 0775, 0755},
               {"in a directory others may write", 0755, 0777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.UseScript("#!/bin/sh\n: > '" + site.Mark("ran") + "'\nbase64 \"$2\" > \"$3\"\n");
    site.Outbound("JOHN SMITH", "file", {Line("a@b.c")}).attach_name = "F.ZIP";
    site.Write();
    ::chmod((site.Root() + "/TOOLS/UUENCODE").c_str(), c.program);
    ::chmod((site.Root() + "/TOOLS").c_str(), c.dir);
    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
    EXPECT_NE(r.out.find("is not run: running as root"), std::string::npos) << r.out;
    EXPECT_FALSE(platform::Exists(site.Mark("ran")));
  }
}

// ---------------------------------------------------------------------------
// Links planted while a run works.

TEST(RaceTest, LinksPlantedDuringALongRunChangeNothingOutside) {
  Site site;
  site.UseScript("#!/bin/sh\nbase64 \"$2\" > \"$3\"\n");
  const int kMessages = 120;
  for (int i = 1; i <= kMessages; ++i) {
    MessageSpec& m = site.Outbound("JOHN SMITH", "race " + std::to_string(i), {Line("a@b.c")}, i);
    if (i % 10 == 0) m.attach_name = "F" + std::to_string(i) + ".ZIP";
  }
  site.Write();
  const Victim victim(site);
  const std::string scratch = site.NetmailDir() + "/" + site.OwnScratchName();
  // As fast as it can: a link at the scratch name, at its probe name and at
  // VANTOR.TMP, again and again.
  std::string probe = scratch;
  probe.back() = '$';
  const std::string script = "while :; do ln -sfn '" + victim.path + "' '" + scratch + "'; ln -sfn '" +
                             victim.path + "' '" + probe + "'; ln -sfn '" + victim.path + "' '" +
                             site.RunDir() + "/VANTOR.TMP'; done";
  testing::BackgroundProcess planter({"/bin/sh", "-c", script}, site.RunDir());
  const ProcessResult first = RunWithin(site, {});
  planter.Signal(SIGKILL);
  planter.Wait(10000);
  // What the race kept back, the next run exports.
  const ProcessResult second = RunWithin(site, {});
  EXPECT_TRUE(first.exit_code == kExitNormal || first.exit_code == kExitNoOutput) << first.err;
  EXPECT_EQ(second.exit_code, kExitNormal) << second.out << second.err;
  std::set<std::string> subjects;
  for (const auto& [number, path] : testing::NetmailFiles(site.NetmailDir())) {
    EXPECT_TRUE(subjects.insert(testing::NetmailField(ReadBytes(path), 72, 72)).second)
        << "sent twice: " << path;
  }
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kMessages));
  ExpectVictimUntouched(victim, {first.out, first.err, second.out, second.err}, site);
}

// ---------------------------------------------------------------------------
// What the netmail carries of the BBS's texts.

TEST(NetmailTextTest, NoNulCutsTheTextAndNoControlCharacterStartsALineOrAHeader) {
  Site site;
  site.config.Domain = std::string("@bbs\0.example.org", 17);
  site.Outbound(std::string("JOHN\0SM\x01IT\rH", 12), "Sub\x01ject\r\nX-Header: forged",
                {bbsfixture::RawLine("a@b.c\nX"), bbsfixture::RawLine(std::string("raw\0nul", 7)),
                 bbsfixture::RawLine(std::string("\x02" "a\x80" "b", 4)), Line("the end")},
                1);
  site.Write();
  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
  testing::ExpectedNetmail e;
  e.from = "JOHN SM@IT H";
  e.to = "UUCP";
  e.subject = "Sub@ject  X-Header: forged";
  e.dest = site.config.GatewayAddr;
  e.orig = site.config.OwnAddr;
  // The mode-2 byte 0x80 stands for a NUL and a blank.
  e.lines = testing::ExportBody("a@b.c X", {"raw nul", "a  b", "the end"},
                                "john sm@it h@bbs .example.org");
  const auto files = testing::NetmailFiles(site.NetmailDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing::CompareNetmail(ReadBytes(files.begin()->second), testing::EncodeNetmail(e)), "");
}

// ---------------------------------------------------------------------------
// Memory that does not follow the message.

// Adds count text blocks to the end of a .MSG file after block `after`,
// each holding `text` (at most 250 bytes), the last one `last`.
void GrowTextChain(const std::string& msg, int32_t after, int64_t count, const std::string& text,
                   const std::string& last) {
  namespace f = bbsfixture::fmt;
  std::FILE* file = std::fopen(msg.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fseek(file, 0, SEEK_END);
  const int64_t size = std::ftell(file);
  const int32_t data_start = [&] {
    uint8_t b[4];
    std::fseek(file, 4, SEEK_SET);
    EXPECT_EQ(std::fread(b, 1, 4, file), 4u);
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
  }();
  const int32_t first = static_cast<int32_t>((size - data_start) / 256) + 1;
  auto put32 = [](uint8_t* at, int32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The block before the new ones links to the first of them.
  uint8_t link[4];
  put32(link, first);
  std::fseek(file, data_start + static_cast<int64_t>(after - 1) * 256 + f::kBlockNext, SEEK_SET);
  std::fwrite(link, 1, 4, file);
  std::fseek(file, size, SEEK_SET);
  std::vector<uint8_t> block(256);
  for (int64_t i = 0; i < count; ++i) {
    std::fill(block.begin(), block.end(), 0);
    const std::string& t = i + 1 == count ? last : text;
    block[f::kRefCount] = 1;
    block[f::kBlockText] = static_cast<uint8_t>(t.size());
    std::copy(t.begin(), t.end(), block.begin() + f::kBlockText + 1);
    put32(block.data() + f::kBlockNext, i + 1 == count ? 0 : first + static_cast<int32_t>(i) + 1);
    ASSERT_EQ(std::fwrite(block.data(), 1, 256, file), 256u);
  }
  std::fclose(file);
}

// The peak memory of a run under a 300 MB address-space limit, in KB.
long PeakKilobytes(const Site& site, int* status, std::string* out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string out_path = site.Mark("run.out");
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::chdir(site.RunDir().c_str()) != 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& [k, v] : site.Env()) ::setenv(k.c_str(), v.c_str(), 1);
    struct rlimit limit = {300L << 20, 300L << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    const std::string program = platform::BuiltProgram("vantor");
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int raw = 0;
  struct rusage usage = {};
  ::wait4(pid, &raw, 0, &usage);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  *out = ReadBytes(site.Mark("run.out"));
  return usage.ru_maxrss;
}

TEST(BoundedMemoryTest, AHugeMessageCostsNoMoreMemoryThanASmallOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory hides the run's";
#endif
  struct Case {
    const char* name;
    std::string text;  // of each added block
    int status;
    const char* out_has;
  } cases[] = {
      // 200 MB of lines: the message stays, its reading stopped early.
      {"200 MB of short lines", std::string(49, 'x') + "\r" + std::string(49, 'y') + "\r" +
                                    std::string(49, 'z') + "\r" + std::string(49, 'w') + "\r" +
                                    std::string(49, 'v') + "\r",
       kExitNeedsSysop, "   Message 1 left in the base: its text does not fit into one netmail message."},
      // One line of 200 MB: the text format would cut it at 255
      // characters, but its stored text is far beyond what a netmail holds,
      // and the reading stops there too.
      {"one line of 200 MB", std::string(250, 'L'), kExitNeedsSysop,
       "   Message 1 left in the base: its text does not fit into one netmail message."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "huge", {Line("a@b.c")}, 1);
    site.Outbound("JOHN SMITH", "after it", {Line("d@e.f")}, 2);
    site.Write();
    const std::string msg = site.bbs().HostPath(FileKind::kMsg, "MAIL");
    const std::vector<int32_t> blocks = site.bbs().TextBlocksOf("MAIL", 1);
    // The message's own block ends with its line; the new text follows.
    GrowTextChain(msg, blocks.back(), 200LL * 1024 * 1024 / 250, c.text, "end\r");
    if (HasFatalFailure()) return;
    int status = -1;
    std::string out;
    const long peak = PeakKilobytes(site, &status, &out);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    // The message after it is exported all the same.
    EXPECT_GE(site.NetmailCount(), 1u);
    EXPECT_LT(peak, 64L * 1024) << "peak memory " << peak << " KB";
    std::printf("%s: peak memory %ld KB\n", c.name, peak);
    fs::remove(msg);
  }
}

}  // namespace
}  // namespace vantor::exporter
