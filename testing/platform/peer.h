// Drives platform_peer, a second process working on the same file, from a
// test: the other BBS node that holds a lock, reads locked bytes or extends
// the file while this process works.
#ifndef VANTOR_TESTING_PLATFORM_PEER_H_
#define VANTOR_TESTING_PLATFORM_PEER_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "platform/status.h"

namespace vantor::platform {

class PeerProcess {
 public:
  // Starts the peer on path (any path the platform layer maps).
  explicit PeerProcess(const std::string& path);
  // Tells the peer to quit, which closes its file and ends its locks.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The status of the peer's open; 0xFFFF when it did not answer.
  Status opened() const { return opened_; }
  // The peer's process number.
  pid_t pid() const { return pid_; }
  // One command ("lock", "plock", "unlock 0 12", "append 100 165", ...) and its
  // status; 0xFFFF when the peer did not answer.
  Status Send(const std::string& command);

 private:
  Status Answer();

  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
  Status opened_ = 0xFFFF;
};

// Runs "platform_peer --create": another program drops a file under
// exactly this host name. True when it created the file.
bool PeerCreateFile(const std::string& host_path, const std::string& text);

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_PEER_H_
