// FidoMsgDir: the message store over a directory of numbered *.MSG files.
// All of its state lives in a MsgWorkArea allocated at construction; one
// message at a time is held in MsgBuffer, whether it is being built or was
// read. Operations reach one another through the MsgStore interface, so a
// type derived from FidoMsgDir that replaces one changes all built on it.
#ifndef VANTOR_MSGSTORE_FIDO_MSG_DIR_H_
#define VANTOR_MSGSTORE_FIDO_MSG_DIR_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msgstore/block_io.h"
#include "msgstore/msg_store.h"
#include "msgstore/stored_msg_header.h"
#include "platform/env.h"

namespace vantor::msgstore {

// ReadCurrent's internal result for a number without a file.
inline constexpr Status NoMessageCode = 200;
// WriteNewMessage's answer when no message number is left: the highest
// number in the directory is already 65535 (DOS "cannot make directory
// entry").
inline constexpr Status kNoFreeNumber = kCannotMakeEntry;
// Another program put something else at the scratch name after the
// message was written there; nothing was published.
inline constexpr Status kScratchReplaced = kSharingViolation;
// Message numbers are unsigned 16-bit values.
inline constexpr int32_t kHighestMessageNumber = 65535;
// Directory searches for message files: read-only and archive files.
inline constexpr uint8_t kMsgSearchAttributes = 0x21;
// Longest directory that SetDirectory keeps, before its backslash.
inline constexpr size_t kMaxDirectoryLength = 110;

// What a run remembers of a netmail directory between its writes, so that
// a message costs no directory search: the last number it gave there, and
// whether the file system renames without replacing. A store uses it only
// when its owner hands it one; without it every write searches afresh.
struct NetmailNumbering {
  enum class Rename { kUnknown, kAtomic, kNone };
  std::string directory;  // the store directory it belongs to
  int32_t last = 0;       // 0: the directory was not searched yet
  Rename rename = Rename::kUnknown;
  // The stem of the scratch files' names (see scratch_names.h); empty:
  // this process's own.
  std::string scratchStem;
};

// A new message that is written and flushed but has no number yet: under
// its scratch name, which no mailer takes for a message. Where the file
// system cannot rename without replacing, it is already under its number
// (scratch empty) and only the directory is left to sync.
struct StagedMessage {
  std::string scratch;
  std::string name;        // the name it is meant to get, or has
  int32_t number = 0;
  // The file that was written under the scratch name: only that file is
  // given the number, whatever another program put at the name since.
  platform::FileInfo written;
  uint32_t size = 0;       // its bytes, and their CRC-32
  uint32_t checksum = 0;
  // Open from WriteScratch until FlushStaged.
  platform::Handle handle = platform::kNoHandle;
};

// The directory a store set to path works in: its first
// kMaxDirectoryLength characters, with a backslash at the end unless empty.
std::string StoreDirectory(const std::string& path);

// The name of the file of message number n that this store writes: the
// number and ".msg", in lower case, the spelling a new name gets on the
// disk (see path_map.h), so that every later use finds the file under its
// exact name, without a search of the directory.
std::string NetmailFileName(int32_t number);
// Whether a name is one that NetmailFileName gives, of a number from 1 to
// kHighestMessageNumber, in any letter case.
bool IsNetmailFileName(const std::string& name);

struct MsgWorkArea {
  BlockFile messageFile;      // open only inside one operation
  int32_t textPos = 0;        // append and read position in MsgBuffer
  std::string foundName;      // last name found by SeekNext/SeekPrevious
  Status lastError = kOk;     // ReadCurrent's internal result
  std::string directory;      // ends in a backslash unless empty
  std::array<uint8_t, kMsgBufferSize> MsgBuffer{};
  FidoAddress destAddr;
  FidoAddress origAddr;
  int32_t textEnd = 0;        // end of the readable text after ReadCurrent
  uint16_t readLimit = 0;     // bytes read; then the end of readable text
  uint16_t defaultZone = 1;
  std::string dateText;       // MM-DD-YY
  std::string timeText;       // HH:MM
  bool endOfText = false;
  int32_t currentNumber = 0;  // 0: no current message
  platform::DirSearch searchState;
  std::string searchName1;    // upper case
  std::string searchName2;
};

class FidoMsgDir : public MsgStore {
 public:
  FidoMsgDir();
  ~FidoMsgDir() override;

  void SetDirectory(const std::string& path) override;
  Status OpenStore() override;
  Status CloseStore() override;
  Status SpareSetup(uint16_t a, uint16_t b) override;

  void SetDestAddress(FidoAddress addr) override;
  void SetOrigAddress(FidoAddress addr) override;
  void SetFromName(const std::string& name) override;
  void SetToName(const std::string& name) override;
  void SetSubject(const std::string& text) override;
  void SetCost(uint16_t value) override;
  void SetReplyTo(int32_t n) override;
  void SetNextReply(int32_t n) override;
  void SetDateText(const std::string& date) override;
  void SetTimeText(const std::string& time) override;
  void SetLocalFlag(bool on) override;
  void SetReceivedFlag(bool on) override;
  void SetPrivateFlag(bool on) override;
  void SetCrashFlag(bool on) override;
  void SetKillSentFlag(bool on) override;
  void SetSentFlag(bool on) override;
  void SetFileAttachFlag(bool on) override;
  void SetReceiptRequestFlag(bool on) override;
  void SetAuditRequestFlag(bool on) override;
  void SetIsReceiptFlag(bool on) override;
  void SetFileRequestFlag(bool on) override;

