// A kill from outside while a change is under way: it takes effect only
// once every lock is given up with the change written.
#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "sharedio/record_cache.h"
#include "sharedio/shared_file.h"
#include "testing/sharedio/shared_file_builder.h"

namespace vantor::sharedio {
namespace {

using testing::SharedIoTest;

class TerminationTest : public SharedIoTest {};

TEST_F(TerminationTest, ASignalDuringALockedChangeWaitsForTheLastRelease) {
  OpenFile({.record_size = 16, .data_start = 12, .records = 3});
  SharedFile other;
  InitSharedFile(other);
  dir.WriteFile("other.sl2", testing::BuildSharedFile({.records = 1}));
  AssignFile(other, dir.Sub("other.sl2"));
  ASSERT_TRUE(OpenShared(other));
  const std::string record(16, 'N');
  EXPECT_EXIT(
      {
        ASSERT_TRUE(AcquireFileLock(f, 10));
        ASSERT_TRUE(AcquireFileLock(other, 0));
        WriteRecord(f, 2, record.data());  // cached until the release
        ::raise(SIGTERM);
        std::fputs("still here ", stderr);
        ReleaseFileLock(other);
        std::fputs("one lock left ", stderr);
        ReleaseFileLock(f);  // written back, then the signal ends the program
        std::fputs("never printed", stderr);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^still here one lock left $");
  EXPECT_EQ(RecordOnDisk(2), record);
  CloseShared(other);
}

}  // namespace
}  // namespace vantor::sharedio
