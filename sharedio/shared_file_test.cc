/*
 * Runs the shared-file layer against real files in a scratch directory, through an environment
 * that counts system calls, records transfers and can make chosen calls fail. Most tests open `f`,
 * act on it, then compare three things: the fields of `f`, the calls and transfers seen, and the
 * bytes on disk. Paths that end the program run inside EXPECT_EXIT, in a child process: what it
 * changes in memory is lost, but what it writes to disk stays for the parent to check. Call
 * counters run on through a test, so checks inside loops compare with a count taken beforehand.
 * Console text is mostly compared whole, so a changed message breaks these tests.
 */
#include "sharedio/shared_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/exit_actions.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/record_cache.h"
#include "testing/sharedio/shared_file_builder.h"
#include "util/coding.h"

namespace vantor::sharedio {
namespace {

using platform::FaultEnv;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::StrEq;
using testing::BuildSharedFile;
using testing::ReadOf;
using testing::RecordBytes;
using testing::RecordFill;
using testing::SharedFileLayout;
using testing::WriteOf;

// Record size 16, data start 12, empty free chain, ten records. Record n therefore starts at 12 +
// (n - 1) * 16, and the file ends at 12 + 160 = 172, which is where a record 11 would begin.
constexpr SharedFileLayout kTenRecords{16, 12, 0, 10};

// Expected after the exit report for error 100 only; the reports for 5, 30 and 101 end at their
// code. It is compared byte for byte, so wording, spelling and line breaks must match what the
// report prints.
const char kCorruptAdvice[] =
    "This error usually indicates that a data file is corrupt. If the error "
    "occured\n"
    "on a message subboard or file area, use the CONFIG program to repair "
    "the area.\n"
    "If it occured on the User or Alias file, run User/Balance. If you "
    "cannot\n"
    "resolve the problem, try restoring the affected files from your last "
    "backup.\n"
    "\n";

// Also serves under the alias SharedFileDeathTest below: GoogleTest runs suites whose names end in
// DeathTest before the others, so that child processes start early.
class SharedFileTest : public testing::SharedIoTest {
 protected:
  // The same file that OpenFile leaves open in `f`; tests rewrite data.sl2 behind the handle to
  // play another node.
  std::string Path() const { return dir.Sub("data.sl2"); }
};
using SharedFileDeathTest = SharedFileTest;

TEST_F(SharedFileTest, OpenReadsTheHeaderAndReplacesCallerFields) {
  dir.WriteFile("data.sl2", BuildSharedFile({32, 64, 5, 3, 0x1234}));
  AssignFile(f, Path());
  // Stale values that must not survive the open: with 999 left in either field, every record
  // offset would be wrong.
  f.RecordSize = 999;
  f.DataStart = 999;
  ASSERT_TRUE(OpenShared(f));
  EXPECT_EQ(f.IsOpen, 1);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(f.RecordSize, 32);
  EXPECT_EQ(f.DataStart, 64);
  EXPECT_EQ(f.Header.first_word, 0x1234);
  EXPECT_EQ(f.Header.FreeHead, 5);
  EXPECT_EQ(LastIoResult, 0);
  // The file is 64 + 3 * 32 = 160 bytes long, so (160 - 64) / 32 gives 3 records.
  EXPECT_EQ(RecordCount(f), 3);
  EXPECT_EQ(RecordOffset(f, 1), 64);
  // Record numbers start at 1: (3 - 1) * 32 + 64 = 128.
  EXPECT_EQ(RecordOffset(f, 3), 128);
  CloseShared(f);
  EXPECT_EQ(f.IsOpen, 0);
  EXPECT_EQ(env.console_out, "");
}

TEST_F(SharedFileTest, OpenOfAMissingFileLeavesTheDosCode) {
  AssignFile(f, dir.Sub("missing.sl2"));
  EXPECT_FALSE(OpenShared(f));
  EXPECT_EQ(f.IsOpen, 0);
  // The caller learns the reason from this code alone, as nothing is printed.
  EXPECT_EQ(LastIoResult, kFileNotFound);
  EXPECT_EQ(env.console_out, "");
}

TEST_F(SharedFileTest, AssignedPathsKeepAtMost79Characters) {
  // Longer than the limit, so that 21 characters have to be dropped from the end.
  std::string longer(100, 'a');
  AssignFile(f, longer);
  EXPECT_EQ(FileNameOf(f.File), longer.substr(0, 79));
}

// Headers that cannot address records stop the program as any other
// damaged layout does: a line naming the file and its layout, the handle
// closed before any record arithmetic, then the READ error 100 report.
TEST_F(SharedFileDeathTest, OpenStopsAtUnusableHeaders) {
  struct Case {
    const char* name;
    uint16_t record_size;
    int32_t data_start;
    const char* layout;
  };
  const Case cases[] = {
      {"record size 0", 0, 12, "record size 0, data start 12"},
      {"negative data start", 16, -4, "record size 16, data start -4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is built with a usable data start of 12, and the value under test is then patched
    // in at byte 4, where the header keeps DataStart.
    std::string bytes = BuildSharedFile({c.record_size, 12, 0, 2});
    util::EncodeI32(reinterpret_cast<uint8_t*>(bytes.data()) + 4,
                    c.data_start);
    dir.WriteFile("bad.sl2", bytes);
    AssignFile(f, dir.Sub("bad.sl2"));
    // The child gets an environment of its own, so its count of closes starts at zero and covers
    // this one open.
    EXPECT_EXIT(
        {
          FaultEnv seen;
          platform::ScopedEnv scoped(&seen);
          InstallIoExitReport();
          platform::InstallExitAction([&] {
            // EXPECT_EXIT sees only standard error, so what the environment captured is copied
            // there while the program exits.
            for (const std::string& line : seen.error_lines) std::fprintf(stderr, "%s\n", line.c_str());
            // Printed from an exit action: "closes 1 open 0" thus shows that the handle was
            // already closed when the exit began, not by some later cleanup.
            std::fprintf(stderr, "closes %d open %d\n%s", seen.Calls(FaultEnv::Op::kClose),
                         f.IsOpen, seen.console_out.c_str());
          });
          OpenShared(f);
          std::fprintf(stderr, "went on\n");
          std::_Exit(0);
        },
        ExitedWithCode(2),
        "Damaged header on file .*bad.sl2: " + std::string(c.layout) +
            "\ncloses 1 open 0\nREAD Error 100 on file .*bad.sl2");
  }
}

TEST_F(SharedFileTest, NestedLocksKeepTheOutermostCacheAndUnlockOnce) {
  MultinodeLocking = true;
  OpenFile(kTenRecords);
  ASSERT_TRUE(AcquireFileLock(f, 8));
  // The 50 slots asked for here must be ignored: resizing the cache at an inner level could drop
  // records that the outer level has changed but not yet written.
  ASSERT_TRUE(AcquireFileLock(f, 50));
  EXPECT_EQ(f.LockDepth, 2);
  EXPECT_EQ(f.CacheCapacity, 8);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kLock), 1);
  ReleaseFileLock(f);
  EXPECT_EQ(f.LockDepth, 1);
  EXPECT_EQ(f.CacheCapacity, 8);
  // An unlock at this point would let other nodes in while the outer level is still in the middle
  // of its change.
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 0);
  ReleaseFileLock(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(f.CacheCapacity, 0);
  EXPECT_EQ(f.Slots, nullptr);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 1);
  // Releases beyond the outermost do nothing.
  ReleaseFileLock(f);
  // No hold exists, so this must not give back a lock level either; LockDepth would otherwise go
  // below 0.
  ReleaseHeader(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 1);
  // No record was changed, so the outermost release had nothing to write back.
  EXPECT_TRUE(env.transfers.empty());
}

