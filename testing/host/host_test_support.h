// Shared set-up of the host layer's tests: every module of the layer in its
// start-up state, a BBS installation written by the fixture builder in a
// temporary directory, and the environment that installation needs.
#ifndef VANTOR_TESTING_HOST_HOST_TEST_SUPPORT_H_
#define VANTOR_TESTING_HOST_HOST_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "testing/platform/test_dir.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::host {

// Puts every module of the host layer (and the shared-file globals it sets)
// into its start-up state, with no exit action installed.
void ResetHostLayer();

// Sets environment variables for the life of the object.
class ScopedEnvVars {
 public:
  ScopedEnvVars() = default;
  ~ScopedEnvVars();
  void Set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::string>> saved_;  // name, old value
  std::vector<bool> had_;
};

// Writes console text to standard error, where a death test can see it.
class ConsoleToStderr : public platform::EnvWrapper {
 public:
  ConsoleToStderr() : EnvWrapper(platform::Env::Default()) {}
  void ConsoleWrite(const std::string& text) override;
};

// A fixture with an installation under a fresh temporary directory.
class BbsTest : public ::testing::Test {
 protected:
  BbsTest();
  void SetUp() override;
  void TearDown() override;

 public:
  bbsfixture::BbsBuilder& bbs() { return *builder_; }
  const bbsfixture::BbsBuilder& bbs() const { return *builder_; }
  const platform::TestDir& dir() const { return dir_; }

  // Starts a new installation under another host directory.
  void SwitchBuilder(const std::string& root);
  // Writes the installation (failing the test on a builder error) and sets
  // its environment.
  void WriteBbs();
  // What the exporter's scan opens: CONFIG.SL2, the user files and the
  // subboard list, with BbsHome taken from the builder.
  void OpenScanFiles();
  // OpenBase of "MAIL" with all three files.
  bool OpenMail();

  // Host path of a file of the installation.
  std::string HostPath(bbsfixture::FileKind kind, const std::string& subboard = "") const {
    return builder_->HostPath(kind, subboard);
  }

 private:
  platform::TestDir dir_;
  std::unique_ptr<bbsfixture::BbsBuilder> builder_;
  ScopedEnvVars vars_;
};

// Sets a file's modification time relative to another file's.
void SetHostFileTime(const std::string& path, const std::string& like, int seconds_later);

}  // namespace vantor::host

#endif  // VANTOR_TESTING_HOST_HOST_TEST_SUPPORT_H_
