/*
 * Runs the record cache through a table of cases that fix a file layout and a memory budget,
 * perform a few record operations, and compare the exact file transfers, the slot contents and the
 * bytes left on disk. Cases() builds the table, and one loop opens the file, takes the lock that
 * sets up the cache, runs the case's action and then releases the lock. Transfers and slots are
 * compared while the lock is held, disk contents after the release, because the release itself
 * writes back what is still changed. A separate test covers records too short for a prefix, where
 * the program must exit.
 */
#include "sharedio/record_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "sharedio/io_report.h"
#include "sharedio/shared_file.h"
#include "testing/sharedio/shared_file_builder.h"

namespace vantor::sharedio {
namespace {

using ::testing::ElementsAreArray;
using testing::ReadOf;
using testing::RecordBytes;
using testing::RecordFill;
using testing::Transfer;
using testing::WriteOf;

// The records follow the 12-byte header directly, so record n starts at 12 + (n - 1) * record
// size: record 2 of a 256-byte file at 268.
constexpr int32_t kDataStart = 12;
// Bytes that the cases write, told apart from the file's own RecordFill.
uint8_t Changed(int32_t n) { return static_cast<uint8_t>(0xA0 + n); }

// Designated initializers must follow the declaration order, so a new field's place matters to the
// cases that name it. Omitted expectations are still checked: an empty transfers or slots_after
// demands that act moved nothing or that no slot is in use. Only disk is limited to the records
// listed.
struct CacheCase {
  const char* name;
  uint16_t record_size = 256;
  int32_t records = 8;
  int16_t slots = 10;          // requested by AcquireFileLock
  uint32_t free_heap = 0;      // 0: ample
  uint32_t largest = 0;        // largest free block at set-up; 0: ample
  uint32_t largest_after = 0;  // largest free block from then on; 0: as before
  std::function<void(SharedFile&)> act = {};
  int16_t capacity = 0;
  std::vector<Transfer> transfers = {};                    // made by act
  // In slot order, not record order, so this also pins which slot each record took.
  std::vector<std::pair<int32_t, bool>> slots_after = {};  // record, changed
  std::vector<std::pair<int32_t, uint8_t>> disk = {};      // after the release
};

void Write(SharedFile& f, int32_t n) {
  WriteRecord(f, n, RecordBytes(f.RecordSize, Changed(n)).data());
}

// Fills a slot directly, so a case can mark a record unchanged although its bytes differ from the
// file's. The temporary string lives until the call returns, which keeps the source pointer valid.
void Store(SharedFile& f, int32_t n, bool changed) {
  StoreInSlot(f, n,
              reinterpret_cast<const uint8_t*>(
                  RecordBytes(f.RecordSize, Changed(n)).data()),
              changed);
}

// ReadRecord gets a bare pointer, so the buffer must hold a whole record before the call.
void Read(SharedFile& f, int32_t n, uint8_t expected) {
  std::string got(f.RecordSize, '\0');
  ReadRecord(f, n, got.data());
  EXPECT_EQ(got, RecordBytes(f.RecordSize, expected)) << "record " << n;
}

std::vector<CacheCase> Cases() {
  std::vector<CacheCase> cases;
  // Budget and slot counts.
  cases.push_back({.name = "1,000 slots of 256 bytes are cut to 65,000 bytes",
                   .slots = 1000,
                   .capacity = 249});
  cases.push_back({.name = "4 slots are no cache: reads go to the file",
                   .slots = 4,
                   .act = [](SharedFile& f) { Read(f, 2, RecordFill(2)); },
                   .capacity = 0,
                   .transfers = {ReadOf(kDataStart + 256, 256)}});
  // One byte short of 17,408 + 5 * 261 = 18,713 leaves no cache at all, since four slots are
  // already too few; the next case has exactly that amount and gets its five.
  cases.push_back({.name = "5 slots that eat into the heap reserve: writes go to the file",
                   .free_heap = 17408 + 5 * 261 - 1,
                   .act = [](SharedFile& f) { Write(f, 3); },
                   .capacity = 0,
                   .transfers = {WriteOf(kDataStart + 2 * 256, 256)},
                   .disk = {{3, Changed(3)}}});
  cases.push_back({.name = "5 slots beside the heap reserve",
                   .free_heap = 17408 + 5 * 261,
                   .capacity = 5});
  cases.push_back({.name = "the largest block bounds the slots",
                   .largest = 7 * 261,
                   .capacity = 7});
  // Read-ahead.
  cases.push_back({.name = "a miss reads 1 KB ahead",
                   .act = [](SharedFile& f) { Read(f, 2, RecordFill(2)); },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart + 256, 1024)},
                   .slots_after = {{2, false}, {3, false}, {4, false}, {5, false}}});
  // Four records would fit in 1 KB, but only 6, 7 and 8 remain of eight, hence 3 * 256 = 768
  // bytes.
  cases.push_back({.name = "read-ahead stops at the end of the file",
                   .act = [](SharedFile& f) { Read(f, 6, RecordFill(6)); },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart + 5 * 256, 768)},
                   .slots_after = {{6, false}, {7, false}, {8, false}}});
  cases.push_back({.name = "the last record is read alone",
                   .act = [](SharedFile& f) { Read(f, 8, RecordFill(8)); },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart + 7 * 256, 256)},
                   .slots_after = {{8, false}}});
  // 1 KB would hold ten 100-byte records; the five slots cut the transfer to 500 bytes.
  cases.push_back({.name = "read-ahead fills no more than the slots",
                   .record_size = 100,
                   .records = 20,
                   .slots = 5,
                   .act = [](SharedFile& f) { Read(f, 1, RecordFill(1)); },
                   .capacity = 5,
                   .transfers = {ReadOf(kDataStart, 500)},
                   .slots_after = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}}});
  // The block shrinks only after the ten slots exist. Its 771 bytes hold three records of 256 but
  // not four, so 768 bytes are read instead of 1,024.
  cases.push_back({.name = "read-ahead within the largest block",
                   .largest_after = 3 * 257,
                   .act = [](SharedFile& f) { Read(f, 1, RecordFill(1)); },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart, 768)},
                   .slots_after = {{1, false}, {2, false}, {3, false}}});
  cases.push_back({.name = "records above 1 KB are read singly",
                   .record_size = 2000,
                   .records = 4,
                   .act = [](SharedFile& f) { Read(f, 1, RecordFill(1)); },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart, 2000)},
                   .slots_after = {{1, false}}});
  // The transfer for record 2 covers 2 to 5 and so brings the old bytes of record 4 as well. They
  // must not replace the slot, or the unsaved write would be lost.
  cases.push_back({.name = "a changed copy survives a read-ahead over it",
                   .act =
                       [](SharedFile& f) {
                         Write(f, 4);
                         Read(f, 2, RecordFill(2));
                         Read(f, 4, Changed(4));
                       },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart + 256, 1024)},
                   .slots_after = {{4, true}, {2, false}, {3, false}, {5, false}},
                   .disk = {{4, Changed(4)}, {3, RecordFill(3)}}});
  // Write-back.
  cases.push_back({.name = "a full cache writes its changed victim and successors first",
                   .records = 10,
                   .slots = 6,
                   .act =
                       [](SharedFile& f) {
                         for (int32_t n = 1; n <= 6; ++n) Write(f, n);
                         Write(f, 9);
                       },
                   .capacity = 6,
                   .transfers = {WriteOf(kDataStart, 768)},
                   .slots_after = {{9, true}, {2, false}, {3, false}, {4, true}, {5, true}, {6, true}},
                   .disk = {{1, Changed(1)}, {3, Changed(3)}, {6, Changed(6)}, {9, Changed(9)}}});
  // Runs follow record numbers, not slot positions: 10 and 11 go together although 5 sits between
  // them. Unchanged record 12 ends the run, so 13 is left out. The release later writes 5 and 13
  // but never 12, whose file bytes therefore keep their original fill.
  cases.push_back({.name = "eight slots and memory for 4: records 10 and 11 in one transfer",
                   .records = 25,
                   .slots = 8,
                   .largest_after = 4 * 256,
                   .act =
                       [](SharedFile& f) {
                         const std::pair<int32_t, bool> slots[] = {
                             {10, true}, {5, true},  {11, true}, {12, false},
                             {13, true}, {20, true}, {21, true}, {22, false}};
                         for (auto [n, changed] : slots) Store(f, n, changed);
                         FlushRun(f, f.NextVictim);
                       },
                   .capacity = 8,
                   .transfers = {WriteOf(kDataStart + 9 * 256, 512)},
                   .slots_after = {{10, false}, {5, true}, {11, false}, {12, false},
                                   {13, true}, {20, true}, {21, true}, {22, false}},
                   .disk = {{5, Changed(5)}, {10, Changed(10)}, {11, Changed(11)},
                            {12, RecordFill(12)}, {13, Changed(13)}}});
  cases.push_back({.name = "five slots have no batch: each record alone",
                   .slots = 5,
                   .act =
                       [](SharedFile& f) {
                         for (int32_t n = 1; n <= 5; ++n) Write(f, n);
                         FlushAll(f);
                       },
                   .capacity = 5,
                   .transfers = {WriteOf(kDataStart, 256), WriteOf(kDataStart + 256, 256),
                                 WriteOf(kDataStart + 512, 256), WriteOf(kDataStart + 768, 256),
                                 WriteOf(kDataStart + 1024, 256)},
                   .slots_after = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}}});
  // The run from record 1 also clears 2 and 3, so FlushAll must pass over their slots and go on at
  // 4: two transfers, not six.
  cases.push_back({.name = "a run written from an earlier slot takes the later ones",
                   .records = 10,
                   .act =
                       [](SharedFile& f) {
                         for (int32_t n = 1; n <= 6; ++n) Write(f, n);
                         FlushAll(f);
                       },
                   .capacity = 10,
                   .transfers = {WriteOf(kDataStart, 768), WriteOf(kDataStart + 768, 768)},
                   .slots_after = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, false}},
                   .disk = {{1, Changed(1)}, {6, Changed(6)}}});
  // Prefixes.
  cases.push_back({.name = "prefixes of uncached records never create a slot",
                   .act =
                       [](SharedFile& f) {
                         uint8_t prefix[6];
                         ReadRecordPrefix(f, 3, prefix);
                         EXPECT_EQ(prefix[5], RecordFill(3));
                         prefix[0] = 0xFF;
                         WriteRecordPrefix(f, 4, prefix);
                       },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart + 512, 6), WriteOf(kDataStart + 768, 6)},
                   .slots_after = {}});
  // Reading record 2 has already cached 3, so the prefix write only marks that slot changed, and
  // the read-ahead stays the sole transfer.
  cases.push_back({.name = "the prefix of a cached record changes the slot",
                   .act =
                       [](SharedFile& f) {
                         Read(f, 2, RecordFill(2));
                         uint8_t prefix[6] = {0xFF, 0, 1, 2, 3, 4};
                         WriteRecordPrefix(f, 3, prefix);
                         ReadRecordPrefix(f, 3, prefix);
                         EXPECT_EQ(prefix[4], 3);
                       },
                   .capacity = 10,
                   .transfers = {ReadOf(kDataStart + 256, 1024)},
                   .slots_after = {{2, false}, {3, true}, {4, false}, {5, false}}});
  return cases;
}

