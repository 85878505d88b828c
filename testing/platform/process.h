// Programs started for a test: in a given directory, with given standard
// input and extra environment variables, their output and exit status
// collected. Standard input, output and error are files, never a
// terminal, as under cron; a program may run in the background while the
// test works, be signalled, and be waited for with a time limit.
#ifndef VANTOR_TESTING_PLATFORM_PROCESS_H_
#define VANTOR_TESTING_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vantor::platform {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

class TestProcess {
 public:
  // Starts argv[0] (a path) at once.
  TestProcess(const std::vector<std::string>& argv, const std::string& cwd,
              const Environment& env = {}, const std::string& input = "");
  ~TestProcess();  // a program still running is killed
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits at most timeout_ms (< 0: as long as it takes); false when it is
  // still running.
  bool Wait(int timeout_ms = -1);
  // After Wait: the status (128 + signal when killed), and the output.
  const ProcessResult& result() const { return result_; }
  bool killed_by_signal() const { return signalled_; }
  int term_signal() const { return term_signal_; }

 private:
  std::string dir_;  // the files of its standard streams
  pid_t pid_ = -1;
  ProcessResult result_;
  bool done_ = false;
  bool signalled_ = false;
  int term_signal_ = 0;
};

// Starts a program and waits for it.
ProcessResult RunTestProcess(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& input = "", const Environment& env = {});

// A program built beside the tests: VANTOR_BUILD_DIR + "/" + name.
std::string BuiltProgram(const std::string& name);

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_PROCESS_H_
