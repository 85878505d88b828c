// The shared-file protocol against a real second process: another node
// (platform_peer) that holds the header lock or extends the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/platform/fault_env.h"
#include "platform/path_map.h"
#include "platform/interrupts.h"
#include "testing/platform/peer.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/record_cache.h"
#include "sharedio/shared_file.h"
#include "testing/sharedio/shared_file_builder.h"
#include "util/coding.h"

namespace vantor::sharedio {
namespace {

using platform::FaultEnv;
using testing::BuildSharedFile;
using testing::RecordBytes;
using testing::RecordFill;

// The other node, driven through a pipe.
using Peer = platform::PeerProcess;

// Tells the peer to let go of its lock after a number of refusals seen
// here, so "waits until the other node is done" is deterministic.
class ReleasingEnv : public testing::RecordingEnv {
 public:
  Peer* peer = nullptr;
  int release_after = -1;  // refusals; -1: never
  std::string release = "unlock";  // the peer's command that lets go
  int lock_refusals = 0;
  int read_refusals = 0;
  int write_refusals = 0;

  Status LockRegion(platform::Handle h, uint32_t o, uint32_t l) override {
    Status s = RecordingEnv::LockRegion(h, o, l);
    if (s == kLockViolation) Refused(++lock_refusals);
    return s;
  }
  Status Read(platform::Handle h, void* b, uint32_t c, uint32_t* g) override {
    Status s = RecordingEnv::Read(h, b, c, g);
    if (s == kLockViolation) Refused(++read_refusals);
    return s;
  }
  Status ReadAt(platform::Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override {
    Status s = RecordingEnv::ReadAt(h, o, b, c, g);
    if (s == kLockViolation) Refused(++read_refusals);
    return s;
  }
  Status WriteAt(platform::Handle h, int64_t o, const void* b, uint32_t c, uint32_t* p) override {
    Status s = RecordingEnv::WriteAt(h, o, b, c, p);
    if (s == kLockViolation) Refused(++write_refusals);
    return s;
  }

 private:
  void Refused(int count) {
    if (count == release_after) {
      EXPECT_EQ(peer->Send(release), kOk);
    }
  }
};

class ContentionTest : public testing::SharedIoTest {
 protected:
  ContentionTest() { MultinodeLocking = true; }
  std::string Path() const { return dir.Sub("data.sl2"); }
};

TEST_F(ContentionTest, LockHeldByAnotherNodeGivesUpAfter46Attempts) {
  OpenFile({16, 12, 0, 10});
  Peer peer(Path());
  ASSERT_EQ(peer.opened(), kOk);
  ASSERT_EQ(peer.Send("lock"), kOk);
  EXPECT_FALSE(AcquireFileLock(f, 10));
  EXPECT_EQ(env.Calls(FaultEnv::Op::kLock), 46);
  EXPECT_EQ(env.console_out, "LOCK Error 33 on file " + Path() + "\n");
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(f.CacheCapacity, 0);
  EXPECT_EQ(LastIoResult, 0);
}

// A termination request at a chosen refusal of the header lock: it comes
// while this side waits for the other node.
class SignallingEnv : public testing::RecordingEnv {
 public:
  int signal_at = -1;  // refusals; -1: never
  int lock_refusals = 0;

