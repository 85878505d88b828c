#include "sharedio/shared_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/exit_actions.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "sharedio/record_cache.h"
#include "sharedio/write_staging.h"
#include "sharedio/multitasker.h"
#include "sharedio/record_cache.h"
#include "util/coding.h"
#include "util/names.h"

namespace vantor::sharedio {

bool MultinodeLocking = false;
platform::DosVersion DosVersion{};

namespace {

constexpr size_t kMaxPathLength = 79;

// Every party locks exactly the header bytes for the length of a change.
constexpr uint32_t kLockOffset = 0;
constexpr uint32_t kLockLength = kSharedHeaderSize;

constexpr int kLockAttempts = 46;
constexpr int16_t kRetryDelayTicks = 9;
// Retries after the first refused transfer: 121 attempts in all.
constexpr int kTransferRetries = 120;

// The growth that ResyncFileLength copies at a time.
constexpr uint32_t kResyncPiece = 32768;

// Field offsets of the 12-byte header.
constexpr size_t kFirstWordAt = 0;
constexpr size_t kRecordSizeAt = 2;
constexpr size_t kDataStartAt = 4;
constexpr size_t kFreeHeadAt = 8;

bool DosAtLeast330() {
  // A version never read (a layer used before its initialiser ran) is read
  // now rather than taken for DOS 0.0.
  if (DosVersion.major == 0 && DosVersion.minor == 0) {
    DosVersion = platform::CurrentEnv()->GetDosVersion();
  }
  return DosVersion.major > 3 ||
         (DosVersion.major == 3 && DosVersion.minor >= 30);
}

// Another node's change is in progress: worth waiting for.
bool Refused(Status code) {
  return code == kAccessDenied || code == kLockViolation;
}

void DecodeHeader(const uint8_t* p, SharedFileHeader* h) {
  h->first_word = util::DecodeU16(p + kFirstWordAt);
  h->RecordSize = util::DecodeU16(p + kRecordSizeAt);
  h->DataStart = util::DecodeI32(p + kDataStartAt);
  h->FreeHead = util::DecodeI32(p + kFreeHeadAt);
}

void EncodeHeader(const SharedFileHeader& h, uint8_t* p) {
  util::EncodeU16(p + kFirstWordAt, h.first_word);
  util::EncodeU16(p + kRecordSizeAt, h.RecordSize);
  util::EncodeI32(p + kDataStartAt, h.DataStart);
  util::EncodeI32(p + kFreeHeadAt, h.FreeHead);
}

void WriteHeaderBytes(SharedFile& f) {
  uint8_t bytes[kSharedHeaderSize];
  EncodeHeader(f.Header, bytes);
  WriteAt(f.File, bytes, 0, kSharedHeaderSize);
}

// One positioned transfer; the DOS result, with 100 for a short read and
// 101 for a short write.
Status TransferOnce(FileHandle& file, void* buffer, int32_t offset,
                    uint16_t count, bool write) {
  // DOS would take a negative offset as a position near 4 GB; only a
  // damaged record number or chain gives one, so it fails as reading past
  // the end of the data does, and never reaches the disk.
  if (offset < 0) return kReadPastEnd;
  platform::Env* env = platform::CurrentEnv();
  // A transfer may move less than asked before the end of the file or of
  // the disk (a network share, a signal); only one that moves nothing
  // marks the end.
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  Status s = kOk;
  while (s == kOk && done < count) {
    uint32_t n = 0;
    s = write ? env->WriteAt(file.handle, offset + done, p + done, count - done, &n)
              : env->ReadAt(file.handle, offset + done, p + done, count - done, &n);
    if (s == kOk && n == 0) s = write ? kDiskFull : kReadPastEnd;
    done += n;
  }
  if (write && done > 0 && file.known_size >= 0) {
    file.known_size = std::max<int64_t>(file.known_size, static_cast<int64_t>(offset) + done);
  }
  return s;
}

// What a wait for another process is for, as its notice says.
enum class WaitFor { kLock, kRead, kWrite };

// The longest that `attempts` refused attempts can take, each followed by
// the retry pause at the BBS's delay method, in words.
std::string WaitSpan(int attempts) {
  const std::string tries = std::to_string(attempts) + " attempts";
  if (DelayMethod > 2) {
    return tries + " at once (delay method " + std::to_string(DelayMethod) + " makes no pause)";
  }
  // A pause first waits for its clock to change, up to one step of it, and
  // then counts: ticks, 18.2 a second, or on the DOS clock 5.5 hundredths
  // a tick, truncated. So 9 ticks take half a second or a little more;
  // the whole is rounded up.
  const double pause = DelayMethod == 1 ? (5 * kRetryDelayTicks + kRetryDelayTicks / 2 + 1) / 100.0
                                        : (kRetryDelayTicks + 1) / 18.2;
  const long seconds = std::max(1L, static_cast<long>(std::ceil(attempts * pause)));
  return "up to about " + std::to_string(seconds) + " s (" + tries + ", half a second apart)";
}

// One line on standard error as a wait for another process begins, so
// that a run that stands still for a minute says why: the file, who holds
// the lock (a process number where the system tells one), and how long
// the wait can take. Standard output stays as the BBS's own programs
// have it.
void NoteWait(const FileHandle& file, WaitFor what, Status code, uint32_t offset, uint32_t length,
              int attempts) {
  platform::Env* env = platform::CurrentEnv();
  platform::LockHolder holder;
  if (env->FindLockHolder(file.handle, offset, length, &holder) != kOk) holder = platform::LockHolder{};
  const std::string who = holder.pid != 0 ? "process " + std::to_string(holder.pid) : "another process";
  const std::string name = util::PrintableName(platform::NamePath(env, FileNameOf(file)));
  std::string line = platform::ProgramName() + ": ";
  if (what == WaitFor::kLock) {
    line += "waiting for the lock of " + name + ", which " + who + " holds";
  } else {
    line += (what == WaitFor::kRead ? "waiting to read " : "waiting to write ") + name;
    if (holder.held || code == kLockViolation) {
      line += ", whose bytes " + who + " has locked";
    } else {
      line += ", which refuses access (code " + std::to_string(code) + ")";
    }
  }
  env->ErrorLine(line + ": " + WaitSpan(attempts));
}

void Transfer(FileHandle& file, void* buffer, int32_t offset, uint16_t count,
              bool write) {
  LastIoResult = kOk;
  // A write of no bytes would cut the file at offset under DOS's rules.
  if (count == 0) return;
  int tries = 0;
  bool first = true;
  for (;;) {
    LastIoResult = TransferOnce(file, buffer, offset, count, write);
    bool repeat = false;
    if (!write && LastIoResult == kReadPastEnd && first && offset >= 0) {
      // Under DOS a handle may still see the length the file had when it
      // was opened, although another node has since extended it.
      ResyncFileLength(file);
      repeat = true;
    }
    if (Refused(LastIoResult)) {
      if (tries == 0) {
        NoteWait(file, write ? WaitFor::kWrite : WaitFor::kRead, LastIoResult,
                 static_cast<uint32_t>(offset), count, kTransferRetries + 1);
      }
      DelayTicks(kRetryDelayTicks);
      ++tries;
    }
    first = false;
    if (repeat) continue;
    // A lock violation is retried as access denied is: another node holds
    // its lock only for the length of its change.
    if (Refused(LastIoResult) && tries <= kTransferRetries) continue;
    break;
  }
  if (LastIoResult != kOk) {
    ReportFileError(file, write ? kWrite : kRead, LastIoResult);
  }
}

// A kill from outside in the middle of a change would leave other nodes
// half-written records and lose the cached ones, so the signals that end
// the program wait while any file is locked here, and take effect once the
// last lock is given up with everything written.
int files_locked = 0;

void DeferTerminationWhileLocked(bool locked) {
  if (locked) {
    if (files_locked++ == 0) platform::CurrentEnv()->DeferTermination(true);
  } else if (files_locked > 0 && --files_locked == 0) {
    platform::CurrentEnv()->DeferTermination(false);
  }
}

// What a run-time error on a file names.
std::string OnFile(const FileHandle& file) {
  return "on file " + util::PrintableName(platform::NamePath(platform::CurrentEnv(), FileNameOf(file)));
}

std::unique_ptr<uint8_t[]> AllocateOrStop(size_t size) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) platform::RunTimeError(kHeapOverflow);
  return block;
}

}  // namespace

