// Starting the programs that the end-to-end benchmark drives: the fixture
// builder, the configuration program, and the timed runs of the exporter
// and of the floor.
#ifndef VANTOR_BENCH_E2E_RUN_PROCESS_H_
#define VANTOR_BENCH_E2E_RUN_PROCESS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantor::bench {

struct ProcessSpec {
  std::vector<std::string> argv;               // argv[0] is the program's path
  std::string cwd;                              // empty: the driver's
  std::map<std::string, std::string> env;      // set on top of the driver's
  std::string stdin_path = "/dev/null";
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
};

// Runs a program to its end. Answers its exit status, 128 + the signal
// that ended it, or -1 when it could not be started (why says so).
int RunProcess(const ProcessSpec& spec, std::string* why);

struct TimedResult {
  int exit_status = -1;   // as RunProcess
  double seconds = 0;     // wall clock, fork to wait4
  double peak_rss_mb = 0; // wait4's ru_maxrss
};

// Runs spec under the timing helper (vantor_timed_run at timer_path),
// which forks the program itself so its peak RSS is its own. result_path
// is a scratch file for the helper's answer. false when the helper failed.
bool RunTimed(const std::string& timer_path, const ProcessSpec& spec,
              const std::string& result_path, TimedResult* result, std::string* why);

}  // namespace vantor::bench

#endif  // VANTOR_BENCH_E2E_RUN_PROCESS_H_
