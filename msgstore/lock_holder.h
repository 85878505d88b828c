// A second process that holds a region lock on a file until it is let go,
// for the tests of the store's sharing retries.
#ifndef VANTOR_MSGSTORE_LOCK_HOLDER_H_
#define VANTOR_MSGSTORE_LOCK_HOLDER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vantor::msgstore::testing {

class LockHolder {
 public:
  // Starts the helper on host_path; status() tells whether it got the lock.
  LockHolder(const std::string& host_path, uint32_t offset, uint32_t length);
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The helper's status of its open and lock; -1 when it did not answer.
  int status() const { return status_; }
  // Ends the helper and waits for it.
  void Release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int status_ = -1;
};

}  // namespace vantor::msgstore::testing

#endif  // VANTOR_MSGSTORE_LOCK_HOLDER_H_
