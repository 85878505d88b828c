#include "host/header_chains.h"

#include <array>
#include <cstdlib>
#include <memory>

#include "host/damage_report.h"
#include "host/header_index.h"
#include "host/record_io.h"
#include "platform/env.h"
#include "sharedio/shared_file.h"
#include "util/names.h"
#include "util/coding.h"

namespace vantor::host {

namespace {

// Memory reserves of the 16-bit heap the caches and tables were sized for.
constexpr uint32_t kKeyCacheReserve = 14336;
constexpr uint32_t kBucketTablesReserve = kKeyCacheReserve + kBucketTablesSize;

struct KeyCacheEntry {
  int32_t key = 0;
  int32_t rec = 0;
};
using KeyCache = std::array<KeyCacheEntry, kKeyCacheSlots>;

std::unique_ptr<KeyCache> key_caches[2];
std::unique_ptr<std::array<uint8_t, kBucketTablesSize>> bucket_tables;
// The tables in memory differ from the file's.
bool bucket_tables_changed = false;

// Keys are positive in a sound base; a damaged one (or a scan over a
// damaged range) can ask for any value, so the slot and bucket are taken
// from the magnitude, in 64 bits, never from a negative remainder.
int32_t Magnitude(int32_t key, int32_t modulus) {
  return static_cast<int32_t>(std::llabs(static_cast<int64_t>(key)) % modulus);
}

int32_t BucketOffset(KeyKind kind, int32_t bucket) {
  return kind * kBucketTableSize + 4 * bucket;
}

void StoreInKeyCaches(const MessageHeader& buf, int32_t rec) {
  for (KeyKind k : {ByNumber, ByThread}) {
    if (!key_caches[k]) continue;
    KeyCacheEntry& e = (*key_caches[k])[Magnitude(buf.Key(k), kKeyCacheSlots)];
    e.key = buf.Key(k);
    e.rec = rec;
  }
}

}  // namespace

int32_t BucketOf(int32_t key) { return Magnitude(key, kBucketCount); }

// On every answer of 0 the buffer's key of this kind is set to -1, which
// matches no key: a freed record found through the KeyCache can still hold
// the key it had, and no caller may take it for the message.
int32_t FindHeader(MessageHeader& buf, KeyKind kind, int32_t key, int32_t hint) {
  auto none = [&] {
    buf.SetKey(kind, -1);
    return 0;
  };
  if (!CurrentBase.HeaderFile.IsOpen) return none();
  const int32_t count = CountRecords(CurrentBase.HeaderFile);
  if (hint == 0) hint = IndexedRecord(kind, key);

  // A freed record's key bytes hold the free-chain link, so a hint to a
  // freed record is never taken as the message, whatever those bytes say.
  if (IsRecord(hint, count)) {
    ReadMsgHeader(buf, hint);
    if (buf.Key(kind) == key && buf.Status() != kFreedStatus) {
      StoreInKeyCaches(buf, hint);
      return hint;
    }
  }

  if (key_caches[kind]) {
    const KeyCacheEntry& e = (*key_caches[kind])[Magnitude(key, kKeyCacheSlots)];
    if (e.key == key && IsRecord(e.rec, count)) {
      ReadMsgHeader(buf, e.rec);
      if (buf.Status() == kFreedStatus) return none();  // the message was freed
      if (buf.Key(kind) == key) return e.rec;
    }
  }

  int32_t r = GetBucketHead(kind, BucketOf(key));
  if (!IsRecord(r, count)) return none();
  ReadMsgHeader(buf, r);
  // Chains are ordered largest key first. A sound chain visits each record
  // at most once, so a longer walk can only be a loop in a damaged file.
  for (int32_t steps = 1; buf.Key(kind) > key; ++steps) {
    r = buf.HashNext(kind);
    if (!IsRecord(r, count) || steps >= count) return none();
    ReadMsgHeader(buf, r);
  }
  // Nor is a freed record that a damaged chain still holds: deleting it
  // again would put it twice on the free list.
  if (buf.Key(kind) != key || buf.Status() == kFreedStatus) return none();
  StoreInKeyCaches(buf, r);
  return r;
}

int32_t GetBucketHead(KeyKind kind, int32_t bucket) {
  if (bucket < 0 || bucket >= kBucketCount) return 0;
  if (bucket_tables) return util::DecodeI32(bucket_tables->data() + BucketOffset(kind, bucket));
  if (!CurrentBase.HeaderFile.IsOpen) return 0;  // no base: no messages
  uint8_t raw[4];
  sharedio::ReadAt(CurrentBase.HeaderFile.File, raw,
                   kBucketTablesAt + BucketOffset(kind, bucket), sizeof raw);
  return util::DecodeI32(raw);
}

void SetBucketHead(KeyKind kind, int32_t bucket, int32_t rec) {
  if (bucket < 0 || bucket >= kBucketCount) return;
  if (bucket_tables) {
    util::EncodeI32(bucket_tables->data() + BucketOffset(kind, bucket), rec);
    bucket_tables_changed = true;
    return;
  }
  if (!CurrentBase.HeaderFile.IsOpen) return;
  uint8_t raw[4];
  util::EncodeI32(raw, rec);
  sharedio::WriteAt(CurrentBase.HeaderFile.File, raw,
                    kBucketTablesAt + BucketOffset(kind, bucket), sizeof raw);
}

namespace {

// Takes record r (holding a) out of its chain after prev (0: the head).
void Unlink(KeyKind kind, int32_t b, int32_t r, const MessageHeader& a, int32_t prev) {
  if (prev == 0) {
    SetBucketHead(kind, b, a.HashNext(kind));
  } else {
    MessageHeader before;
    ReadMsgHeader(before, prev);
    before.SetHashNext(kind, a.HashNext(kind));
    WriteMsgHeader(before, prev);
  }
  IndexUnlinked(kind, a.Key(kind), r, prev, a.HashNext(kind));
}

// The unlink through the run's index: the record and the one before it
// taken from the index, and used only where the file still agrees.
bool UnlinkByIndex(KeyKind kind, int32_t key, int32_t b, int32_t count) {
  const int32_t r = IndexedRecord(kind, key);
  if (!IsRecord(r, count)) return false;
  MessageHeader a;
  if (!ReadMsgHeader(a, r) || a.Status() == kFreedStatus || a.Key(kind) != key) return false;
  const int32_t prev = IndexedPredecessor(kind, r);
  if (prev == 0) {
    if (GetBucketHead(kind, b) != r) return false;
  } else {
    MessageHeader before;
    if (!IsRecord(prev, count) || !ReadMsgHeader(before, prev) ||
        before.Status() == kFreedStatus || before.HashNext(kind) != r ||
        BucketOf(before.Key(kind)) != b) {
      return false;
    }
  }
  Unlink(kind, b, r, a, prev);
  return true;
}

}  // namespace

void UnlinkHeader(KeyKind kind, int32_t key) {
  const int32_t count = CountRecords(CurrentBase.HeaderFile);
  const int32_t b = BucketOf(key);
  if (UnlinkByIndex(kind, key, b, count)) return;
  int32_t r = GetBucketHead(kind, b);
  int32_t prev = 0;
  MessageHeader a;
  for (int32_t steps = 0; IsRecord(r, count) && steps < count; ++steps) {
    ReadMsgHeader(a, r);
    if (a.Key(kind) == key) {
      Unlink(kind, b, r, a, prev);
      return;
    }
    prev = r;
    r = a.HashNext(kind);
  }
  // A sound chain ends within the file's records; this one loops.
  if (IsRecord(r, count)) {
    ReportDamage(
        std::string("The ") + (kind == ByNumber ? "ByNumber" : "ByThread") + " bucket chain of key " +
        std::to_string(key) + " in " + util::PrintablePath(sharedio::FileNameOf(CurrentBase.HeaderFile.File)) +
        " is damaged (it loops); the key was not unlinked");
  }
}

bool UnlinkRecord(KeyKind kind, int32_t rec) {
  const int32_t count = CountRecords(CurrentBase.HeaderFile);
  MessageHeader a;
  if (!IsRecord(rec, count) || !ReadMsgHeader(a, rec)) return false;
  const int32_t b = BucketOf(a.Key(kind));
  int32_t r = GetBucketHead(kind, b);
  int32_t prev = 0;
  MessageHeader w;
  for (int32_t steps = 0; IsRecord(r, count) && steps < count; ++steps) {
    if (r == rec) {
      Unlink(kind, b, r, a, prev);
      return true;
    }
    ReadMsgHeader(w, r);
    prev = r;
    r = w.HashNext(kind);
  }
  return false;
}

void RemoveHeader(int32_t rec, int32_t msgNumber, int32_t threadKey) {
  UnlinkHeader(ByNumber, msgNumber);
  UnlinkHeader(ByThread, threadKey);
  if (IsRecord(rec, CountRecords(CurrentBase.HeaderFile))) {
    sharedio::FreeRecord(CurrentBase.HeaderFile, rec);
  }
}

void AllocKeyCaches() {
  platform::Env* env = platform::CurrentEnv();
  for (KeyKind k : {ByThread, ByNumber}) {
    if (env->FreeHeap() > kKeyCacheReserve) {
      key_caches[k] = std::make_unique<KeyCache>();
    } else {
      key_caches[k].reset();
    }
  }
}

void FreeKeyCaches() {
  key_caches[ByNumber].reset();
  key_caches[ByThread].reset();
}

void ClearKeyCaches() {
  for (auto& cache : key_caches) {
    if (cache) cache->fill(KeyCacheEntry{});
  }
}

void LoadBucketTables() {
  if (bucket_tables) return;
  platform::Env* env = platform::CurrentEnv();
  if (env->LargestFreeBlock() <= kBucketTablesSize || env->FreeHeap() <= kBucketTablesReserve) {
    return;
  }
  bucket_tables = std::make_unique<std::array<uint8_t, kBucketTablesSize>>();
  bucket_tables_changed = false;
  sharedio::ReadAt(CurrentBase.HeaderFile.File, bucket_tables->data(), kBucketTablesAt,
                   kBucketTablesSize);
}

void SaveBucketTables() {
  if (!bucket_tables) return;
  // Freed first: should the write stop the program, the exit actions must
  // not find the tables again.
  auto tables = std::move(bucket_tables);
  if (!bucket_tables_changed) return;
  bucket_tables_changed = false;
  sharedio::WriteAt(CurrentBase.HeaderFile.File, tables->data(), kBucketTablesAt,
                    kBucketTablesSize);
}

void FlushBucketTables() {
  if (!bucket_tables || !bucket_tables_changed) return;
  bucket_tables_changed = false;
  sharedio::WriteAt(CurrentBase.HeaderFile.File, bucket_tables->data(), kBucketTablesAt,
                    kBucketTablesSize);
}

void ForgetBucketTableChanges() { bucket_tables_changed = false; }

bool KeyCacheExists(KeyKind kind) { return key_caches[kind] != nullptr; }
bool BucketTablesLoaded() { return bucket_tables != nullptr; }

void ResetHeaderChainsForTest() {
  FreeKeyCaches();
  bucket_tables.reset();
  bucket_tables_changed = false;
}

}  // namespace vantor::host