// A single node needs no DOS lock, whatever the DOS version, but still
// caches inside the bracket.
TEST_F(SharedFileTest, WithoutMultinodeLockingNoDosLockIsMade) {
  // A version that stops the program once locking is on; getting past the acquire shows that the
  // version does not matter while it is off.
  DosVersion = platform::DosVersion{2, 11};
  OpenFile(kTenRecords);
  ASSERT_TRUE(AcquireFileLock(f, 6));
  EXPECT_EQ(f.CacheCapacity, 6);
  WriteRecord(f, 2, RecordBytes(16, 0xAA).data());
  // The record sits in the cache until the release, even though no lock of the system guards it.
  EXPECT_TRUE(env.transfers.empty());
  ReleaseFileLock(f);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kLock), 0);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 0);
  EXPECT_EQ(RecordOnDisk(2), RecordBytes(16, 0xAA));
}

TEST_F(SharedFileTest, CloseAtDepthThreeWritesBackOnceAndUnlocksOnce) {
  MultinodeLocking = true;
  OpenFile(kTenRecords);
  ASSERT_TRUE(AcquireFileLock(f, 10));
  ASSERT_TRUE(AcquireFileLock(f, 10));
  ASSERT_TRUE(AcquireFileLock(f, 10));
  WriteRecord(f, 4, RecordBytes(16, 0xCD).data());
  // One close ends all three levels; the callers' own releases are not needed for the cache to
  // reach the file.
  CloseShared(f);
  EXPECT_EQ(f.IsOpen, 0);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(f.CacheCapacity, 0);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 1);
  // Record 4 starts at 12 + 3 * 16 = 60. The single entry also shows that the header is not
  // written when nothing marked it.
  EXPECT_THAT(env.transfers, ElementsAre(WriteOf(12 + 3 * 16, 16)));
  EXPECT_EQ(RecordOnDisk(4), RecordBytes(16, 0xCD));
}

