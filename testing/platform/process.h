// Runs a program for a test: in a given directory, with given standard
// input and extra environment variables, collecting its output and exit
// status. Standard output is a pipe, as under cron.
#ifndef VANTOR_TESTING_PLATFORM_PROCESS_H_
#define VANTOR_TESTING_PLATFORM_PROCESS_H_

#include <string>
#include <utility>
#include <vector>

namespace vantor::platform {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

ProcessResult RunTestProcess(
    const std::vector<std::string>& argv, const std::string& cwd,
    const std::string& input = "",
    const std::vector<std::pair<std::string, std::string>>& env = {});

// A program built beside the tests: VANTOR_BUILD_DIR + "/" + name.
std::string BuiltProgram(const std::string& name);

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_PROCESS_H_
