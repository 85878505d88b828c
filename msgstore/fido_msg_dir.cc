// FidoMsgDir: construction, the directory, the trivial operations and the
// header fields (setters, getters, attributes, the DateTime field).
#include "msgstore/fido_msg_dir.h"

#include <algorithm>
#include <new>

#include "platform/exit_actions.h"
#include "util/coding.h"
#include "util/numbers.h"
#include "util/text.h"

namespace vantor::msgstore {

namespace {

// Characters from (1-based) position, as many as the text has.
std::string Chars(const std::string& s, size_t from, size_t count) {
  // The check is needed because substr throws when it starts beyond the end. Chars("12-25", 7, 2)
  // gives an empty string.
  return from - 1 < s.size() ? s.substr(from - 1, count) : std::string();
}

}  // namespace

FidoMsgDir::FidoMsgDir() : work_(new (std::nothrow) MsgWorkArea) {
  // The lines below use work_ without a further check, so they count on RunTimeError not
  // returning.
  if (!work_) platform::RunTimeError(kHeapOverflow);
  work_->directory.clear();
  work_->MsgBuffer.fill(0);
  work_->textPos = kTextStart;
  work_->destAddr.zone = 0;
  work_->origAddr.zone = 0;
  work_->defaultZone = 1;
}

FidoMsgDir::~FidoMsgDir() = default;

// The path is cut before the backslash is added, so the result can be one character longer than
// kMaxDirectoryLength. MessageFileName relies on the separator at the end.
std::string StoreDirectory(const std::string& path) {
  std::string dir = path.substr(0, kMaxDirectoryLength);
  util::AddBackslash(dir);
  return dir;
}

void FidoMsgDir::SetDirectory(const std::string& path) { work_->directory = StoreDirectory(path); }

// The directory is not looked at until a file is read or written.
Status FidoMsgDir::OpenStore() { return kOk; }
Status FidoMsgDir::CloseStore() { return kOk; }
Status FidoMsgDir::SpareSetup(uint16_t, uint16_t) { return kOk; }
void FidoMsgDir::SpareSetting1(uint8_t) {}
int16_t FidoMsgDir::SpareCount() { return 0; }
bool FidoMsgDir::SpareTest() { return true; }

// The parts are joined as they are: the directory must end in its separator and the extension must
// bring its own dot. The number gets no leading zeros.
std::string FidoMsgDir::MessageFileName(int32_t number,
                                        const char* extension) const {
  return work_->directory + util::LongToText(number) + extension;
}

// --- Header encoding. ---

void FidoMsgDir::PutHeaderText(const std::string& text, uint16_t offset) {
  auto& buf = work_->MsgBuffer;
  // Besides refusing the write, this keeps the subtraction below from wrapping around.
  if (offset >= buf.size()) return;
  // One byte is reserved for the NUL, so a text that reaches the end of the buffer is cut. The
  // width of the single field is not known here; callers must cut their text to it.
  size_t n = std::min(text.size(), buf.size() - offset - 1);
  std::copy_n(text.begin(), n, buf.begin() + offset);
  // Bytes of a longer earlier text may remain behind the NUL; HeaderText stops before them.
  buf[offset + n] = 0;
}

// The offset is not checked, so both bytes must lie inside MsgBuffer.
void FidoMsgDir::PutHeaderWord(uint16_t value, uint16_t offset) {
  util::EncodeU16(&work_->MsgBuffer[offset], value);
}

// Unlike the header words, a stamp is stored with the high byte first: 0x01020304 becomes 01 02 03
// 04.
void FidoMsgDir::PutHeaderStamp(uint32_t value, uint16_t offset) {
  util::EncodeBigEndian32(&work_->MsgBuffer[offset], value);
}

// An offset past the buffer reads as 0, which lets HeaderWord work without a check of its own.
uint8_t FidoMsgDir::HeaderByte(uint16_t offset) {
  return offset < work_->MsgBuffer.size() ? work_->MsgBuffer[offset] : 0;
}

// The low byte comes first: 81 01 gives 1 * 256 + 129 = 385.
uint16_t FidoMsgDir::HeaderWord(uint16_t offset) {
  return static_cast<uint16_t>(HeaderByte(static_cast<uint16_t>(offset + 1)) * 256 +
                               HeaderByte(offset));
}

std::string FidoMsgDir::HeaderText(uint16_t offset, uint16_t maxLen) {
  const auto& buf = work_->MsgBuffer;
  std::string text;
  const size_t limit = std::min<size_t>(maxLen, util::kMaxText);
  // maxLen also ends a field that is filled completely and has no NUL, so reading does not run on
  // into the next field.
  for (size_t i = offset; i < buf.size() && text.size() < limit && buf[i] != 0;
       ++i) {
    text.push_back(static_cast<char>(buf[i]));
  }
  return text;
}

// --- Header setters. ---

void FidoMsgDir::SetFromName(const std::string& name) {
  // The cut protects the field that follows, since PutHeaderText itself stops only at the end of
  // the buffer.
  PutHeaderText(name.substr(0, kMaxNameLength), kFromUserNameOffset);
}

void FidoMsgDir::SetToName(const std::string& name) {
  PutHeaderText(name.substr(0, kMaxNameLength), kToUserNameOffset);
}

void FidoMsgDir::SetSubject(const std::string& text) {
  PutHeaderText(text.substr(0, kMaxSubjectLength), kSubjectOffset);
}

void FidoMsgDir::SetCost(uint16_t value) { PutHeaderWord(value, kCostOffset); }

void FidoMsgDir::SetReplyTo(int32_t n) {
  // The header has room for 16 bits, so higher ones are lost: 65537 is stored as 1.
  PutHeaderWord(static_cast<uint16_t>(n), kReplyToOffset);
}

void FidoMsgDir::SetNextReply(int32_t n) {
  PutHeaderWord(static_cast<uint16_t>(n), kNextReplyOffset);
}

// MM-DD-YY becomes "DD Mon YY  " at the start of the DateTime field.
void FidoMsgDir::SetDateText(const std::string& date) {
  // The text is kept in its MM-DD-YY form as well, because GetDateText answers this copy and does
  // not decode the header.
  work_->dateText = date.substr(0, 8);
  // "12-25-95" gives day 25, month 12 and year 95, so "25 Dec 95" and two blanks, 11 characters in
  // all.
  std::string composed = Chars(date, 4, 2) + " " +
                         MonthAbbrev(util::TextToLong(Chars(date, 1, 2))) +
                         " " + Chars(date, 7, 2) + "  ";
  // A date shorter than MM-DD-YY still fills the 11 characters, so no
  // character of an earlier date survives before the time.
  composed = util::PadToWidth(composed, ' ', 11);
  // No NUL is written after the date, so it stays joined to the time behind it, whichever of the
  // two was set first.
  std::copy(composed.begin(), composed.end(),
            work_->MsgBuffer.begin() + kDateTimeOffset);
}

// HH:MM gains ":00"; HH:MM:SS stays as it is.
void FidoMsgDir::SetTimeText(const std::string& time) {
  // The kept copy has no seconds: after "08:05:08" GetTimeText answers "08:05", while the header
  // holds all eight characters.
  work_->timeText = time.substr(0, 5);
  // Adding first and cutting afterwards serves both forms: "08:05" becomes "08:05:00", and
  // "08:05:08:00" is cut back to "08:05:08".
  PutHeaderText((time + ":00").substr(0, 8), kTimeOfDayOffset);
}

// Reads the word, changes the given bit and writes it back, so the other flags survive: clearing
// 0x0001 in 0x0101 leaves 0x0100.
void FidoMsgDir::SetAttribute(uint16_t bit, bool on) {
  uint8_t* p = &work_->MsgBuffer[kAttributeOffset];
  uint16_t word = util::DecodeU16(p);
  util::EncodeU16(p, static_cast<uint16_t>(on ? word | bit : word & ~bit));
}

// If bit holds several flags, one of them being set is enough.
bool FidoMsgDir::HasAttribute(uint16_t bit) {
  return (HeaderWord(kAttributeOffset) & bit) != 0;
}

void FidoMsgDir::SetLocalFlag(bool on) { SetAttribute(kAttrLocal, on); }
void FidoMsgDir::SetReceivedFlag(bool on) { SetAttribute(kAttrReceived, on); }
void FidoMsgDir::SetPrivateFlag(bool on) { SetAttribute(kAttrPrivate, on); }
void FidoMsgDir::SetCrashFlag(bool on) { SetAttribute(kAttrCrash, on); }
void FidoMsgDir::SetKillSentFlag(bool on) { SetAttribute(kAttrKillSent, on); }
void FidoMsgDir::SetSentFlag(bool on) { SetAttribute(kAttrSent, on); }
void FidoMsgDir::SetFileAttachFlag(bool on) { SetAttribute(kAttrFileAttached, on); }
void FidoMsgDir::SetReceiptRequestFlag(bool on) { SetAttribute(kAttrReceiptRequest, on); }
void FidoMsgDir::SetAuditRequestFlag(bool on) { SetAttribute(kAttrAuditRequest, on); }
void FidoMsgDir::SetIsReceiptFlag(bool on) { SetAttribute(kAttrIsReceipt, on); }
void FidoMsgDir::SetFileRequestFlag(bool on) { SetAttribute(kAttrFileRequest, on); }

bool FidoMsgDir::IsLocal() { return HasAttribute(kAttrLocal); }
bool FidoMsgDir::IsCrash() { return HasAttribute(kAttrCrash); }
bool FidoMsgDir::IsKillSent() { return HasAttribute(kAttrKillSent); }
bool FidoMsgDir::IsSent() { return HasAttribute(kAttrSent); }
bool FidoMsgDir::IsFileAttach() { return HasAttribute(kAttrFileAttached); }
bool FidoMsgDir::IsReceiptRequest() { return HasAttribute(kAttrReceiptRequest); }
bool FidoMsgDir::IsAuditRequest() { return HasAttribute(kAttrAuditRequest); }
bool FidoMsgDir::IsReceipt() { return HasAttribute(kAttrIsReceipt); }
bool FidoMsgDir::IsFileRequest() { return HasAttribute(kAttrFileRequest); }
bool FidoMsgDir::IsReceived() { return HasAttribute(kAttrReceived); }
bool FidoMsgDir::IsPrivate() { return HasAttribute(kAttrPrivate); }

// --- Getters. ---

std::string FidoMsgDir::GetFromName() {
  return HeaderText(kFromUserNameOffset, kMaxNameLength);
}
std::string FidoMsgDir::GetToName() {
  return HeaderText(kToUserNameOffset, kMaxNameLength);
}
std::string FidoMsgDir::GetSubject() {
  return HeaderText(kSubjectOffset, kMaxSubjectLength);
}
uint16_t FidoMsgDir::GetCost() { return HeaderWord(kCostOffset); }
// Answers what SetDateText or ParseDateStamp stored last; bytes put into MsgBuffer by other means
// do not show here until the field is parsed.
std::string FidoMsgDir::GetDateText() { return work_->dateText; }
std::string FidoMsgDir::GetTimeText() { return work_->timeText; }
// The stored word is unsigned, so the answer lies between 0 and 65535.
int32_t FidoMsgDir::GetReplyTo() { return HeaderWord(kReplyToOffset); }
int32_t FidoMsgDir::GetNextReply() { return HeaderWord(kNextReplyOffset); }
int32_t FidoMsgDir::GetMessageNumber() { return work_->currentNumber; }
FidoAddress FidoMsgDir::GetOrigAddress() { return work_->origAddr; }
FidoAddress FidoMsgDir::GetDestAddress() { return work_->destAddr; }

int32_t FidoMsgDir::GetLocation() { return GetMessageNumber(); }
void FidoMsgDir::SetLocation(int32_t n) { work_->currentNumber = n; }
// Number 0 stands for no current message.
bool FidoMsgDir::HasCurrent() { return work_->currentNumber != 0; }
void FidoMsgDir::SetDefaultZone(uint16_t zone) { work_->defaultZone = zone; }

// --- The DateTime field of a message that was read. ---

bool FidoMsgDir::ParseDateStamp() {
  // c(i) is character i (from 1) of the field, cut or padded to 20.
  const std::string f = util::PadToWidth(
      HeaderText(kDateTimeOffset, kDateTimeLength), ' ', kDateTimeLength);
  // The padding to a fixed width keeps every position used below valid, even when the field is
  // empty.
  auto c = [&](size_t i) { return f[i - 1]; };
  auto cs = [&](size_t from, size_t to) { return f.substr(from - 1, to - from + 1); };

  std::string time, month, day, year, date;
  // This form must be tested before the next one, which has a blank at position 3 too. In "25 Dec
  // 95  08:05:08" the time starts at 12, and the cut to 16 drops the seconds.
  if (c(3) == ' ' && c(11) == ' ') {         // DD Mon YY  HH:MM:SS
    time = cs(12, 16);
    month = cs(4, 6);
    day = cs(1, 2);
    year = cs(8, 9);
  } else if (c(3) == ' ') {                  // DD Mon YY HH:MM
    time = cs(11, 15);
    month = cs(4, 6);
    day = cs(1, 2);
    year = cs(8, 9);
  } else if (c(4) == ' ') {                  // Www DD Mon YY HH:MM
    // In "Mon 25 Dec 95 08:05" the weekday and its blank move every part four places to the right
    // of the previous form.
    time = cs(15, 19);
    month = cs(8, 10);
    day = cs(5, 6);
    year = cs(12, 13);
  } else if (c(3) == '-') {                  // DD-MM-YYYY HH:MM
    time = cs(12, 16);
    // "25-12-1995 08:05" is put together as "12-" + "25-" + "95". Filling date here skips the
    // month-name step below.
    date = cs(4, 6) + cs(1, 3) + cs(9, 10);
  } else {
    // Nothing has been stored yet, so the earlier date and time texts stay in force.
    return false;
  }
  if (date.empty()) {
    std::string mm = util::LongToText(MonthNumber(month));
    // March gives "3" and becomes "03", which the length check at the end depends on.
    if (mm.size() == 1) mm = "0" + mm;
    date = mm + "-" + day + "-" + year;
  }
  // A day or hour written with a leading blank reads as a leading zero.
  for (size_t i = 0; i < 5 && i < time.size(); ++i) {
    if (time[i] == ' ') time[i] = '0';
  }
  for (size_t i = 0; i < 8 && i < date.size(); ++i) {
    // "12- 5-95" becomes "12-05-95".
    if (date[i] == ' ') date[i] = '0';
  }
  // Both texts are stored before the check, so they change even when the answer is false.
  work_->timeText = time;
  work_->dateText = date;
  // Only the lengths are compared; true means that the layout fitted, not that the characters are
  // digits.
  return date.size() == 8 && time.size() == 5;
}

}  // namespace vantor::msgstore
