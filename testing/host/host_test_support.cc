/*
 * Brings the host layer's global state to a known start around each test and gives the test an
 * installation to open. The fixture resets the layer in both SetUp and TearDown, so nothing a test
 * leaves open reaches the next. A test fills the builder, then WriteBbs puts the files on disk and
 * sets their environment, and only after that can OpenScanFiles and OpenMail find them.
 */
#include "testing/host/host_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/exit_actions.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"

namespace vantor::host {

void ResetHostLayer() {
  platform::ResetExitActionsForTest();
  CloseBase(CurrentBase);
  CloseUserFiles();
  CloseHostConfig();
  ResetDirectoryForTest();
  ResetMessageBaseForTest();
  InitHostConfig();
  InitUserFiles();
  InitMessageBase();
  // Drops whatever exit actions the steps since the first reset installed.
  platform::ResetExitActionsForTest();
  sharedio::MultinodeLocking = false;
  sharedio::LastIoResult = 0;
  sharedio::DelayMethod = 7;  // no waits in retry loops
  sharedio::DosVersion = platform::DosVersion{6, 22};
  platform::ResetDriveWarningsForTest();
}

ScopedEnvVars::~ScopedEnvVars() {
  // Newest first, so a name set twice gets its oldest value back: unset, then "1", then "2" goes
  // back to "1" and then to unset.
  for (size_t i = saved_.size(); i-- > 0;) {
    if (had_[i]) {
      ::setenv(saved_[i].first.c_str(), saved_[i].second.c_str(), 1);
    } else {
      ::unsetenv(saved_[i].first.c_str());
    }
  }
}

void ScopedEnvVars::Set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? old : "");
  // Tells a variable that was unset from one that was empty, as both are saved as "".
  had_.push_back(old != nullptr);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ConsoleToStderr::ConsoleWrite(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

BbsTest::BbsTest() : builder_(std::make_unique<bbsfixture::BbsBuilder>(dir_.path())) {
  // No clock waits in the retry loops of lock tests.
  builder_->config().delay_method = 7;
}

// References obtained from bbs() before this call dangle after it.
void BbsTest::SwitchBuilder(const std::string& root) {
  builder_ = std::make_unique<bbsfixture::BbsBuilder>(root);
  builder_->config().delay_method = 7;
}

void BbsTest::SetUp() { ResetHostLayer(); }

void BbsTest::TearDown() { ResetHostLayer(); }

void BbsTest::WriteBbs() {
  ASSERT_EQ(builder_->Write(), kOk) << builder_->error();
  for (const auto& [name, value] : builder_->Environment()) vars_.Set(name, value);
}

void BbsTest::OpenScanFiles() {
  SetBbsHome(builder_->BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  ASSERT_TRUE(OpenUserFiles());
  ASSERT_TRUE(OpenDirectory(kSubboards, ""));
}

bool BbsTest::OpenMail() { return OpenBase("MAIL", CurrentBase, DefaultOpenParts); }


// Whole seconds only: like at 1000.7 with seconds_later 2 gives 1002.0.
void SetHostFileTime(const std::string& path, const std::string& like, int seconds_later) {
  struct stat st;
  ASSERT_EQ(::stat(like.c_str(), &st), 0) << like;
  struct utimbuf times;
  times.actime = st.st_mtime + seconds_later;
  times.modtime = st.st_mtime + seconds_later;
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

}  // namespace vantor::host
