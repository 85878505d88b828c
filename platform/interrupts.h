// Termination requests from outside (interrupt, termination, hang-up) for a
// program that finishes its current piece of work before it ends: once it
// catches them, a signal is only noted, and the program asks for it at the
// points where it may stop.
#ifndef VANTOR_PLATFORM_INTERRUPTS_H_
#define VANTOR_PLATFORM_INTERRUPTS_H_

namespace vantor::platform {

// From now on SIGINT, SIGTERM and SIGHUP are noted instead of ending the
// program.
void CatchTerminationSignals();
bool CatchingTerminationSignals();

// The first termination signal noted, or one that arrived while signals
// are held back (DeferTermination) and waits to be let through; 0 when
// none, or when the signals are not caught.
int TerminationSignal();

// From now on a write to a pipe whose reader has gone (`vantor | head -1`)
// fails with an error the program sees, instead of ending it on the spot,
// in the middle of whatever it was changing. Programs it starts still get
// the default.
void IgnoreBrokenPipes();

// A short name for a signal number ("SIGTERM").
const char* SignalName(int signal);

// Forgets a noted signal and the catching, for tests.
void ResetTerminationSignalsForTest();

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_INTERRUPTS_H_
