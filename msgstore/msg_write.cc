// FidoMsgDir: starting a message, numbering, and the operations that
// change files: writing a new message, rewriting and deleting the current
// one.
#include <algorithm>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "util/packed_date.h"
#include "util/text.h"

namespace vantor::msgstore {

void FidoMsgDir::StartNewMessage() {
  work_->MsgBuffer.fill(0);
  work_->textPos = kTextStart;
  work_->destAddr.zone = work_->destAddr.point = 0;
  work_->origAddr.zone = work_->origAddr.point = 0;
}

int32_t FidoMsgDir::HighestNumber() {
  int32_t highest = 1;
  ForEachMessageNumber([&](int32_t number) {
    const int32_t value = static_cast<uint16_t>(number);
    if (value > highest) highest = value;
  });
  return highest;
}

Status FidoMsgDir::WriteMessageFile(platform::Handle h, int32_t count,
                                    uint8_t last) {
  platform::Env* env = platform::CurrentEnv();
  Status s = platform::WriteExact(env, h, work_->MsgBuffer.data(),
                                  static_cast<uint32_t>(count));
  if (s == kOk) s = platform::WriteExact(env, h, &last, 1);
  // The exporter deletes the BBS message once this answers 0, so the data
  // must be on the disk by then, not in a cache.
  if (s == kOk) s = env->Commit(h);
  return s;
}

int32_t FidoMsgDir::NextFreeNumber() {
  NetmailNumbering* memory = numbering_;
  if (memory != nullptr && memory->directory == work_->directory && memory->last > 0) {
    return memory->last + 1;
  }
  const int32_t next = std::max<int32_t>(HighestNumber(), 1) + 1;
  if (memory != nullptr) {
    memory->directory = work_->directory;
    memory->last = next - 1;
    memory->rename = NetmailNumbering::Rename::kUnknown;
  }
  return next;
}

// The message is written and flushed under a scratch name that no mailer
// takes for a message (not *.MSG); PublishStaged then gives it its number
// in one step that never replaces a file, so a writer killed half-way
// leaves no partial message for a mailer to send. Where the file system
// cannot give a new name that way, the message is created exclusively
// under its number and written there.
Status FidoMsgDir::StageNewMessage(StagedMessage* staged) {
  MsgWorkArea& w = *work_;
  *staged = StagedMessage{};
  const int32_t next = NextFreeNumber();
  if (next > kHighestMessageNumber) return kNoFreeNumber;

  PutHeaderStamp(util::PackedNow(), kWrittenStampOffset);
  PutHeaderStamp(MessageStamp(w.dateText, w.timeText), kMessageStampOffset);
  w.currentNumber = next;  // the number it is meant to get
  staged->number = next;
  staged->name = MessageFileName(next, ".Msg");

  using Rename = NetmailNumbering::Rename;
  platform::Env* env = platform::CurrentEnv();
  if (numbering_ != nullptr && numbering_->rename == Rename::kNone) {
    return WriteUnderNumber(staged);
  }
  platform::Handle h = platform::kNoHandle;
  const std::string scratch = ScratchFileName();
  // The name is known to anyone who may write the netmail directory:
  // never through a link someone planted there.
  Status s = platform::CreateAtOwnName(env, scratch, platform::kModeShared, &h);
  if (s != kOk) return s;
  s = env->StatHandle(h, &staged->written);
  if (s == kOk) s = WriteMessageFile(h, w.textPos, 0);
  Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s != kOk) {
    env->Erase(scratch);
    return s;
  }
  staged->scratch = scratch;

  if (numbering_ != nullptr && numbering_->rename == Rename::kUnknown) {
    // Once a run: can this directory rename without replacing?
    const std::string probe = ProbeName(scratch);
    s = env->RenameNew(scratch, probe);
    if (s == kFileExists) {
      // Left by a writer killed between the probe's two renames; the name
      // is this store's own.
      env->Erase(probe);
      s = env->RenameNew(scratch, probe);
    }
    if (s == kOk) s = env->RenameNew(probe, scratch);
    if (s == kInvalidFunction) {
      numbering_->rename = Rename::kNone;
      env->Erase(scratch);
      staged->scratch.clear();
      return WriteUnderNumber(staged);
    }
    if (s != kOk) {
      env->Erase(probe);
      env->Erase(scratch);
      *staged = StagedMessage{};
      return s;
    }
    numbering_->rename = Rename::kAtomic;
  }
  return kOk;
}

Status FidoMsgDir::WriteUnderNumber(StagedMessage* staged) {
  MsgWorkArea& w = *work_;
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  std::string name;
  Status s = TakeFreeNumber(staged->number, &name,
                            [&](const std::string& n) { return env->CreateNew(n, &h, platform::kModeShared); });
  if (s != kOk) return s;
  staged->number = w.currentNumber;
  staged->name = name;
  s = WriteMessageFile(h, w.textPos, 0);
  const Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s != kOk) env->Erase(name);
  return s;
}

