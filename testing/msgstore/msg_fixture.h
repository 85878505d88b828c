// Test fixtures for the message store: a scratch directory, and stored
// messages built byte by byte from the *.MSG format itself, so that the
// reader is checked against the format rather than against our writer.
#ifndef VANTOR_TESTING_MSGSTORE_MSG_FIXTURE_H_
#define VANTOR_TESTING_MSGSTORE_MSG_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testing/platform/test_dir.h"

namespace vantor::msgstore::testing {

// One stored message: the fields of the 190-byte header, then the text.
struct MsgFixture {
  std::string from;
  std::string to;
  std::string subject;
  std::string date_time;  // the DateTime field as text (at most 19 chars)
  uint16_t times_read = 0;
  uint16_t dest_node = 0;
  uint16_t orig_node = 0;
  uint16_t cost = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  uint32_t message_stamp = 0;  // stored most significant byte first
  uint32_t written_stamp = 0;
  uint16_t reply_to = 0;
  uint16_t attribute = 0;
  uint16_t next_reply = 0;
  std::string text;        // raw text bytes: lines end in CR
  bool terminated = true;  // one NUL after the text

  // Appends a text line, or a control line (^A before it), ended by CR.
  MsgFixture& Line(const std::string& line);
  MsgFixture& Kludge(const std::string& line);
  // The file's bytes.
  std::string Encode() const;
};

// A message "from" -> "to" about "subject", dated 25 Dec 95 08:05:09,
// from 2:250/7 to 2:250/1, Private and Local.
MsgFixture Netmail(const std::string& from, const std::string& to,
                   const std::string& subject);

// A scratch directory (removed with everything in it when the object
// goes) that also writes stored messages.
class TempDir : public platform::TestDir {
 public:
  void WriteMsg(const std::string& name, const MsgFixture& msg) const {
    WriteFile(name, msg.Encode());
  }
};

}  // namespace vantor::msgstore::testing

#endif  // VANTOR_TESTING_MSGSTORE_MSG_FIXTURE_H_
