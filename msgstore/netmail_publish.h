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
// cannot rename without replacing, the bytes are copied to the name,
// created exclusively, and flushed, and the scratch file is erased. The
// directory is not flushed here. *copied tells which of the two it was.
Status PublishFile(const std::string& scratch, const platform::FileInfo& written,
                   const std::string& name, bool* copied = nullptr);

// Whether the directory renames without replacing: an empty file of the
// stem's probe name is renamed to its other probe name and erased. kOk
// when it can, kInvalidFunction when it cannot, another status when the
// probe could not be made.
Status ProbeRename(const std::string& directory, const std::string& stem);

// Whether path is a regular file of exactly size bytes whose CRC-32 is
// checksum; *info gets its entry.
bool HoldsFile(const std::string& path, uint32_t size, uint32_t checksum, platform::FileInfo* info);

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_NETMAIL_PUBLISH_H_
