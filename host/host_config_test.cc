/*
 * Exercises the configuration code against small BBS trees written to a test directory: prefixes,
 * the search for the home, rejected configurations, and the preparation of the node and chat
 * files. A typical test writes a tree, sets the home, opens the wanted parts, closes them and then
 * compares globals or file bytes. Because the configuration lives in globals, loops that need a
 * fresh start call ResetHostLayer for each case. FaultEnv stands in for the platform where a test
 * counts calls, makes one fail or sets the environment.
 */
#include "host/host_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "testing/host/host_test_support.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/fault_env.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"

namespace vantor::host {
namespace {

using bbsfixture::FileKind;

TEST(MakePrefixTest, AppendsABackslashOnlyAfterADirectoryName) {
  const struct {
    const char* dir;
    const char* prefix;
  } cases[] = {
      {"", ""},
      {"C:", "C:"},
      {"C:\\SLBBS", "C:\\SLBBS\\"},
      {"C:\\SLBBS\\", "C:\\SLBBS\\"},
      {"SLBBS", "SLBBS\\"},
      {"/srv/bbs", "/srv/bbs\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(MakePrefix(c.dir), c.prefix);
  }
}

TEST(BbsHomeTest, SetterKeepsSixtyCharacters) {
  InitHostConfig();
  EXPECT_EQ(BbsHome(), "");
  // Ten characters over the limit, so the cut shows.
  SetBbsHome(std::string(70, 'x'));
  EXPECT_EQ(BbsHome(), std::string(60, 'x'));
}

// Runs a block in another current directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    // An empty saved_ records that the old directory is unknown, and the destructor then leaves
    // the current one alone.
    if (::getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  // Runs at the end of each loop pass, so one case cannot hand its directory to the next.
  ~ScopedCwd() {
    if (saved_[0] != '\0') {
      EXPECT_EQ(::chdir(saved_), 0);
    }
  }

 private:
  char saved_[PATH_MAX];
};

class HostConfigTest : public BbsTest {};

// The home given, SLBBS and the current directory vary independently. home_after is the prefix
// left in BbsHome, which changes even in cases where nothing is found: a wrong SLBBS directory is
// kept with its backslash.
TEST_F(HostConfigTest, SearchesBbsHomeThenSlbbsOnlyWhenHomeIsEmpty) {
  bbs().UseHostPaths();
  WriteBbs();
  const std::string root = dir().path();
  const std::string elsewhere = dir().Sub("elsewhere");
  dir().MakeDir("elsewhere");
  const struct {
    const char* name;
    std::string home;
    bool has_slbbs;
    std::string slbbs;
    std::string cwd;
    bool found;
    std::string home_after;
  } cases[] = {
      {"home without separator", root, false, "", elsewhere, true, root + "\\"},
      {"home with separator", root + "\\", false, "", elsewhere, true, root + "\\"},
      {"empty home, SLBBS", "", true, root, elsewhere, true, root + "\\"},
      {"empty home, current directory", "", false, "", root, true, ""},
      {"current directory wins over SLBBS", "", true, "/nonexistent", root, true, ""},
      {"wrong home, SLBBS not consulted", "/nonexistent", true, root, root, false,
       "/nonexistent\\"},
      {"nothing anywhere", "", false, "", elsewhere, false, ""},
      {"SLBBS wrong", "", true, elsewhere, elsewhere, false, elsewhere + "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    platform::FaultEnv env;
    // Cases without SLBBS need it absent even if the machine running the tests defines it.
    env.override_environment = true;
    if (c.has_slbbs) env.environment.emplace_back("SLBBS", c.slbbs);
    platform::ScopedEnv scoped(&env);
    ScopedCwd cwd(c.cwd);
    SetBbsHome(c.home);
    EXPECT_EQ(OpenHostConfig(kConfigPart), c.found);
    EXPECT_EQ(BbsHome(), c.home_after);
    EXPECT_EQ(env.console_out, "");  // nothing printed either way
    // Without a configuration loaded, DataPath has nothing to compare.
    if (c.found) {
      EXPECT_EQ(DataPath(), bbs().DataPath());
    }
    CloseHostConfig();
  }
}

// MakePrefix leaves "C:" alone, so the file looked for is C:CONFIG.SL2.
TEST_F(HostConfigTest, DriveRootHomeIsUsedAsItStands) {
  bbs().UseDrivePaths('C', "\\");
  WriteBbs();
  SetBbsHome("C:");
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  EXPECT_EQ(BbsHome(), "C:");
  EXPECT_EQ(DataPath(), bbs().DataPath());
}

// The version cases keep the right size and the size cases a good version, so each row has a
// single reason to be rejected.
TEST_F(HostConfigTest, RejectedConfigurationStopsWithExitOne) {
  const struct {
    const char* name;
    int16_t version;
    int64_t size;
  } cases[] = {
      {"version 199", 199, 6858},
      {"negative version", -5, 6858},
      {"one byte short", 250, 6857},
      {"one byte long", 250, 6859},
      {"empty file", 250, 0},
  };
  bbs().UseDrivePaths();
  WriteBbs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(bbs().SetConfigVersion(c.version), kOk);
    ASSERT_EQ(bbs().SetConfigSize(c.size), kOk);
    SetBbsHome(bbs().BbsHome());
    // The statement runs in a child process, since a rejected configuration ends the program. The
    // pattern is anchored at both ends, so output beyond the one message, such as "returned",
    // fails the match.
    EXPECT_EXIT(
        {
          ConsoleToStderr console;
          platform::ScopedEnv scoped(&console);
          OpenHostConfig(kConfigPart);
          std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1), "^Version mismatch -- Please run CONFIG program\n$");
  }
  // Version 200 is the oldest accepted.
  ASSERT_EQ(bbs().SetConfigSize(6858), kOk);
  // The last case left the file empty, so the full length is restored before the version is
  // written into it.
  ASSERT_EQ(bbs().SetConfigVersion(200), kOk);
  EXPECT_TRUE(OpenHostConfig(kConfigPart));
}

// Locking needs more than one node, so counts of 0 and 1 both turn it off. The delay method is
// passed on without a range check, as the row with 9 shows.
TEST_F(HostConfigTest, NodeCountSwitchesLockingAndDelayMethodIsTaken) {
  const struct {
    int16_t nodes;
    uint8_t delay;
    bool locking;
  } cases[] = {{1, 0, false}, {2, 2, true}, {0, 1, false}, {250, 9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    ResetHostLayer();
    bbsfixture::BbsBuilder builder(dir().path());
    builder.UseHostPaths();
    builder.config().NodeCount = c.nodes;
    builder.config().delay_method = c.delay;
    ASSERT_EQ(builder.Write(), kOk) << builder.error();
    // Starts from the opposite value, so the check passes only if OpenHostConfig really sets it.
    sharedio::MultinodeLocking = !c.locking;
    SetBbsHome(builder.BbsHome());
    ASSERT_TRUE(OpenHostConfig(kConfigPart));
    EXPECT_EQ(sharedio::MultinodeLocking, c.locking);
    EXPECT_EQ(sharedio::DelayMethod, c.delay);
    CloseHostConfig();
  }
}

// The file starts with records 0 to 2 and NodeCount is 5, so records 3, 4 and 5 are appended: 384
// bytes grow to 768.
TEST_F(HostConfigTest, NodesFileIsLengthenedToNodeCountAndThisNodeRead) {
  bbs().UseDrivePaths();
  bbs().config().NodeCount = 5;
  bbs().config().NodeNumber = 2;
  bbs().config().node_records = 3;
  WriteBbs();
  const std::string nodes = HostPath(FileKind::kNodes);
  const std::string before = platform::ReadBytes(nodes);
  ASSERT_EQ(before.size(), 3u * 128);
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart | kNodesPart));
  CloseHostConfig();
  const std::string after = platform::ReadBytes(nodes);
  ASSERT_EQ(after.size(), 6u * 128);  // records 0 to NodeCount
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(before.size()), std::string(3 * 128, '\0'));
  // NodeRecord outlives the close; node 2 is the third record, bytes 256 to 383.
  EXPECT_EQ(std::string(NodeRecord.begin(), NodeRecord.end()), before.substr(2 * 128, 128));

