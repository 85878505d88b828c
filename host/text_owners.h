// Which live messages' text chains reach each block of the CurrentBase's
// text file. In a sound base a block that two chains reach says so in its
// reference count; a damaged link that runs from one message's text into
// another's does not. Reading or freeing the first message's text must
// then stop where the other's begins: it would send that text out with the
// wrong message, and free blocks that the other message still uses.
//
// The map is made once per run, at the first question, by walking every
// chain that the header index names; like the index, it holds what the
// files said then, and only our own deletions change it.
#ifndef VANTOR_HOST_TEXT_OWNERS_H_
#define VANTOR_HOST_TEXT_OWNERS_H_

#include <cstdint>

namespace vantor::host {

// Whether the text chain of a live message other than `number` reaches
// `block`: the map says so, and that message's chain on the disk still
// does (*other gets its number). False as well when no map can be made (no
// header index, a text file of another record size).
bool ReachedByAnother(int32_t block, int32_t number, int32_t* other);
// Our own deletion of message `number`: its chain owns no block any more.
void TextOwnerGone(int32_t number);
void DropTextOwners();

}  // namespace vantor::host

#endif  // VANTOR_HOST_TEXT_OWNERS_H_
