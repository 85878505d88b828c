#include "platform/interrupts.h"

#include <signal.h>

#include <csignal>

namespace vantor::platform {

namespace {

volatile std::sig_atomic_t noted = 0;
bool catching = false;

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void NoteSignal(int sig) {
  if (noted == 0) noted = sig;
}

}  // namespace

void CatchTerminationSignals() {
  struct sigaction sa {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in a system call ends, and the caller looks.
  sa.sa_flags = 0;
  for (int sig : kCaught) {
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    // A signal the program was started to ignore (a hang-up under nohup)
    // stays ignored.
    if (old.sa_handler == SIG_IGN) ::sigaction(sig, &old, nullptr);
  }
  catching = true;
}

bool CatchingTerminationSignals() { return catching; }

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

int TerminationSignal() {
  if (!catching) return 0;
  if (noted != 0) return noted;
  // A signal held back while a shared file is locked has not reached the
  // handler yet, but the request is already there.
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0) {
    for (int sig : kCaught) {
      if (sigismember(&pending, sig)) return sig;
    }
  }
  return 0;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
  }
}

void ResetTerminationSignalsForTest() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaught) ::sigaction(sig, &sa, nullptr);
  catching = false;
  noted = 0;
}

}  // namespace vantor::platform
