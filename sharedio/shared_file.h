// Shared BBS data files: the handle record, the lock of bytes 0-11 that
// every party takes for the length of a change, byte transfers that ride out
// sharing conflicts, record addressing and the free-record chain.
#ifndef VANTOR_SHAREDIO_SHARED_FILE_H_
#define VANTOR_SHAREDIO_SHARED_FILE_H_

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace vantor::sharedio {

// A DOS-style file variable: the handle, whether it is open, and the path
// it was assigned (at most 79 characters).
struct FileHandle {
  platform::Handle handle = platform::kNoHandle;
  bool open = false;
  std::string path;
  // While the file is held (its lock taken here), no other party changes
  // its size, so it is asked once and then follows our own writes; -1:
  // not known, ask the file.
  int64_t known_size = -1;
};

// The 12 bytes at offset 0 of every shared data file.
struct SharedFileHeader {
  uint16_t first_word = 0;  // carried, not interpreted
  uint16_t RecordSize = 0;
  int32_t DataStart = 0;
  int32_t FreeHead = 0;
};
inline constexpr uint32_t kSharedHeaderSize = 12;

struct CacheSlot;

struct SharedFile {
  FileHandle File;
  uint8_t IsOpen = 0;
  int16_t LockDepth = 0;
  uint16_t RecordSize = 0;
  int32_t DataStart = 0;
  SharedFileHeader Header;
  int16_t HeaderHoldDepth = 0;
  uint8_t HeaderPending = 0;
  int16_t CacheCapacity = 0;
  int16_t CacheUsed = 0;
  int16_t NextVictim = 0;
  CacheSlot* Slots = nullptr;
  uint8_t* SlotData = nullptr;
};

// Set from the host configuration: more than one node switches locking on.
extern bool MultinodeLocking;
extern platform::DosVersion DosVersion;

// Assigns the path a file will be opened under (cut to 79 characters).
void AssignFile(SharedFile& f, const std::string& path);
void AssignFile(FileHandle& f, const std::string& path);

void InitSharedFile(SharedFile& f);
// False with LastIoResult holding the DOS code when the open fails. A
// header with record size 0 or a negative data start stops the program as
// a damaged file: one line on standard error naming the file and its
// layout, the handle closed, then the READ error 100 report (exit 2). A
// record that is still open is closed first (cache written back, unlocked).
bool OpenShared(SharedFile& f);
void CloseShared(SharedFile& f);

// A region lock with the retries of the sharing protocol; kOk, or the
// last attempt's code. Waits for a lock end early when the program is
// asked to stop.
enum class LockOp { kLock, kUnlock };
Status LockRegion(LockOp operation, platform::Handle handle, uint32_t offset,
                  uint32_t length);
// A wait for another process's lock begins with one line on standard
// error: the file, the holder (its process number where the system
// names one) and how long the attempts can take.
bool AcquireFileLock(SharedFile& f, int16_t slots);
void ReleaseFileLock(SharedFile& f);
// Takes the file's lock once and gives it back at once, without waiting,
// so that a file system that cannot lock at all stops the program now (as
// a missing SHARE does) rather than in the middle of a change. A lock that
// another node holds shows that locking works. Nothing when locking is off
// or the file is locked already.
void ProbeLocking(SharedFile& f);

void ReadHeader(SharedFile& f);
void WriteHeader(SharedFile& f);
bool HoldHeader(SharedFile& f, int16_t slots);
void ReleaseHeader(SharedFile& f);
// Writes back the held file's changed cached records and its pending
// header, and keeps the lock and the cache.
void FlushHeld(SharedFile& f);
// Forgets the held file's changed cached records and pending header: no
// release or close writes them. For a change that was cut off in the
// middle and is left, whole in a journal, for the next run.
void ForgetHeldChanges(SharedFile& f);

// Return only on success; a transfer that fails for good stops the program.
// Access denied and lock violations (another node's change in progress)
// are retried 120 times with 9-tick waits, the first refusal noted on
// standard error as AcquireFileLock notes its wait; a short read gets one
// ResyncFileLength. A negative offset fails as a read past the end (100)
// without reaching the file; a count of 0 transfers nothing.
void ReadAt(FileHandle& file, void* buffer, int32_t offset, uint16_t count);
void WriteAt(FileHandle& file, const void* buffer, int32_t offset,
             uint16_t count);
void ResyncFileLength(FileHandle& file);

int32_t RecordOffset(const SharedFile& f, int32_t n);
int32_t RecordCount(SharedFile& f);
// Makes the system write the handle's buffers. The status of the commit
// (kOk before DOS 3.30, whose way of committing answers none); callers
// that only order a later read may ignore it.
Status CommitFile(FileHandle& file);
void FreeRecord(SharedFile& f, int32_t n);
std::string FileNameOf(const FileHandle& file);

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_SHARED_FILE_H_
