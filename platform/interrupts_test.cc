// Termination requests: noted instead of ending the program once caught,
// and seen while they are still held back behind a locked shared file.
#include "platform/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vantor::platform {
namespace {

// Forgets the catching and any noted signal, and lets through what a
// test held back, so that no other test meets a signal of this one.
class InterruptsTest : public ::testing::Test {
 protected:
  ~InterruptsTest() override {
    ResetTerminationSignalsForTest();
    ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
  }

  void HoldBack(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
  }
  void LetThrough(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }

  sigset_t original_mask_ = [] {
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    return mask;
  }();
};

// A program that does not catch them ends by the signal when it is let
// through; until then there is no request to finish work for.
TEST_F(InterruptsTest, NothingIsReportedWhileTheSignalsAreNotCaught) {
  EXPECT_EXIT(
      {
        HoldBack(SIGTERM);
        ::raise(SIGTERM);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        const bool is_pending = sigismember(&pending, SIGTERM) == 1;
        const int reported = TerminationSignal();
        if (!is_pending || reported != 0 || CatchingTerminationSignals()) std::_Exit(1);
        LetThrough(SIGTERM);
        std::_Exit(2);  // never reached: the signal ends the program
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(InterruptsTest, ACaughtSignalIsNotedAndNamed) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {
      {SIGHUP, "SIGHUP"},
      {SIGINT, "SIGINT"},
      {SIGTERM, "SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatchTerminationSignals();
    EXPECT_TRUE(CatchingTerminationSignals());
    EXPECT_EQ(TerminationSignal(), 0);
    ASSERT_EQ(::raise(c.sig), 0);  // the program goes on
    EXPECT_EQ(TerminationSignal(), c.sig);
    EXPECT_STREQ(SignalName(TerminationSignal()), c.name);
    // The first request is the one reported.
    ::raise(c.sig == SIGTERM ? SIGINT : SIGTERM);
    EXPECT_EQ(TerminationSignal(), c.sig);
    ResetTerminationSignalsForTest();
    EXPECT_EQ(TerminationSignal(), 0);
  }
}

// While a shared file is locked the signals are held back; a program
// waiting for another node must still see the request at once.
TEST_F(InterruptsTest, AHeldBackSignalIsReportedBeforeItIsLetThrough) {
  CatchTerminationSignals();
  HoldBack(SIGHUP);
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(TerminationSignal(), SIGHUP);
  LetThrough(SIGHUP);  // now noted, and the program goes on
  EXPECT_EQ(TerminationSignal(), SIGHUP);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGHUP));
}

// A run started to survive a hang-up (nohup) keeps ignoring it.
TEST_F(InterruptsTest, ASignalIgnoredAtStartStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);
  CatchTerminationSignals();
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(TerminationSignal(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(TerminationSignal(), SIGTERM);
}

}  // namespace
}  // namespace vantor::platform
