#include "host/message_base.h"

#include "host/damage_report.h"
#include "host/header_chains.h"
#include "host/header_index.h"
#include "host/record_io.h"
#include "host/subboard_directory.h"
#include "host/text_owners.h"
#include "host/visited_blocks.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "sharedio/record_cache.h"
#include "util/coding.h"
#include "util/names.h"

namespace vantor::host {

uint8_t DefaultOpenParts = kHeaderPart | kTextPart | kMemberPart;
MessageBase CurrentBase;

namespace {

constexpr int16_t kMemberSlots = 6;
constexpr int16_t kFreeChainSlots = 15;
// Room for the name-tree header (the root record) before the members.
constexpr int32_t kMemberDataStart = 16;

bool key_caches_allocated = false;

// Opens one file of a base and checks that its header describes the
// layout the file must have.
bool OpenBaseFile(sharedio::SharedFile& f, uint16_t record_size, int32_t min_data_start) {
  if (!sharedio::OpenShared(f)) return false;
  if (CheckRecordLayout(f, record_size, min_data_start)) return true;
  sharedio::CloseShared(f);
  return false;
}

}  // namespace

void InitMessageBase() {
  sharedio::InitSharedFile(CurrentBase.HeaderFile);
  sharedio::InitSharedFile(CurrentBase.TextFile);
  sharedio::InitSharedFile(CurrentBase.MemberFile);
  platform::InstallExitAction([] {
    CloseBase(CurrentBase);
    FreeKeyCaches();
  });
}

bool OpenBase(const std::string& name, MessageBase& base, uint8_t parts) {
  const DirectoryRecord* found = FindSubboard(name, kSubboards);
  if (found == nullptr) return false;
  const std::string prefix = found->Path() + name;
  bool ok = true;
  if (parts & kHeaderPart) {
    CloseBase(base);
    sharedio::AssignFile(base.HeaderFile, prefix + ".HDR");
    ok = OpenBaseFile(base.HeaderFile, MessageHeader::kSize, kHeaderDataStart);
    if (ok) {
      base.name = name.substr(0, 8);
      if (base.HeaderFile.LockDepth == 0) ReadSubboardHeader(base);
      UpdateSubboardIndex(name, base.header);
      if (!key_caches_allocated) {
        AllocKeyCaches();
        key_caches_allocated = true;
      }
    }
  }
  // A file is opened again only after it was closed, so that no held lock
  // level or cache of an earlier open is dropped unwritten.
  if (parts & kTextPart) {
    sharedio::CloseShared(base.TextFile);
    sharedio::AssignFile(base.TextFile, prefix + ".MSG");
    if (ok) ok = OpenBaseFile(base.TextFile, TextBlock::kSize, sharedio::kSharedHeaderSize);
  }
  if (parts & kMemberPart) {
    sharedio::CloseShared(base.MemberFile);
    sharedio::AssignFile(base.MemberFile, prefix + ".MBR");
    if (ok) ok = OpenBaseFile(base.MemberFile, MemberRecord::kSize, kMemberDataStart);
  }
  return ok;
}

void CloseBase(MessageBase& base) {
  // Tables still in memory belong to a hold that a stop cut short; they go
  // back with the cached records, under the lock the close releases.
  if (&base == &CurrentBase && base.HeaderFile.IsOpen) SaveBucketTables();
  sharedio::CloseShared(base.HeaderFile);
  sharedio::CloseShared(base.TextFile);
  sharedio::CloseShared(base.MemberFile);
  ClearKeyCaches();
  if (&base == &CurrentBase) DropHeaderIndex();
}

void FlushHeld() {
  MessageBase& base = CurrentBase;
  if (base.HeaderFile.LockDepth <= 0) return;
  FlushBucketTables();
  if (base.HeaderChanged) {
    WriteSubboardHeader(base);
    base.HeaderChanged = false;
  }
  sharedio::FlushHeld(base.HeaderFile);
  sharedio::FlushHeld(base.TextFile);
  sharedio::FlushHeld(base.MemberFile);
}

void ForgetHeldChanges() {
  MessageBase& base = CurrentBase;
  ForgetBucketTableChanges();
  base.HeaderChanged = false;
  sharedio::ForgetHeldChanges(base.HeaderFile);
  sharedio::ForgetHeldChanges(base.TextFile);
  sharedio::ForgetHeldChanges(base.MemberFile);
}

void ReadSubboardHeader(MessageBase& base) {
  sharedio::ReadAt(base.HeaderFile.File, base.header.data(), kSubboardHeaderAt,
                   SubboardHeader::kSize);
  const uint16_t sum = static_cast<uint16_t>(base.header.Tally1() + base.header.Tally2() +
                                             base.header.Tally3());
  base.header.SetTallyFlag(sum != 0 ? 1 : 0);
}

void WriteSubboardHeader(MessageBase& base) {
  sharedio::WriteAt(base.HeaderFile.File, base.header.data(), kSubboardHeaderAt,
                    SubboardHeader::kSize);
}

void SaveSubboardHeader(MessageBase& base) {
  if (base.HeaderFile.LockDepth == 0) {
    WriteSubboardHeader(base);
  } else {
    base.HeaderChanged = true;
  }
}

bool LockBase(int16_t slots, bool loadBuckets) {
  MessageBase& base = CurrentBase;
  if (!sharedio::HoldHeader(base.HeaderFile, slots)) return false;
  if (base.HeaderFile.LockDepth == 1) {
    ReadSubboardHeader(base);
    base.HeaderChanged = false;
    if (loadBuckets) LoadBucketTables();
  }
  return true;
}

void UnlockBase() {
  MessageBase& base = CurrentBase;
  if (base.HeaderFile.LockDepth == 1) {
    SaveBucketTables();
    if (base.HeaderChanged) WriteSubboardHeader(base);
  }
  sharedio::ReleaseHeader(base.HeaderFile);
}

bool LockAll(int16_t slots, bool loadBuckets) {
  if (!LockBase(slots, loadBuckets)) return false;
  if (!sharedio::HoldHeader(CurrentBase.TextFile, slots)) {
    UnlockBase();
    return false;
  }
  if (!sharedio::HoldHeader(CurrentBase.MemberFile, kMemberSlots)) {
    sharedio::ReleaseHeader(CurrentBase.TextFile);
    UnlockBase();
    return false;
  }
  return true;
}

void UnlockAll() {
  sharedio::ReleaseHeader(CurrentBase.MemberFile);
  sharedio::ReleaseHeader(CurrentBase.TextFile);
  UnlockBase();
}

bool ReadMsgHeader(MessageHeader& buf, int32_t rec) {
  return ReadRecordInto(CurrentBase.HeaderFile, rec, buf.data(), MessageHeader::kSize);
}

bool WriteMsgHeader(const MessageHeader& buf, int32_t rec) {
  return WriteRecordFrom(CurrentBase.HeaderFile, rec, buf.data(), MessageHeader::kSize);
}

bool FreeTextChain(sharedio::SharedFile& textFile, int32_t first, std::optional<int32_t> owner) {
  // Without the hold no block was released, and the caller must not act
  // as if the text were gone (it would erase the attachment).
  if (!sharedio::HoldHeader(textFile, kFreeChainSlots)) return false;
  bool all_released = true;
  const int32_t count = CountRecords(textFile);
  // A chain that comes back to a block it passed would free that block
  // twice and tie the free chain into a knot; the walk ends there instead,
  // as if the chain had ended.
  VisitedBlocks seen(count);
  TextBlock block;
  for (int32_t b = first; IsRecord(b, count); b = block.NextBlock()) {
    if (!seen.FirstVisit(b)) {
      ReportDamage("The text chain from block " + std::to_string(first) +
                                        " of " + util::PrintablePath(sharedio::FileNameOf(textFile.File)) +
                                        " is damaged (it loops); the walk stopped there");
      break;
    }
    ReadRecordInto(textFile, b, count, block.data(), TextBlock::kSize);
    // A block already on the free chain belongs to no message: its links
    // are stale and may lead into another message's text. The walk ends
    // there, and the chain does not count as released.
    if (block.RefCount() == kFreedStatus) {
      all_released = false;
      break;
    }
    // A block that no count shares, but that another live message's chain
    // reaches, is that message's text: a damaged link led here.
    int32_t other = 0;
    if (block.RefCount() <= 1 && owner && &textFile == &CurrentBase.TextFile &&
        ReachedByAnother(b, *owner, &other)) {
      ReportDamage("The text chain from block " + std::to_string(first) + " of " +
                                        util::PrintablePath(sharedio::FileNameOf(textFile.File)) + " runs into the text of message " +
                                        std::to_string(other) + " at block " + std::to_string(b) +
                                        " (a damaged link); the walk stopped there");
      all_released = false;
      break;
    }
    if (block.RefCount() > 1) {
      block.SetRefCount(block.RefCount() - 1);
      WriteRecordFrom(textFile, b, block.data(), TextBlock::kSize);
      all_released = false;
    } else {
      sharedio::FreeRecord(textFile, b);
    }
  }
  sharedio::ReleaseHeader(textFile);
  return all_released;
}

void ResetMessageBaseForTest() {
  ResetHeaderChainsForTest();
  key_caches_allocated = false;
  CurrentBase = MessageBase();
  sharedio::InitSharedFile(CurrentBase.HeaderFile);
  sharedio::InitSharedFile(CurrentBase.TextFile);
  sharedio::InitSharedFile(CurrentBase.MemberFile);
}

}  // namespace vantor::host
