// A hold of the CurrentBase's three files for one change, taken and given
// back in one place, so that no early return keeps the base held or gives
// it back in the middle of a change: the constructor takes the hold
// (LockAll), the destructor gives it back (UnlockAll), writing back what
// the hold keeps in memory.
//
// A change that a failure cuts off in the middle, whose journal is to be
// finished by the next run, is not given back: KeepUntilExit forgets what
// the hold keeps in memory and leaves the locks to the end of the program,
// so that no node works on a half-written base before the run stops.
#ifndef VANTOR_HOST_BASE_HOLD_H_
#define VANTOR_HOST_BASE_HOLD_H_

#include <cstdint>

namespace vantor::host {

class BaseHold {
 public:
  BaseHold(int16_t slots, bool loadBuckets);
  ~BaseHold();
  BaseHold(const BaseHold&) = delete;
  BaseHold& operator=(const BaseHold&) = delete;

  // Whether the hold was taken (a lock that a node kept past the retries
  // was not: its line is printed).
  bool held() const { return held_; }
  // Gives the hold back now; the destructor then does nothing.
  void Release();
  void KeepUntilExit();
  // How long the base has been held, in microseconds of the monotonic
  // clock (until the release, once released).
  int64_t HeldMicros() const;

 private:
  bool held_ = false;
  bool kept_ = false;
  uint64_t from_ = 0;
  uint64_t until_ = 0;
};

}  // namespace vantor::host

#endif  // VANTOR_HOST_BASE_HOLD_H_