  // Long enough already: left as it is.
  ASSERT_TRUE(OpenHostConfig(kConfigPart | kNodesPart));
  CloseHostConfig();
  // Six records are there already, so the loop from 6 to 5 writes nothing.
  EXPECT_EQ(platform::ReadBytes(nodes), after);
}

TEST_F(HostConfigTest, NodesFileFallsBackToBbsHomeAndItsAbsenceFailsTheOpen) {
  bbs().UseHostPaths();
  WriteBbs();
  const std::string in_data = HostPath(FileKind::kNodes);
  const std::string in_home = dir().Sub("NODES.SL2");
  // Moving the file out of the data directory leaves the home directory as the only place to find
  // it.
  ASSERT_EQ(std::rename(in_data.c_str(), in_home.c_str()), 0);
  SetBbsHome(bbs().BbsHome());
  EXPECT_TRUE(OpenHostConfig(kConfigPart | kNodesPart));
  CloseHostConfig();

  // Now neither place has the file. The home set above is still in force, so CONFIG.SL2 opens and
  // only the node part fails.
  ASSERT_EQ(std::remove(in_home.c_str()), 0);
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  EXPECT_FALSE(OpenHostConfig(kConfigPart | kNodesPart));
  // The node and chat files were never opened under this FaultEnv, and ClosePlain makes no
  // platform call for them.
  EXPECT_EQ(env.Calls(platform::FaultEnv::Op::kClose), 1);  // CONFIG.SL2 closed again
}

TEST_F(HostConfigTest, ChatFileIsCreatedWhenMissingInChatPathOrDataPath) {
  for (bool own_dir : {false, true}) {
    SCOPED_TRACE(own_dir ? "ChatPath" : "DataPath");
    ResetHostLayer();
    // Each pass has its own tree, so a chat file made in one cannot satisfy the other.
    bbsfixture::BbsBuilder builder(dir().Sub(own_dir ? "a" : "b"));
    builder.UseHostPaths();
    // Ends in a separator because ChatPath is joined to the file name as it stands.
    if (own_dir) builder.config().ChatPath = dir().Sub("a") + "/CHAT/";
    builder.config().NodeCount = 3;
    builder.config().write_chat = false;
    ASSERT_EQ(builder.Write(), kOk) << builder.error();
    if (own_dir) dir().MakeDir("a/CHAT");
    const std::string chat = builder.HostPath(FileKind::kChat);
    ASSERT_FALSE(platform::Exists(chat));
    SetBbsHome(builder.BbsHome());
    ASSERT_TRUE(OpenHostConfig(kConfigPart | kChatPart));
    CloseHostConfig();
    // New files get lower-case names on this platform.
    const std::string made = chat.substr(0, chat.rfind('/') + 1) + "chat.sl2";
    const std::string bytes = platform::ReadBytes(made);
    // NodeCount 3 asks for records 0 to 3, which makes 2048 zero bytes.
    EXPECT_EQ(bytes, std::string(4 * 512, '\0'));
  }
}

TEST_F(HostConfigTest, ChatFileThatCannotBeOpenedIsNotReplaced) {
  bbs().UseHostPaths();
  WriteBbs();
  const std::string chat = HostPath(FileKind::kChat);
  const std::string before = platform::ReadBytes(chat);
  SetBbsHome(bbs().BbsHome());
  platform::FaultEnv env;
  // Skipping one open lets CONFIG.SL2 through, so the failure hits CHAT.SL2.
  env.FailNext(platform::FaultEnv::Op::kOpen, kAccessDenied, 1, /*skip=*/1);
  platform::ScopedEnv scoped(&env);
  EXPECT_FALSE(OpenHostConfig(kConfigPart | kChatPart));
  // Only a file-not-found status leads to a create; access denied must fail the open and leave the
  // existing bytes alone.
  EXPECT_EQ(env.Calls(platform::FaultEnv::Op::kCreate), 0);
  EXPECT_EQ(platform::ReadBytes(chat), before);
}

}  // namespace
}  // namespace vantor::host