  void AppendText(const std::string& s) override;
  void AppendChar(char c) override;
  void AppendLine(const std::string& s) override;
  Status WriteNewMessage() override;
  // The two halves of WriteNewMessage, for a caller that must record what
  // it is about to do between them. After a failed stage nothing is left;
  // after a failed publish the scratch file is erased.
  Status StageNewMessage(StagedMessage* staged);
  Status PublishStaged(StagedMessage* staged);
  // Later writes number from memory instead of searching the directory.
  void UseNumbering(NetmailNumbering* numbering) { numbering_ = numbering; }

  // The parts of a batch's write, for a caller that numbers and publishes
  // several messages as one step. WriteScratch writes the message built
  // under the scratch name of a slot and keeps the file open (nothing is
  // left when it fails); FlushStaged makes a batch of them durable, and
  // the directory that holds them; PublishScratch gives one the number in
  // staged->number (kFileExists when that name is taken); CommitDirectory
  // makes the store directory's entries durable.
  Status WriteScratch(int slot, StagedMessage* staged);
  static Status FlushStaged(const std::vector<StagedMessage*>& batch, const std::string& directory);
  Status PublishScratch(StagedMessage* staged);
  Status CommitDirectory();
  // The number after the last one written, or after the highest in the
  // directory when nothing was written here yet (at least 2).
  int32_t NextFreeNumber();
  // The number to try when `taken` was taken by another program: after
  // the highest in the directory, searched afresh.
  int32_t NumberAfterTaken(int32_t taken);
  // The name of message number n in the store directory.
  std::string NetmailName(int32_t number) const;
  // Whether the store directory renames without replacing, probed once
  // for a numbering; the probe's failure when it could not be made.
  Status RenameKind(NetmailNumbering::Rename* kind);
  // The stem of this store's scratch names.
  std::string ScratchStem() const;

  char NextTextChar() override;
  bool TextExhausted() override;
  std::string NextTextLine(uint16_t maxLen) override;
  bool LastLineWrapped() override;

  std::string GetFromName() override;
  std::string GetToName() override;
  std::string GetSubject() override;
  uint16_t GetCost() override;
  std::string GetDateText() override;
  std::string GetTimeText() override;
  int32_t GetReplyTo() override;
  int32_t GetNextReply() override;
  int32_t GetMessageNumber() override;
  FidoAddress GetOrigAddress() override;
  FidoAddress GetDestAddress() override;
  bool IsLocal() override;
  bool IsCrash() override;
  bool IsKillSent() override;
  bool IsSent() override;
  bool IsFileAttach() override;
  bool IsReceiptRequest() override;
  bool IsAuditRequest() override;
  bool IsReceipt() override;
  bool IsFileRequest() override;
  bool IsReceived() override;
  bool IsPrivate() override;
  bool MessageMissing() override;
  bool SpareTest() override;

  int32_t GetLocation() override;
  void SetLocation(int32_t n) override;
  void ReadCurrent() override;
  void RewindText() override;
  void StartNewMessage() override;
  void SeekFrom(int32_t n) override;
  void SeekNext() override;
  void SeekPrevious() override;
  bool HasCurrent() override;
  void StartAddresseeSearch(const std::string& name1,
                            const std::string& name2) override;
  void ContinueAddresseeSearch() override;
  bool AddresseeFound() override;
  int32_t HighestNumber() override;
  void SpareSetting1(uint8_t value) override;
  int16_t SpareCount() override;
  void RewriteCurrent() override;
  Status DeleteCurrent() override;
  int32_t CountMessages() override;

  int32_t GetLastRead(int32_t user) override;
  void SetLastRead(int32_t user, int32_t value) override;

  int32_t GetTextPosition() override;
  void SetTextPosition(int32_t p) override;
  void SetDefaultZone(uint16_t zone) override;

  void SkipLineStart() override;
  void ParseIntlLine(const std::string& line) override;
  void ParsePointLine(const std::string& line) override;
  void ParseControlLine(const std::string& line) override;

  bool ParseDateStamp() override;
  uint16_t HeaderWord(uint16_t offset) override;
  uint8_t HeaderByte(uint16_t offset) override;
  std::string HeaderText(uint16_t offset, uint16_t maxLen) override;

  // The internal result of the last ReadCurrent (0, NoMessageCode or an
  // I/O code). No operation of the interface reports it; a reader that
  // must tell an empty message from one it could not read asks here.
  Status ReadResult() const { return work_->lastError; }

 private:
  // Header encoding (not part of the interface).
  void PutHeaderText(const std::string& text, uint16_t offset);
  void PutHeaderWord(uint16_t value, uint16_t offset);
  void PutHeaderStamp(uint32_t value, uint16_t offset);
  void SetAttribute(uint16_t bit, bool on);
  bool HasAttribute(uint16_t bit);
  // Appends a CR unless the text is empty or already ends with one.
  void EndCurrentLine();
  void AppendIntlLine();
  // directory + number + extension.
  std::string MessageFileName(int32_t number, const char* extension) const;
  // Offers take the names of the numbers from `from` on, while it answers
  // kFileExists; the number and name it stopped at are current.
  // kNoFreeNumber past the highest number.
  Status TakeFreeNumber(int32_t from, std::string* name,
                        const std::function<Status(const std::string&)>& take);
  // Creates the message exclusively under its number and writes it there.
  Status WriteUnderNumber(StagedMessage* staged);
  // The message numbers in the directory, searched afresh.
  void ForEachMessageNumber(const std::function<void(int32_t)>& visit);
  // Writes header and text (count bytes) and the byte that ends the text
  // to the open file, then makes it durable.
  Status WriteMessageFile(platform::Handle h, int32_t count, uint8_t last);

  std::unique_ptr<MsgWorkArea> work_;
  NetmailNumbering* numbering_ = nullptr;
};

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_FIDO_MSG_DIR_H_
