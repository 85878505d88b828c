// Removing a message from the CurrentBase: every chain that passes through
// it (hash chains, subboard list, thread order, mailbox chain), the
// subboard header's counters, the recipient's member record, its text
// blocks and its attached file.
#ifndef VANTOR_HOST_MESSAGE_DELETE_H_
#define VANTOR_HOST_MESSAGE_DELETE_H_

#include <cstdint>
#include <string>

#include "host/bbs_records.h"

namespace vantor::host {

// Removes the message with that MsgNumber; a number that no message has is
// ignored, and so is a base that cannot be held (the lock line is printed).
// All writes go through the record caches of the holds and reach the disk
// at the outermost release. With attachment given, the attached file is
// not erased: *attachment gets its path when the deletion would erase it
// (empty otherwise), for a caller that erases it once the rest is done.
void DeleteMessage(int32_t msgNumber, std::string* attachment = nullptr);

// Adjusts w, the parent of the message h being deleted, for the loss of
// that reply. The caller writes w back.
void ReplyRemoved(MessageHeader& w, const MessageHeader& h);

}  // namespace vantor::host

#endif  // VANTOR_HOST_MESSAGE_DELETE_H_