void AssignFile(FileHandle& f, const std::string& path) {
  f.path = path.substr(0, kMaxPathLength);
}

void AssignFile(SharedFile& f, const std::string& path) {
  AssignFile(f.File, path);
}

void InitSharedFile(SharedFile& f) {
  // The path may have been assigned already; it is kept.
  f.File.handle = platform::kNoHandle;
  f.File.open = false;
  f.IsOpen = 0;
  f.LockDepth = 0;
  f.RecordSize = 0;
  f.DataStart = 0;
  f.Header = SharedFileHeader{};
  f.HeaderHoldDepth = 0;
  f.HeaderPending = 0;
  f.CacheCapacity = 0;
  f.CacheUsed = 0;
  f.NextVictim = 0;
  f.Slots = nullptr;
  f.SlotData = nullptr;
}

bool OpenShared(SharedFile& f) {
  // Opening a record that is still open would drop its lock level and its
  // cache without writing them back, and lose the handle.
  if (f.IsOpen) CloseShared(f);
  f.IsOpen = 0;
  platform::Handle handle = platform::kNoHandle;
  LastIoResult = platform::CurrentEnv()->Open(
      FileNameOf(f.File), platform::kModeReadWriteDenyNone, &handle);
  if (LastIoResult != kOk) return false;
  f.File.handle = handle;
  f.File.open = true;
  f.LockDepth = 0;
  f.HeaderHoldDepth = 0;
  f.HeaderPending = 0;
  f.CacheCapacity = 0;
  f.CacheUsed = 0;
  f.IsOpen = 1;
  ReadHeader(f);
  if (f.Header.RecordSize == 0 || f.Header.DataStart < 0) {
    // Records could not be addressed: every offset would divide by zero or
    // land before the start of the file.
    platform::CurrentEnv()->ErrorLine(
        "Damaged header on file " + util::PrintableName(FileNameOf(f.File)) + ": record size " +
        std::to_string(f.Header.RecordSize) + ", data start " +
        std::to_string(f.Header.DataStart));
    platform::CurrentEnv()->Close(f.File.handle);
    f.File.handle = platform::kNoHandle;
    f.File.open = false;
    f.IsOpen = 0;
    // Stops the run as every other damaged layout does, with the report
    // the exit prints for it.
    LastIoResult = kReadPastEnd;
    ReportFileError(f.File, kRead, kReadPastEnd);
    return false;
  }
  f.RecordSize = f.Header.RecordSize;
  f.DataStart = f.Header.DataStart;
  return true;
}

