// FidoMsgDir: starting a message, numbering, and the operations that
// change files: writing a new message, rewriting and deleting the current
// one.
#include <algorithm>
#include <cctype>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/netmail_publish.h"
#include "msgstore/scratch_names.h"
#include "platform/path_map.h"
#include "util/crc32.h"
#include "util/numbers.h"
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

int32_t FidoMsgDir::NumberAfterTaken(int32_t taken) {
  return std::max<int32_t>(HighestNumber() + 1, taken + 1);
}

std::string NetmailFileName(int32_t number) { return util::LongToText(number) + ".msg"; }

bool IsNetmailFileName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 5 || !platform::EqualsIgnoringCase(name.substr(dot), ".msg")) {
    return false;
  }
  int32_t n = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    n = n * 10 + (name[i] - '0');
  }
  return n >= 1 && n <= kHighestMessageNumber;
}

std::string FidoMsgDir::NetmailName(int32_t number) const { return work_->directory + NetmailFileName(number); }

Status FidoMsgDir::RenameKind(NetmailNumbering::Rename* kind) {
  using Rename = NetmailNumbering::Rename;
  NextFreeNumber();  // ties the numbering to this directory
  if (numbering_ != nullptr && numbering_->rename != Rename::kUnknown) {
    *kind = numbering_->rename;
    return kOk;
  }
  const Status probed = ProbeRename(work_->directory, ScratchStem());
  if (probed != kOk && probed != kInvalidFunction) return probed;
  *kind = probed == kOk ? Rename::kAtomic : Rename::kNone;
  if (numbering_ != nullptr) numbering_->rename = *kind;
  return kOk;
}

std::string FidoMsgDir::ScratchStem() const {
  if (numbering_ != nullptr && !numbering_->scratchStem.empty()) return numbering_->scratchStem;
  // A writer of no installation: the process's own stem, so two writers
  // in one directory never share a name.
  return ProcessScratchStem(platform::CurrentEnv()->ProcessId());
}

// The message is written under a scratch name that no mailer takes for a
// message (not *.MSG) and keeps its handle, so that a batch of them is
// flushed together (FlushStaged).
Status FidoMsgDir::WriteScratch(int slot, StagedMessage* staged) {
  MsgWorkArea& w = *work_;
  *staged = StagedMessage{};
  PutHeaderStamp(util::PackedNow(), kWrittenStampOffset);
  PutHeaderStamp(MessageStamp(w.dateText, w.timeText), kMessageStampOffset);
  platform::Env* env = platform::CurrentEnv();
  const std::string scratch = w.directory + ScratchName(ScratchStem(), slot);
  platform::Handle h = platform::kNoHandle;
  // The name is known to anyone who may write the netmail directory:
  // never through a link someone planted there.
  Status s = platform::CreateAtOwnName(env, scratch, platform::kModeShared, &h);
  if (s != kOk) return s;
  static const uint8_t kEnd = 0;
  s = env->StatHandle(h, &staged->written);
  if (s == kOk) s = platform::WriteExactAt(env, h, 0, w.MsgBuffer.data(), static_cast<uint32_t>(w.textPos));
  if (s == kOk) s = platform::WriteExactAt(env, h, w.textPos, &kEnd, 1);
  if (s != kOk) {
    env->Close(h);
    env->Erase(scratch);
    *staged = StagedMessage{};
    return s;
  }
  staged->scratch = scratch;
  staged->handle = h;
  staged->size = static_cast<uint32_t>(w.textPos) + 1;
  staged->checksum = util::Crc32(&kEnd, 1, util::Crc32(w.MsgBuffer.data(), static_cast<size_t>(w.textPos)));
  return kOk;
}

// The writeback of every file is started before the first flush waits, so
// that the file system commits them together rather than one by one; then
// the directory, which holds their names.
Status FidoMsgDir::FlushStaged(const std::vector<StagedMessage*>& batch, const std::string& directory) {
  // One file needs no head start.
  const bool several = batch.size() > 1;
  platform::Env* env = platform::CurrentEnv();
  for (StagedMessage* m : batch) {
    if (several && m->handle != platform::kNoHandle) env->StartWriteback(m->handle);
  }
  Status result = kOk;
  for (StagedMessage* m : batch) {
    if (m->handle == platform::kNoHandle) continue;
    Status s = env->CommitData(m->handle);
    const Status closed = env->Close(m->handle);
    m->handle = platform::kNoHandle;
    if (s == kOk) s = closed;
    if (s != kOk && result == kOk) result = s;
  }
  if (result == kOk && !directory.empty()) {
    // A file system that cannot sync a directory at all leaves the files'
    // own flushes as the durability there is; a real I/O error still fails.
    const Status synced = env->CommitDirectory(directory);
    if (synced != kInvalidFunction) result = synced;
  }
  return result;
}

