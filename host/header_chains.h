// Header lookup in the CurrentBase: the record hint, the KeyCache, the bucket
// tables (on disk or, during a hold, in memory) and the ordered bucket
// chains; and the unlinking of a header from its chains.
//
// Each key kind (ByNumber, ByThread) has 1024 buckets; bucket b's chain
// starts at the record its table entry names and goes on through the
// headers' links of that kind, largest key first. Lookups read and take no
// lock, so what they find outside a hold is a hint: a node may change the
// base the moment after. Callers change the chains and the tables only
// under a hold of the base (message_base.h), which is also the only time
// the tables may be in memory.
//
// The numbers come from files others write, and none is trusted: a record
// number outside the file ends a walk as the end of its chain does, a walk
// is never longer than the file has records (a loop ends it), and a lookup
// never takes a freed record for a message. Damage that stops a change is
// told on standard error (damage_report.h); a lookup that meets it finds
// nothing. Nothing here stops the program but a failed transfer.
#ifndef VANTOR_HOST_HEADER_CHAINS_H_
#define VANTOR_HOST_HEADER_CHAINS_H_

#include <cstdint>

#include "host/bbs_records.h"
#include "host/message_base.h"

namespace vantor::host {

inline constexpr int32_t kBucketCount = 1024;
inline constexpr int32_t kKeyCacheSlots = 127;

// The record number of the live header whose key of that kind is key, with
// the header in buf; 0 when there is none (or no base is open), and buf is
// then not that header (its key of that kind is -1). Tried in turn: hint
// (or, for 0, the run's header index, header_index.h), the KeyCache, the
// bucket chain. A KeyCache entry whose record was freed answers 0 at once;
// a header found fills both KeyCaches, so that the next lookup of either
// of its keys costs one read.
int32_t FindHeader(MessageHeader& buf, KeyKind kind, int32_t key, int32_t hint);

// The first record of a bucket's chain, 0 for none: from memory while the
// tables are loaded, else from the file; 0 too for a bucket outside 0 to
// 1023 and when no base is open.
int32_t GetBucketHead(KeyKind kind, int32_t bucket);
// Sets it, in memory while the tables are loaded (the release of the hold
// writes them) or straight into the file; nothing for a bucket outside
// 0 to 1023 or when no base is open.
void SetBucketHead(KeyKind kind, int32_t bucket, int32_t rec);
// The bucket of a key: its magnitude modulo 1024.
int32_t BucketOf(int32_t key);

// Takes the header of key out of its chain of that kind: the bucket head
// or the link of the header before it is rewritten. Nothing when the chain
// holds no such key; a chain that loops is reported and left as it is.
void UnlinkHeader(KeyKind kind, int32_t key);
// Unlinks msgNumber and threadKey from their chains, then frees record rec
// (sharedio::FreeRecord); a record number outside the file is not freed.
void RemoveHeader(int32_t rec, int32_t msgNumber, int32_t threadKey);
// Takes record rec itself out of its bucket chain of that kind, whatever
// key another record of the chain has (a node may have given a new
// message the same number); false when the chain does not hold it.
bool UnlinkRecord(KeyKind kind, int32_t rec);

// Each KeyCache exists only when the heap has room for it above its
// reserve; without one, lookups of that kind go on to the chain.
void AllocKeyCaches();
void FreeKeyCaches();
// Zero-fills the KeyCaches that exist; they stay allocated.
void ClearKeyCaches();
// Reads both tables into memory for the length of a hold, when the memory
// reserve allows; otherwise they stay on disk and only speed differs.
void LoadBucketTables();
// More than a save: frees the tables, writing them back only when changed.
void SaveBucketTables();
// Writes the tables in memory back, when they changed, and keeps them.
void FlushBucketTables();
// The tables in memory are not written back: a change cut off in the
// middle is left, whole in a journal, for the next run.
void ForgetBucketTableChanges();

// State, for tests.
bool KeyCacheExists(KeyKind kind);
bool BucketTablesLoaded();
// Frees the caches and tables.
void ResetHeaderChainsForTest();

}  // namespace vantor::host

#endif  // VANTOR_HOST_HEADER_CHAINS_H_
