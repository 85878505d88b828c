// Giving a file written under a scratch name its message number: in one
// step that never replaces a file, so that no mailer ever sees a partial
// message and no file of another program is lost. Used by a store's own
// writes and by a run that finishes what a killed one left.
#ifndef VANTOR_MSGSTORE_NETMAIL_PUBLISH_H_
#define VANTOR_MSGSTORE_NETMAIL_PUBLISH_H_

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace vantor::msgstore {

// Gives the file at scratch the name `name`, only while it is still the
// file that was written there (written) and only if the name is free:
// kFileExists when it is taken, kScratchReplaced when another entry took
// the scratch name (nothing is published then). Where the file system
// cannot rename without replacing, the file first gets the name as a
// second name (a hard link); where it keeps no second names either, its
// bytes are copied to the name, created exclusively, and flushed. In both
// fallbacks the directory is flushed, so that the new name is durable,
// before the scratch name goes: a cut between the two steps leaves both
// names, which FinishPublishing recognises. The directory is not flushed
// after the rename itself. *copied tells whether the bytes were copied.
Status PublishFile(const std::string& scratch, const platform::FileInfo& written,
                   const std::string& name, bool* copied = nullptr);

// What a run cut short in the middle of a fallback of PublishFile left at
// name, for the file at scratch (written, of size bytes with that CRC-32):
// the same file under its second name, or a copy of it, whole or cut short
// by the kill. Such a publishing is finished (a copy completed and
// flushed, the directory flushed, the scratch name erased) and *finished
// is set. Anything else at the name is not ours: *finished stays false and
// nothing changes.
Status FinishPublishing(const std::string& scratch, const platform::FileInfo& written,
                        const std::string& name, uint32_t size, uint32_t checksum, bool* finished);

// Whether the directory gives names without replacing (a rename that
// keeps names, or a second name): an empty file of the stem's probe name
// is given its other probe name and both are erased. kOk when it can,
// kInvalidFunction when it cannot, another status when the probe could
// not be made.
Status ProbeRename(const std::string& directory, const std::string& stem);

// Whether path is a regular file of exactly size bytes whose CRC-32 is
// checksum; *info gets its entry.
bool HoldsFile(const std::string& path, uint32_t size, uint32_t checksum, platform::FileInfo* info);

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_NETMAIL_PUBLISH_H_