TEST_F(SharedFileTest, ReopeningAnOpenRecordWritesBackItsLockFirst) {
  MultinodeLocking = true;
  OpenFile(kTenRecords);
  ASSERT_TRUE(AcquireFileLock(f, 10));
  WriteRecord(f, 1, RecordBytes(16, 0x11).data());
  // The record is still open and locked at this point. Without the implied close, the cached
  // record 1 would be lost and bytes 0-11 would stay locked by the old handle.
  ASSERT_TRUE(OpenShared(f));
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 1);
  EXPECT_EQ(RecordOnDisk(1), RecordBytes(16, 0x11));
}

// The lock of bytes 0-11 is tried 46 times with a 9-tick wait after every
// failed attempt, the last one included; DOS errors 1, 6 and 36 stop.
TEST_F(SharedFileTest, LockRetriesThenReportsTheLockLine) {
  struct Case {
    const char* name;
    // Given to FailNext as the number of calls to refuse.
    int failures;  // -1: the lock never comes free
    bool acquired;
    int attempts;
    // Equals the refusals: 45 when the 46th attempt succeeds, but 46 when none does, because the
    // last refusal is followed by a wait too.
    int waits;
  };
  const Case cases[] = {
      {"free at once", 0, true, 1, 0},
      {"free after 3 refusals", 3, true, 4, 3},
      {"free at the 46th attempt", 45, true, 46, 45},
      {"never free", -1, false, 46, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultinodeLocking = true;
    CountWaits();
    OpenFile(kTenRecords);
    // The previous case may have left refusals in force, and its LOCK line on the console; either
    // would spoil this one.
    env.ClearFaults();
    env.console_out.clear();
    env.windows_idles = 0;
    int before = env.Calls(FaultEnv::Op::kLock);
    if (c.failures != 0) env.FailNext(FaultEnv::Op::kLock, kLockViolation, c.failures);
    EXPECT_EQ(AcquireFileLock(f, 10), c.acquired);
    EXPECT_EQ(env.Calls(FaultEnv::Op::kLock) - before, c.attempts);
    EXPECT_EQ(WaitsOf(9), c.waits);
    if (c.acquired) {
      EXPECT_EQ(f.LockDepth, 1);
      EXPECT_EQ(env.console_out, "");
      ReleaseFileLock(f);
    } else {
      // A failed acquire must leave nothing behind, since the caller will not release what it did
      // not get.
      EXPECT_EQ(f.LockDepth, 0);
      EXPECT_EQ(f.CacheCapacity, 0);
      EXPECT_EQ(env.console_out, "LOCK Error 33 on file " + Path() + "\n");
    }
    // Lock failures do not touch the result that the exit report shows.
    EXPECT_EQ(LastIoResult, 0);
    CloseShared(f);
  }
}

TEST_F(SharedFileTest, UnlockFailureIsReportedAndTheProgramGoesOn) {
  MultinodeLocking = true;
  OpenFile(kTenRecords);
  ASSERT_TRUE(AcquireFileLock(f, 10));
  WriteRecord(f, 3, RecordBytes(16, 0x33).data());
  // Refuses every unlock from here on, so all 46 attempts are used up.
  env.FailNext(FaultEnv::Op::kUnlock, kLockViolation, -1);
  ReleaseFileLock(f);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 46);
  EXPECT_EQ(env.console_out, "UNLOCK Error 33 on file " + Path() + "\n");
  EXPECT_EQ(f.LockDepth, 0);
  // The write-back comes before the unlock, so a refused unlock costs no data.
  EXPECT_EQ(RecordOnDisk(3), RecordBytes(16, 0x33));
}

