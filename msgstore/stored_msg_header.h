// The FidoNet stored message (*.MSG): a 190-byte StoredMsgHeader followed
// by the text and one NUL byte. All 16-bit fields are little-endian; the
// two DOS packed stamps at 176 and 180 are stored most significant byte
// first. Zones and points never appear in the header; they travel in the
// INTL, FMPT and TOPT control lines of the text.
#ifndef VANTOR_MSGSTORE_STORED_MSG_HEADER_H_
#define VANTOR_MSGSTORE_STORED_MSG_HEADER_H_

#include <cstdint>
#include <string>

namespace vantor::msgstore {

// StoredMsgHeader offsets.
inline constexpr uint16_t kFromUserNameOffset = 0;   // 36 bytes
inline constexpr uint16_t kToUserNameOffset = 36;    // 36 bytes
inline constexpr uint16_t kSubjectOffset = 72;       // 72 bytes
inline constexpr uint16_t kDateTimeOffset = 144;     // 20 bytes
inline constexpr uint16_t kTimeOfDayOffset = 155;    // HH:MM:SS within DateTime
inline constexpr uint16_t kTimesReadOffset = 164;
inline constexpr uint16_t kDestNodeOffset = 166;
inline constexpr uint16_t kOrigNodeOffset = 168;
inline constexpr uint16_t kCostOffset = 170;
inline constexpr uint16_t kOrigNetOffset = 172;
inline constexpr uint16_t kDestNetOffset = 174;
inline constexpr uint16_t kMessageStampOffset = 176;  // big-endian
inline constexpr uint16_t kWrittenStampOffset = 180;  // big-endian
inline constexpr uint16_t kReplyToOffset = 184;
inline constexpr uint16_t kAttributeOffset = 186;
inline constexpr uint16_t kNextReplyOffset = 188;
inline constexpr int32_t kStoredMsgHeaderSize = 190;

// Longest texts of the header's name fields (each field has a NUL after).
inline constexpr size_t kMaxNameLength = 35;
inline constexpr size_t kMaxSubjectLength = 71;
inline constexpr uint16_t kDateTimeLength = 20;

// MsgBuffer: the header, then at most 32,811 bytes of text.
inline constexpr int32_t kMsgBufferSize = 33001;
inline constexpr int32_t kTextStart = kStoredMsgHeaderSize;

// Attribute bits.
inline constexpr uint16_t kAttrPrivate = 0x0001;
inline constexpr uint16_t kAttrCrash = 0x0002;
inline constexpr uint16_t kAttrReceived = 0x0004;
inline constexpr uint16_t kAttrSent = 0x0008;
inline constexpr uint16_t kAttrFileAttached = 0x0010;
inline constexpr uint16_t kAttrInTransit = 0x0020;
inline constexpr uint16_t kAttrOrphan = 0x0040;
inline constexpr uint16_t kAttrKillSent = 0x0080;
inline constexpr uint16_t kAttrLocal = 0x0100;
inline constexpr uint16_t kAttrHoldForPickup = 0x0200;
inline constexpr uint16_t kAttrFileRequest = 0x0800;
inline constexpr uint16_t kAttrReceiptRequest = 0x1000;
inline constexpr uint16_t kAttrIsReceipt = 0x2000;
inline constexpr uint16_t kAttrAuditRequest = 0x4000;
inline constexpr uint16_t kAttrFileUpdateRequest = 0x8000;

inline constexpr char kCtrlA = '\x01';
inline constexpr char kCR = '\r';
inline constexpr char kLF = '\n';
inline constexpr char kSoftCR = '\x8D';

// Text that the body of a stored message holds as text and nothing else: a
// ^A, which would begin a control line, becomes "@", and a NUL, which
// would end the text there, a blank.
std::string PlainText(const std::string& text);

// "Jan" to "Dec" for 1 to 12, "???" for anything else.
std::string MonthAbbrev(int32_t n);
// 1 to 12 for the abbreviations in any letter case, 0 for anything else.
int32_t MonthNumber(const std::string& s);

// The message number of a file name: the part before the first "." when
// it is a number (decimal, or "$" and hex, with an optional sign).
bool MessageNumberFromName(const std::string& name, int32_t* number);

// The DOS packed date and time of a message from its MM-DD-YY and HH:MM
// texts, seconds 0; years 79 and below are 20xx, 80 and above 19xx.
uint32_t MessageStamp(const std::string& dateText, const std::string& timeText);

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_STORED_MSG_HEADER_H_
