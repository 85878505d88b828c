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
bool stopping_on_error = false;
EndNotice end_notice = nullptr;
// The run-time error being ended with, for the lines it prints after the
// exit actions; 0 while there is none.
Status runtime_code = kOk;
std::string& runtime_subject() {
  static std::string* subject = new std::string;
  return *subject;
}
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

void BeginEnd(int code, bool on_error) {
  ending_status = code;
  if (on_error) stopping_on_error = true;
  if (end_notice != nullptr) end_notice(code);
}

std::vector<std::string> ErrorTexts(Status code, const std::string& subject) {
  std::vector<std::string> texts = {"run-time error " + std::to_string(code) + " (" +
                                    DescribeStatus(code) + ")"};
  if (!subject.empty()) texts.push_back(subject);
  return texts;
}

void ErrorLines(Status code, const std::string& subject) {
  for (const std::string& text : ErrorTexts(code, subject)) {
    CurrentEnv()->ErrorLine(ProgramName() + ": " + text);
  }
}

// The words of a failed console write's stop.
constexpr const char kConsoleSubject[] = "writing to standard output";

// A failed console write the program has not stopped for yet.
Status PendingConsoleFailure() {
  return stopping_on_error ? kOk : CurrentEnv()->ConsoleFailure();
}

[[noreturn]] void EndProcess(int code) {
  // The console is looked at once more after the exit actions, which print
  // the report (and may hold standard output back until then). The line
  // can only be seen where standard error still works, and so names the
  // other stream.
  const Status console = PendingConsoleFailure();
  if (console != kOk) {
    stopping_on_error = true;
    ending_status = console;
    ErrorLines(console, kConsoleSubject);
    code = console;
  }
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
  BeginEnd(code, false);
  RunActions();
  EndProcess(code);
}

void TerminateOnError(int code) {
  BeginEnd(code, true);
  RunActions();
  EndProcess(code);
}

bool StoppingOnError() { return stopping_on_error; }

void SetEndNotice(EndNotice notice) { end_notice = notice; }

void RunTimeError(Status code, const std::string& about) {
  // Taken before the exit actions, which end the scopes of nothing but
  // may replace the subject.
  const std::string subject = about.empty() ? error_subject() : about;
  runtime_code = code;
  runtime_subject() = subject;
  BeginEnd(code, true);
  RunActions();
  ErrorLines(code, subject);
  EndProcess(code);
}

ErrorSubject::ErrorSubject(std::string subject) : previous_(std::move(error_subject())) {
  error_subject() = std::move(subject);
}

ErrorSubject::~ErrorSubject() { error_subject() = std::move(previous_); }

std::vector<std::string> PendingErrorLines() {
  if (runtime_code != kOk) return ErrorTexts(runtime_code, runtime_subject());
  const Status console = PendingConsoleFailure();
  if (console != kOk) return ErrorTexts(console, kConsoleSubject);
  return {};
}

int FinalStatus() {
  const Status console = PendingConsoleFailure();
  return console != kOk ? console : ending_status;
}

void ResetExitActionsForTest() {
  actions().clear();
  ending_status = -1;
  stopping_on_error = false;
  runtime_code = kOk;
}

void SetStopHookForTest(StopHook hook) { stop_hook = hook; }

}  // namespace vantor::platform
