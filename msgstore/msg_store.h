// The netmail message store: one object with a virtual interface over a
// directory of FidoNet stored messages (*.MSG). The slot order of the
// operations is fixed; slot 0 is the destructor. Six operations have their
// body here; every other one belongs to an implementation (FidoMsgDir).
//
// Results named Status are status codes (0 = success); bool results are
// yes/no answers; numbers, positions and counts are int32_t.
#ifndef VANTOR_MSGSTORE_MSG_STORE_H_
#define VANTOR_MSGSTORE_MSG_STORE_H_

#include <cstdint>
#include <string>

#include "platform/status.h"
#include "util/fido_address.h"

namespace vantor::msgstore {

using util::FidoAddress;

// The contract for working on one message at a time. To create one, StartNewMessage comes first,
// then the header setters and appends fill it, and WriteNewMessage puts it on disk under a number
// of its own. To read one, ReadCurrent loads the current message, and the text then comes by
// character or by wrapped line. Appending and reading in FidoMsgDir share one buffer and one text
// position, so a switch from reading to writing must put the position right first. Operations call
// each other through the virtual interface, so overriding one also changes those built on it.
class MsgStore {
 public:
  MsgStore() = default;
  // A copy made through this base would take lineWrapped along but none of the implementation's
  // own state.
  MsgStore(const MsgStore&) = delete;
  MsgStore& operator=(const MsgStore&) = delete;

  virtual ~MsgStore();                                          // 0

  virtual void SetDirectory(const std::string& path) = 0;       // 1
  // Neither opens nor closes anything; each answers 0.
  virtual Status OpenStore() = 0;                               // 2
  virtual Status CloseStore() = 0;                              // 3
  virtual Status SpareSetup(uint16_t a, uint16_t b) = 0;        // 4
  virtual bool SpareQuery1();                                   // 5
  virtual bool SpareQuery2();                                   // 6
  virtual bool SpareQuery3();                                   // 7

  // Header setters.
  virtual void SetDestAddress(FidoAddress addr) = 0;            // 8
  // Both address setters also append to the text. A nonzero point adds a TOPT or FMPT line, and a
  // setter that finds the other address's zone nonzero adds an INTL line. Destination 2:250/1 and
  // then origin 2:250/7.3 give FMPT 3, then INTL 2:250/1 2:250/7.3. A repeated call appends again,
  // so set each address once per message.
  virtual void SetOrigAddress(FidoAddress addr) = 0;            // 9
  virtual void SetFromName(const std::string& name) = 0;        // 10
  virtual void SetToName(const std::string& name) = 0;          // 11
  virtual void SetSubject(const std::string& text) = 0;         // 12
  virtual void SetCost(uint16_t value) = 0;                     // 13
  virtual void SetReplyTo(int32_t n) = 0;                       // 14
  virtual void SetNextReply(int32_t n) = 0;                     // 15
  virtual void SetDateText(const std::string& date) = 0;        // 16
  virtual void SetTimeText(const std::string& time) = 0;        // 17
  virtual void SetLocalFlag(bool on) = 0;                       // 18
  virtual void SetReceivedFlag(bool on) = 0;                    // 19
  virtual void SetPrivateFlag(bool on) = 0;                     // 20
  virtual void SetCrashFlag(bool on) = 0;                       // 21
  virtual void SetKillSentFlag(bool on) = 0;                    // 22
  virtual void SetSentFlag(bool on) = 0;                        // 23
  virtual void SetFileAttachFlag(bool on) = 0;                  // 24
  virtual void SetReceiptRequestFlag(bool on) = 0;              // 25
  virtual void SetAuditRequestFlag(bool on) = 0;                // 26
  virtual void SetIsReceiptFlag(bool on) = 0;                   // 27
  virtual void SetFileRequestFlag(bool on) = 0;                 // 28

  // Building the text, and writing.
  virtual void AppendText(const std::string& s) = 0;            // 29
  // Text, lines and the setters' control lines all arrive here one character at a time. A full
  // buffer drops the character without reporting it.
  virtual void AppendChar(char c) = 0;                          // 30
  virtual void AppendLine(const std::string& s) = 0;            // 31
  virtual void AppendControlLine(const std::string& s);         // 32
  // The text position decides where the file ends: the bytes before it are written, then one zero
  // byte. The number is one above the highest known, so an empty directory gives 2, and a number
  // that turns out to be taken moves the message further up. The chosen number becomes the current
  // one, even when a later step fails.
  virtual Status WriteNewMessage() = 0;                         // 33

  // Reading the text.
  virtual char NextTextChar() = 0;                              // 34
  // Turns true only when a read meets the end, not when the last character is handed out. After
  // "abc" the fourth NextTextChar sets it.
  virtual bool TextExhausted() = 0;                             // 35
  // maxLen is held between 1 and 255. A full line is cut after its last blank and the position
  // goes back there: "ab cd" at 5 gives "ab ", then "cd". An empty result may be a blank line, so
  // callers need TextExhausted to tell it from the end.
  virtual std::string NextTextLine(uint16_t maxLen) = 0;        // 36
  virtual bool LastLineWrapped() = 0;                           // 37