class RecordCacheTest : public testing::SharedIoTest {};

TEST_F(RecordCacheTest, Cases) {
  for (const CacheCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Zero in the table means ample, here 16 MB. Both limits must be set before AcquireFileLock,
    // which sizes the cache from them.
    env.free_heap = c.free_heap != 0 ? c.free_heap : 16u << 20;
    env.largest_block = c.largest != 0 ? c.largest : 16u << 20;
    OpenFile({c.record_size, kDataStart, 0, c.records});
    ASSERT_TRUE(AcquireFileLock(f, c.slots));
    EXPECT_EQ(f.CacheCapacity, c.capacity);
    // Applied after set-up, so that the smaller block limits the later transfers and not the
    // number of slots.
    if (c.largest_after != 0) env.largest_block = c.largest_after;
    // Opening the file reads its header; clearing the log leaves only what act does.
    env.transfers.clear();
    if (c.act) c.act(f);
    EXPECT_THAT(env.transfers, ElementsAreArray(c.transfers));
    std::vector<std::pair<int32_t, bool>> slots;
    // Slot numbers count from 1, the array from 0.
    for (int16_t i = 1; i <= f.CacheUsed; ++i) {
      slots.emplace_back(f.Slots[i - 1].record, f.Slots[i - 1].changed != 0);
    }
    EXPECT_THAT(slots, ElementsAreArray(c.slots_after));
    // The lock was taken once, so this call ends it, writes back the changed slots and frees the
    // cache. The disk checks below depend on it.
    ReleaseFileLock(f);
    EXPECT_EQ(f.CacheCapacity, 0);
    EXPECT_EQ(f.Slots, nullptr);
    for (auto [n, fill] : c.disk) {
      EXPECT_EQ(RecordOnDisk(n), RecordBytes(c.record_size, fill)) << "record " << n;
    }
    EXPECT_EQ(LastIoResult, 0);
    CloseShared(f);
  }
}

// Records shorter than a free-chain link cannot take a prefix: it would
// overrun the slot or the next record.
TEST_F(RecordCacheTest, PrefixOfARecordShorterThanSixBytesStops) {
  // Record 2 lies at bytes 16 to 19, and six bytes from there would reach into record 3. The
  // record exists, so the error comes from its length and not from the end of the file.
  OpenFile({4, kDataStart, 0, 8});
  // The statement runs in a child process, so the exit with status 2 does not end the test
  // program.
  EXPECT_EXIT(
      {
        StartProgram();
        uint8_t prefix[6];
        ReadRecordPrefix(f, 2, prefix);
      },
      ::testing::ExitedWithCode(2),
      ::testing::HasSubstr("READ Error 100 on file " + dir.Sub("data.sl2")));
}

}  // namespace
}  // namespace vantor::sharedio
