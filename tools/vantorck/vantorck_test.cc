// The vantorck program, run as a separate process: the installation it
// finds (a directory, VANTOR.CFG with a DOS path, SLBBS), the verdict on a
// sound and on a damaged base, one base alone, usage errors, and that a
// check changes no byte and no file time.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/exporter_config.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/platform/process.h"
#include "testing/platform/test_dir.h"

namespace vantor::bbsfixture {
namespace {

using platform::Environment;
using platform::ProcessResult;

// Runs the built program in a child process and judges it by exit code and output alone. The
// fixture writes a small demo installation, each test picks a working directory, arguments and
// environment for Vantorck(), and Has() looks for the expected text. The exit codes expected here
// are 0 for a consistent base, 1 when the check cannot start, and 3 when the check finds problems.
// The last test compares file snapshots taken before and after a run.
ProcessResult Vantorck(const std::vector<std::string>& args, const std::string& cwd,
                       const Environment& env = {}) {
  std::vector<std::string> argv = {platform::BuiltProgram("vantorck")};
  argv.insert(argv.end(), args.begin(), args.end());
  // No drive or BBS of the test machine's own.
  Environment all = {{"VANTOR_DRIVE_C", ""}, {"SLBBS", ""}};
  // The caller's entries go after the blank ones: tests that pass Drive() count on the later
  // VANTOR_DRIVE_C taking effect.
  all.insert(all.end(), env.begin(), env.end());
  return platform::RunTestProcess(argv, cwd, "", all);
}

// The match is case-sensitive and may fall anywhere, so callers that need a whole line put the
// line ends into part, as in "\nconsistent\n".
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// VANTOR.CFG naming bbs_path, as vantorcf writes it.
void WriteConfig(const platform::TestDir& dir, const std::string& bbs_path) {
  exporter::ExporterConfig config;
  config.BbsPath = bbs_path;
  config.NetmailPath = "C:\\NETMAIL";
  config.Domain = "@bbs.example.org";
  uint8_t bytes[exporter::kExporterConfigSize] = {};
  exporter::EncodeExporterConfig(config, bytes);
  // The length is passed explicitly because the encoded record may hold zero bytes, at which a
  // plain C string would end.
  dir.WriteFile(exporter::kExporterConfigFile,
                std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The demo's installation under <dir>/c with drive paths (C:\ is the BBS
// home), and the exporter's directory <dir>/work.
class VantorckTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on a half-built installation. The 30
  // messages, 6 of them outbound, reappear as literal numbers in the expected output, so change
  // both together.
  void SetUp() override {
    dir_.MakeDir("work");
    builder_ = std::make_unique<BbsBuilder>(dir_.Sub("c"));
    builder_->UseDrivePaths('C', "\\");
    DemoSpec spec;
    spec.messages = 30;
    spec.outbound = 6;
    spec.seed = 4;
    std::string why;
    ASSERT_EQ(kOk, FillDemoInstallation(builder_.get(), spec, &why)) << why;
    ASSERT_EQ(kOk, builder_->Write()) << builder_->error();
  }
  std::string Work() const { return dir_.Sub("work"); }
  // Holds exactly one entry; a test that adds variables of its own takes it as Drive()[0].
  Environment Drive() const { return {{"VANTOR_DRIVE_C", dir_.Sub("c")}}; }

  // Declared before builder_, so it is destroyed after it, and the builder never outlives the
  // directory object it was given a path from.
  platform::TestDir dir_;
  std::unique_ptr<BbsBuilder> builder_;
};

TEST_F(VantorckTest, ChecksTheInstallationThatVantorCfgNames) {
  struct Case {
    const char* name;
    std::string bbs_path;   // in VANTOR.CFG
    Environment env;
    std::vector<std::string> args;
  } cases[] = {
      {"a DOS path and the drive variable", "C:\\", Drive(), {}},
      {"a DOS path and --drive", "C:\\", {}, {"--drive", "c=" + dir_.Sub("c")}},
      {"a Linux path", dir_.Sub("c"), Drive(), {}},
      {"none, and SLBBS", "", {{"SLBBS", "C:\\"}, Drive()[0]}, {}},
      {"a file named by --config", "C:\\", Drive(), {"--config", "other.cfg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir work;
    // Only the first argument is looked at, so a case that uses --config must put it first.
    if (!c.args.empty() && c.args[0] == "--config") {
      // VANTOR.CFG of the current directory names another BBS.
      WriteConfig(work, "/nowhere");
      // WriteConfig() has a fixed file name, so the record is made in a second directory and its
      // bytes are then copied to other.cfg. Had the program ignored --config, it would follow
      // /nowhere and not find the 30 messages.
      platform::TestDir scratch;
      WriteConfig(scratch, c.bbs_path);
      work.WriteFile("other.cfg", scratch.ReadFile(exporter::kExporterConfigFile));
    } else {
      WriteConfig(work, c.bbs_path);
    }
    const std::vector<std::string>& args = c.args;
    const std::string cwd = work.path();
    ProcessResult r = Vantorck(args, cwd, c.env);
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "BBS home: ")) << r.out;
    EXPECT_TRUE(Has(r.out, "MAIL: 30 live messages (6 outbound)")) << r.out;
    EXPECT_TRUE(Has(r.out, "\nconsistent\n")) << r.out;
    EXPECT_EQ("", r.err);
  }
}

// Exit 1 means that no check was begun: the reason goes to standard error and standard output
// stays empty.
TEST_F(VantorckTest, NothingToCheckIsExitOneWithTheReason) {
  struct Case {
    const char* name;
    std::string bbs_path;  // "-": no VANTOR.CFG
    Environment env;
    const char* says;
  } cases[] = {
      {"no VANTOR.CFG", "-", Drive(), "no VANTOR.CFG can be read in the current directory"},
      {"no BBS directory and no SLBBS", "", Drive(), "names no BBS directory and SLBBS is not set"},
      {"an unmapped drive", "C:\\SLBBS", {}, "the drive C: of \"C:\\SLBBS\" is not mapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir work;
    // "-" writes no file at all, while an empty bbs_path still writes a full record that names no
    // directory; the two give different messages.
    if (c.bbs_path != "-") WriteConfig(work, c.bbs_path);
    ProcessResult r = Vantorck({}, work.path(), c.env);
    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_EQ("", r.out);
  }
  platform::TestDir empty;
  // Five characters, hence the "5 bytes" in the expected message: a file of the wrong size is
  // refused.
  empty.WriteFile("VANTOR.CFG", "short");
  ProcessResult r = Vantorck({}, empty.path());
  EXPECT_EQ(1, r.exit_code);
  EXPECT_TRUE(Has(r.err, "is 5 bytes, not 1042")) << r.err;
}

TEST_F(VantorckTest, ADamagedBaseIsExitThreeWithOneLineAProblem) {
  // Damages the files that SetUp() has already written, so it must come before the runs below.
  ASSERT_EQ(kOk, builder_->MakeBucketLoop("MAIL", KeyKind::kByNumber));
  ProcessResult r = Vantorck({"C:\\"}, Work(), Drive());
  EXPECT_EQ(3, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "MAIL")) << r.out;
  EXPECT_TRUE(Has(r.out, " problem(s)\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "\nconsistent\n")) << r.out;

  // The same damage has to show when the base is named directly by host paths, with no drive
  // mapped.
  r = Vantorck({"--base", dir_.Sub("c/MSGS/MAIL.HDR"), "--aliases",
                dir_.Sub("c/DATA/ALIAS.SL2")}, Work());
  EXPECT_EQ(3, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, " problem(s)\n")) << r.out;

  // A directory named on the command line but absent counts as a problem found (3), unlike a
  // missing VANTOR.CFG, which gives 1.
  r = Vantorck({dir_.Sub("nowhere")}, Work());
  EXPECT_EQ(3, r.exit_code);
  EXPECT_TRUE(Has(r.out, "CONFIG.SL2: is missing")) << r.out;
}

TEST_F(VantorckTest, OneBaseAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    // Differs by case: --expect 30 agrees with the demo and gives 0, while --expect 29 turns the
    // same sound base into a 3.
    int status;
    const char* says;
  } cases[] = {
      {"a stem, with the aliases", {"--base", dir_.Sub("c/MSGS/MAIL"), "--aliases",
                                    dir_.Sub("c/DATA/ALIAS.SL2")}, {}, 0, "\nconsistent\n"},
      {"a DOS path in lower case", {"--base", "c:\\msgs\\mail.hdr", "--aliases",
                                    "C:\\DATA\\ALIAS.SL2", "--expect", "30"}, Drive(), 0,
       "MAIL: 30 live messages"},
      {"the wrong count", {"--base", dir_.Sub("c/MSGS/MAIL"), "--aliases",
                           dir_.Sub("c/DATA/ALIAS.SL2"), "--expect", "29"}, {}, 3,
       "MAIL: holds 30 live messages, not 29"},
      {"no such base", {"--base", dir_.Sub("c/MSGS/NONE")}, {}, 3, "NONE.HDR: is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Vantorck(c.args, Work(), c.env);
    EXPECT_EQ(c.status, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Message base: ")) << r.out;
    EXPECT_TRUE(Has(r.out, c.says)) << r.out;
  }
}

TEST_F(VantorckTest, BadUsageIsExitOne) {
  struct Case {
    std::vector<std::string> args;
    // Serves both as the expected part of standard error and as the name of the case in the trace.
    const char* says;
  } cases[] = {
      {{"--frob"}, "unknown option --frob"},
      {{"a", "b"}, "more than one BBS directory"},
      {{"--expect", "many", "a"}, "--expect needs a number"},
      {{"--drive", "C", "a"}, "--drive needs X=HOSTDIR"},
      {{"--drive"}, "--drive needs a value"},
      {{"--aliases", "x", "a"}, "--aliases goes with --base"},
      {{"--base", "x", "a"}, "--base checks one base"},
      {{"--config", "x", "a"}, "not both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ProcessResult r = Vantorck(c.args, Work());
    EXPECT_EQ(1, r.exit_code);
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_TRUE(Has(r.err, "usage: vantorck")) << r.err;
    EXPECT_EQ("", r.out);
  }
  // Help that was asked for goes to standard output with status 0 and a capital "Usage:"; the
  // errors above print "usage:" to standard error.
  ProcessResult r = Vantorck({"--help"}, Work());
  EXPECT_EQ(0, r.exit_code);
  EXPECT_TRUE(Has(r.out, "Usage: vantorck")) << r.out;
  r = Vantorck({"--version"}, Work());
  EXPECT_EQ(0, r.exit_code);
  // Compares the whole output, so a new version number must be entered here too.
  EXPECT_EQ("vantorck 4.1\n", r.out);
}

// Every file of the installation, its bytes and its modification time.
std::map<std::string, std::pair<std::string, int64_t>> Snapshot(const std::string& root) {
  std::map<std::string, std::pair<std::string, int64_t>> files;
  // Directories still to be read. Their order does not matter, since the map sorts files by path.
  std::vector<std::string> dirs = {root};
  while (!dirs.empty()) {
    const std::string d = dirs.back();
    dirs.pop_back();
    DIR* listing = ::opendir(d.c_str());
    // A directory that cannot be opened adds nothing, so a wrong root yields an empty map, not an
    // error.
    if (listing == nullptr) continue;
    while (const struct dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      // Following "." would queue the same directory again without end, and ".." would leave the
      // installation.
      if (name == "." || name == "..") continue;
      const std::string path = d + "/" + name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(path);
      } else {
        // The time is in nanoseconds: 2 s and 5 ns become 2000000005. Widening before the
        // multiplication keeps the product from overflowing a narrower time type.
        files[path] = {platform::ReadBytes(path),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                           st.st_mtim.tv_nsec};
      }
    }
    ::closedir(listing);
  }
  return files;
}

TEST_F(VantorckTest, ACheckChangesNothing) {
  // The configuration lies beside c, not in it, so it is not part of the snapshots.
  WriteConfig(dir_, "C:\\");
  const auto sound = Snapshot(dir_.Sub("c"));
  // Two empty snapshots would compare equal and prove nothing, so the walk must first have found a
  // real set of files.
  ASSERT_GT(sound.size(), 10u);
  EXPECT_EQ(0, Vantorck({}, dir_.path(), Drive()).exit_code);
  // Map equality also catches a file added or removed by the check, such as a leftover work file.
  EXPECT_EQ(sound, Snapshot(dir_.Sub("c")));
  ASSERT_EQ(kOk, builder_->MakeBucketLoop("MAIL", KeyKind::kByThread));
  // Taken anew because MakeBucketLoop() itself rewrites the base; a check that finds damage must
  // leave it as it is, without repairing it.
  const auto damaged = Snapshot(dir_.Sub("c"));
  EXPECT_EQ(3, Vantorck({}, dir_.path(), Drive()).exit_code);
  EXPECT_EQ(damaged, Snapshot(dir_.Sub("c")));
}

}  // namespace
}  // namespace vantor::bbsfixture
