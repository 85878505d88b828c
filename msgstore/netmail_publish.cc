#include "msgstore/netmail_publish.h"

#include <algorithm>
#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "platform/path_map.h"
#include "util/crc32.h"

namespace vantor::msgstore {

namespace {

using platform::FileInfo;
using platform::Handle;

constexpr uint32_t kCopyBlock = 32768;

// The directory of a name, flushed: the new name must be durable before
// the scratch name goes. A file system that cannot flush a directory has
// nothing more to give.
Status CommitDirectoryOf(const std::string& name) {
  std::string dir, base;
  platform::SplitDosPath(name, &dir, &base);
  const Status s = platform::CurrentEnv()->CommitDirectory(dir.empty() ? "." : dir);
  return s == kInvalidFunction ? kOk : s;
}

// The scratch name goes once the message is durable under its own. Only
// the entry that was written: one put there since is left alone.
void EraseScratch(const std::string& scratch, const FileInfo& written) {
  platform::CurrentEnv()->EraseEntry(scratch, written);
}

// Copies bytes [from, size) of the open scratch file into the open file
// at the name, and flushes it.
Status CopyBytes(Handle from, Handle to, int64_t at) {
  platform::Env* env = platform::CurrentEnv();
  std::vector<uint8_t> buf(kCopyBlock);
  Status s = kOk;
  for (;;) {
    uint32_t got = 0;
    s = env->ReadAt(from, at, buf.data(), static_cast<uint32_t>(buf.size()), &got);
    if (s != kOk || got == 0) break;
    s = platform::WriteExactAt(env, to, at, buf.data(), got);
    if (s != kOk) break;
    at += got;
  }
  if (s == kOk) s = env->CommitData(to);
  return s;
}

// The scratch file opened for reading, only while it is the one written.
Status OpenWritten(const std::string& scratch, const FileInfo& written, Handle* out) {
  platform::Env* env = platform::CurrentEnv();
  Status s = env->OpenNoFollow(scratch, out);
  if (s != kOk) return s;
  FileInfo opened;
  if (env->StatHandle(*out, &opened) != kOk || !opened.SameEntry(written)) {
    env->Close(*out);
    *out = platform::kNoHandle;
    return kScratchReplaced;
  }
  return kOk;
}

// The copy for a file system that keeps no second names: created
// exclusively, written, flushed with its directory; only then is the
// scratch file erased.
Status CopyToName(const std::string& scratch, const FileInfo& written, const std::string& name) {
  platform::Env* env = platform::CurrentEnv();
  Handle from = platform::kNoHandle;
  Status s = OpenWritten(scratch, written, &from);
  if (s != kOk) return s;
  Handle to = platform::kNoHandle;
  s = env->CreateNew(name, &to, platform::kModeShared, platform::NewName::kLowerCase);
  if (s != kOk) {
    env->Close(from);
    return s;
  }
  s = CopyBytes(from, to, 0);
  env->Close(from);
  const Status closed = env->Close(to);
  if (s == kOk) s = closed;
  if (s != kOk) {
    env->Erase(name);
    return s;
  }
  s = CommitDirectoryOf(name);
  // Without its directory flushed the copy may not outlive a power cut:
  // both names stay, for the next run to finish.
  if (s != kOk) return s;
  EraseScratch(scratch, written);
  return kOk;
}

// The second name for a file system without the rename that keeps names.
Status LinkToName(const std::string& scratch, const FileInfo& written, const std::string& name,
                  bool* copied) {
  platform::Env* env = platform::CurrentEnv();
  Status s = env->LinkNew(scratch, name);
  if (s == kInvalidFunction) {
    if (copied != nullptr) *copied = true;
    return CopyToName(scratch, written, name);
  }
  if (s != kOk) return s;
  FileInfo linked;
  if (env->Stat(name, false, &linked) != kOk || !linked.SameEntry(written)) {
    // The scratch name was taken over between the look and the link: the
    // name holds another program's entry, which goes again, not followed.
    if (env->Stat(name, false, &linked) == kOk) env->EraseEntry(name, linked);
    return kScratchReplaced;
  }
  s = CommitDirectoryOf(name);
  if (s != kOk) return s;
  EraseScratch(scratch, written);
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
  if (s == kInvalidFunction) return LinkToName(scratch, written, name, copied);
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

Status FinishPublishing(const std::string& scratch, const FileInfo& written, const std::string& name,
                        uint32_t size, uint32_t checksum, bool* finished) {
  platform::Env* env = platform::CurrentEnv();
  *finished = false;
  FileInfo at_name;
  if (env->Stat(name, false, &at_name) != kOk || at_name.kind != FileInfo::Kind::kRegular) return kOk;
  if (at_name.SameEntry(written)) {
    // The second name was given; the scratch name had not gone yet.
    const Status s = CommitDirectoryOf(name);
    if (s != kOk) return s;
    EraseScratch(scratch, written);
    *finished = true;
    return kOk;
  }
  if (at_name.links != 1 || (at_name.owners_kept && !at_name.ours) ||
      at_name.size > static_cast<int64_t>(size)) {
    return kOk;
  }
  // A copy, whole or cut short: its bytes are the scratch file's first
  // ones. Anything else is another program's file.
  Handle from = platform::kNoHandle;
  Status s = OpenWritten(scratch, written, &from);
  if (s != kOk) return s == kScratchReplaced ? kOk : s;
  Handle to = platform::kNoHandle;
  s = env->Open(name, platform::kModeReadWriteDenyNone, &to);
  if (s != kOk) {
    env->Close(from);
    return kOk;
  }
  FileInfo opened;
  bool ours = env->StatHandle(to, &opened) == kOk && opened.SameEntry(at_name);
  const uint32_t have = static_cast<uint32_t>(at_name.size);
  std::vector<uint8_t> mine(have), theirs(have);
  if (ours && have > 0) {
    ours = platform::ReadExactAt(env, from, 0, mine.data(), have) == kOk &&
           platform::ReadExactAt(env, to, 0, theirs.data(), have) == kOk && mine == theirs;
  }
  if (ours) {
    s = have == size ? env->CommitData(to) : CopyBytes(from, to, have);
    // The whole file now: its size and checksum, as they were written.
    if (s == kOk && have < size) {
      ours = msgstore::HoldsFile(name, size, checksum, &opened);
      if (!ours) s = kWriteFault;
    } else if (s == kOk) {
      ours = util::Crc32(theirs.data(), have) == checksum;
    }
  }
  env->Close(from);
  const Status closed = env->Close(to);
  if (!ours) return s;
  if (s == kOk) s = closed;
  if (s == kOk) s = CommitDirectoryOf(name);
  if (s != kOk) return s;
  EraseScratch(scratch, written);
  *finished = true;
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
  auto give_name = [&] {
    Status r = env->RenameNew(first, second);
    if (r == kInvalidFunction) r = env->LinkNew(first, second);
    return r;
  };
  s = give_name();
  if (s == kFileExists) {
    // Left by a writer killed between the probe's steps; the name is ours.
    env->Erase(second);
    s = give_name();
  }
  env->Erase(second);
  env->Erase(first);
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
