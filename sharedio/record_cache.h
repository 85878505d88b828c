// The write-back record cache of a locked SharedFile: read-ahead of up to
// 1 KB on a miss, writes kept until the slot is reused or the lock ends,
// consecutive changed records written back in one transfer.
#ifndef VANTOR_SHAREDIO_RECORD_CACHE_H_
#define VANTOR_SHAREDIO_RECORD_CACHE_H_

#include <cstdint>

#include "sharedio/shared_file.h"

namespace vantor::sharedio {

struct CacheSlot {
  int32_t record = 0;
  uint8_t changed = 0;
};

// A record number below 1, or one whose bytes lie beyond 32-bit offsets,
// never reaches the file: it fails as a damaged file does (the READ or
// WRITE error with code 100, exit status 2). So do the prefix operations
// on records shorter than 6 bytes.
void ReadRecord(SharedFile& f, int32_t n, void* buffer);
void WriteRecord(SharedFile& f, int32_t n, const void* buffer);
void ReadRecordPrefix(SharedFile& f, int32_t n, uint8_t buffer[6]);
void WriteRecordPrefix(SharedFile& f, int32_t n, const uint8_t buffer[6]);

void SetupCache(SharedFile& f, int16_t requested);
// Despite its name it discards nothing: writes back, then frees the cache.
void DiscardCache(SharedFile& f);
// Marks every cached record unchanged, so that nothing writes it back.
void ForgetCacheChanges(SharedFile& f);

// Internal steps, visible for tests.
int16_t FindSlot(const SharedFile& f, int32_t n);
void StoreInSlot(SharedFile& f, int32_t n, const uint8_t* source,
                 bool changed);
void FlushRun(SharedFile& f, int16_t start);
void FlushAll(SharedFile& f);

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_RECORD_CACHE_H_
