/*
 * Runs a program for a test with its standard streams bound to files in a fresh directory. The
 * constructor makes the directory, writes the input there and forks; Wait reaps the child and
 * loads its two output files into result_; the destructor kills and reaps a child still running,
 * then deletes the directory. done_ ties these together: once the child is reaped, its pid may
 * belong to another process and must not be signalled or waited for again.
 */
#include "testing/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/platform/test_dir.h"

namespace vantor::platform {

TestProcess::TestProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const Environment& env, const std::string& input) {
  std::string pattern = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                        "/vantor-process-XXXXXX";
  // mkdtemp fills in the X's in place. If it fails, pid_ stays -1, so Wait returns false and
  // exit_code stays -1.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  WriteBytes(dir_ + "/in", input);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open((dir_ + "/in").c_str(), O_RDONLY);
    const int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The stream files are open by now, so a relative TMPDIR still resolves; a relative argv[0] is
    // looked up from cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

TestProcess::~TestProcess() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void TestProcess::Signal(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

bool TestProcess::Wait(int timeout_ms) {
  if (done_) return true;
  if (pid_ <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // With a time limit this polls: WNOHANG returns 0 while the child runs, and the loop sleeps 2
    // ms between tries.
    const pid_t w = ::waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) return false;
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= end) return false;
    if (timeout_ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done_ = true;
  signalled_ = WIFSIGNALED(status);
  term_signal_ = signalled_ ? WTERMSIG(status) : 0;
  // A child killed by SIGKILL (9) gives 137.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.out = ReadBytes(dir_ + "/out");
  result_.err = ReadBytes(dir_ + "/err");
  return true;
}

ProcessResult RunTestProcess(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& input, const Environment& env) {
  TestProcess p(argv, cwd, env, input);
  p.Wait();
  return p.result();
}

std::string BuiltProgram(const std::string& name) {
  // The environment wins, so a test binary run from another build finds
  // that build's programs.
  const char* dir = std::getenv("VANTOR_BUILD_DIR");
  return std::string(dir != nullptr ? dir : VANTOR_BUILD_DIR) + "/" + name;
}

}  // namespace vantor::platform