  Status LockRegion(platform::Handle h, uint32_t o, uint32_t l) override {
    Status s = RecordingEnv::LockRegion(h, o, l);
    if (s == kLockViolation && ++lock_refusals == signal_at) ::raise(SIGTERM);
    return s;
  }
};

// A run that was asked to end stops waiting for another node's lock at
// once instead of after all 46 attempts, and it is no lock error: nothing
// was changed yet, and the program ends as it was asked to. The request may
// be noted already, held back while another file is locked, or come during
// the wait.
TEST_F(ContentionTest, ATerminationRequestEndsTheWaitForTheOtherNode) {
  enum class When { kNotedBefore, kHeldBack, kDuringTheWait };
  const struct {
    const char* name;
    When when;
    int attempts;
    int waits;
  } cases[] = {
      {"noted before", When::kNotedBefore, 1, 0},
      {"held back behind another locked file", When::kHeldBack, 1, 0},
      {"arriving at the third refusal", When::kDuringTheWait, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingEnv signalling;
    signalling.tick_per_reading = true;
    platform::ScopedEnv scoped(&signalling);
    DelayMethod = 2;  // waits are counted
    OpenFile({16, 12, 0, 10});
    SharedFile other;
    InitSharedFile(other);
    dir.WriteFile("other.sl2", BuildSharedFile({.records = 1}));
    AssignFile(other, dir.Sub("other.sl2"));
    ASSERT_TRUE(OpenShared(other));
    Peer peer(Path());
    ASSERT_EQ(peer.opened(), kOk);
    ASSERT_EQ(peer.Send("lock"), kOk);

    platform::CatchTerminationSignals();
    if (c.when == When::kNotedBefore) ::raise(SIGTERM);
    if (c.when == When::kHeldBack) {
      ASSERT_TRUE(AcquireFileLock(other, 0));  // holds the signals back
      ::raise(SIGTERM);
    }
    if (c.when == When::kDuringTheWait) signalling.signal_at = 3;
    EXPECT_EQ(platform::TerminationSignal(), c.when == When::kDuringTheWait ? 0 : SIGTERM);

    const int locks_before = signalling.Calls(FaultEnv::Op::kLock);
    const int releases_before = signalling.Releases();
    EXPECT_FALSE(AcquireFileLock(f, 10));
    EXPECT_EQ(signalling.Calls(FaultEnv::Op::kLock) - locks_before, c.attempts);
    EXPECT_EQ((signalling.Releases() - releases_before) / 9, c.waits);
    EXPECT_EQ(signalling.console_out, "");  // no "LOCK Error" line
    EXPECT_EQ(f.LockDepth, 0);
    EXPECT_EQ(f.CacheCapacity, 0);
    EXPECT_EQ(LastIoResult, 0);
    EXPECT_EQ(platform::TerminationSignal(), SIGTERM);

    // The file already held is given up as usual; the request is then
    // noted and the program goes on to end in order.
    ReleaseFileLock(other);
    EXPECT_EQ(platform::TerminationSignal(), SIGTERM);
    EXPECT_EQ(peer.Send("unlock"), kOk);  // the other node's lock was never touched
    platform::ResetTerminationSignalsForTest();
    CloseShared(other);
    CloseShared(f);
  }
}

// The exporter waits for the other node and then completes its change;
// the node sees the whole change once it can lock again.
TEST_F(ContentionTest, ChangeWaitsForTheOtherNodeAndLosesNothing) {
  ReleasingEnv releasing;
  platform::ScopedEnv scoped(&releasing);
  OpenFile({16, 12, 3, 10});
  Peer peer(Path());
  ASSERT_EQ(peer.opened(), kOk);
  ASSERT_EQ(peer.Send("lock"), kOk);
  releasing.peer = &peer;
  releasing.release_after = 5;

  ASSERT_TRUE(HoldHeader(f, 10));
  EXPECT_EQ(releasing.lock_refusals, 5);
  EXPECT_EQ(releasing.Calls(FaultEnv::Op::kLock), 6);
  // While this side holds the lock, the other node cannot take it.
  EXPECT_EQ(peer.Send("lock"), kLockViolation);
  FreeRecord(f, 7);
  WriteRecord(f, 2, RecordBytes(16, 0xE2).data());
  WriteRecord(f, 3, RecordBytes(16, 0xE3).data());
  ReleaseHeader(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(peer.Send("lock"), kOk);
  EXPECT_EQ(peer.Send("unlock"), kOk);
  EXPECT_EQ(releasing.console_out, "");

  const std::string bytes = FileBytes();
  EXPECT_EQ(util::DecodeI32(reinterpret_cast<const uint8_t*>(bytes.data()) + 8), 7);
  EXPECT_EQ(RecordOnDisk(2), RecordBytes(16, 0xE2));
  EXPECT_EQ(RecordOnDisk(3), RecordBytes(16, 0xE3));
  std::string freed = RecordBytes(16, RecordFill(7));
  freed[0] = '\xFF';
  freed.replace(2, 4, std::string("\x03\x00\x00\x00", 4));
  EXPECT_EQ(RecordOnDisk(7), freed);
  for (int32_t n : {1, 4, 5, 6, 8, 9, 10}) {
    EXPECT_EQ(RecordOnDisk(n), RecordBytes(16, RecordFill(n))) << "record " << n;
  }
}

// Reads of the locked header bytes fail with 33 and are retried until the
// other node lets go; record bytes outside the header are never locked.
TEST_F(ContentionTest, ReadsOfLockedBytesWaitForTheOtherNode) {
  dir.WriteFile("data.sl2", BuildSharedFile({16, 12, 0, 10}));
  AssignFile(f, Path());
  Peer peer(Path());
  ASSERT_EQ(peer.opened(), kOk);
  ASSERT_EQ(peer.Send("lock"), kOk);

  ReleasingEnv releasing;
  platform::ScopedEnv scoped(&releasing);
  uint8_t record[16];
  {
    // Other nodes' records stay readable during their change.
    FileHandle probe;
    AssignFile(probe, Path());
    ASSERT_EQ(releasing.Open(Path(), platform::kModeReadWriteDenyNone, &probe.handle), kOk);
    ReadAt(probe, record, 12, 16);
    EXPECT_EQ(record[0], RecordFill(1));
    releasing.Close(probe.handle);
  }
  EXPECT_EQ(releasing.read_refusals, 0);

  releasing.peer = &peer;
  releasing.release_after = 7;
  ASSERT_TRUE(OpenShared(f));  // its header read meets the lock
  EXPECT_EQ(releasing.read_refusals, 7);
  EXPECT_EQ(f.RecordSize, 16);
  EXPECT_EQ(LastIoResult, 0);
  EXPECT_EQ(releasing.console_out, "");
  CloseShared(f);
}

// A wait for another node is noted on standard error once, as it begins:
// the file, who holds the lock (a process number where the system names
// one) and how long the attempts can take. Standard output keeps only the
// lines the BBS's own programs print.
TEST_F(ContentionTest, AWaitForAnotherNodeIsNotedOnceAsItBegins) {
  enum class Wait { kLock, kRead, kWrite };
  const struct {
    const char* name;
    const char* take;    // the peer's command; "p...": a classic POSIX lock
    Wait wait;
    int release_after;   // refusals; -1: never
    std::string noted;   // after "vantor: "; "%" the file, "#" the peer's process
  } cases[] = {
      {"a lock held past the attempts", "lock", Wait::kLock, -1,
       "waiting for the lock of %, which another process holds: 46 attempts at once (delay method 7 "
       "makes no pause)"},
      {"a lock held for a while", "lock", Wait::kLock, 5,
       "waiting for the lock of %, which another process holds: 46 attempts at once (delay method 7 "
       "makes no pause)"},
      {"a classic lock names its process", "plock", Wait::kLock, 3,
       "waiting for the lock of %, which process # holds: 46 attempts at once (delay method 7 makes no "
       "pause)"},
      {"a read of locked bytes", "lock", Wait::kRead, 7,
       "waiting to read %, whose bytes another process has locked: 121 attempts at once (delay method 7 "
       "makes no pause)"},
      {"a write of bytes a process has locked", "plock", Wait::kWrite, 4,
       "waiting to write %, whose bytes process # has locked: 121 attempts at once (delay method 7 makes "
       "no pause)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleasingEnv releasing;
    platform::ScopedEnv scoped(&releasing);
    OpenFile({16, 12, 0, 10});
    uint8_t header[kSharedHeaderSize];
    ReadAt(f.File, header, 0, kSharedHeaderSize);
    Peer peer(Path());
    ASSERT_EQ(peer.opened(), kOk);
    ASSERT_EQ(peer.Send(c.take), kOk);
    releasing.peer = &peer;
    releasing.release_after = c.release_after;
    releasing.release = c.take[0] == 'p' ? "punlock" : "unlock";

    if (c.wait == Wait::kLock) {
      ASSERT_EQ(AcquireFileLock(f, 0), c.release_after > 0);
      if (f.LockDepth > 0) ReleaseFileLock(f);
    } else if (c.wait == Wait::kRead) {
      ReadAt(f.File, header, 0, kSharedHeaderSize);
    } else {
      WriteAt(f.File, header, 0, kSharedHeaderSize);
    }
    std::string noted = "vantor: " + c.noted;
    noted.replace(noted.find('%'), 1, platform::NamePath(&releasing, Path()));
    if (noted.find('#') != std::string::npos) noted.replace(noted.find('#'), 1, std::to_string(peer.pid()));
    EXPECT_EQ(releasing.error_lines, std::vector<std::string>{noted});
    EXPECT_EQ(releasing.console_out, c.release_after < 0 ? "LOCK Error 33 on file " + Path() + "\n" : "");
    EXPECT_EQ(LastIoResult, 0);
    if (c.release_after < 0) {
      EXPECT_EQ(peer.Send("unlock"), kOk);
    } else {
      EXPECT_EQ(releasing.lock_refusals + releasing.read_refusals + releasing.write_refusals,
                c.release_after);
    }
    CloseShared(f);
  }
}

// How long a wait can take, at the BBS's delay method: after each refused
// attempt a pause of 9 ticks, counted from the clock's next change: up to
// 10 ticks at 18.2 a second, or 50 hundredths on the DOS clock (49 for the
// ticks, truncated, and one for its change). The double's clock moves at
// every release, so that no case waits.
TEST_F(ContentionTest, TheNoteOfAWaitSaysHowLongItCanTake) {
  const struct {
    uint8_t method;
    const char* lock;  // the end of the lock's line
    const char* read;  // and of the read's
  } cases[] = {
      {0, "up to about 26 s (46 attempts, half a second apart)",
       "up to about 67 s (121 attempts, half a second apart)"},
      {1, "up to about 23 s (46 attempts, half a second apart)",
       "up to about 61 s (121 attempts, half a second apart)"},
      {2, "up to about 26 s (46 attempts, half a second apart)",
       "up to about 67 s (121 attempts, half a second apart)"},
      {3, "46 attempts at once (delay method 3 makes no pause)",
       "121 attempts at once (delay method 3 makes no pause)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    ReleasingEnv releasing;
    releasing.fake_clock = true;
    platform::ScopedEnv scoped(&releasing);
    DelayMethod = c.method;
    OpenFile({16, 12, 0, 10});
    Peer peer(Path());
    ASSERT_EQ(peer.opened(), kOk);
    releasing.peer = &peer;
    releasing.release_after = 2;
    ASSERT_EQ(peer.Send("lock"), kOk);
    ASSERT_TRUE(AcquireFileLock(f, 0));
    ReleaseFileLock(f);
    ASSERT_EQ(peer.Send("lock"), kOk);
    uint8_t header[kSharedHeaderSize];
    ReadAt(f.File, header, 0, kSharedHeaderSize);
    const std::string name = platform::NamePath(&releasing, Path());
    EXPECT_EQ(releasing.error_lines,
              (std::vector<std::string>{
                  "vantor: waiting for the lock of " + name + ", which another process holds: " + c.lock,
                  "vantor: waiting to read " + name + ", whose bytes another process has locked: " + c.read}));
    CloseShared(f);
  }
}

// DOS keeps the length a handle saw until the handle itself goes beyond
// it; Linux handles always see the whole file. This double brings back
// DOS's view, so the resynchronisation path runs as it does there.
class StaleLengthEnv : public testing::RecordingEnv {
 public:
  Status Open(const std::string& p, uint8_t m, platform::Handle* h) override {
    Status s = RecordingEnv::Open(p, m, h);
    int64_t size = 0;
    if (s == kOk && RecordingEnv::FileSize(*h, &size) == kOk) known_[*h] = size;
    return s;
  }
  Status Close(platform::Handle h) override {
    known_.erase(h);
    return RecordingEnv::Close(h);
  }
  Status Seek(platform::Handle h, int64_t o, platform::SeekFrom f, int64_t* p) override {
    int64_t pos = 0;
    Status s = RecordingEnv::Seek(h, o, f, &pos);
    positions_[h] = pos;
    if (p != nullptr) *p = pos;
    return s;
  }
  Status FileSize(platform::Handle h, int64_t* size) override {
    if (known_.count(h) == 0) return RecordingEnv::FileSize(h, size);
    *size = known_[h];
    return kOk;
  }
  Status Read(platform::Handle h, void* b, uint32_t c, uint32_t* g) override {
    if (known_.count(h) != 0) {
      int64_t room = std::max<int64_t>(0, known_[h] - positions_[h]);
      c = static_cast<uint32_t>(std::min<int64_t>(c, room));
      if (c == 0) return *g = 0, kOk;
    }
    Status s = RecordingEnv::Read(h, b, c, g);
    positions_[h] += *g;
    return s;
  }
  Status Write(platform::Handle h, const void* b, uint32_t c, uint32_t* p) override {
    Status s = RecordingEnv::Write(h, b, c, p);
    positions_[h] += *p;
    if (known_.count(h) != 0) known_[h] = std::max(known_[h], positions_[h]);
    return s;
  }
  Status ReadAt(platform::Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override {
    if (known_.count(h) != 0) {
      int64_t room = std::max<int64_t>(0, known_[h] - o);
      c = static_cast<uint32_t>(std::min<int64_t>(c, room));
      if (c == 0) return *g = 0, kOk;
    }
    return RecordingEnv::ReadAt(h, o, b, c, g);
  }
  Status WriteAt(platform::Handle h, int64_t o, const void* b, uint32_t c, uint32_t* p) override {
    Status s = RecordingEnv::WriteAt(h, o, b, c, p);
    if (known_.count(h) != 0) known_[h] = std::max(known_[h], o + *p);
    return s;
  }

 private:
  std::map<platform::Handle, int64_t> known_;
  std::map<platform::Handle, int64_t> positions_;
};

// Another node extends the file after it was opened here: the first short
// read copies the new bytes through this handle (in pieces when the growth
// is large) and the repeated read succeeds. The new bytes are unchanged.
TEST_F(ContentionTest, AFileExtendedByAnotherNodeIsResynchronised) {
  struct Case {
    const char* name;
    unsigned long growth;
    int pieces;
  };
  const Case cases[] = {
      {"two new records", 32, 1},
      {"a growth above 64 KB", 100000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaleLengthEnv stale;
    platform::ScopedEnv scoped(&stale);
    OpenFile({16, 12, 0, 10});
    Peer peer(Path());
    ASSERT_EQ(peer.opened(), kOk);
    ASSERT_EQ(peer.Send("append " + std::to_string(c.growth) + " 165"), kOk);
    stale.transfers.clear();

    std::string got(16, '\0');
    ReadRecord(f, 12, got.data());
    EXPECT_EQ(got, RecordBytes(16, 165));
    EXPECT_EQ(LastIoResult, 0);
    EXPECT_EQ(RecordCount(f), static_cast<int32_t>((10 * 16 + c.growth) / 16));
    int pieces = 0;
    uint32_t copied = 0;
    for (const auto& t : stale.transfers) {
      if (t.write) {
        ++pieces;
        copied += t.count;
        EXPECT_LE(t.count, 32768u);
      }
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(copied, c.growth);
    std::string bytes = FileBytes();
    EXPECT_EQ(bytes.size(), 12 + 10 * 16 + c.growth);
    EXPECT_EQ(bytes.substr(12 + 10 * 16), std::string(c.growth, '\xA5'));
    CloseShared(f);
  }
}

}  // namespace
}  // namespace vantor::sharedio