TEST_F(SharedFileDeathTest, ShareFailuresStopAtTheFirstRefusal) {
  struct Case {
    Status code;
    const char* text;
  };
  const Case cases[] = {
      {kInvalidFunction, "\nShare not detected.  Load SHARE.EXE or equivalent.\n"},
      {kInvalidHandle, "\nInvalid file handle\n"},
      {kSharingBufferExceeded, "\nSHARE buffer overflow\n"},
  };
  OpenFile(kTenRecords);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The fault and the locking switch are set in the child and vanish with it, so each case
    // starts from the same open, unlocked `f`.
    EXPECT_EXIT(
        {
          StartProgram();
          MultinodeLocking = true;
          env.FailNext(FaultEnv::Op::kLock, c.code, -1);
          AcquireFileLock(f, 0);
          env.console_out += "not stopped\n";
        },
        ExitedWithCode(2), StrEq(std::string(c.text) + "host closed\n"));
  }
}

TEST_F(SharedFileDeathTest, LockingBeforeDos330Stops) {
  OpenFile(kTenRecords);
  EXPECT_EXIT(
      {
        StartProgram();
        MultinodeLocking = true;
        DosVersion.major = 3;
        DosVersion.minor = 20;
        AcquireFileLock(f, 0);
      },
      ExitedWithCode(2),
      StrEq("DOS 3.3 or higher is required for running multinode systems.\n"
            "host closed\n"));
  // The lowest version accepted, tried in this process because nothing should stop.
  DosVersion = platform::DosVersion{3, 30};
  MultinodeLocking = true;
  EXPECT_TRUE(AcquireFileLock(f, 0));
  ReleaseFileLock(f);
}

// Refused transfers (access denied, and lock violations, since another
// node holds its lock only for the length of its change) are retried up to
// 120 times after the first, with a 9-tick wait after each refusal.
TEST_F(SharedFileTest, RefusedTransfersAreRetried) {
  struct Case {
    const char* name;
    FaultEnv::Op op;
    Status code;
    // At most 120, the number of retries: with 120 refusals the 121st call still succeeds. One
    // more refusal is the fatal case in the next test.
    int failures;
  };
  const Case cases[] = {
      {"read denied 3 times", FaultEnv::Op::kRead, kAccessDenied, 3},
      {"read denied 120 times", FaultEnv::Op::kRead, kAccessDenied, 120},
      {"read of locked bytes", FaultEnv::Op::kRead, kLockViolation, 5},
      {"write denied 2 times", FaultEnv::Op::kWrite, kAccessDenied, 2},
      {"write of locked bytes", FaultEnv::Op::kWrite, kLockViolation, 120},
      {"seek denied once", FaultEnv::Op::kSeek, kAccessDenied, 1},
  };
  OpenFile(kTenRecords);
  CountWaits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits are counted afresh for each case, while the calls are not reset and are compared
    // with `before`.
    env.windows_idles = 0;
    env.FailNext(c.op, c.code, c.failures);
    int before = env.Calls(c.op);
    std::string record = RecordBytes(16, 0x77);
    // The seek case goes through the read branch, as a read also has to position the file first.
    if (c.op == FaultEnv::Op::kWrite) {
      WriteAt(f.File, record.data(), RecordOffset(f, 5), 16);
      EXPECT_EQ(RecordOnDisk(5), record);
    } else {
      std::string got(16, '\0');
      ReadAt(f.File, got.data(), RecordOffset(f, 6), 16);
      EXPECT_EQ(got, RecordBytes(16, RecordFill(6)));
    }
    EXPECT_EQ(env.Calls(c.op) - before, c.failures + 1);
    EXPECT_EQ(WaitsOf(9), c.failures);
    // A transfer that succeeds in the end must not leave the code of an earlier refusal for the
    // exit report to show.
    EXPECT_EQ(LastIoResult, 0);
  }
}

