// Last-read pointers in the "LastRead" file.
#include <gtest/gtest.h>

#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/call_log_env.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/platform/fault_env.h"

namespace vantor::msgstore {
namespace {

using platform::FaultEnv;
using testing::CallLogEnv;
using testing::TempDir;

// The members stand in the order they depend on each other: recording_ wraps fault_, and scoped_
// installs recording_ for the test. Destruction runs backwards, so the store goes before its
// directory, and scoped_ before the environments it points to.
class LastReadTest : public ::testing::Test {
 protected:
  LastReadTest() : recording_(&fault_), scoped_(&recording_) {
    store_.SetDirectory(dir_.path());
  }
  FaultEnv fault_;
  CallLogEnv recording_;
  platform::ScopedEnv scoped_;
  TempDir dir_;
  FidoMsgDir store_;
};

TEST_F(LastReadTest, WithoutAFileEveryPointerIsZeroAndNothingIsCreated) {
  EXPECT_EQ(store_.GetLastRead(0), 0);
  EXPECT_EQ(store_.GetLastRead(5), 0);
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(LastReadTest, SettingCreatesAndLengthensTheFile) {
  store_.SetLastRead(3, 77);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"lastread"});
  // User 3 has its word at offset 6, so the file grows to 8 bytes; 77 is 0x4D, stored low byte
  // first.
  EXPECT_EQ(dir_.ReadFile("lastread"), std::string("\0\0\0\0\0\0\x4D\0", 8));
  EXPECT_EQ(store_.GetLastRead(3), 77);
  EXPECT_EQ(store_.GetLastRead(1), 0);
  EXPECT_EQ(store_.GetLastRead(4), 0);  // beyond the file
  store_.SetLastRead(1, 70000);
  // SetLastRead keeps the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(store_.GetLastRead(1), 4464);
  EXPECT_EQ(store_.GetLastRead(3), 77);
  EXPECT_EQ(dir_.ReadFile("lastread").size(), 8u);
}

TEST_F(LastReadTest, AnOddLengthFileIsLengthenedFirst) {
  dir_.WriteFile("LASTREAD", std::string("\x01\x00\x02\x00\x03\x00\x04", 7));
  EXPECT_EQ(store_.GetLastRead(2), 3);
  // Seven bytes hold three whole words. User 3 needs 8, so the stray low byte 4 is not taken for a
  // pointer.
  EXPECT_EQ(store_.GetLastRead(3), 0);
  store_.SetLastRead(3, 5);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"LASTREAD"});
  EXPECT_EQ(dir_.ReadFile("LASTREAD"), std::string("\x01\x00\x02\x00\x03\x00\x05\x00", 8));
}

TEST_F(LastReadTest, AFarUserLengthensInBlocks) {
  dir_.WriteFile("LASTREAD", "");
  recording_.writes.clear();
  store_.SetLastRead(10000, 1);
  // The file must reach (10000 + 1) * 2 = 20002 bytes: 8000 + 8000 + 4002 of zeros, then the
  // 2-byte word itself.
  EXPECT_EQ(recording_.writes, (std::vector<uint32_t>{8000, 8000, 4002, 2}));
  const std::string bytes = dir_.ReadFile("LASTREAD");
  ASSERT_EQ(bytes.size(), 20002u);
  EXPECT_EQ(bytes.substr(0, 20000), std::string(20000, '\0'));
  EXPECT_EQ(store_.GetLastRead(10000), 1);
}

TEST_F(LastReadTest, FailuresAreSilent) {
  store_.SetLastRead(0, 9);
  fault_.FailNext(FaultEnv::Op::kRead, kReadFault, -1);
  EXPECT_EQ(store_.GetLastRead(0), 0);
  store_.SetLastRead(0, 10);  // the read before the write fails: no write
  fault_.ClearFaults();
  EXPECT_EQ(store_.GetLastRead(0), 9);
  fault_.FailNext(FaultEnv::Op::kWrite, kWriteFault, -1);
  store_.SetLastRead(0, 11);
  fault_.ClearFaults();
  EXPECT_EQ(store_.GetLastRead(0), 9);
  // Invalid indexes neither answer nor create anything.
  store_.SetLastRead(-1, 3);
  // ValidUser refuses this index before (user + 1) * 2 is computed, which would overflow.
  store_.SetLastRead(INT32_MAX, 3);
  EXPECT_EQ(store_.GetLastRead(-1), 0);
  EXPECT_EQ(dir_.ReadFile("lastread").size(), 2u);
}

}  // namespace
}  // namespace vantor::msgstore
