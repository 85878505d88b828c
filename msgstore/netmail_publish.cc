#include "msgstore/netmail_publish.h"

#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "util/crc32.h"

namespace vantor::msgstore {

namespace {

using platform::FileInfo;
using platform::Handle;

// The copy for a file system without a rename that keeps a name: created
// exclusively, written, flushed; only then is the scratch file erased.
Status CopyToName(const std::string& scratch, const FileInfo& written, const std::string& name) {
  platform::Env* env = platform::CurrentEnv();
  Handle from = platform::kNoHandle;
  Status s = env->OpenNoFollow(scratch, &from);
  if (s != kOk) return s;
  // The file opened must be the one written, not one put at the name since.
  FileInfo opened;
  if (env->StatHandle(from, &opened) != kOk || !opened.SameEntry(written)) {
    env->Close(from);
    return kScratchReplaced;
  }
  Handle to = platform::kNoHandle;
  s = env->CreateNew(name, &to, platform::kModeShared);
  if (s != kOk) {
    env->Close(from);
    return s;
  }
  std::vector<uint8_t> buf(32768);
  int64_t at = 0;
  for (;;) {
    uint32_t got = 0;
    s = env->ReadAt(from, at, buf.data(), static_cast<uint32_t>(buf.size()), &got);
    if (s != kOk || got == 0) break;
    s = platform::WriteExactAt(env, to, at, buf.data(), got);
    if (s != kOk) break;
    at += got;
  }
  if (s == kOk) s = env->CommitData(to);
  env->Close(from);
  const Status closed = env->Close(to);
  if (s == kOk) s = closed;
  if (s != kOk) {
    env->Erase(name);
    return s;
  }
  env->Erase(scratch);
  return kOk;
}

}  // namespace

Status PublishFile(const std::string& scratch, const FileInfo& written, const std::string& name,
                   bool* copied) {
  platform::Env* env = platform::CurrentEnv();
  if (copied != nullptr) *copied = false;
  // The netmail directory may be writable by others: whatever took the
  // scratch name since the file was written is not published.
  FileInfo at_scratch;
  if (env->Stat(scratch, false, &at_scratch) != kOk || !at_scratch.SameEntry(written)) {
    return kScratchReplaced;
  }
  Status s = env->RenameNew(scratch, name);
  if (s == kInvalidFunction) {
    if (copied != nullptr) *copied = true;
    return CopyToName(scratch, written, name);
  }
  if (s != kOk) return s;
  // A rename takes a name, not a file: the entry under the new name is
  // looked at again.
  FileInfo published;
  if (env->Stat(name, false, &published) != kOk || !published.SameEntry(written)) {
    env->Erase(name);  // another program's entry, moved here: removed, not followed
    return kScratchReplaced;
  }
  return kOk;
}

Status ProbeRename(const std::string& directory, const std::string& stem) {
  platform::Env* env = platform::CurrentEnv();
  const std::string first = directory + ProbeName(stem, 0);
  const std::string second = directory + ProbeName(stem, 1);
  Handle h = platform::kNoHandle;
  Status s = platform::CreateAtOwnName(env, first, platform::kModeShared, &h);
  if (s != kOk) return s;
  s = env->Close(h);
  if (s != kOk) {
    env->Erase(first);
    return s;
  }
  s = env->RenameNew(first, second);
  if (s == kFileExists) {
    // Left by a writer killed between the probe's steps; the name is ours.
    env->Erase(second);
    s = env->RenameNew(first, second);
  }
  env->Erase(s == kOk ? second : first);
  return s;
}

bool HoldsFile(const std::string& path, uint32_t size, uint32_t checksum, FileInfo* info) {
  platform::Env* env = platform::CurrentEnv();
  if (env->Stat(path, false, info) != kOk || info->kind != FileInfo::Kind::kRegular ||
      info->size != static_cast<int64_t>(size)) {
    return false;
  }
  Handle h = platform::kNoHandle;
  if (env->OpenNoFollow(path, &h) != kOk) return false;
  std::vector<uint8_t> bytes(size + 1);
  uint32_t got = 0;
  const Status s = env->ReadAt(h, 0, bytes.data(), size + 1, &got);
  FileInfo opened;
  const bool same = env->StatHandle(h, &opened) == kOk && opened.SameEntry(*info);
  env->Close(h);
  return s == kOk && same && got == size && util::Crc32(bytes.data(), size) == checksum;
}

}  // namespace vantor::msgstore