// Failures for good: the READ or WRITE line, the host layer's exit actions,
// the exit report, exit status 2.
TEST_F(SharedFileDeathTest, TransfersThatFailForGoodStopTheProgram) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter, so the lambdas in the table capture nothing and reach `f`
    // and `env` through it.
    std::function<void(testing::SharedIoTest&)> act;
    std::string console;
    // False only for the full disk, where part of the record may have been written before the
    // space ran out.
    bool file_unchanged;
  };
  std::string path = Path();
  const std::string report_5 = "I/O Error Code = 5\n";
  const std::string report_100 = std::string("I/O Error Code = 100\n") + kCorruptAdvice;
  const Case cases[] = {
      {"read denied 121 times",
       [](testing::SharedIoTest& t) {
         // The first try and its 120 retries, all refused.
         t.env.FailNext(FaultEnv::Op::kRead, kAccessDenied, 121);
         uint8_t b[16];
         ReadAt(t.f.File, b, 12, 16);
       },
       "READ Error 5 on file " + path + "\nhost closed\n" + report_5, true},
      {"write denied for good",
       [](testing::SharedIoTest& t) {
         t.env.FailNext(FaultEnv::Op::kWrite, kAccessDenied, -1);
         uint8_t b[16] = {};
         WriteAt(t.f.File, b, 12, 16);
       },
       "WRITE Error 5 on file " + path + "\nhost closed\n" + report_5, true},
      {"full disk is not retried",
       [](testing::SharedIoTest& t) {
         // Room for 10 of the 16 bytes: the write comes out short, which is reported as error 101
         // and not tried again.
         t.env.write_budget = 10;
         uint8_t b[16] = {};
         // Offset 172 is the end of the file, so this write has to extend it.
         WriteAt(t.f.File, b, 12 + 10 * 16, 16);
         t.env.console_out += "not stopped\n";
       },
       "WRITE Error 101 on file " + path +
           "\nhost closed\nI/O Error Code = 101\n",
       false},
      {"read fault",
       [](testing::SharedIoTest& t) {
         // One fault is enough, because a retry would succeed and the program would not stop.
         t.env.FailNext(FaultEnv::Op::kRead, kReadFault, 1);
         uint8_t b[16];
         ReadAt(t.f.File, b, 12, 16);
       },
       "READ Error 30 on file " + path + "\nhost closed\nI/O Error Code = 30\n", true},
      {"record beyond the end, read through the cache",
       [](testing::SharedIoTest& t) {
         AcquireFileLock(t.f, 10);
         uint8_t b[16];
         // Record 11 would start at 172, exactly at the end of the file, so not a single byte can
         // be read.
         ReadRecord(t.f, 11, b);
       },
       "READ Error 100 on file " + path + "\nhost closed\n" + report_100, true},
      {"record number 0",
       [](testing::SharedIoTest& t) {
         uint8_t b[16];
         // (0 - 1) * 16 + 12 = -4: a negative offset, reported like a read past the end.
         ReadRecord(t.f, 0, b);
       },
       "READ Error 100 on file " + path + "\nhost closed\n" + report_100, true},
      {"negative record number written",
       [](testing::SharedIoTest& t) {
         uint8_t b[16] = {};
         // (-3 - 1) * 16 + 12 = -52. A write with a negative offset is reported as error 100 too,
         // though under the WRITE line.
         WriteRecord(t.f, -3, b);
       },
       "WRITE Error 100 on file " + path + "\nhost closed\n" + report_100, true},
      {"record past 32-bit offsets",
       [](testing::SharedIoTest& t) {
         uint8_t b[16] = {};
         // In 32 bits, (n - 1) * 16 + 12 wraps to -260 for this number. The write must stop the
         // program and not land somewhere else in the file.
         WriteRecord(t.f, 0x7FFFFFF0, b);
       },
       "WRITE Error 100 on file " + path + "\nhost closed\n" + report_100, true},
      {"freeing record 0",
       [](testing::SharedIoTest& t) { FreeRecord(t.f, 0); },
       "READ Error 100 on file " + path + "\nhost closed\n" + report_100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile(kTenRecords);
    // Taken before the child runs; parent and child share the disk, so comparing after its exit
    // shows whatever it wrote.
    std::string before = FileBytes();
    EXPECT_EXIT(
        {
          StartProgram();
          c.act(*this);
        },
        ExitedWithCode(2), StrEq(c.console));
    // Nothing reached the file: neither the header nor the records.
    if (c.file_unchanged) {
      EXPECT_EQ(FileBytes(), before);
    }
    CloseShared(f);
  }
}

