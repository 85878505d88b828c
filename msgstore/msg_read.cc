// FidoMsgDir: finding messages by number, loading one, and the addressee
// search. The seeks search the directory afresh each time, because other
// programs may add or delete message files between two of them; they open
// no file.
#include <cstdint>
#include <optional>

#include "msgstore/fido_msg_dir.h"
#include "util/text.h"

namespace vantor::msgstore {

void FidoMsgDir::ForEachMessageNumber(
    const std::function<void(int32_t)>& visit) {
  MsgWorkArea& w = *work_;
  platform::Env* env = platform::CurrentEnv();
  platform::DirEntry entry;
  Status s = env->FindFirst(w.directory + "*.MSG", kMsgSearchAttributes,
                            &w.searchState, &entry);
  while (s == kOk) {
    w.foundName = entry.name;
    int32_t number = 0;
    if (MessageNumberFromName(entry.name, &number)) visit(number);
    s = env->FindNext(&w.searchState, &entry);
  }
}

void FidoMsgDir::SeekNext() {
  const int64_t from = static_cast<int64_t>(work_->currentNumber) + 1;
  std::optional<int32_t> best;
  ForEachMessageNumber([&](int32_t v) {
    if (v >= from && (!best || v < *best)) best = v;
  });
  work_->currentNumber = best.value_or(0);
}

void FidoMsgDir::SeekPrevious() {
  const int64_t from = static_cast<int64_t>(work_->currentNumber) - 1;
  std::optional<int32_t> best;
  ForEachMessageNumber([&](int32_t v) {
    if (v >= 1 && v <= from && (!best || v > *best)) best = v;
  });
  work_->currentNumber = best.value_or(0);
}

void FidoMsgDir::SeekFrom(int32_t n) {
  work_->currentNumber = n == INT32_MIN ? n : n - 1;
  SeekNext();
}

int32_t FidoMsgDir::CountMessages() {
  int32_t count = 0;
  ForEachMessageNumber([&](int32_t) { ++count; });
  return count;
}

bool FidoMsgDir::MessageMissing() {
  return !FileExistsByName(MessageFileName(work_->currentNumber, ".MSG"));
}

void FidoMsgDir::ReadCurrent() {
  MsgWorkArea& w = *work_;
  auto& buf = w.MsgBuffer;
  lineWrapped = false;
  const std::string name = MessageFileName(w.currentNumber, ".MSG");

  w.lastError = FileExistsByName(name) ? kOk : NoMessageCode;
  if (w.lastError == kOk && !BindFileName(w.messageFile, name)) {
    w.lastError = BlockIoResult();
  }
  if (w.lastError == kOk) {
    SetFileOpenMode(platform::kModeReadDenyNone);
    if (!OpenRetrying(w.messageFile, 1)) w.lastError = BlockIoResult();
  }
  buf.fill(0);
  uint32_t got = 0;
  if (w.lastError == kOk &&
      !ReadRetrying(w.messageFile, buf.data(), kMsgBufferSize, &got)) {
    w.lastError = BlockIoResult();
  }
  CloseBlockFile(w.messageFile);  // a failed close changes nothing read
  if (w.lastError != kOk) {
    // A message that could not be read in full reads as empty.
    buf.fill(0);
    got = 0;
  }
  w.readLimit = static_cast<uint16_t>(got);

  w.endOfText = false;
  w.textEnd = 0;
  w.destAddr.zone = w.origAddr.zone = static_cast<int16_t>(w.defaultZone);
  w.destAddr.point = w.origAddr.point = 0;
  w.origAddr.net = static_cast<int16_t>(HeaderWord(kOrigNetOffset));
  w.origAddr.node = static_cast<int16_t>(HeaderWord(kOrigNodeOffset));
  w.destAddr.net = static_cast<int16_t>(HeaderWord(kDestNetOffset));
  w.destAddr.node = static_cast<int16_t>(HeaderWord(kDestNodeOffset));
  w.textPos = kTextStart;
  if (w.lastError != kOk) return;

  if (!ParseDateStamp()) {
    w.dateText = "09-06-89";
    w.timeText = "19:76";
  }

  // Every line is offered to ParseControlLine once, its first 128
  // characters; the rest of a longer line is stepped over. A later INTL,
  // TOPT or FMPT line overrides an earlier one.
  const int32_t bytes_read = w.readLimit;
  for (;;) {
    ParseControlLine(NextTextLine(128));
    if (LastLineWrapped()) {
      while (w.textPos < bytes_read && buf[w.textPos] != 0 &&
             buf[w.textPos] != kCR) {
        ++w.textPos;
      }
      if (w.textPos < bytes_read && buf[w.textPos] == kCR) ++w.textPos;
      lineWrapped = false;  // what follows is a new line
    }
    if (w.textPos >= bytes_read) {
      w.textEnd = bytes_read;
      break;
    }
    if (buf[w.textPos] == 0) {
      w.textEnd = w.textPos;
      break;
    }
  }

  w.readLimit = static_cast<uint16_t>(w.textEnd);
  w.textPos = kTextStart;
  w.endOfText = false;
  lineWrapped = false;
}

void FidoMsgDir::StartAddresseeSearch(const std::string& name1,
                                      const std::string& name2) {
  work_->searchName1 = util::UpperCopy(name1).substr(0, kMaxNameLength);
  work_->searchName2 = util::UpperCopy(name2).substr(0, kMaxNameLength);
  work_->currentNumber = 0;
  ContinueAddresseeSearch();
}

// Messages marked Received are never found.
void FidoMsgDir::ContinueAddresseeSearch() {
  MsgWorkArea& w = *work_;
  bool found = false;
  if (w.currentNumber == INT32_MAX) {
    w.currentNumber = 0;
    return;
  }
  SeekFrom(w.currentNumber + 1);
  while (w.currentNumber != 0 && !found) {
    ReadCurrent();
    const std::string to = util::UpperCopy(GetToName());
    found = to == w.searchName1 || to == w.searchName2;
    if (IsReceived()) found = false;
    if (!found) {
      SeekNext();
      if (!HasCurrent()) break;
    }
  }
}

bool FidoMsgDir::AddresseeFound() { return HasCurrent(); }

}  // namespace vantor::msgstore