void CloseShared(SharedFile& f) {
  if (!f.IsOpen) return;
  if (f.LockDepth > 0) {
    f.LockDepth = 1;
    ReleaseFileLock(f);
  }
  // A hold still open here is dropped with the file; its pending header
  // is not written.
  f.HeaderHoldDepth = 0;
  platform::CurrentEnv()->Close(f.File.handle);
  f.File.handle = platform::kNoHandle;
  f.File.open = false;
  f.IsOpen = 0;
}

namespace {

// LockRegion; the wait for a lock of `waiter` (when given) is noted as it
// begins.
Status LockRegionFor(LockOp operation, platform::Handle handle, uint32_t offset, uint32_t length,
                     const FileHandle* waiter) {
  if (!MultinodeLocking) return kOk;
  if (!DosAtLeast330()) RequireDos33();
  platform::Env* env = platform::CurrentEnv();
  Status result = kOk;
  int attempts = 0;
  do {
    result = operation == LockOp::kLock ? env->LockRegion(handle, offset, length)
                                        : env->UnlockRegion(handle, offset, length);
    if (result != kOk) {
      ReportShareFailure(result);
      // A program that was asked to end stops waiting for another node:
      // nothing has been changed under this lock yet.
      if (operation == LockOp::kLock && platform::TerminationSignal() != 0) break;
      if (attempts == 0 && waiter != nullptr) {
        NoteWait(*waiter, WaitFor::kLock, result, offset, length, kLockAttempts);
      }
      // The wait follows every failed attempt, the last one included.
      DelayTicks(kRetryDelayTicks);
      ++attempts;
    }
  } while (result != kOk && attempts < kLockAttempts);
  return result;
}

}  // namespace