  // Header getters.
  virtual std::string GetFromName() = 0;                        // 38
  virtual std::string GetToName() = 0;                          // 39
  virtual std::string GetSubject() = 0;                         // 40
  virtual uint16_t GetCost() = 0;                               // 41
  virtual std::string GetDateText() = 0;                        // 42
  virtual std::string GetTimeText() = 0;                        // 43
  virtual int32_t GetReplyTo() = 0;                             // 44
  virtual int32_t GetNextReply() = 0;                           // 45
  virtual int32_t GetMessageNumber() = 0;                       // 46
  virtual FidoAddress GetOrigAddress() = 0;                     // 47
  virtual FidoAddress GetDestAddress() = 0;                     // 48
  virtual bool IsLocal() = 0;                                   // 49
  virtual bool IsCrash() = 0;                                   // 50
  virtual bool IsKillSent() = 0;                                // 51
  virtual bool IsSent() = 0;                                    // 52
  virtual bool IsFileAttach() = 0;                              // 53
  virtual bool IsReceiptRequest() = 0;                          // 54
  virtual bool IsAuditRequest() = 0;                            // 55
  virtual bool IsReceipt() = 0;                                 // 56
  virtual bool IsFileRequest() = 0;                             // 57
  virtual bool IsReceived() = 0;                                // 58
  virtual bool IsPrivate() = 0;                                 // 59
  virtual bool MessageMissing() = 0;                            // 60
  virtual bool SpareTest() = 0;                                 // 61

  // Position, reading and seeking.
  virtual int32_t GetLocation() = 0;                            // 62
  virtual void SetLocation(int32_t n) = 0;                      // 63
  virtual void ReadCurrent() = 0;                               // 64
  // Also clears the end mark and the wrap flag, so the first line keeps a leading blank.
  virtual void RewindText() = 0;                                // 65
  // Zeroes header and text and clears the zones and points. A zone left from the previous message
  // would make the first address setter write an INTL line too early.
  virtual void StartNewMessage() = 0;                           // 66
  virtual void SeekFrom(int32_t n) = 0;                         // 67
  virtual void SeekNext() = 0;                                  // 68
  virtual void SeekPrevious() = 0;                              // 69
  virtual bool HasCurrent() = 0;                                // 70
  virtual void StartAddresseeSearch(const std::string& name1,
                                    const std::string& name2) = 0;  // 71
  virtual void ContinueAddresseeSearch() = 0;                   // 72
  virtual bool AddresseeFound() = 0;                            // 73
  // At least 1, for a directory without messages too.
  virtual int32_t HighestNumber() = 0;                          // 74
  virtual void SpareSetting1(uint8_t value) = 0;                // 75
  virtual int16_t SpareCount() = 0;                             // 76
  // Returns no status; a read-only message is left alone, and a missing file is created anew. The
  // length again follows the text position, so it must stand at the end of the text.
  virtual void RewriteCurrent() = 0;                            // 77
  virtual Status DeleteCurrent() = 0;                           // 78
  virtual void SpareSetting2(uint8_t value);                    // 79
  virtual int32_t CountMessages() = 0;                          // 80

  // Last-read pointers.
  virtual int32_t GetLastRead(int32_t user) = 0;                // 81
  virtual void SetLastRead(int32_t user, int32_t value) = 0;    // 82

  // No other number: the message number itself.
  virtual int32_t GetAltNumber();                               // 83
  virtual int32_t GetTextPosition() = 0;                        // 84
  // Moves the position only. Once the end mark is set, NextTextLine keeps returning empty lines
  // until RewindText clears it.
  virtual void SetTextPosition(int32_t p) = 0;                  // 85
  // Serves messages without an INTL line. An INTL address that lacks a zone gives zone 0 instead.
  virtual void SetDefaultZone(uint16_t zone) = 0;               // 86

  // Control lines of a message that is read.
  virtual void SkipLineStart() = 0;                             // 87
  // Takes only the zones; net and node stay as the header has them. The keyword must come first,
  // so a leading ^A makes the line unrecognized.
  virtual void ParseIntlLine(const std::string& line) = 0;      // 88
  // A value that is no number leaves the earlier point in place.
  virtual void ParsePointLine(const std::string& line) = 0;     // 89
  // Strips one line feed, then one ^A, and offers the rest to both parsers. Lines with other
  // keywords change nothing, so each line of a message can be passed in.
  virtual void ParseControlLine(const std::string& line) = 0;   // 90

  // Header decoding.
  virtual bool ParseDateStamp() = 0;                            // 91
  virtual uint16_t HeaderWord(uint16_t offset) = 0;             // 92
  // The offset counts from the start of the whole buffer, header included, so text bytes can be
  // reached too.
  virtual uint8_t HeaderByte(uint16_t offset) = 0;              // 93
  virtual std::string HeaderText(uint16_t offset, uint16_t maxLen) = 0;  // 94

 protected:
  // True when the last line from NextTextLine ended at its maximum length.
  bool lineWrapped = false;
};

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_MSG_STORE_H_
