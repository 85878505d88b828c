// Messages whose netmail went out but which a node changed (edited) before
// their removal from the base was finished: the sysop decides what becomes
// of them, and until then no run exports them again. They are named, by
// what they are and not by their number alone, in VANTOR.HLD beside the
// base; runs only add to it, and the sysop removes it (see the README).
// Trusted, like the journal, only as a file nobody else could have written.
#ifndef VANTOR_EXPORTER_HELD_MESSAGES_H_
#define VANTOR_EXPORTER_HELD_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/bbs_records.h"
#include "platform/status.h"

namespace vantor::exporter {

struct HeldMessage {
  int32_t number = 0;
  int32_t thread_key = 0;
  uint32_t fingerprint = 0;  // host::Fingerprint of its header as exported
  std::string netmail;       // where its netmail went
  bool operator==(const HeldMessage&) const = default;
};

// The messages the file at path names; none when there is no file. ""
// when it could be read, else why it cannot be trusted or read.
std::string LoadHeldMessages(const std::string& path, std::vector<HeldMessage>* held);
// Adds to the file at path (written anew under a scratch name of its own,
// flushed, renamed over it, the directory flushed).
Status AddHeldMessages(const std::string& path, const std::vector<HeldMessage>& more);
// Whether the message, as its header now is, is one of them: the same
// number and thread key (it was changed once, and may be again; while it
// is in the base no new message gets its number).
bool IsHeld(const std::vector<HeldMessage>& held, const host::MessageHeader& h);

// The bytes of the file.
std::vector<uint8_t> EncodeHeldMessages(const std::vector<HeldMessage>& held);
bool DecodeHeldMessages(const std::vector<uint8_t>& bytes, std::vector<HeldMessage>* held);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_HELD_MESSAGES_H_