Status LockRegion(LockOp operation, platform::Handle handle, uint32_t offset,
                  uint32_t length) {
  return LockRegionFor(operation, handle, offset, length, nullptr);
}

bool AcquireFileLock(SharedFile& f, int16_t slots) {
  if (f.LockDepth > 0) {
    ++f.LockDepth;
    return true;
  }
  Status result = LockRegionFor(LockOp::kLock, f.File.handle, kLockOffset, kLockLength, &f.File);
  if (result != kOk) {
    // A wait cut short by a request to end is no lock error.
    if (platform::TerminationSignal() == 0) ReportFileError(f.File, kLock, result);
    return false;
  }
  f.LockDepth = 1;
  f.File.known_size = -1;  // another node may have changed it before
  DeferTerminationWhileLocked(true);
  SetupCache(f, slots);
  return true;
}

void ReleaseFileLock(SharedFile& f) {
  if (f.LockDepth <= 0) return;
  --f.LockDepth;
  if (f.LockDepth > 0) return;
  // Everything changed is on disk before other nodes may look.
  DiscardCache(f);
  f.File.known_size = -1;
  Status result = LockRegion(LockOp::kUnlock, f.File.handle, kLockOffset, kLockLength);
  if (result != kOk) ReportFileError(f.File, kUnlock, result);
  DeferTerminationWhileLocked(false);
}

void ProbeLocking(SharedFile& f) {
  if (!MultinodeLocking || !f.IsOpen || f.LockDepth > 0) return;
  if (!DosAtLeast330()) RequireDos33();
  platform::Env* env = platform::CurrentEnv();
  Status result = env->LockRegion(f.File.handle, kLockOffset, kLockLength);
  if (result == kOk) {
    result = env->UnlockRegion(f.File.handle, kLockOffset, kLockLength);
  } else if (result == kLockViolation) {
    return;
  }
  ReportShareFailure(result);
}

void ReadHeader(SharedFile& f) {
  if (f.HeaderHoldDepth != 0) return;
  uint8_t bytes[kSharedHeaderSize];
  ReadAt(f.File, bytes, 0, kSharedHeaderSize);
  DecodeHeader(bytes, &f.Header);
}

void WriteHeader(SharedFile& f) {
  if (f.HeaderHoldDepth > 0) {
    f.HeaderPending = 1;
    return;
  }
  if (!AcquireFileLock(f, 0)) return;
  WriteHeaderBytes(f);
  ReleaseFileLock(f);
}

bool HoldHeader(SharedFile& f, int16_t slots) {
  if (!AcquireFileLock(f, slots)) return false;
  ReadHeader(f);
  ++f.HeaderHoldDepth;
  return true;
}

void FlushHeld(SharedFile& f) {
  if (f.LockDepth <= 0) return;
  FlushAll(f);
  if (f.HeaderHoldDepth > 0 && f.HeaderPending) {
    WriteHeaderBytes(f);
    f.HeaderPending = 0;
  }
}
void ForgetHeldChanges(SharedFile& f) {
  ForgetCacheChanges(f);
  f.HeaderPending = 0;
}

void ReleaseHeader(SharedFile& f) {
  if (f.HeaderHoldDepth <= 0) return;
  --f.HeaderHoldDepth;
  if (f.HeaderHoldDepth == 0 && f.HeaderPending) WriteHeaderBytes(f);
  ReleaseFileLock(f);
}

void ReadAt(FileHandle& file, void* buffer, int32_t offset, uint16_t count) {
  Transfer(file, buffer, offset, count, false);
  OverlayStaged(file, buffer, offset, count);
}