// A short read gets one resynchronisation that finds no growth and one
// repeat (each transfer reads what is there, then finds nothing more: two
// reads); a header read of a file shorter than 12 bytes ends the same way.
TEST_F(SharedFileDeathTest, ReadingPastTheEndResyncsOnceThenStops) {
  OpenFile(kTenRecords);
  EXPECT_EXIT(
      {
        StartProgram();
        int reads = env.Calls(FaultEnv::Op::kRead);
        int opens = env.Calls(FaultEnv::Op::kOpen);
        platform::InstallExitAction([this, reads, opens] {
          // Installed after the action that prints "host closed" yet expected before it: the exit
          // actions run newest first. The counts are therefore taken before the host layer closes
          // its files.
          env.console_out +=
              "reads " + std::to_string(env.Calls(FaultEnv::Op::kRead) - reads) +
              " opens " + std::to_string(env.Calls(FaultEnv::Op::kOpen) - opens) + "\n";
        });
        uint8_t b[32];
        ReadAt(f.File, b, 12 + 9 * 16, 22);  // record 10 and 6 bytes more
      },
      ExitedWithCode(2),
      StrEq("READ Error 100 on file " + Path() +
            "\nreads 4 opens 1\nhost closed\nI/O Error Code = 100\n" + kCorruptAdvice));

  // The length is passed because the literal contains a NUL; without it the string would end after
  // 3 bytes.
  dir.WriteFile("short.sl2", std::string("\x01\x02\x10\x00\x0C", 5));
  AssignFile(f, dir.Sub("short.sl2"));
  EXPECT_EXIT(
      {
        StartProgram();
        OpenShared(f);
      },
      ExitedWithCode(2),
      StrEq("READ Error 100 on file " + dir.Sub("short.sl2") +
            "\nhost closed\nI/O Error Code = 100\n" + kCorruptAdvice));
}

// At a fatal stop the host layer closes its files, which writes back the
// records cached under a held lock. The write-back leaves LastIoResult 0,
// but the report still names the error the program stopped on.
TEST_F(SharedFileDeathTest, AFatalStopStillWritesBackTheCache) {
  OpenFile(kTenRecords);
  EXPECT_EXIT(
      {
        StartProgram();
        AcquireFileLock(f, 10);
        WriteRecord(f, 2, RecordBytes(16, 0x99).data());
        env.FailNext(FaultEnv::Op::kRead, kReadFault, 1);
        uint8_t b[16];
        ReadRecord(f, 5, b);
      },
      ExitedWithCode(2),
      StrEq("READ Error 30 on file " + Path() + "\nhost closed\nI/O Error Code = 30\n"));
  // Read by the parent after the child has ended, so the record can only have come from the
  // write-back during the exit.
  EXPECT_EQ(RecordOnDisk(2), RecordBytes(16, 0x99));
}

TEST_F(SharedFileTest, WritesOfNoBytesLeaveTheFileAlone) {
  OpenFile(kTenRecords);
  std::string before = FileBytes();
  // The null buffer is allowed because a count of 0 means it is never looked at.
  WriteAt(f.File, nullptr, 20, 0);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(LastIoResult, 0);
}

// A read may deliver less than asked before the end of the file (a
// network share); the record is read on until it is whole.
TEST_F(SharedFileTest, ShortReadsAreReadOn) {
  OpenFile(kTenRecords);
  // Each read call now delivers at most 3 bytes, although the file holds more.
  env.read_limit = 3;
  const int before = env.Calls(FaultEnv::Op::kRead);
  std::string got(16, '\0');
  ReadAt(f.File, got.data(), RecordOffset(f, 6), 16);
  EXPECT_EQ(got, RecordBytes(16, RecordFill(6)));
  EXPECT_EQ(LastIoResult, 0);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kRead) - before, 6);  // 5 x 3 bytes and 1
  env.read_limit = 0;
}

