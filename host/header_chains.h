// Header lookup in the CurrentBase: the record hint, the KeyCache, the bucket
// tables (on disk or, during a hold, in memory) and the ordered bucket
// chains; and the unlinking of a header from its chains.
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
// then not that header.
int32_t FindHeader(MessageHeader& buf, KeyKind kind, int32_t key, int32_t hint);

int32_t GetBucketHead(KeyKind kind, int32_t bucket);
void SetBucketHead(KeyKind kind, int32_t bucket, int32_t rec);
// The bucket of a key: its magnitude modulo 1024.
int32_t BucketOf(int32_t key);

void UnlinkHeader(KeyKind kind, int32_t key);
void RemoveHeader(int32_t rec, int32_t msgNumber, int32_t threadKey);
// Takes record rec itself out of its bucket chain of that kind, whatever
// key another record of the chain has (a node may have given a new
// message the same number); false when the chain does not hold it.
bool UnlinkRecord(KeyKind kind, int32_t rec);

void AllocKeyCaches();
void FreeKeyCaches();
// Zero-fills the KeyCaches that exist; they stay allocated.
void ClearKeyCaches();
void LoadBucketTables();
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
