#include "sharedio/write_staging.h"

#include <gtest/gtest.h>

#include "sharedio/record_cache.h"
#include "testing/sharedio/shared_file_builder.h"

namespace vantor::sharedio {
namespace {

using testing::SharedFileLayout;

class WriteStagingTest : public testing::SharedIoTest {
 protected:
  ~WriteStagingTest() override { DiscardStaging(); }
  std::vector<uint8_t> Read(int32_t offset, uint16_t count) {
    std::vector<uint8_t> out(count);
    ReadAt(f.File, out.data(), offset, count);
    return out;
  }
  void Write(int32_t offset, const std::vector<uint8_t>& bytes) {
    WriteAt(f.File, bytes.data(), offset, static_cast<uint16_t>(bytes.size()));
  }
};

// What a step must be able to rely on: nothing reaches the file while
// staged, every read sees what was staged (a later write over an earlier
// one), and the end answers exactly the bytes that differ, with what the
// file holds there.
TEST_F(WriteStagingTest, StagedWritesAreSeenByReadsAndReachNoFile) {
  OpenFile(SharedFileLayout{16, 12, 0, 4});
  const std::string original = FileBytes();
  BeginStaging();
  Write(20, {1, 2, 3, 4});
  Write(22, {9, 9});  // over part of the first
  EXPECT_EQ(Read(18, 8), (std::vector<uint8_t>{uint8_t(original[18]), uint8_t(original[19]), 1, 2,
                                                9, 9, uint8_t(original[24]), uint8_t(original[25])}));
  EXPECT_EQ(FileBytes(), original);

  const std::vector<StagedChange> changes = EndStaging();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].file, &f.File);
  EXPECT_EQ(changes[0].offset, 20);
  EXPECT_EQ(changes[0].before, std::vector<uint8_t>(original.begin() + 20, original.begin() + 24));
  EXPECT_EQ(changes[0].after, (std::vector<uint8_t>{1, 2, 9, 9}));
  EXPECT_EQ(FileBytes(), original);
  EXPECT_FALSE(StagingActive());
}

// A rewrite with the bytes already there is no change: a whole table
// written back for one changed entry gives that entry alone. Changes a few
// bytes apart are one range; changes far apart are two.
TEST_F(WriteStagingTest, TheEndAnswersOnlyTheBytesThatDiffer) {
  OpenFile(SharedFileLayout{16, 12, 0, 8});
  const std::string original = FileBytes();
  std::vector<uint8_t> all(original.begin() + 12, original.end());
  BeginStaging();
  std::vector<uint8_t> changed = all;
  changed[0] ^= 0xFF;
  changed[4] ^= 0xFF;    // 3 equal bytes later: joined with the first
  changed[100] ^= 0xFF;  // far away: a range of its own
  Write(12, changed);
  const std::vector<StagedChange> changes = EndStaging();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].offset, 12);
  EXPECT_EQ(changes[0].after.size(), 5u);
  EXPECT_EQ(changes[0].before, std::vector<uint8_t>(all.begin(), all.begin() + 5));
  EXPECT_EQ(changes[1].offset, 112);
  EXPECT_EQ(changes[1].after, std::vector<uint8_t>{changed[100]});

  BeginStaging();
  Write(12, all);  // the same bytes again
  EXPECT_TRUE(EndStaging().empty());
}

// The record cache's write-backs are writes like any other: a held file's
// changed record, flushed during staging, stays staged; discarding forgets
// it, and later writes reach the file again.
TEST_F(WriteStagingTest, CacheWriteBacksAreStagedAndDiscardForgetsThem) {
  OpenFile(SharedFileLayout{16, 12, 0, 4});
  const std::string original = FileBytes();
  ASSERT_TRUE(AcquireFileLock(f, 4));
  BeginStaging();
  const std::string record(16, 'x');
  WriteRecord(f, 2, record.data());
  FlushHeld(f);
  EXPECT_EQ(FileBytes(), original);
  DiscardStaging();
  ReleaseFileLock(f);
  EXPECT_EQ(FileBytes(), original);  // flushed into the staging, then forgotten

  Write(12, {7});
  EXPECT_EQ(FileBytes()[12], 7);
}

}  // namespace
}  // namespace vantor::sharedio