TEST_F(SharedFileTest, HoldTakesAFreshHeaderAndWritesItOnceAtTheEnd) {
  MultinodeLocking = true;
  OpenFile(kTenRecords);
  // Another node changed the header after the open here.
  std::string bytes = FileBytes();
  // Bytes 8-11 of the header hold FreeHead; the copy in `f` still says 0 until the hold reads it
  // again.
  util::EncodeI32(reinterpret_cast<uint8_t*>(bytes.data()) + 8, 9);
  dir.WriteFile("data.sl2", bytes);
  env.transfers.clear();

  ASSERT_TRUE(HoldHeader(f, 10));
  EXPECT_EQ(f.Header.FreeHead, 9);
  // The inner hold must not read the header again: that would overwrite changes made to the held
  // copy but not yet written.
  ASSERT_TRUE(HoldHeader(f, 10));
  EXPECT_EQ(f.HeaderHoldDepth, 2);
  f.Header.FreeHead = 4;
  // Only sets the mark, since the header is held.
  WriteHeader(f);
  EXPECT_EQ(f.HeaderPending, 1);
  ReleaseHeader(f);
  // After the inner release there is still just the first read: the changed header waits for the
  // outermost one.
  EXPECT_THAT(env.transfers, ElementsAre(ReadOf(0, 12)));
  ReleaseHeader(f);
  EXPECT_EQ(f.HeaderHoldDepth, 0);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_THAT(env.transfers, ElementsAre(ReadOf(0, 12), WriteOf(0, 12)));
  EXPECT_EQ(env.Calls(FaultEnv::Op::kLock), 1);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 1);
  EXPECT_EQ(util::DecodeI32(reinterpret_cast<const uint8_t*>(FileBytes().data()) + 8), 4);
  // The first word has no meaning here but has to come through the rewrite unchanged.
  EXPECT_EQ(util::DecodeU16(reinterpret_cast<const uint8_t*>(FileBytes().data())), 0xBEEF);
}

TEST_F(SharedFileTest, HeaderWrittenOutsideAHoldTakesTheLock) {
  MultinodeLocking = true;
  OpenFile(kTenRecords);
  f.Header.FreeHead = 6;
  WriteHeader(f);
  // No read comes first: without a hold, the copy in `f` is written as it stands, over whatever
  // another node put there.
  EXPECT_THAT(env.transfers, ElementsAre(WriteOf(0, 12)));
  EXPECT_EQ(env.Calls(FaultEnv::Op::kLock), 1);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kUnlock), 1);

  // When the lock cannot be had, the header is not written.
  env.transfers.clear();
  env.FailNext(FaultEnv::Op::kLock, kLockViolation, -1);
  f.Header.FreeHead = 8;
  WriteHeader(f);
  EXPECT_TRUE(env.transfers.empty());
  // This line is the only sign of the failure, as WriteHeader returns nothing.
  EXPECT_EQ(env.console_out, "LOCK Error 33 on file " + Path() + "\n");
}

TEST_F(SharedFileTest, FreeRecordPutsTheRecordAtTheHeadOfTheChain) {
  // The header must be written once either way: at ReleaseHeader when the caller holds it, within
  // FreeRecord when not.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "header held" : "header not held");
    OpenFile({16, 12, 3, 10});
    if (held) {
      ASSERT_TRUE(HoldHeader(f, 10));
    }
    FreeRecord(f, 7);
    if (held) ReleaseHeader(f);
    const std::string bytes = FileBytes();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(util::DecodeI32(p + 8), 7);
    std::string record = RecordOnDisk(7);
    // Byte 1 and bytes 6-15 keep the old fill; only the mark and the link are replaced.
    std::string expected = RecordBytes(16, RecordFill(7));
    expected[0] = '\xFF';
    // The previous head, 3, in little-endian order: record 7 now leads to the record that was
    // first before.
    expected.replace(2, 4, std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(record, expected);
    int header_writes = 0;
    // Only the header is written at position 0; record 7 starts at 12 + 6 * 16 = 108.
    for (const auto& t : env.transfers) header_writes += t.write && t.position == 0;
    EXPECT_EQ(header_writes, 1);
    CloseShared(f);
  }
}

