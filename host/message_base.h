// The message base of one subboard, the CurrentBase: its .HDR file with the
// subboard header, the two bucket tables and the message headers, its .MSG
// file of text blocks and its .MBR file of member records; their opening,
// their holds, and the transfer of header records and text chains. Finding
// headers through the bucket chains is header_chains.h.
#ifndef VANTOR_HOST_MESSAGE_BASE_H_
#define VANTOR_HOST_MESSAGE_BASE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "host/bbs_records.h"
#include "sharedio/shared_file.h"

namespace vantor::host {

inline constexpr int32_t kSubboardHeaderAt = 12;
inline constexpr int32_t kBucketTablesAt = 140;
inline constexpr uint16_t kBucketTableSize = 4096;
inline constexpr uint16_t kBucketTablesSize = 2 * kBucketTableSize;
// Headers start after the bucket tables.
inline constexpr int32_t kHeaderDataStart = kBucketTablesAt + kBucketTablesSize;

// The files OpenBase opens; they combine.
enum BasePart : uint8_t { kHeaderPart = 1, kTextPart = 2, kMemberPart = 4 };
// The parts the exporter opens: all three.
extern uint8_t DefaultOpenParts;

struct MessageBase {
  sharedio::SharedFile HeaderFile;  // <path><name>.HDR
  sharedio::SharedFile TextFile;    // <path><name>.MSG
  sharedio::SharedFile MemberFile;  // <path><name>.MBR
  std::string name;                 // at most 8 characters
  SubboardHeader header;
  bool HeaderChanged = false;
};

extern MessageBase CurrentBase;

// Start-up: the three files closed, and an exit action that closes the
// CurrentBase and frees the KeyCaches at any end of the program.
void InitMessageBase();

// Opens the subboard's files named by parts; true when no requested open
// failed. A subboard that FindSubboard does not know fails the open. A file
// whose header gives a record layout these files cannot have stops the
// program as a damaged file.
bool OpenBase(const std::string& name, MessageBase& base, uint8_t parts);
void CloseBase(MessageBase& base);

void ReadSubboardHeader(MessageBase& base);
void WriteSubboardHeader(MessageBase& base);
void SaveSubboardHeader(MessageBase& base);

// Holds of the CurrentBase's files. Only the outermost hold re-reads the
// subboard header (and may load the bucket tables); only the outermost
// release writes them.
bool LockBase(int16_t slots, bool loadBuckets);
void UnlockBase();
bool LockAll(int16_t slots, bool loadBuckets);
void UnlockAll();
// Writes back what the current hold keeps in memory (bucket tables, the
// subboard header, cached records and pending file headers of the three
// files) and keeps the hold.
void FlushHeld();
// Forgets what the current hold keeps in memory unwritten, so that neither
// its release nor the close at the program's end writes any of it.
void ForgetHeldChanges();

// Header records of the CurrentBase; false, and nothing transferred, for a
// record number the file does not have.
bool ReadMsgHeader(MessageHeader& buf, int32_t rec);
bool WriteMsgHeader(const MessageHeader& buf, int32_t rec);

// Releases the blocks of a text chain; true when every block was released
// (none was shared with another message). With the number of the message
// whose text it is, on the CurrentBase's text file, the walk stops at a
// block that a damaged link has made part of another live message's text.
bool FreeTextChain(sharedio::SharedFile& textFile, int32_t first,
                   std::optional<int32_t> owner = std::nullopt);

// For tests: frees the caches and tables of header_chains.h and forgets
// that a base was ever opened.
void ResetMessageBaseForTest();

}  // namespace vantor::host

#endif  // VANTOR_HOST_MESSAGE_BASE_H_
