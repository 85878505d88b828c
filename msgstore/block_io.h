// Block file I/O for the store's own files (message files and LastRead):
// every open allows sharing, no file stays open between calls, no region
// is locked, and an open, read or write that another program's share mode
// or lock refuses is simply tried again, up to ShareRetryLimit times. None
// of these operations prints anything or stops the program; each answers a
// status and leaves it in BlockIoResult().
#ifndef VANTOR_MSGSTORE_BLOCK_IO_H_
#define VANTOR_MSGSTORE_BLOCK_IO_H_

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace vantor::msgstore {

// The largest number of attempts of one retried step.
inline constexpr int ShareRetryLimit = 150;
// ReadBlockAt's answer for a file that does not exist.
inline constexpr Status MissingFileCode = 8888;

// Search attributes: FileExistsByName finds read-only, hidden and archive
// files; FileSizeByName finds every kind of entry.
inline constexpr uint8_t kExistsSearchAttributes = 0x23;
inline constexpr uint8_t kSizeSearchAttributes = 0x3F;

// A file variable: a name bound to it and, while open, a handle.
struct BlockFile {
  std::string name;
  platform::Handle handle = platform::kNoHandle;
  bool IsOpen() const { return handle != platform::kNoHandle; }
};

// The result of the most recent open, read, write or bind step.
Status BlockIoResult();

// The DOS open mode that every later open of an existing file uses. It is
// process-wide: setting it stays in force after the operation that set it.
void SetFileOpenMode(uint8_t mode);
uint8_t FileOpenMode();

// Steps on a file variable; each sets BlockIoResult and answers true on
// success. Records are bytes (record size 1).
bool BindFileName(BlockFile& file, const std::string& name);
bool OpenRetrying(BlockFile& file, uint16_t recordSize);
// Reads up to count bytes; fewer at the end of the file is no failure.
bool ReadRetrying(BlockFile& file, void* buffer, uint32_t count,
                  uint32_t* got);
// Writes count bytes; fewer (a full disk) is a failure.
bool WriteRetrying(BlockFile& file, const void* buffer, uint32_t count);
// Closes the file if it is open and answers the result of the close.
Status CloseBlockFile(BlockFile& file);

// Operations on a file name.
int32_t FileSizeByName(const std::string& name);  // -1 when there is none
bool FileExistsByName(const std::string& name);
Status ReadBlockAt(const std::string& name, void* buffer, uint16_t count,
                   int32_t offset);
Status WriteBlockAt(const std::string& name, const void* buffer,
                    uint16_t count, int32_t offset);
// Lengthens the file (creating it when missing) to size bytes with zero
// bytes, written in blocks of kExtendBlockSize; a longer file is left alone.
inline constexpr uint32_t kExtendBlockSize = 8000;
Status ExtendWithZeros(const std::string& name, int32_t size);

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_BLOCK_IO_H_
