// Shared BBS data files: the handle record, the lock of bytes 0-11 that
// every party takes for the length of a change, byte transfers that ride out
// sharing conflicts, record addressing and the free-record chain.
//
// Locks nest, per file. AcquireFileLock and ReleaseFileLock count in
// LockDepth: only the outermost acquire locks bytes 0-11 and sets up the
// record cache (record_cache.h) with its slot count, an inner one's count
// being ignored; only the outermost release writes the changed cached
// records back and then unlocks, so that other nodes see the change whole.
// HoldHeader and ReleaseHeader nest inside that count, each hold one lock
// level of its own: the outermost hold reads the header afresh under the
// lock, and its release writes the header, when a change marked it, before
// that lock level goes. The lock of one file knows nothing of another's:
// a caller that changes several takes their locks in an order of its own
// and gives them back in the reverse order. While any file is locked here,
// the signals that end the program are held back, so that no kill from
// outside cuts a change in half; they take effect at the last release.
//
// What false means. A transfer never answers a failure: one that fails for
// good stops the program (the READ or WRITE line, exit status 2), as do a
// missing SHARE, a bad handle, a full sharing buffer and locking on DOS
// before 3.30. A false from AcquireFileLock or HoldHeader means that
// nothing was taken and nothing written: LockDepth and HeaderHoldDepth are
// as they were, and no cache exists. A false from OpenShared leaves the
// record closed, with LastIoResult telling why.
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

// The closed state; the path assigned is kept.
void InitSharedFile(SharedFile& f);
// Opens the assigned path (read/write, deny none) and reads the header into
// Header, RecordSize and DataStart, with no lock, hold or cache. False with
// LastIoResult holding the DOS code when the open fails; no line is
// printed and the record stays closed. A header with record size 0 or a
// negative data start stops the program as a damaged file: one line on
// standard error naming the file and its layout, the handle closed, then
// the READ error 100 report (exit 2). A record that is still open is
// closed first (cache written back, unlocked).
bool OpenShared(SharedFile& f);
// Ends a lock still held at any depth in one step (the cache written back,
// one unlock) and closes the handle, ignoring a failed close. A header hold
// still open is dropped with it, its pending header unwritten: callers end
// every HoldHeader first. Nothing for a record that is not open.
void CloseShared(SharedFile& f);

// A region lock with the retries of the sharing protocol: 46 attempts,
// 9 ticks apart; kOk, or the last attempt's code. kOk at once, with no
// call of the system, while MultinodeLocking is off. Waits for a lock end
// early when the program is asked to stop.
enum class LockOp { kLock, kUnlock };
Status LockRegion(LockOp operation, platform::Handle handle, uint32_t offset,
                  uint32_t length);
// One lock level (see the nesting above); an inner level always succeeds.
// False when another party kept the lock through every attempt (the LOCK
// line is printed) or the program was asked to stop while it waited (no
// line): LockDepth stays 0 and no cache exists. A wait for another
// process's lock begins with one line on standard error: the file, the
// holder (its process number where the system names one) and how long the
// attempts can take.
bool AcquireFileLock(SharedFile& f, int16_t slots);
// Gives one lock level back; nothing at depth 0. The outermost release
// writes the cache back, frees it and unlocks; an unlock that is refused
// prints the UNLOCK line, and the program goes on with LockDepth 0.
void ReleaseFileLock(SharedFile& f);
// Takes the file's lock once and gives it back at once, without waiting,
// so that a file system that cannot lock at all stops the program now (as
// a missing SHARE does) rather than in the middle of a change. A lock that
// another node holds shows that locking works. Nothing when locking is off
// or the file is locked already.
void ProbeLocking(SharedFile& f);

// Reads the 12 header bytes into Header; nothing while the header is held,
// as the held copy is the current one.
void ReadHeader(SharedFile& f);
// Writes Header at offset 0 under a lock level of its own; while the header
// is held it only marks it, for the outermost ReleaseHeader to write. When
// that lock cannot be taken the header is not written, and nothing tells
// the caller.
void WriteHeader(SharedFile& f);
// A lock level (AcquireFileLock with slots) and a hold of the header copy
// for a sequence of changes; false, with nothing held, as AcquireFileLock.
bool HoldHeader(SharedFile& f, int16_t slots);
// Gives one hold and its lock level back; nothing when none is held. The
// outermost writes a header that a change marked, still under the lock.
// The mark stays (only OpenShared, FlushHeld and ForgetHeldChanges clear
// it), so every later outermost release writes the header again.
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
// While a step is staged (write_staging.h), a write is kept in memory and
// reaches no file, and a read sees it.
void ReadAt(FileHandle& file, void* buffer, int32_t offset, uint16_t count);
void WriteAt(FileHandle& file, const void* buffer, int32_t offset,
             uint16_t count);
// More than a resync: the bytes another node appended since this handle
// saw the end are written again, unchanged, through this handle, so that
// it sees them. A size that cannot be asked stops the program with a
// run-time error.
void ResyncFileLength(FileHandle& file);

// (n - 1) * RecordSize + DataStart, wrapping in 32 bits.
int32_t RecordOffset(const SharedFile& f, int32_t n);
// Whole records after DataStart. During a lock the size is asked once and
// follows this program's own writes, as no other party changes the file.
int32_t RecordCount(SharedFile& f);
// Makes the system write the handle's buffers. The status of the commit
// (kOk before DOS 3.30, whose way of committing answers none); callers
// that only order a later read may ignore it.
Status CommitFile(FileHandle& file);
// Puts record n at the head of the free chain: byte 0 becomes 0xFF, bytes
// 2-5 the old FreeHead, FreeHead n. Callers hold the header, so that the
// header is written once, at the outermost ReleaseHeader. The record's
// prefix is read before anything changes, so a record that cannot be read
// stops the program with the chain as it was.
void FreeRecord(SharedFile& f, int32_t n);
// The path assigned, up to a NUL, for messages.
std::string FileNameOf(const FileHandle& file);

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_SHARED_FILE_H_