Status FidoMsgDir::PublishScratch(StagedMessage* staged) {
  const std::string name = NetmailName(staged->number);
  bool copied = false;
  const Status s = PublishFile(staged->scratch, staged->written, name, &copied);
  // The file system changed its mind since the probe: later messages are
  // written under their numbers.
  if (copied && numbering_ != nullptr) numbering_->rename = NetmailNumbering::Rename::kNone;
  if (s == kOk) {
    staged->scratch.clear();
    staged->name = name;
    work_->currentNumber = staged->number;
  }
  return s;
}

Status FidoMsgDir::CommitDirectory() {
  const Status s = platform::CurrentEnv()->CommitDirectory(work_->directory);
  return s == kInvalidFunction ? kOk : s;
}

// A single message: written, flushed and numbered as a batch of one.
// Where the file system cannot give a new name without replacing, the
// message is created exclusively under its number and written there.
Status FidoMsgDir::StageNewMessage(StagedMessage* staged) {
  *staged = StagedMessage{};
  const int32_t next = NextFreeNumber();
  if (next > kHighestMessageNumber) return kNoFreeNumber;
  work_->currentNumber = next;  // the number it is meant to get
  NetmailNumbering::Rename kind = NetmailNumbering::Rename::kUnknown;
  Status s = RenameKind(&kind);
  if (s != kOk) return s;
  if (kind == NetmailNumbering::Rename::kNone) {
    staged->number = next;
    return WriteUnderNumber(staged);
  }
  s = WriteScratch(0, staged);
  // No journal names the scratch file: its entry need not be durable
  // before the rename, whose directory flush covers both.
  if (s == kOk) s = FlushStaged({staged}, "");
  if (s != kOk) {
    if (!staged->scratch.empty()) platform::CurrentEnv()->Erase(staged->scratch);
    *staged = StagedMessage{};
    return s;
  }
  staged->number = next;
  staged->name = NetmailName(next);
  work_->currentNumber = next;  // the number it is meant to get
  return kOk;
}

Status FidoMsgDir::WriteUnderNumber(StagedMessage* staged) {
  MsgWorkArea& w = *work_;
  platform::Env* env = platform::CurrentEnv();
  PutHeaderStamp(util::PackedNow(), kWrittenStampOffset);
  PutHeaderStamp(MessageStamp(w.dateText, w.timeText), kMessageStampOffset);
  platform::Handle h = platform::kNoHandle;
  std::string name;
  Status s = TakeFreeNumber(staged->number, &name,
                            [&](const std::string& n) { return env->CreateNew(n, &h, platform::kModeShared, platform::NewName::kLowerCase); });
  if (s != kOk) return s;
  staged->number = w.currentNumber;
  staged->name = name;
  s = WriteMessageFile(h, w.textPos, 0);
  if (s == kOk) s = env->StatHandle(h, &staged->written);
  const Status closed = env->Close(h);
  if (s == kOk) s = closed;
  if (s != kOk) env->Erase(name);
  staged->size = static_cast<uint32_t>(w.textPos) + 1;
  static const uint8_t kEnd = 0;
  staged->checksum = util::Crc32(&kEnd, 1, util::Crc32(w.MsgBuffer.data(), static_cast<size_t>(w.textPos)));
  return s;
}

// 0 is answered only for a complete file under its number whose directory
// entry is on the disk.
Status FidoMsgDir::PublishStaged(StagedMessage* staged) {
  platform::Env* env = platform::CurrentEnv();
  Status s = kOk;
  if (!staged->scratch.empty()) {
    s = kFileExists;
    for (int32_t n = staged->number; s == kFileExists;) {
      if (n > kHighestMessageNumber) {
        s = kNoFreeNumber;
        break;
      }
      staged->number = n;
      s = PublishScratch(staged);
      if (s == kFileExists) n = NumberAfterTaken(n);
    }
    if (s != kOk) {
      env->Erase(staged->scratch);
      return s;
    }
  }
  s = CommitDirectory();
  // A message that fails here leaves no file, and its number stays free.
  if (s != kOk) {
    env->Erase(staged->name);
  } else if (numbering_ != nullptr) {
    numbering_->last = std::max(numbering_->last, staged->number);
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
    *name = NetmailName(n);
    work_->currentNumber = n;
    s = take(*name);
    if (s == kFileExists) n = NumberAfterTaken(n);
  }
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
