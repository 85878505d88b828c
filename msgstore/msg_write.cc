// FidoMsgDir: starting a message, numbering, and the operations that
// change files: writing a new message, rewriting and deleting the current
// one.
#include <algorithm>

#include "msgstore/fido_msg_dir.h"
#include "util/packed_date.h"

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

// The number is chosen by a directory search that holds no lock, so the
// file is created exclusively: a name that another program took since the
// search is left alone and the next number is tried. A file that could not
// be written in full is removed again, so that no mailer sends half a
// message, and 0 is answered only for a complete file whose directory
// entry is on the disk.
Status FidoMsgDir::WriteNewMessage() {
  MsgWorkArea& w = *work_;
  const int32_t highest = std::max<int32_t>(HighestNumber(), 1);
  if (highest >= kHighestMessageNumber) return kNoFreeNumber;

  PutHeaderStamp(util::PackedNow(), kWrittenStampOffset);
  PutHeaderStamp(MessageStamp(w.dateText, w.timeText), kMessageStampOffset);

  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  std::string name;
  Status s = kFileExists;
  for (int32_t n = highest + 1; s == kFileExists; ++n) {
    if (n > kHighestMessageNumber) return kNoFreeNumber;
    name = MessageFileName(n, ".Msg");
    w.currentNumber = n;
    s = env->CreateNew(name, &h);
  }
  if (s != kOk) return s;

  s = WriteMessageFile(h, w.textPos, 0);
  const Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s == kOk) {
    // A file system that cannot sync a directory at all leaves the file's
    // own flush as the durability there is; a real I/O error still fails.
    const Status synced = env->CommitDirectory(w.directory);
    if (synced != kInvalidFunction) s = synced;
  }
  if (s != kOk) env->Erase(name);
  return s;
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

  if (env->Create(scratch, &h) != kOk) return;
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
