/*
 * Two flags carry a hold from taken to released or kept, either of which fixes its end time.
 */
#include "host/base_hold.h"

#include "host/message_base.h"
#include "platform/env.h"

namespace vantor::host {

BaseHold::BaseHold(int16_t slots, bool loadBuckets) {
  held_ = LockAll(slots, loadBuckets);
  from_ = until_ = platform::CurrentEnv()->MonotonicMicros();
}

BaseHold::~BaseHold() { Release(); }

void BaseHold::Release() {
  if (!held_) return;
  held_ = false;
  // A kept hold skips UnlockAll, and until_ stays as KeepUntilExit set it.
  if (kept_) return;
  UnlockAll();
  until_ = platform::CurrentEnv()->MonotonicMicros();
}

void BaseHold::KeepUntilExit() {
  if (!held_ || kept_) return;
  ForgetHeldChanges();
  kept_ = true;
  until_ = platform::CurrentEnv()->MonotonicMicros();
}

int64_t BaseHold::HeldMicros() const {
  // After a failed LockAll, until_ still equals from_, so the result is 0.
  const uint64_t end = held_ && !kept_ ? platform::CurrentEnv()->MonotonicMicros() : until_;
  return static_cast<int64_t>(end - from_);
}

}  // namespace vantor::host
