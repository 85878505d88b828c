// Block file I/O: sharing retries, positioned reads and writes, the
// zero-filled lengthening, and the name searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "msgstore/block_io.h"
#include "testing/msgstore/call_log_env.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/peer.h"

namespace vantor::msgstore {
namespace {

using platform::FaultEnv;
using testing::CallLogEnv;
using testing::TempDir;

// Runs the by-name block operations against real files in a temporary directory, with two
// environments stacked between them and the disk. Calls reach the recorder first, which notes open
// modes and write sizes, and then the fault layer, which counts calls and can refuse them. The
// fixture is built anew for each test, so counts and records start empty. The file DATA holds
// eight bytes whose values equal their offsets, which makes a misplaced read or write visible. The
// name searches need no faults, so they are tested without the fixture, partly on an environment
// that invents a system file.
class BlockIoTest : public ::testing::Test {
 protected:
  BlockIoTest() : recording_(&fault_), scoped_(&recording_) {
    dir_.WriteFile("DATA", "01234567");
  }
  // Declaration order matters: each layer points at the one above it, and members are destroyed in
  // reverse, so the directory goes while the environments still stand.
  FaultEnv fault_;
  CallLogEnv recording_;
  platform::ScopedEnv scoped_;
  TempDir dir_;
};

// One row: op fails with code for the given number of attempts, and the whole operation must then
// answer result after exactly calls attempts.
struct RetryCase {
  const char* name;
  FaultEnv::Op op;
  Status code;
  int times;  // -1: every attempt
  Status result;
  int calls;  // of op
};

// The limit counts attempts, not repeats: 149 refusals leave the 150th attempt to succeed, while a
// refusal that never ends gives its own code back after 150.
TEST_F(BlockIoTest, SharingConflictsAreRetriedUpTo150Times) {
  const RetryCase cases[] = {
      {"open denied once", FaultEnv::Op::kOpen, kAccessDenied, 1, kOk, 2},
      {"open denied 149 times", FaultEnv::Op::kOpen, kAccessDenied, 149, kOk, 150},
      {"open denied for good", FaultEnv::Op::kOpen, kAccessDenied, -1, kAccessDenied, 150},
      {"read denied 10 times", FaultEnv::Op::kRead, kAccessDenied, 10, kOk, 11},
      {"read locked for good", FaultEnv::Op::kRead, kLockViolation, -1, kLockViolation, 150},
      {"write denied 5 times", FaultEnv::Op::kWrite, kAccessDenied, 5, kOk, 6},
      {"write denied for good", FaultEnv::Op::kWrite, kAccessDenied, -1, kAccessDenied, 150},
      {"other codes are not retried", FaultEnv::Op::kOpen, kTooManyOpenFiles, -1,
       kTooManyOpenFiles, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with times -1 would otherwise go on failing in the rows after it.
    fault_.ClearFaults();
    // Compared as a difference, because the rows share one fault layer.
    const int before = fault_.Calls(c.op);
    fault_.FailNext(c.op, c.code, c.times);
    uint8_t buf[2] = {0, 0};
    Status s = c.op == FaultEnv::Op::kWrite
                   ? WriteBlockAt(dir_.Sub("DATA"), "ab", 2, 0)
                   : ReadBlockAt(dir_.Sub("DATA"), buf, 2, 0);
    EXPECT_EQ(s, c.result);
    EXPECT_EQ(fault_.Calls(c.op) - before, c.calls);
    // Closing the file does not set BlockIoResult, so it still holds the answer of the step that
    // was retried.
    EXPECT_EQ(BlockIoResult(), c.result);
  }
}

TEST_F(BlockIoTest, AnotherProcessHoldingALockThroughout) {
  auto holder = std::make_unique<platform::PeerProcess>(dir_.Sub("DATA"));
  ASSERT_EQ(holder->opened(), kOk);
  ASSERT_EQ(holder->Send("lock 0 4"), kOk);
  uint8_t buf[2] = {0, 0};
  EXPECT_EQ(ReadBlockAt(dir_.Sub("DATA"), buf, 2, 0), kLockViolation);
  // The open is shared and succeeds; the attempts are all spent on the read.
  EXPECT_EQ(fault_.Calls(FaultEnv::Op::kRead), ShareRetryLimit);
  // Bytes outside the lock are free, and all are once it is let go.
  EXPECT_EQ(ReadBlockAt(dir_.Sub("DATA"), buf, 2, 4), kOk);
  holder.reset();  // the other program ends, and its lock with it
  EXPECT_EQ(ReadBlockAt(dir_.Sub("DATA"), buf, 2, 0), kOk);
  EXPECT_EQ(std::string(buf, buf + 2), "01");
}

TEST_F(BlockIoTest, ReadBlockAt) {
  uint8_t buf[2] = {'-', '-'};
  EXPECT_EQ(ReadBlockAt(dir_.Sub("DATA"), buf, 2, 6), kOk);
  EXPECT_EQ(std::string(buf, buf + 2), "67");
  // Offset 8 is the end of the file, so the read delivers nothing and the marks put here must
  // survive.
  buf[0] = buf[1] = '-';
  EXPECT_EQ(ReadBlockAt(dir_.Sub("DATA"), buf, 2, 8), kOk);  // short: no failure
  EXPECT_EQ(std::string(buf, buf + 2), "--");
  EXPECT_EQ(recording_.open_modes.back(), 0x40);
  // The mode is process-wide and stays set after the call has closed its file.
  EXPECT_EQ(FileOpenMode(), 0x40);
  // A missing file is found out by the name search, before an open is tried.
  const int opens = fault_.Calls(FaultEnv::Op::kOpen);
  EXPECT_EQ(ReadBlockAt(dir_.Sub("NONE"), buf, 2, 0), MissingFileCode);
  EXPECT_EQ(fault_.Calls(FaultEnv::Op::kOpen), opens);
  // A name differing only in case is the same file.
  EXPECT_EQ(ReadBlockAt(dir_.Sub("data"), buf, 2, 0), kOk);
}

TEST_F(BlockIoTest, WriteBlockAt) {
  // An existing file is opened, not created again, so the bytes around offsets 3 and 4 stay.
  EXPECT_EQ(WriteBlockAt(dir_.Sub("DATA"), "xy", 2, 3), kOk);
  EXPECT_EQ(dir_.ReadFile("DATA"), "012xy567");
  EXPECT_EQ(recording_.open_modes.back(), 0x42);
  // A name that is created gets lower case on the disk, hence the read of "new".
  EXPECT_EQ(WriteBlockAt(dir_.Sub("NEW"), "ab", 2, 0), kOk);
  EXPECT_EQ(dir_.ReadFile("new"), "ab");
  // With a count of 0 the write step is skipped, but the file has been created by then.
  EXPECT_EQ(WriteBlockAt(dir_.Sub("EMPTY"), "", 0, 0), kOk);
  EXPECT_TRUE(dir_.Exists("empty"));
  EXPECT_EQ(dir_.ReadFile("empty"), "");
  EXPECT_NE(WriteBlockAt(dir_.Sub("nowhere/X"), "ab", 2, 0), kOk);
}

struct ExtendCase {
  const char* name;
  int existing;  // bytes already in the file; -1: no file
  int32_t size;
  std::vector<uint32_t> writes;
};

// For 20002 bytes the loop writes while the size is below 12002, at 0 and 8000, and the last write
// covers 20002 - 16000 = 4002. For 16000 the loop stops at 8000, and the last write is a full
// block.
TEST_F(BlockIoTest, ExtendWithZerosWritesIn8000ByteBlocks) {
  const ExtendCase cases[] = {
      {"missing file", -1, 20002, {8000, 8000, 4002}},
      {"exactly two blocks", -1, 16000, {8000, 8000}},
      {"one byte short", 7, 8, {1}},
      {"already longer", 30000, 20002, {}},
      {"already that long", 8, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A missing file counts as an empty seed, so the size sums below hold for it too.
    const std::string seed(c.existing > 0 ? c.existing : 0, 'a');
    if (c.existing >= 0) dir.WriteFile("F", seed);
    recording_.writes.clear();
    EXPECT_EQ(ExtendWithZeros(dir.Sub("F"), c.size), kOk);
    EXPECT_EQ(recording_.writes, c.writes);
    const std::string bytes = dir.ReadFile(c.existing >= 0 ? "F" : "f");
    const size_t expected_size =
        std::max<size_t>(seed.size(), static_cast<size_t>(c.size));
    // Must end the test on a mismatch: substr throws when its start lies past the end of a shorter
    // file.
    ASSERT_EQ(bytes.size(), expected_size);
    EXPECT_EQ(bytes.substr(0, seed.size()), seed);
    EXPECT_EQ(bytes.substr(seed.size()), std::string(expected_size - seed.size(), '\0'));
  }
}

// The first block of 8000 fits the budget of 9000 and the second does not; the loop ends there and
// the code outlives the close.
TEST_F(BlockIoTest, ExtendStopsAtAFullDisk) {
  fault_.write_budget = 9000;
  EXPECT_EQ(ExtendWithZeros(dir_.Sub("F"), 20002), kDiskFull);
}

// Reports one system file, FILE.SYS, to searches that ask for system files.
class SystemFileEnv : public platform::EnvWrapper {
 public:
  SystemFileEnv() : EnvWrapper(platform::Env::Default()) {}
  Status FindFirst(const std::string& p, uint8_t a, platform::DirSearch* s,
                   platform::DirEntry* e) override {
    s->entries.clear();
    s->next = 0;
    // Answers only a search whose attributes include system files: 0x3F does, 0x23 does not.
    if (p != "FILE.SYS" || !(a & platform::kAttrSystem)) return kNoMoreFiles;
    s->entries.push_back({"FILE.SYS", 1234, platform::kAttrSystem, 0});
    return FindNext(s, e);
  }
};

TEST(NameSearches, SizeFindsEveryEntryExistsOnlyOrdinaryOnes) {
  TempDir dir;
  dir.WriteFile("A.TXT", "12345");
  EXPECT_EQ(FileSizeByName(dir.Sub("a.txt")), 5);
  EXPECT_TRUE(FileExistsByName(dir.Sub("A.TXT")));
  EXPECT_EQ(FileSizeByName(dir.Sub("B.TXT")), -1);
  EXPECT_FALSE(FileExistsByName(dir.Sub("B.TXT")));
  // Installed only now, since its FindFirst would not find A.TXT.
  SystemFileEnv env;
  platform::ScopedEnv scoped(&env);
  EXPECT_EQ(FileSizeByName("FILE.SYS"), 1234);
  EXPECT_FALSE(FileExistsByName("FILE.SYS"));
}

}  // namespace
}  // namespace vantor::msgstore
