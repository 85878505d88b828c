#include "sharedio/record_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/exit_actions.h"
#include "sharedio/io_report.h"

namespace vantor::sharedio {

namespace {

// The memory budget: a CacheSlot entry is 5 bytes beside each record; the
// whole cache stays within 65,000 bytes, leaves 17,408 bytes of heap free
// and has at least 5 slots, or there is none.
constexpr int64_t kSlotEntrySize = 5;
constexpr int64_t kCacheBudget = 65000;
constexpr int64_t kHeapReserve = 17408;
constexpr int64_t kMinSlots = 5;
constexpr int64_t kReadAheadBytes = 1024;
constexpr uint16_t kPrefixSize = 6;

uint8_t* SlotBytes(const SharedFile& f, int16_t slot) {
  return f.SlotData + static_cast<size_t>(slot - 1) * f.RecordSize;
}

CacheSlot& SlotAt(const SharedFile& f, int16_t slot) {
  return f.Slots[slot - 1];
}

// Record numbers come from chains and headers in the files; a damaged one
// (below 1, or with bytes beyond 32-bit offsets) must never reach the file,
// where it would land on the header or at a wild offset. It fails as a
// damaged file does.
void RequireRecord(const SharedFile& f, int32_t n, uint16_t bytes,
                   FileErrorKind kind) {
  bool usable = f.RecordSize >= bytes && f.RecordSize > 0 && n >= 1 &&
                static_cast<int64_t>(f.DataStart) +
                        static_cast<int64_t>(n - 1) * f.RecordSize +
                        f.RecordSize <=
                    std::numeric_limits<int32_t>::max();
  if (usable) return;
  LastIoResult = kReadPastEnd;
  ReportFileError(f.File, kind, kReadPastEnd);
}

void FreeBlocks(SharedFile& f) {
  delete[] f.SlotData;
  delete[] f.Slots;
  f.SlotData = nullptr;
  f.Slots = nullptr;
}

void WriteSlotAlone(SharedFile& f, int16_t s) {
  CacheSlot& slot = SlotAt(f, s);
  slot.changed = 0;
  WriteAt(f.File, SlotBytes(f, s), RecordOffset(f, slot.record),
          f.RecordSize);
}

}  // namespace

void SetupCache(SharedFile& f, int16_t requested) {
  // Blocks left from an earlier bracket are written back and freed first,
  // never dropped.
  if (f.CacheCapacity > 0) DiscardCache(f);
  FreeBlocks(f);
  f.CacheCapacity = 0;
  f.CacheUsed = 0;
  if (requested <= 0) return;
  f.NextVictim = 1;
  platform::Env* env = platform::CurrentEnv();
  int64_t per = static_cast<int64_t>(f.RecordSize) + kSlotEntrySize;
  int64_t a = std::min<int64_t>(kCacheBudget, env->LargestFreeBlock()) / per;
  int64_t b = (static_cast<int64_t>(env->FreeHeap()) - kHeapReserve) / per;
  int64_t k = std::min({static_cast<int64_t>(requested), a, b});
  if (k < kMinSlots) return;
  auto* slots = new (std::nothrow) CacheSlot[static_cast<size_t>(k)];
  auto* data = new (std::nothrow)
      uint8_t[static_cast<size_t>(k) * f.RecordSize];
  if (slots == nullptr || data == nullptr) {
    // The figures promised the memory; without it there is simply no cache.
    delete[] slots;
    delete[] data;
    return;
  }
  f.Slots = slots;
  f.SlotData = data;
  f.CacheCapacity = static_cast<int16_t>(k);
}

void DiscardCache(SharedFile& f) {
  if (f.CacheCapacity > 0) FlushAll(f);
  FreeBlocks(f);
  f.CacheUsed = 0;
  f.CacheCapacity = 0;
}

void ForgetCacheChanges(SharedFile& f) {
  for (int16_t i = 1; i <= f.CacheUsed; ++i) SlotAt(f, i).changed = 0;
}

int16_t FindSlot(const SharedFile& f, int32_t n) {
  for (int16_t i = 1; i <= f.CacheUsed; ++i) {
    if (SlotAt(f, i).record == n) return i;
  }
  return 0;
}

void StoreInSlot(SharedFile& f, int32_t n, const uint8_t* source,
                 bool changed) {
  if (f.CacheCapacity == 0) return;
  int16_t s;
  if (f.CacheUsed < f.CacheCapacity) {
    s = ++f.CacheUsed;
  } else {
    s = f.NextVictim;
    if (SlotAt(f, s).changed) FlushRun(f, s);
    f.NextVictim = s + 1 > f.CacheUsed ? 1 : static_cast<int16_t>(s + 1);
  }
  CacheSlot& slot = SlotAt(f, s);
  slot.record = n;
  slot.changed = changed ? 1 : 0;
  std::memmove(SlotBytes(f, s), source, f.RecordSize);
}

void FlushRun(SharedFile& f, int16_t s) {
  if (f.CacheCapacity == 0 || s < 1 || s > f.CacheUsed) return;
  int16_t half = f.CacheUsed / 2;
  int64_t batch = std::min<int64_t>(
      half, platform::CurrentEnv()->LargestFreeBlock() / f.RecordSize);
  std::unique_ptr<uint8_t[]> buffer;
  if (batch > 2) {
    buffer.reset(new (std::nothrow)
                     uint8_t[static_cast<size_t>(batch) * f.RecordSize]);
  }
  if (!buffer) {
    WriteSlotAlone(f, s);
    return;
  }
  // Gather the changed records that continue slot s's record number one by
  // one, in slot order, looking at no more than half of the used slots.
  int32_t start_record = SlotAt(f, s).record;
  int64_t last = static_cast<int64_t>(start_record) - 1;
  int64_t gathered = 0;
  int16_t i = s;
  for (int visited = 0; visited < half && gathered < batch; ++visited) {
    CacheSlot& slot = SlotAt(f, i);
    if (slot.changed && slot.record == last + 1) {
      slot.changed = 0;
      std::memcpy(buffer.get() + gathered * f.RecordSize, SlotBytes(f, i),
                  f.RecordSize);
      last = slot.record;
      ++gathered;
    }
    i = i == f.CacheUsed ? 1 : static_cast<int16_t>(i + 1);
  }
  // The budget keeps half the slots' bytes below 32,500, so the run fits
  // one transfer.
  WriteAt(f.File, buffer.get(), RecordOffset(f, start_record),
          static_cast<uint16_t>(gathered * f.RecordSize));
}

void FlushAll(SharedFile& f) {
  if (f.CacheCapacity == 0) return;
  for (int16_t i = 1; i <= f.CacheUsed; ++i) {
    if (SlotAt(f, i).changed) FlushRun(f, i);
  }
}

void ReadRecord(SharedFile& f, int32_t n, void* buffer) {
  RequireRecord(f, n, 0, kRead);
  if (int16_t s = FindSlot(f, n)) {
    std::memcpy(buffer, SlotBytes(f, s), f.RecordSize);
    return;
  }
  if (f.CacheCapacity == 0) {
    ReadAt(f.File, buffer, RecordOffset(f, n), f.RecordSize);
    return;
  }
  int64_t len = std::min(
      {kReadAheadBytes / f.RecordSize, static_cast<int64_t>(f.CacheCapacity),
       static_cast<int64_t>(RecordCount(f)) - n + 1,
       static_cast<int64_t>(platform::CurrentEnv()->LargestFreeBlock()) /
           (f.RecordSize + 1)});
  std::unique_ptr<uint8_t[]> block;
  std::unique_ptr<bool[]> cached;
  if (len > 1) {
    block.reset(new (std::nothrow)
                    uint8_t[static_cast<size_t>(len) * f.RecordSize]);
    cached.reset(new (std::nothrow) bool[static_cast<size_t>(len) + 1]);
  }
  if (!block || !cached) {
    ReadAt(f.File, buffer, RecordOffset(f, n), f.RecordSize);
    StoreInSlot(f, n, static_cast<const uint8_t*>(buffer), false);
    return;
  }
  ReadAt(f.File, block.get(), RecordOffset(f, n),
         static_cast<uint16_t>(len * f.RecordSize));
  std::memcpy(buffer, block.get(), f.RecordSize);
  for (int64_t i = 1; i < len; ++i) {
    cached[i] = FindSlot(f, n + static_cast<int32_t>(i)) != 0;
  }
  StoreInSlot(f, n, block.get(), false);
  // Records already cached keep their copies: a changed one must survive a
  // read-ahead over it.
  for (int64_t i = 1; i < len; ++i) {
    if (!cached[i]) {
      StoreInSlot(f, n + static_cast<int32_t>(i),
                  block.get() + i * f.RecordSize, false);
    }
  }
}

void WriteRecord(SharedFile& f, int32_t n, const void* buffer) {
  RequireRecord(f, n, 0, kWrite);
  if (int16_t s = FindSlot(f, n)) {
    std::memcpy(SlotBytes(f, s), buffer, f.RecordSize);
    SlotAt(f, s).changed = 1;
    return;
  }
  if (f.CacheCapacity == 0) {
    WriteAt(f.File, buffer, RecordOffset(f, n), f.RecordSize);
    return;
  }
  StoreInSlot(f, n, static_cast<const uint8_t*>(buffer), true);
}

// The prefix holds a freed record's chain link; a record shorter than it
// cannot be freed without overrunning into the next one.
void ReadRecordPrefix(SharedFile& f, int32_t n, uint8_t buffer[6]) {
  RequireRecord(f, n, kPrefixSize, kRead);
  if (int16_t s = FindSlot(f, n)) {
    std::memcpy(buffer, SlotBytes(f, s), kPrefixSize);
    return;
  }
  ReadAt(f.File, buffer, RecordOffset(f, n), kPrefixSize);
}

void WriteRecordPrefix(SharedFile& f, int32_t n, const uint8_t buffer[6]) {
  RequireRecord(f, n, kPrefixSize, kWrite);
  if (int16_t s = FindSlot(f, n)) {
    std::memcpy(SlotBytes(f, s), buffer, kPrefixSize);
    SlotAt(f, s).changed = 1;
    return;
  }
  WriteAt(f.File, buffer, RecordOffset(f, n), kPrefixSize);
}

}  // namespace vantor::sharedio
