// The message base of one subboard, the CurrentBase: its .HDR file with the
// subboard header, the two bucket tables and the message headers, its .MSG
// file of text blocks and its .MBR file of member records; their opening,
// their holds, and the transfer of header records and text chains. Finding
// headers through the bucket chains is header_chains.h.
//
// Holds. Every change of the base is made under a hold, and reads outside
// one take no lock (a node may change what they read meanwhile). LockBase
// holds the .HDR file; LockAll holds the .HDR, .MSG and .MBR files, in that
// order, and UnlockAll gives them back in the reverse order, so that every
// party that takes several of them takes them alike. Holds nest, as the
// shared files' own do (shared_file.h): only the outermost hold of the .HDR
// file re-reads the subboard header and may load the bucket tables into
// memory; only its release writes the tables back, then the subboard header
// when it was marked changed, then the file's own header and the cached
// records, before the lock goes.
//
// What false means. From OpenBase: the subboard is not known, or a
// requested file was not opened (sharedio::LastIoResult tells why). From
// LockBase and LockAll: another node kept a lock past the retries (its
// LOCK line is printed) or the program was asked to stop while it waited;
// nothing is held, LockAll having given back what it took, and nothing in
// the files changed. Transfers never fail: a read or write that fails for
// good, or a file whose layout these files cannot have, stops the program.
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

// Opens the subboard's files named by parts, in the order .HDR, .MSG, .MBR;
// true when no requested open failed. Opening the .HDR file closes the
// whole base first, reads the subboard header and mirrors its index fields
// into the subboard's index entry. A subboard that FindSubboard does not
// know fails the open and changes nothing. After a failed open the files
// opened before it stay open, and those requested after it are assigned
// but closed. A file whose header gives a record layout these files cannot
// have stops the program as a damaged file.
bool OpenBase(const std::string& name, MessageBase& base, uint8_t parts);
// Closes the open files, each ending a hold still on it in one step (its
// cached records written back, unlocked); bucket tables still in memory
// and changed are written back first. The subboard header is not written,
// even when marked changed. The KeyCaches are emptied and stay allocated.
void CloseBase(MessageBase& base);

// Reads the subboard header afresh; also recomputes TallyFlag in the copy,
// which a later WriteSubboardHeader then writes.
void ReadSubboardHeader(MessageBase& base);
// Writes the copy now, held or not.
void WriteSubboardHeader(MessageBase& base);
// Writes the copy now, or during a hold only marks it for the outermost
// UnlockBase.
void SaveSubboardHeader(MessageBase& base);

// Holds of the CurrentBase's files (see above). The slot count sizes the
// record cache of the .HDR file (and, for LockAll, of the .MSG file; the
// .MBR file gets 6); loadBuckets asks for the bucket tables in memory.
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

// Releases the blocks of a text chain under a hold of the text file; a
// block that other messages share is not freed, its count only goes down.
// A chain that loops ends where it comes back (reported as damage). True
// when every block was freed; false when one was shared, when the walk
// stopped at a block already freed, and when the text file could not be
// held (nothing changed then): the caller must not take the text for gone
// and erase its attachment. With the number of the message whose text it
// is, on the CurrentBase's text file, the walk also stops, answering false,
// at a block that a damaged link has made part of another live message's
// text.
bool FreeTextChain(sharedio::SharedFile& textFile, int32_t first,
                   std::optional<int32_t> owner = std::nullopt);

// For tests: frees the caches and tables of header_chains.h and forgets
// that a base was ever opened.
void ResetMessageBaseForTest();

}  // namespace vantor::host

#endif  // VANTOR_HOST_MESSAGE_BASE_H_
