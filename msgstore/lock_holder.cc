/*
 * Runs the test helper as a child process, with one pipe to its standard input and one from its
 * standard output. The constructor blocks until the helper sends a status line or its output
 * closes, and Release closes the input pipe before it reaps the child.
 */
#include "msgstore/lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/test_process.h"

namespace vantor::msgstore::testing {

LockHolder::LockHolder(const std::string& host_path, uint32_t offset,
                       uint32_t length) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const std::string helper = platform::BuiltProgram("msgstore_test_helper");
  const std::string off = std::to_string(offset), len = std::to_string(length);
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return;
  }
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The child's copy of in[1] must go too, or its own standard input could never reach end of
    // file.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::execl(helper.c_str(), helper.c_str(), "hold", host_path.c_str(),
            off.c_str(), len.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  // The first line is the status of the helper's open and lock.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (!line.empty()) status_ = std::atoi(line.c_str());
}

void LockHolder::Release() {
  // Resetting both members to -1 lets the destructor call this again harmlessly.
  if (to_child_ >= 0) {
    ::close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

}  // namespace vantor::msgstore::testing
