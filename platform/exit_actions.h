// The program's exit-action chain and its stops. Actions run at every end
// of the program, normal or fatal, once each, in the reverse order of their
// installation. A stop raised while they run goes on with the ones not yet
// run, under the new exit status.
#ifndef VANTOR_PLATFORM_EXIT_ACTIONS_H_
#define VANTOR_PLATFORM_EXIT_ACTIONS_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vantor::platform {

using ExitAction = std::function<void()>;

// The name that run-time error lines begin with ("vantor", "vantorcf").
void SetProgramName(const std::string& name);
const std::string& ProgramName();

void InstallExitAction(ExitAction action);

// Runs the exit actions not yet run and ends the process with code.
[[noreturn]] void Terminate(int code);
// Terminate for a stop on an error (a failed read or write of a shared
// file, a BBS that cannot be worked with): the exit actions run knowing
// it, so that none of them writes what only a whole run may write.
[[noreturn]] void TerminateOnError(int code);
// While the exit actions of such a stop, or of a run-time error, run.
bool StoppingOnError();

// Called at the start of every end of the program that Terminate,
// TerminateOnError or RunTimeError makes, before any exit action runs,
// with the status the program is to end with: what the program knew when
// it stopped can still be taken, before the actions change it.
using EndNotice = void (*)(int code);
void SetEndNotice(EndNotice notice);

// While the exit actions run: the status the process ends with, so that an
// action can tell a failed run from a finished one, a failed console write
// that is still to turn into a stop included. -1 when the program ends by
// a return from main or a call of exit() and no console write failed.
int FinalStatus();
// While the exit actions run: the lines a run-time error (or a failed
// console write's stop) will print once they are done, without the
// program's name; none for any other end. A log can keep them.
std::vector<std::string> PendingErrorLines();

// A run-time error: the exit actions run, then one line naming the code
// goes to standard error, and the code becomes the exit status. A failed
// write to standard output or standard error that the program has not yet
// stopped for is one too: at any end that is not already on an error, it
// turns into such a stop once the exit actions have run. A second
// line names what the error concerns: about, or when it is empty the
// subject of the innermost ErrorSubject (what a failed allocation cannot
// know itself).
[[noreturn]] void RunTimeError(Status code, const std::string& about = "");

// What the program is working on, for the life of the object, in words
// that follow "vantor: " ("while reading message 12 of C:\SLBBS\MAIL").
class ErrorSubject {
 public:
  explicit ErrorSubject(std::string subject);
  ~ErrorSubject();
  ErrorSubject(const ErrorSubject&) = delete;
  ErrorSubject& operator=(const ErrorSubject&) = delete;

 private:
  std::string previous_;
};

// For tests: forget every installed action without running it.
void ResetExitActionsForTest();

// Test hook, for a harness that must survive a stop inside its own process
// (a fuzz target). Once set, every stop calls hook with its exit status
// after the exit actions ran, where the process would end. The hook must
// not return (it throws or ends the process); nullptr removes it.
using StopHook = void (*)(int code);
void SetStopHookForTest(StopHook hook);

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_EXIT_ACTIONS_H_
