// A console that cannot be written, on real runs: standard output on a
// full device (cron's output sent nowhere) or into a pipe whose reader has
// gone (`vantor | head -1`). The run must not end with 0 as if all was
// said, must not be cut off by SIGPIPE in the middle of a change, and
// stops between two messages, leaving the base and the netmail directory
// whole, with the run-time error on standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "exporter/exporter_run.h"
#include "platform/status.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/site.h"
#include "testing/platform/process.h"

namespace vantor::exporter {
namespace {

using platform::ReadBytes;
using testing::Site;
using testing::SiteShape;

// Where the run's standard output goes, and what its reader does.
enum class Out {
  kFull,            // /dev/full: every write fails with ENOSPC
  kClosedPipe,      // a pipe whose reader closed before the run started
  kReaderLeaves,    // a pipe whose reader leaves after the first exported line
};

using testing::ResetLayers;

struct Ended {
  int status = -1;
  std::string err;
};

Ended RunWithOutput(const Site& site, Out out, const std::vector<std::string>& args) {
  const std::string err_path = site.Mark("console.err");
  int pipe_fds[2] = {-1, -1};
  if (out != Out::kFull && ::pipe(pipe_fds) != 0) return {};
  if (out == Out::kClosedPipe) {
    ::close(pipe_fds[0]);
    pipe_fds[0] = -1;
  }
  std::vector<std::string> words = site.Argv(args);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int to = out == Out::kFull ? ::open("/dev/full", O_WRONLY) : pipe_fds[1];
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (to < 0 || err < 0 || in < 0 || ::chdir(site.RunDir().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(to, 1);
    ::dup2(err, 2);
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    // As a shell starts it: SIGPIPE at its default, which ends a program
    // that does not see to it.
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [name, value] : site.Env()) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (out != Out::kReaderLeaves) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The program's own code in this child, with a batch for each message,
    // so that a message follows the one whose line failed.
    ResetLayers();
    FirstBatchLimit = MostBatchLimit = 1;
    RunExporter(static_cast<int>(words.size()), argv.data());
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (out == Out::kReaderLeaves) {
    std::string seen;
    char buf[256];
    while (seen.find(" exported as ") == std::string::npos) {
      const ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      seen.append(buf, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    // Only now may the encoder of the attached message go on (see
    // HoldTheEncoder): the run has more to write after the reader left.
    platform::WriteBytes(site.Mark("reader.left"), "");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ended e;
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  e.err = ReadBytes(err_path);
  return e;
}

// The site's encoder waits until the reader has left, so that the run is
// still at work then, whatever the machine's speed; it then encodes as
// before, so the netmail is the one expected.
void HoldTheEncoder(Site& site) {
  const std::string encoder = site.ToolsDir() + "/UUENCODE";
  const std::string real = site.Mark("UUENCODE.real");
  testing::WriteScript(real, ReadBytes(encoder));
  testing::WriteScript(encoder, "#!/bin/sh\nwhile [ ! -e '" + site.Mark("reader.left") +
                                    "' ]; do sleep 0.05; done\nexec '" + real + "' \"$@\"\n");
  site.Remember();
}

// Standard error without the lines --verbose adds for each batch.
std::string WithoutBatchLines(const std::string& err) {
  std::string kept;
  for (const std::string& line : testing::SplitLines(err)) {
    if (line.rfind("vantor: a batch of ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// The messages whose netmail is in the netmail directory, in message
// order: the order the run removed them from the base in.
std::vector<int32_t> Exported(const Site& site) {
  std::vector<int32_t> numbers;
  for (const auto& [n, path] : site.Netmail()) {
    const testing::ExpectedExport* o = site.NetmailOf(ReadBytes(path));
    EXPECT_NE(o, nullptr) << path;
    if (o != nullptr) numbers.push_back(o->number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

TEST(ConsoleFailureTest, AConsoleThatCannotBeWrittenEndsTheRunBetweenTwoMessages) {
  const std::string full = "vantor: run-time error 101 (disk full)\nvantor: writing to standard output\n";
  const std::string pipe = "vantor: run-time error 29 (write fault)\nvantor: writing to standard output\n";
  const struct Case {
    const char* name;
    Out out;
    std::vector<std::string> args;
    int status;
    std::string err;
    enum { kNone, kAll, kSome } exported;
  } cases[] = {
      // The banner fails: nothing is exported.
      {"standard output on /dev/full", Out::kFull, {}, kDiskFull, full, Case::kNone},
      // Held until the end, the output fails only once everything is done.
      {"--quiet on /dev/full", Out::kFull, {"--quiet"}, kDiskFull, full, Case::kAll},
      {"a pipe closed before the run", Out::kClosedPipe, {}, kWriteFault, pipe, Case::kNone},
      // The reader leaves after the first message's line; the next line
      // fails, and the run stops before the message after it.
      {"a reader that leaves after the first exported message", Out::kReaderLeaves, {"--verbose"},
       kWriteFault, pipe, Case::kSome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(SiteShape::kMixed);
    site.Write();
    if (c.out == Out::kReaderLeaves) {
      if (!site.attachments()) {
        ADD_FAILURE() << "uuencode is needed, to keep the run at work while the reader leaves";
        continue;
      }
      HoldTheEncoder(site);
    }
    const Ended e = RunWithOutput(site, c.out, c.args);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(WithoutBatchLines(e.err), c.err);
    const std::vector<int32_t> exported = Exported(site);
    switch (c.exported) {
      case Case::kNone:
        site.ExpectUnchanged();
        break;
      case Case::kAll:
        EXPECT_EQ(exported, site.AllOutbound());
        site.ExpectExported(site.AllOutbound(), {});
        break;
      case Case::kSome:
        EXPECT_FALSE(exported.empty());
        EXPECT_LT(exported.size(), site.AllOutbound().size());
        site.ExpectExported(exported, {});
        break;
    }
    site.ExpectRunDirClean();
  }
}

}  // namespace
}  // namespace vantor::exporter
