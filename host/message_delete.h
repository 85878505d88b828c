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
// it holds now (value), the key it would have led to (removed) and the
// value it would get (target, from the message's header as it is now):
// for a removal that a crash cut short, a link is rewritten only where it
// still leads to the message, or where it holds what the step left there
// and that no longer stands (a node removed the message it names, or gave
// the message a neighbour since). Anything else is a node's since, and
// stays.
using RelinkCheck = std::function<bool(BaseFile file, int32_t record, int32_t offset, int32_t value,
                                       int32_t removed, int32_t target)>;

// The message a link of a removed message's header leads to, given the
// link's offset in the header and its value: where it names a message
// that is gone, the one that message's own link led to, and so on.
using LinkResolver = std::function<int32_t(int32_t offset, int32_t value)>;

// The removal of DeleteMessage, of the live header h at record rec, under
// a hold the caller took, for a removal that a crash cut short: the links
// to it are rewritten where check allows, from h as the base holds it now
// (a node's changes to its links since are in it) with each of its links
// that names a message gone since resolved, and the header leaves its
// chains by its record. *attachment as for DeleteMessage.
void RemoveMessageAgain(int32_t rec, const MessageHeader& h, const RelinkCheck& check,
                        const LinkResolver& resolve, std::string* attachment);

}  // namespace vantor::host

#endif  // VANTOR_HOST_MESSAGE_DELETE_H_
