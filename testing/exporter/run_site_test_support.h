// An installation for tests that run the built vantor as a process: a BBS
// on drive C: (VANTOR_DRIVE_C), the netmail directory C:\NETMAIL and the
// exporter's directory with its VANTOR.CFG; a snapshot of everything below
// them, to show that a run changed nothing; and the helpers such tests
// read the output with.
#ifndef VANTOR_TESTING_EXPORTER_RUN_SITE_TEST_SUPPORT_H_
#define VANTOR_TESTING_EXPORTER_RUN_SITE_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter_config.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::exporter::testing {

std::vector<std::string> SplitLines(const std::string& text);
// The lines that begin with prefix, by the message number after it, with
// what follows the number.
std::map<int32_t, std::string> LinesByNumber(const std::string& out, const std::string& prefix);
// A file with the bytes, mode 0755.
void WriteScript(const std::string& path, const std::string& text);

// Everything below a directory as the file system shows it: each entry's
// kind, permission bits, size and modification time, and a file's bytes.
struct Entry {
  bool dir = false;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;
Tree Snapshot(const std::string& root);
// "" when equal; else every path that is new, gone or different.
std::string CompareTrees(const Tree& now, const Tree& before);

class RunSite {
 public:
  RunSite();

  bbsfixture::BbsBuilder& bbs() { return bbs_; }
  bbsfixture::SubboardSpec& mail() { return *mail_; }
  const platform::TestDir& dir() const { return dir_; }
  std::string Root() const { return root_; }
  std::string RunDir() const { return dir_.Sub("run"); }
  std::string NetmailDir() const { return root_ + "/NETMAIL"; }
  std::string BaseDir() const;
  std::string Hdr() const;
  std::string Mark(const std::string& name) const { return dir_.Sub("scratch/" + name); }

  bbsfixture::MessageSpec& Outbound(const std::string& from, const std::string& subject,
                                    std::vector<bbsfixture::TextLine> lines, int32_t number = 0);

  // An encoder in C:\TOOLS that leaves a mark when it runs: base64, which
  // writes four characters for every three bytes as uuencode does.
  void UseMarkingEncoder();
  void UseScript(const std::string& text);

  void Write();
  // The installation (the netmail directory with it) and the exporter's
  // directory.
  Tree Snapshot() const;

  std::vector<std::pair<std::string, std::string>> Env() const;
  std::vector<std::string> Argv(const std::vector<std::string>& args) const;
  platform::ProcessResult Run(const std::vector<std::string>& args = {}) const;
  // The test directory, private to its maker, opened to others, and every
  // file and directory below it made writable by all: for runs as nobody,
  // which then meet only what a test takes away again.
  void OpenToAll() const;
  // As the user nobody (setpriv).
  platform::ProcessResult RunAsNobody(const std::vector<std::string>& args = {}) const;
  std::unique_ptr<BackgroundProcess> Start(const std::vector<std::string>& args) const;

  size_t NetmailCount() const;

  // The name this installation's runs give their netmail before it is
  // numbered, as a run works it out (its base open).
  std::string OwnScratchName() const;

  ExporterConfig config;
  bool write_config = true;
  // More environment for the runs.
  std::vector<std::pair<std::string, std::string>> extra_env;

 private:
  platform::TestDir dir_;
  std::string root_;
  bbsfixture::BbsBuilder bbs_;
  bbsfixture::SubboardSpec* mail_;
};

// Whether a process may become nobody here (root, with setpriv).
bool CanRunAsNobody();

}  // namespace vantor::exporter::testing

#endif  // VANTOR_TESTING_EXPORTER_RUN_SITE_TEST_SUPPORT_H_