// Files written by the BBS itself need not look like ours: records of an
// odd size from an unaligned data start, filler bytes before it, a first
// word of its own. A locked change touches its records and the free-chain
// link, and not one byte more.
TEST_F(SharedFileTest, AChangeToAFileOfAnotherLayoutTouchesOnlyItsRecords) {
  MultinodeLocking = true;
  // Record size 37, data start 100, free head 2, 12 records, then the first word and the filler
  // byte.
  OpenFile({37, 100, 2, 12, 0x5AA5, 0xC3});
  std::string expected = FileBytes();
  // Works out the position without RecordOffset, so that a mistake there cannot hide in the
  // expected bytes.
  auto record_at = [](int32_t n) { return static_cast<size_t>(100 + (n - 1) * 37); };

  ASSERT_TRUE(HoldHeader(f, 8));
  std::string got(37, '\0');
  ReadRecord(f, 3, got.data());
  EXPECT_EQ(got, RecordBytes(37, RecordFill(3)));
  // 4 and 5 are neighbours, and 12 is the last record: it starts at 507 and ends with the file at
  // 544.
  for (int32_t n : {4, 5, 12}) {
    WriteRecord(f, n, RecordBytes(37, static_cast<uint8_t>(0xD0 + n)).data());
    expected.replace(record_at(n), 37, RecordBytes(37, static_cast<uint8_t>(0xD0 + n)));
  }
  FreeRecord(f, 9);
  ReleaseHeader(f);

  // Stops here if transfers are missing, before the two entries below are indexed.
  ASSERT_GE(env.transfers.size(), 2u);
  EXPECT_EQ(env.transfers[0], ReadOf(0, 12));  // the fresh header under the lock
  // A miss fills the cache with a run: with 8 slots, asking for record 3 reads records 3 to 10 in
  // one transfer of 296 bytes.
  EXPECT_EQ(env.transfers[1], ReadOf(record_at(3), 8 * 37));
  util::EncodeI32(reinterpret_cast<uint8_t*>(expected.data()) + 8, 9);
  expected[record_at(9)] = '\xFF';
  // The old free head, 2, becomes the link of record 9.
  expected.replace(record_at(9) + 2, 4, std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(FileBytes(), expected);
  EXPECT_EQ(env.console_out, "");
}

TEST_F(SharedFileTest, RecordCountRoundsDownAndOffsetsWrapIn32Bits) {
  OpenFile({16, 12, 0, 4});
  dir.WriteFile("data.sl2", FileBytes() + "123456789");  // a partial record
  // The file is now 76 + 9 = 85 bytes: (85 - 12) / 16 is 4, with the 9 odd bytes left out. No lock
  // is held, so the size is asked again and the change made behind the handle is seen.
  EXPECT_EQ(RecordCount(f), 4);
  dir.WriteFile("data.sl2", FileBytes().substr(0, 8));
  // The file ends before the data start, and 8 - 12 would be negative; the count must be 0 and not
  // below.
  EXPECT_EQ(RecordCount(f), 0);
  // 0x10000000 * 16 is exactly 2^32 and wraps to 0, leaving only the data start.
  EXPECT_EQ(RecordOffset(f, 0x10000001), 12);
}

TEST_F(SharedFileTest, CommitUsesFunction68FromDos330On) {
  struct Case {
    platform::DosVersion version;
    int commits;
    // Before 3.30 the handle is duplicated and the duplicate closed, which makes DOS write the
    // buffers out.
    int duplicates;
  };
  const Case cases[] = {
      {{3, 20}, 0, 1},
      {{3, 30}, 1, 0},
      {{7, 10}, 1, 0},
  };
  OpenFile(kTenRecords);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    DosVersion = c.version;
    int commits = env.Calls(FaultEnv::Op::kCommit);
    int duplicates = env.Calls(FaultEnv::Op::kDuplicate);
    int closes = env.Calls(FaultEnv::Op::kClose);
    CommitFile(f.File);
    EXPECT_EQ(env.Calls(FaultEnv::Op::kCommit) - commits, c.commits);
    EXPECT_EQ(env.Calls(FaultEnv::Op::kDuplicate) - duplicates, c.duplicates);
    // As many closes as duplicates: none is left open, and the file's own handle is not the one
    // closed.
    EXPECT_EQ(env.Calls(FaultEnv::Op::kClose) - closes, c.duplicates);
  }
  // The file stays usable after the duplicate was closed.
  uint8_t b[16];
  ReadAt(f.File, b, 12, 16);
  EXPECT_EQ(LastIoResult, 0);
}

}  // namespace
}  // namespace vantor::sharedio
