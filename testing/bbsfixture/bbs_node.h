// A BBS node for tests: it posts, deletes and updates last-read pointers
// on a subboard's message base as one of the BBS's own nodes does, under
// the lock protocol of the shared files (the first 12 bytes of each file
// it changes locked, in the order header, text, members, for the whole of
// the change). Written from the formats, like the rest of the fixture: it
// shares no code with the program it works beside. Its base passes the
// checker after any sequence of its own changes.
//
// A post gets the number after LastMsg and, as the builder gives them,
// the thread key kAutoThreadKeyBase + 3 * number (another when a live
// message has that key); its header record and text blocks come from the
// free lists first. A reply goes into its thread after the parent's
// replies and theirs. The deletion is the fixture's deletion model.
#ifndef VANTOR_TESTING_BBSFIXTURE_BBS_NODE_H_
#define VANTOR_TESTING_BBSFIXTURE_BBS_NODE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::bbsfixture {

// Where the fixture keeps a member's last-read pointer: the MsgNumber of
// the last message read, among the bytes of the member record that the
// exporter carries unchanged (offsets 65 to 68; the fixture's choice).
inline constexpr int kLastReadAt = 65;

struct NodePost {
  std::string from = "SYSOP";
  std::string to = "SYSOP";  // a member, or an alias of one
  std::string subject = "A node's post";
  std::vector<TextLine> lines = {Line("posted by a node")};
  uint8_t mail_kind = 0;     // kMailOutbound for Internet mail
  // MsgNumber of the message answered; 0 (or a message no longer there)
  // starts a new thread.
  int32_t reply_to = 0;
};

// A live message as a node sees it.
struct NodeMessage {
  int32_t number = 0;
  int32_t thread_key = 0;
  std::string from, to, subject;
  uint8_t mail_kind = 0;
  std::string attach_name;
};

// The files a node works on, as host paths.
struct NodeFiles {
  std::string hdr, msg, mbr;
  std::string alias;       // ALIAS.SL2, for recipients known by an alias; "" none
  std::string attach_dir;  // where attached files lie (with its "/"); "" leaves them
};

class BbsNode {
 public:
  explicit BbsNode(NodeFiles files) : files_(std::move(files)) {}

  // Each change locks the files it changes (waiting for another node or
  // the exporter, up to lock_wait_ms), reads them whole under the lock,
  // writes the bytes it changes and unlocks. False with error() when the
  // base cannot be worked on.
  bool Post(const NodePost& post, int32_t* number = nullptr);
  // *erased gets the name of the attached file the deletion erased, ""
  // for none.
  bool Delete(int32_t number, bool* found = nullptr, std::string* erased = nullptr);
  bool UpdateLastRead(const std::string& member, int32_t number);

  // The live messages in subboard-list order, read without a lock.
  bool Messages(std::vector<NodeMessage>* out);
  const std::string& error() const { return error_; }

  int lock_wait_ms = 60000;
  // Off for a base that no one else uses (a state built for a test).
  bool use_locks = true;

 private:
  struct Held;
  bool Fail(const std::string& what);
  bool Take(Held* held, bool all);
  bool Put(Held* held);

  NodeFiles files_;
  std::string error_;
};

}  // namespace vantor::bbsfixture

#endif  // VANTOR_TESTING_BBSFIXTURE_BBS_NODE_H_
