// Removing a message from the CurrentBase: every chain that passes through
// it (hash chains, subboard list, thread order, mailbox chain), the
// subboard header's counters, the recipient's member record, its text
// blocks and its attached file.
#ifndef VANTOR_HOST_MESSAGE_DELETE_H_
#define VANTOR_HOST_MESSAGE_DELETE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "host/bbs_records.h"
#include "host/removal_stages.h"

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

// Whether a link that a removal would rewrite may be rewritten, given what
// it holds now (value) and the key it would have led to (removed): for a
// removal that a crash cut short, a link is rewritten only where it still
// leads to the message or holds what the step left there; anything else
// is a node's since, and stays.
using RelinkCheck =
    std::function<bool(BaseFile file, int32_t record, int32_t offset, int32_t value, int32_t removed)>;

// The removal of DeleteMessage, of the live header h at record rec, under
// a hold the caller took, for a removal that a crash cut short: the links
// to it are rewritten where check allows, from h as the base holds it now
// (a node's changes to its links since are in it), and the header leaves
// its chains by its record. *attachment as for DeleteMessage.
void RemoveMessageAgain(int32_t rec, const MessageHeader& h, const RelinkCheck& check,
                        std::string* attachment);

}  // namespace vantor::host

#endif  // VANTOR_HOST_MESSAGE_DELETE_H_
