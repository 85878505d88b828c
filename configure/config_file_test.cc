/*
 * Exercises WriteExporterConfig on files in a scratch directory, comparing both the directory
 * listing and the file's bytes after the call. The fixture makes that directory current, because
 * the calls pass no path and the writer then falls back to its default file name. Failures are
 * injected through a FaultEnv installed with ScopedEnv, which the writer picks up as the current
 * environment. Errors up to the rename must leave the old file alone, while a failed directory
 * sync comes after it, so the new record is already in place.
 */
#include "configure/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"

namespace vantor::configure {
namespace {

using platform::FaultEnv;

exporter::ExporterConfig Example() {
  exporter::ExporterConfig config;
  config.BbsPath = "C:\\SLBBS";
  config.NetmailPath = "C:\\MSGS\\NETMAIL";
  config.Domain = "@vantor.example.com";
  config.OwnAddr = {2, 250, 7, 0};
  config.GatewayAddr = {1, 1, 31, 0};
  config.UuencodePath = "C:\\UTILITY";
  config.AttachEnabled = 1;
  return config;
}

// The length is passed explicitly because the record is binary: a zero byte in it would otherwise
// end the string early.
std::string EncodedExample() {
  uint8_t record[exporter::kExporterConfigSize];
  exporter::EncodeExporterConfig(Example(), record);
  return std::string(reinterpret_cast<const char*>(record), sizeof record);
}

// Runs each case in a directory of its own as the current directory.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process has left the scratch directory by then.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order. Listing everything also makes a leftover
    // VANTORCF.$$$ show up as an extra name.
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::TestDir dir_;
  std::string old_cwd_;
};

TEST_F(ConfigFileTest, NewFileHoldsOneRecord) {
  ASSERT_EQ(WriteExporterConfig(Example()), kOk);
  EXPECT_EQ(Files(), std::vector<std::string>{"vantor.cfg"});
  EXPECT_EQ(dir_.ReadFile("vantor.cfg"), EncodedExample());
}

TEST_F(ConfigFileTest, ExistingFileIsReplacedUnderItsOwnName) {
  dir_.WriteFile("VANTOR.CFG", std::string(5000, 'z'));
  ASSERT_EQ(WriteExporterConfig(Example()), kOk);
  EXPECT_EQ(Files(), std::vector<std::string>{"VANTOR.CFG"});
  EXPECT_EQ(dir_.ReadFile("VANTOR.CFG"), EncodedExample());
}

TEST_F(ConfigFileTest, ReadOnlyFileIsRefused) {
  dir_.WriteFile("VANTOR.CFG", "old");
  // A rename needs write permission on the directory, not on the file it replaces, so mode 0444
  // alone would not stop it; the writer's own attribute check does, before any temporary file
  // exists.
  ASSERT_EQ(chmod(dir_.Sub("VANTOR.CFG").c_str(), 0444), 0);
  EXPECT_EQ(WriteExporterConfig(Example()), kAccessDenied);
  EXPECT_EQ(Files(), std::vector<std::string>{"VANTOR.CFG"});
  EXPECT_EQ(dir_.ReadFile("VANTOR.CFG"), "old");
}

// Whatever step fails, its code comes back, the old file is untouched and
// the temporary file is gone.
TEST_F(ConfigFileTest, FailedStepsLeaveTheOldFile) {
  const struct {
    const char* name;
    FaultEnv::Op op;  // kCount: a full disk instead
    Status code;
    Status want;
  } cases[] = {
      {"create", FaultEnv::Op::kCreateNew, kAccessDenied, kAccessDenied},
      {"write", FaultEnv::Op::kWrite, kWriteFault, kWriteFault},
      {"full disk", FaultEnv::Op::kCount, kOk, kDiskFull},
      {"commit", FaultEnv::Op::kCommit, kWriteFault, kWriteFault},
      {"close", FaultEnv::Op::kClose, kInvalidHandle, kInvalidHandle},
      {"rename", FaultEnv::Op::kRename, kAccessDenied, kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so that none depends on what the previous one left.
    dir_.WriteFile("VANTOR.CFG", "old settings");
    FaultEnv env;
    // The full disk has no single operation to fail, so this row limits what can be written and
    // its code column goes unused.
    if (c.op == FaultEnv::Op::kCount) {
      env.write_budget = 1000;
    } else {
      env.FailNext(c.op, c.code);
    }
    platform::ScopedEnv scoped(&env);
    EXPECT_EQ(WriteExporterConfig(Example()), c.want);
    EXPECT_EQ(Files(), std::vector<std::string>{"VANTOR.CFG"});
    EXPECT_EQ(dir_.ReadFile("VANTOR.CFG"), "old settings");
  }
}

TEST_F(ConfigFileTest, DirectorySyncThatCannotBeDoneIsNoFailureButAnIoErrorIs) {
  const struct {
    const char* name;
    Status sync;
    Status expected;
  } cases[] = {
      {"synced", kOk, kOk},
      {"file system cannot sync a directory", kInvalidFunction, kOk},
      {"I/O error", kWriteFault, kWriteFault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    // The kOk row arms no fault. For the others the writer turns kInvalidFunction into kOk but
    // passes kWriteFault on.
    if (c.sync != kOk) env.FailNext(FaultEnv::Op::kCommitDirectory, c.sync, -1);
    platform::ScopedEnv scoped(&env);
    // The first pass creates the file and the later ones replace it, so the listing stays at one
    // name.
    EXPECT_EQ(WriteExporterConfig(Example()), c.expected);
    // The record is in place either way; nothing else is left.
    EXPECT_EQ(Files(), std::vector<std::string>{"vantor.cfg"});
  }
}

}  // namespace
}  // namespace vantor::configure
