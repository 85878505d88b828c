#include "msgstore/block_io.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/exit_actions.h"

namespace vantor::msgstore {

namespace {

Status block_io_result = kOk;
uint8_t file_open_mode = platform::kModeReadWriteDenyNone;

// DOS answers "access denied" when another program's share mode or lock
// stands in the way. Our platform reports reads and writes of bytes that
// another handle has locked as a lock violation instead, which means the
// same thing here: the other program will let go, so both are waited out.
bool IsSharingConflict(Status code) {
  return code == kAccessDenied || code == kLockViolation;
}

// Performs op until it answers something other than a sharing conflict,
// at most ShareRetryLimit times, with no pause in between.
template <typename Op>
Status Retried(Op op) {
  Status result = kAccessDenied;
  for (int attempts = 0;
       IsSharingConflict(result) && attempts < ShareRetryLimit; ++attempts) {
    result = op();
  }
  return result;
}

bool Finish(Status result) {
  block_io_result = result;
  return result == kOk;
}

// The start of a write: open the existing file read/write, or create
// it. The create is exclusive, so that a file that another program created
// since the search is opened rather than truncated.
Status OpenOrCreate(BlockFile& file, const std::string& name) {
  BindFileName(file, name);
  SetFileOpenMode(platform::kModeReadWriteDenyNone);
  if (!FileExistsByName(name)) {
    platform::Handle h = platform::kNoHandle;
    Status s = platform::CurrentEnv()->CreateNew(name, &h, platform::kModeShared, platform::NewName::kLowerCase);
    if (s == kOk) {
      file.handle = h;
      return kOk;
    }
    if (s != kFileExists) return s;
  }
  return OpenRetrying(file, 1) ? kOk : BlockIoResult();
}

// The end of every operation: close an open file; a close that fails
// counts only when nothing failed before it.
Status CloseKeeping(BlockFile& file, Status code) {
  if (!file.IsOpen()) return code;
  Status closed = CloseBlockFile(file);
  return code != kOk ? code : closed;
}

}  // namespace

Status BlockIoResult() { return block_io_result; }

void SetFileOpenMode(uint8_t mode) { file_open_mode = mode; }
uint8_t FileOpenMode() { return file_open_mode; }

bool BindFileName(BlockFile& file, const std::string& name) {
  file.name = name;
  file.handle = platform::kNoHandle;
  return Finish(kOk);
}

bool OpenRetrying(BlockFile& file, uint16_t /*recordSize*/) {
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  Status s = Retried([&] { return env->Open(file.name, file_open_mode, &h); });
  file.handle = s == kOk ? h : platform::kNoHandle;
  return Finish(s);
}

bool ReadRetrying(BlockFile& file, void* buffer, uint32_t count,
                  uint32_t* got) {
  platform::Env* env = platform::CurrentEnv();
  auto* p = static_cast<uint8_t*>(buffer);
  *got = 0;
  // A read may deliver less than asked before the end of the file; only a
  // read that delivers nothing marks the end.
  while (*got < count) {
    uint32_t n = 0;
    Status s = Retried(
        [&] { return env->Read(file.handle, p + *got, count - *got, &n); });
    if (s != kOk) return Finish(s);
    if (n == 0) break;
    *got += n;
  }
  return Finish(kOk);
}

bool WriteRetrying(BlockFile& file, const void* buffer, uint32_t count) {
  platform::Env* env = platform::CurrentEnv();
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = 0;
    Status s = Retried(
        [&] { return env->Write(file.handle, p + done, count - done, &n); });
    done += n;
    if (s != kOk) return Finish(s);
    if (n == 0) return Finish(kDiskFull);
  }
  return Finish(kOk);
}

Status CloseBlockFile(BlockFile& file) {
  if (!file.IsOpen()) return kOk;
  Status s = platform::CurrentEnv()->Close(file.handle);
  file.handle = platform::kNoHandle;
  return s;
}

int32_t FileSizeByName(const std::string& name) {
  platform::DirSearch search;
  platform::DirEntry entry;
  if (platform::CurrentEnv()->FindFirst(name, kSizeSearchAttributes, &search,
                                        &entry) != kOk) {
    return -1;
  }
  return static_cast<int32_t>(std::min<int64_t>(entry.size, INT32_MAX));
}

bool FileExistsByName(const std::string& name) {
  platform::DirSearch search;
  platform::DirEntry entry;
  return platform::CurrentEnv()->FindFirst(name, kExistsSearchAttributes,
                                           &search, &entry) == kOk;
}

Status ReadBlockAt(const std::string& name, void* buffer, uint16_t count,
                   int32_t offset) {
  if (!FileExistsByName(name)) return MissingFileCode;
  BlockFile file;
  BindFileName(file, name);
  SetFileOpenMode(platform::kModeReadDenyNone);
  Status code = OpenRetrying(file, 1) ? kOk : BlockIoResult();
  if (code == kOk) {
    code = platform::CurrentEnv()->Seek(file.handle, offset,
                                        platform::SeekFrom::kStart, nullptr);
  }
  if (code == kOk) {
    uint32_t got = 0;
    if (!ReadRetrying(file, buffer, count, &got)) code = BlockIoResult();
  }
  return CloseKeeping(file, code);
}

Status WriteBlockAt(const std::string& name, const void* buffer,
                    uint16_t count, int32_t offset) {
  BlockFile file;
  Status code = OpenOrCreate(file, name);
  if (code == kOk) {
    code = platform::CurrentEnv()->Seek(file.handle, offset,
                                        platform::SeekFrom::kStart, nullptr);
  }
  if (code == kOk && count > 0 && !WriteRetrying(file, buffer, count)) {
    code = BlockIoResult();
  }
  return CloseKeeping(file, code);
}

Status ExtendWithZeros(const std::string& name, int32_t size) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow)
                                       uint8_t[kExtendBlockSize]());
  if (!block) platform::RunTimeError(kHeapOverflow);
  platform::Env* env = platform::CurrentEnv();
  BlockFile file;
  Status code = OpenOrCreate(file, name);
  if (code == kOk) {
    code = env->Seek(file.handle, 0, platform::SeekFrom::kEnd, nullptr);
  }
  // The size is asked again before every block, so the file ends at
  // exactly size bytes even when another program lengthens it meanwhile.
  auto file_size = [&](int64_t* out) { return env->FileSize(file.handle, out); };
  int64_t current = 0;
  if (code == kOk) code = file_size(&current);
  while (code == kOk && current < static_cast<int64_t>(size) - kExtendBlockSize) {
    if (!WriteRetrying(file, block.get(), kExtendBlockSize)) {
      code = BlockIoResult();
    } else {
      code = file_size(&current);
    }
  }
  if (code == kOk && current < size) {
    if (!WriteRetrying(file, block.get(),
                       static_cast<uint32_t>(size - current))) {
      code = BlockIoResult();
    }
  }
  return CloseKeeping(file, code);
}

}  // namespace vantor::msgstore
