#include "platform/exit_actions.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace vantor::platform {

namespace {

std::string& program_name() {
  static std::string* name = new std::string("vantor");
  return *name;
}

std::vector<ExitAction>& actions() {
  static auto* list = new std::vector<ExitAction>;
  return *list;
}

bool at_exit_registered = false;
bool in_at_exit = false;
int ending_status = -1;
// Kept on the heap from the start: a failed allocation must not need one
// to name its subject.
std::string& error_subject() {
  static std::string* subject = new std::string;
  return *subject;
}
StopHook stop_hook = nullptr;

// Runs the actions not yet run, newest first. Each is taken off the chain
// before it runs, so a stop raised inside one goes on with the rest and
// never runs an action twice.
void RunActions() {
  auto& list = actions();
  while (!list.empty()) {
    ExitAction action = std::move(list.back());
    list.pop_back();
    action();
  }
}

[[noreturn]] void EndProcess(int code) {
  if (stop_hook != nullptr) {
    stop_hook(code);
    std::abort();  // a hook that returns breaks its promise
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // exit() may not be called again from inside an atexit handler.
  if (in_at_exit) std::_Exit(code);
  std::exit(code);
}

}  // namespace

void SetProgramName(const std::string& name) { program_name() = name; }
const std::string& ProgramName() { return program_name(); }

void InstallExitAction(ExitAction action) {
  if (!at_exit_registered) {
    at_exit_registered = true;
    // A plain return from main ends the program too.
    std::atexit([] {
      in_at_exit = true;
      RunActions();
    });
  }
  actions().push_back(std::move(action));
}

void Terminate(int code) {
  ending_status = code;
  RunActions();
  EndProcess(code);
}

void RunTimeError(Status code, const std::string& about) {
  ending_status = code;
  // Taken before the exit actions, which end the scopes of nothing but
  // may replace the subject.
  const std::string subject = about.empty() ? error_subject() : about;
  RunActions();
  CurrentEnv()->ErrorLine(ProgramName() + ": run-time error " +
                          std::to_string(code) + " (" + DescribeStatus(code) + ")");
  if (!subject.empty()) CurrentEnv()->ErrorLine(ProgramName() + ": " + subject);
  EndProcess(code);
}

ErrorSubject::ErrorSubject(std::string subject) : previous_(std::move(error_subject())) {
  error_subject() = std::move(subject);
}

ErrorSubject::~ErrorSubject() { error_subject() = std::move(previous_); }

int EndingStatus() { return ending_status; }

void ResetExitActionsForTest() {
  actions().clear();
  ending_status = -1;
}

void SetStopHookForTest(StopHook hook) { stop_hook = hook; }

}  // namespace vantor::platform
