/*
 * Runs platform_peer as a child joined by two pipes: command lines go to its standard input, and
 * decimal statuses come back from its standard output. Send waits for each answer, so the two
 * sides stay in step.
 */
#include "testing/platform/peer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/platform/process.h"

namespace vantor::platform {

PeerProcess::PeerProcess(const std::string& path) {
  int to_peer[2], from_peer[2];
  // Close-on-exec keeps the parent's pipe ends out of the peer; the dup2 copies on 0 and 1 survive
  // the exec.
  if (::pipe2(to_peer, O_CLOEXEC) != 0) return;
  if (::pipe2(from_peer, O_CLOEXEC) != 0) {
    ::close(to_peer[0]);
    ::close(to_peer[1]);
    return;
  }
  const std::string program = BuiltProgram("platform_peer");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_peer[0], 0);
    ::dup2(from_peer[1], 1);
    ::execl(program.c_str(), program.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_peer[0]);
  ::close(from_peer[1]);
  commands_ = ::fdopen(to_peer[1], "w");
  answers_ = ::fdopen(from_peer[0], "r");
  // The peer reports its open before reading commands; left unread, that status would pass for the
  // first command's answer.
  opened_ = Answer();
}

PeerProcess::~PeerProcess() {
  if (commands_ != nullptr) {
    std::fputs("quit\n", commands_);
    std::fclose(commands_);
  }
  if (answers_ != nullptr) std::fclose(answers_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Status PeerProcess::Send(const std::string& command) {
  if (commands_ == nullptr) return 0xFFFF;
  std::fputs((command + "\n").c_str(), commands_);
  // Unflushed, the command could sit in the buffer while Answer blocks.
  std::fflush(commands_);
  return Answer();
}

Status PeerProcess::Answer() {
  unsigned code = 0xFFFF;
  // A failed exec ends here too, as end of file.
  if (answers_ == nullptr || std::fscanf(answers_, "%u", &code) != 1) return 0xFFFF;
  return static_cast<Status>(code);
}

bool PeerCreateFile(const std::string& host_path, const std::string& text) {
  return RunTestProcess({BuiltProgram("platform_peer"), "--create", host_path, text}, "")
             .exit_code == 0;
}

}  // namespace vantor::platform