// 0 is answered only for a complete file under its number whose directory
// entry is on the disk.
Status FidoMsgDir::PublishStaged(StagedMessage* staged) {
  platform::Env* env = platform::CurrentEnv();
  Status s = kOk;
  if (!staged->scratch.empty()) {
    std::string name;
    // The netmail directory may be writable by others: whatever took the
    // scratch name since the file was written is not published. A rename
    // takes a name, not a file, so the file under the new name is looked
    // at again afterwards.
    platform::FileInfo at_scratch;
    if (env->Stat(staged->scratch, false, &at_scratch) != kOk ||
        !at_scratch.SameEntry(staged->written)) {
      return kScratchReplaced;
    }
    s = TakeFreeNumber(staged->number, &name,
                       [&](const std::string& n) { return env->RenameNew(staged->scratch, n); });
    if (s == kOk) {
      platform::FileInfo published;
      if (env->Stat(name, false, &published) != kOk || !published.SameEntry(staged->written)) {
        env->Erase(name);  // another program's entry, moved here: removed, not followed
        return kScratchReplaced;
      }
    }
    if (s == kInvalidFunction) {
      // The file system changed its mind since the probe: write the
      // message under its number after all.
      if (numbering_ != nullptr) numbering_->rename = NetmailNumbering::Rename::kNone;
      s = WriteUnderNumber(staged);
      if (s == kOk) env->Erase(staged->scratch);
    } else if (s == kOk) {
      staged->number = work_->currentNumber;
      staged->name = name;
    }
    if (s != kOk) {
      env->Erase(staged->scratch);
      return s;
    }
    staged->scratch.clear();
  }
  // A file system that cannot sync a directory at all leaves the file's
  // own flush as the durability there is; a real I/O error still fails.
  const Status synced = env->CommitDirectory(work_->directory);
  if (synced != kInvalidFunction) s = synced;
  // A message that fails here leaves no file, and its number stays free.
  if (s != kOk) {
    env->Erase(staged->name);
  } else if (numbering_ != nullptr) {
    numbering_->last = staged->number;
  }
  return s;
}

Status FidoMsgDir::WriteNewMessage() {
  StagedMessage staged;
  const Status s = StageNewMessage(&staged);
  if (s != kOk) return s;
  return PublishStaged(&staged);
}

// A name that another program took since the number was chosen sends the
// search back to the directory: the message goes after the highest number
// there, never over a file.
Status FidoMsgDir::TakeFreeNumber(int32_t from, std::string* name,
                                  const std::function<Status(const std::string&)>& take) {
  Status s = kFileExists;
  for (int32_t n = from; s == kFileExists;) {
    if (n > kHighestMessageNumber) return kNoFreeNumber;
    *name = MessageFileName(n, ".Msg");
    work_->currentNumber = n;
    s = take(*name);
    if (s == kFileExists) n = std::max<int32_t>(HighestNumber() + 1, n + 1);
  }
  return s;
}

std::string FidoMsgDir::ScratchFileName() const {
  if (numbering_ != nullptr && !numbering_->scratchName.empty()) {
    return work_->directory + numbering_->scratchName;
  }
  // A writer of no installation: the process's own name, so two writers
  // in one directory never share it.
  return work_->directory + ProcessScratchName(platform::CurrentEnv()->ProcessId());
}

// The new contents go to a scratch file that then replaces the message, so
// a rewrite that fails half-way (a full disk) leaves the old message whole.
void FidoMsgDir::RewriteCurrent() {
  MsgWorkArea& w = *work_;
  if (w.currentNumber == 0) return;  // no current message to rewrite
  platform::Env* env = platform::CurrentEnv();
  const std::string name = MessageFileName(w.currentNumber, ".Msg");
  const std::string scratch = MessageFileName(w.currentNumber, ".$$$");

  // A message file that may not be written (read-only) stays as it is.
  platform::Handle h = platform::kNoHandle;
  Status s = env->Open(name, platform::kModeReadWriteDenyNone, &h);
  if (s == kOk) {
    env->Close(h);
  } else if (s != kFileNotFound) {
    return;
  }

  if (platform::CreateAtOwnName(env, scratch, platform::kModeShared, &h) != kOk) return;
  const uint8_t last = w.textPos < kMsgBufferSize ? w.MsgBuffer[w.textPos] : 0;
  s = WriteMessageFile(h, w.textPos, last);
  const Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s == kOk) s = env->Rename(scratch, name);
  if (s == kOk) {
    env->CommitDirectory(w.directory);
  } else {
    env->Erase(scratch);
  }
}

Status FidoMsgDir::DeleteCurrent() {
  return platform::CurrentEnv()->Erase(
      MessageFileName(work_->currentNumber, ".MSG"));
}

}  // namespace vantor::msgstore