// A staged write reaches no file until the step has recorded it.
void WriteAt(FileHandle& file, const void* buffer, int32_t offset,
             uint16_t count) {
  if (count > 0 && offset >= 0 && StageWrite(file, buffer, offset, count)) {
    LastIoResult = kOk;
    return;
  }
  Transfer(file, const_cast<void*>(buffer), offset, count, true);
}

void ResyncFileLength(FileHandle& file) {
  file.known_size = -1;
  platform::Env* env = platform::CurrentEnv();
  int64_t old_size = 0;
  Status s = env->FileSize(file.handle, &old_size);
  if (s != kOk) platform::RunTimeError(s, OnFile(file));

  FileHandle other;
  other.path = file.path;
  LastIoResult = env->Open(FileNameOf(file), platform::kModeReadWriteDenyNone,
                           &other.handle);
  if (LastIoResult != kOk) return;
  other.open = true;
  int64_t new_size = 0;
  s = env->FileSize(other.handle, &new_size);
  if (s != kOk) {
    env->Close(other.handle);
    platform::RunTimeError(s, OnFile(file));
  }
  // Offsets of the layer are 32-bit.
  new_size = std::min<int64_t>(new_size, std::numeric_limits<int32_t>::max());
  if (new_size > old_size) {
    // The bytes beyond the old end are written again, unchanged, through
    // the handle that saw the shorter file, so that it sees them too. A
    // growth of any size is copied, a piece at a time.
    uint32_t piece = static_cast<uint32_t>(
        std::min<int64_t>(new_size - old_size, kResyncPiece));
    std::unique_ptr<uint8_t[]> block = AllocateOrStop(piece);
    for (int64_t at = old_size; at < new_size;) {
      uint16_t n = static_cast<uint16_t>(
          std::min<int64_t>(piece, new_size - at));
      ReadAt(other, block.get(), static_cast<int32_t>(at), n);
      WriteAt(file, block.get(), static_cast<int32_t>(at), n);
      at += n;
    }
  }
  if (LastIoResult == kOk) env->Close(other.handle);
}

int32_t RecordOffset(const SharedFile& f, int32_t n) {
  // 32-bit arithmetic that wraps, without the undefined overflow of signed
  // integers.
  uint32_t offset = (static_cast<uint32_t>(n) - 1u) * f.RecordSize +
                    static_cast<uint32_t>(f.DataStart);
  return static_cast<int32_t>(offset);
}

int32_t RecordCount(SharedFile& f) {
  int64_t size = f.LockDepth > 0 ? f.File.known_size : -1;
  if (size < 0) {
    Status s = platform::CurrentEnv()->FileSize(f.File.handle, &size);
    if (s != kOk) platform::RunTimeError(s, OnFile(f.File));
    if (f.LockDepth > 0) f.File.known_size = size;
  }
  if (f.RecordSize == 0) return 0;
  int64_t count = (size - f.DataStart) / f.RecordSize;
  count = std::clamp<int64_t>(count, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(count);
}

Status CommitFile(FileHandle& file) {
  platform::Env* env = platform::CurrentEnv();
  if (DosAtLeast330()) return env->Commit(file.handle);
  // Before DOS 3.30, closing a duplicate handle makes DOS write the file's
  // buffers and directory entry.
  platform::Handle duplicate = platform::kNoHandle;
  if (env->Duplicate(file.handle, &duplicate) == kOk) env->Close(duplicate);
  return kOk;
}

void FreeRecord(SharedFile& f, int32_t n) {
  // The prefix is read first, so that a record that cannot be read stops
  // the program before the header is changed to point at it.
  uint8_t prefix[6];
  ReadRecordPrefix(f, n, prefix);
  ReadHeader(f);
  int32_t old_head = f.Header.FreeHead;
  f.Header.FreeHead = n;
  WriteHeader(f);
  prefix[0] = 0xFF;
  util::EncodeI32(prefix + 2, old_head);
  WriteRecordPrefix(f, n, prefix);
}

std::string FileNameOf(const FileHandle& file) {
  size_t end = file.path.find('\0');
  return end == std::string::npos ? file.path : file.path.substr(0, end);
}

}  // namespace vantor::sharedio
