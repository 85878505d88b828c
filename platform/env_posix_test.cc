#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos_time.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/test_dir.h"
#include "platform/test_peer.h"

namespace vantor::platform {
namespace {

class PosixEnvTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir.Sub(name); }
  TestDir dir;
  Env* env = Env::Default();
};

TEST_F(PosixEnvTest, ReadOnlyFilesRefuseWritingEvenForRoot) {
  dir.WriteFile("RO.DAT", "data");
  ::chmod(P("RO.DAT").c_str(), 0444);
  Handle h;
  EXPECT_EQ(env->Open(P("ro.dat"), kModeReadWriteDenyNone, &h), kAccessDenied);
  EXPECT_EQ(env->Open(P("ro.dat"), kOpenWrite, &h), kAccessDenied);
  EXPECT_EQ(env->Create(P("ro.dat"), &h), kAccessDenied);
  EXPECT_EQ(env->Erase(P("ro.dat")), kAccessDenied);
  ASSERT_EQ(env->Open(P("ro.dat"), kModeReadDenyNone, &h), kOk);
  uint32_t n;
  EXPECT_EQ(env->Write(h, "x", 1, &n), kAccessDenied);  // opened for reading
  EXPECT_EQ(env->Close(h), kOk);
  EXPECT_EQ(dir.ReadFile("RO.DAT"), "data");
}

TEST_F(PosixEnvTest, OpenErrorsAreDosCodes) {
  Handle h;
  EXPECT_EQ(env->Open(P("missing"), kOpenRead, &h), kFileNotFound);
  EXPECT_EQ(env->Open(P("nodir/missing"), kOpenRead, &h), kPathNotFound);
  const std::string too_long(300, 'N');
  EXPECT_EQ(env->Create(P(too_long + ".MSG"), &h), kPathNotFound);
  EXPECT_EQ(env->CreateNew(P(too_long + ".MSG"), &h), kPathNotFound);
  dir.MakeDir("sub");
  EXPECT_EQ(env->Open(P("sub"), kOpenRead, &h), kAccessDenied);
  EXPECT_EQ(h, kNoHandle);
  EXPECT_EQ(env->Close(12345), kInvalidHandle);
  uint32_t got;
  char c;
  EXPECT_EQ(env->Read(12345, &c, 1, &got), kInvalidHandle);
}

TEST_F(PosixEnvTest, CreateNewIsExclusiveAndNewNamesAreLowerCase) {
  Handle h;
  ASSERT_EQ(env->CreateNew(P("5.MSG"), &h), kOk);
  env->Close(h);
  EXPECT_TRUE(dir.Exists("5.msg"));
  EXPECT_EQ(env->CreateNew(P("5.MSG"), &h), kFileExists);
  EXPECT_EQ(env->CreateNew(P("5.msg"), &h), kFileExists);
}

TEST_F(PosixEnvTest, ReadsAtTheEndAreShortNotFailures) {
  dir.WriteFile("f", "abcdef");
  Handle h;
  ASSERT_EQ(env->Open(P("f"), kModeReadWriteDenyNone, &h), kOk);
  char buf[16] = {};
  uint32_t got = 0;
  int64_t size = 0;
  EXPECT_EQ(env->FileSize(h, &size), kOk);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(env->Seek(h, 4, SeekFrom::kStart, nullptr), kOk);
  EXPECT_EQ(env->Read(h, buf, 10, &got), kOk);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(env->Seek(h, 0, SeekFrom::kStart, nullptr), kOk);
  EXPECT_EQ(ReadExact(env, h, buf, 7), kReadPastEnd);
  EXPECT_EQ(env->Seek(h, -1, SeekFrom::kStart, nullptr), kInvalidFunction);
  env->Close(h);
}

TEST_F(PosixEnvTest, FileTimesRoundTripInDosForm) {
  dir.WriteFile("t", "x");
  Handle h;
  ASSERT_EQ(env->Open(P("t"), kModeReadWriteDenyNone, &h), kOk);
  uint32_t stamp = PackDosDateTime({2001, 3, 2, 9, 5, 6});
  ASSERT_EQ(env->SetFileTime(h, stamp), kOk);
  uint32_t back = 0;
  ASSERT_EQ(env->GetFileTime(h, &back), kOk);
  EXPECT_EQ(back, stamp);
  env->Close(h);
  DirSearch search;
  DirEntry e;
  ASSERT_EQ(env->FindFirst(P("T"), 0, &search, &e), kOk);
  EXPECT_EQ(e.packed_time, stamp);
}

TEST_F(PosixEnvTest, DirectorySearchHonoursWildcardsAndAttributes) {
  dir.WriteFile("2.msg", "12");
  dir.WriteFile("10.MSG", "1");
  dir.WriteFile("README.MSG", "");
  dir.WriteFile(".hidden.msg", "");
  dir.WriteFile("notes.txt", "");
  dir.MakeDir("dir.msg");
  dir.WriteFile("ro.msg", "");
  ::chmod(P("ro.msg").c_str(), 0444);

  auto names = [&](const std::string& pattern, uint8_t attrs) {
    std::string all;
    DirSearch s;
    DirEntry e;
    for (Status st = env->FindFirst(pattern, attrs, &s, &e); st == kOk;
         st = env->FindNext(&s, &e)) {
      all += e.name + "/" + std::to_string(e.attributes) + " ";
    }
    return all;
  };
  EXPECT_EQ(names(P("*.MSG"), 0x21), "10.MSG/32 2.msg/32 README.MSG/32 ro.msg/33 ");
  EXPECT_EQ(names(P("*.msg"), 0x12),
            ".hidden.msg/34 10.MSG/32 2.msg/32 README.MSG/32 dir.msg/16 ro.msg/33 ");
  EXPECT_EQ(names(P("nothing*"), 0x3F), "");

  DirSearch s;
  DirEntry e;
  EXPECT_EQ(env->FindFirst(P("nothing*"), 0, &s, &e), kNoMoreFiles);
  EXPECT_EQ(env->FindFirst(P("nodir/*.*"), 0, &s, &e), kPathNotFound);
  ASSERT_EQ(env->FindFirst(P("2.MSG"), 0, &s, &e), kOk);
  EXPECT_EQ(e.size, 2);
}

// Locks and SHARE's rule between two handles of this process.
TEST_F(PosixEnvTest, LocksBelongToOneHandle) {
  dir.WriteFile("shared.dat", std::string(64, 'a'));
  Handle a, b, dup;
  ASSERT_EQ(env->Open(P("shared.dat"), kModeReadWriteDenyNone, &a), kOk);
  ASSERT_EQ(env->Open(P("shared.dat"), kModeReadWriteDenyNone, &b), kOk);
  ASSERT_EQ(env->LockRegion(a, 0, 12), kOk);

  char buf[12];
  uint32_t n;
  EXPECT_EQ(env->LockRegion(b, 0, 12), kLockViolation);
  EXPECT_EQ(env->LockRegion(b, 8, 20), kLockViolation);
  EXPECT_EQ(env->LockRegion(a, 4, 4), kLockViolation);  // overlaps its own
  EXPECT_EQ(env->Read(b, buf, 12, &n), kLockViolation);
  EXPECT_EQ(env->Seek(b, 10, SeekFrom::kStart, nullptr), kOk);
  EXPECT_EQ(env->Write(b, "zz", 2, &n), kLockViolation);
  EXPECT_EQ(env->Seek(b, 12, SeekFrom::kStart, nullptr), kOk);
  EXPECT_EQ(env->Read(b, buf, 12, &n), kOk);  // record bytes stay free
  EXPECT_EQ(env->Read(a, buf, 12, &n), kOk);

  // Closing another descriptor of the file keeps the lock, unlike classic
  // process locks.
  ASSERT_EQ(env->Duplicate(a, &dup), kOk);
  EXPECT_EQ(env->Close(dup), kOk);
  EXPECT_EQ(env->Seek(b, 0, SeekFrom::kStart, nullptr), kOk);
  EXPECT_EQ(env->Read(b, buf, 12, &n), kLockViolation);

  EXPECT_EQ(env->UnlockRegion(a, 0, 11), kLockViolation);  // not its lock
  EXPECT_EQ(env->UnlockRegion(b, 0, 12), kLockViolation);
  EXPECT_EQ(env->UnlockRegion(a, 0, 12), kOk);
  EXPECT_EQ(env->Read(b, buf, 12, &n), kOk);
  EXPECT_EQ(env->LockRegion(b, 0, 12), kOk);
  env->Close(a);
  env->Close(b);
}

TEST_F(PosixEnvTest, LocksExcludeOtherProcesses) {
  dir.WriteFile("node.dat", std::string(64, 'a'));
  // A second process, through the same platform layer.
  PeerProcess peer(P("NODE.DAT"));
  ASSERT_EQ(peer.opened(), kOk);
  ASSERT_EQ(peer.Send("lock 0 12"), kOk);

  Handle h;
  ASSERT_EQ(env->Open(P("node.dat"), kModeReadWriteDenyNone, &h), kOk);
  char buf[12];
  uint32_t n;
  EXPECT_EQ(env->LockRegion(h, 0, 12), kLockViolation);
  EXPECT_EQ(env->Read(h, buf, 12, &n), kLockViolation);
  EXPECT_EQ(peer.Send("read 0 12"), kOk);  // its own bytes

  ASSERT_EQ(peer.Send("unlock 0 12"), kOk);
  EXPECT_EQ(env->Read(h, buf, 12, &n), kOk);
  ASSERT_EQ(env->LockRegion(h, 0, 12), kOk);
  EXPECT_EQ(peer.Send("lock 0 12"), kLockViolation);
  EXPECT_EQ(peer.Send("write 4 4"), kLockViolation);
  EXPECT_EQ(peer.Send("write 20 4"), kOk);
  env->Close(h);  // closing ends the lock
  EXPECT_EQ(peer.Send("lock 0 12"), kOk);
}

TEST_F(PosixEnvTest, RunsProgramsWithoutAShell) {
  int code = -1;
  // Arguments arrive as given: no word splitting, no expansion.
  EXPECT_EQ(env->RunProgram("test", {"a b;*", "=", "a b;*"}, &code), kOk);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(env->RunProgram("false", {}, &code), kOk);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(env->RunProgram(P("no-such-program"), {}, &code), kFileNotFound);
  EXPECT_EQ(env->RunProgram("no-such-program-on-path", {}, &code), kFileNotFound);
}

// A directory on PATH that cannot be searched (another user's bin, kept
// by su) must not turn a program that is nowhere into "access denied";
// one that is there but cannot be run still is.
TEST_F(PosixEnvTest, ProgramNotOnPathIsNotFoundPastUnsearchableDirectories) {
  ASSERT_EQ(::mkdir(P("closed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(P("bin").c_str(), 0755), 0);
  dir.WriteFile("bin/not-runnable", "data");
  ASSERT_EQ(::chmod(P("bin/not-runnable").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(P("closed").c_str(), 0), 0);
  const std::string path = P("closed") + ":" + P("bin") + ":/usr/bin:/bin";
  struct Case {
    const char* program;
    Status expected;
  } cases[] = {
      {"no-such-program-anywhere", kFileNotFound},
      {"not-runnable", kAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EXIT(
        {
          // Root searches every directory; the child gives that up.
          if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(99);
          ::setenv("PATH", path.c_str(), 1);
          int code = -1;
          std::_Exit(Env::Default()->RunProgram(c.program, {}, &code));
        },
        ::testing::ExitedWithCode(c.expected), "");
  }
  ::chmod(P("closed").c_str(), 0700);
}

TEST_F(PosixEnvTest, RenameReplacesAndKeepsAnExistingName) {
  dir.WriteFile("VANTOR.CFG", "old");
  dir.WriteFile("tmp", "new");
  ASSERT_EQ(env->Rename(P("tmp"), P("vantor.cfg")), kOk);
  EXPECT_EQ(dir.ReadFile("VANTOR.CFG"), "new");
  EXPECT_FALSE(dir.Exists("tmp"));
  EXPECT_EQ(env->CommitDirectory(dir.path()), kOk);
  EXPECT_EQ(env->CommitDirectory(P("nodir")), kPathNotFound);
}

TEST_F(PosixEnvTest, TicksAdvanceAtPcRate) {
  uint32_t a = env->TickCounter();
  ::usleep(120000);
  uint32_t b = env->TickCounter();
  EXPECT_GE(b - a, 2u);
  EXPECT_LE(b - a, 400u);  // generous: a loaded machine oversleeps
}

TEST(FaultEnvTest, InjectsFaultsByCallCount) {
  TestDir dir;
  FaultEnv env;
  dir.WriteFile("f", "abcdefgh");
  Handle h;
  ASSERT_EQ(env.Open(dir.Sub("f"), kModeReadWriteDenyNone, &h), kOk);
  env.FailNext(FaultEnv::Op::kRead, kAccessDenied, 2, 1);
  char buf[8];
  uint32_t n;
  EXPECT_EQ(env.Read(h, buf, 1, &n), kOk);
  EXPECT_EQ(env.Read(h, buf, 1, &n), kAccessDenied);
  EXPECT_EQ(env.Read(h, buf, 1, &n), kAccessDenied);
  EXPECT_EQ(env.Read(h, buf, 1, &n), kOk);
  EXPECT_EQ(env.Calls(FaultEnv::Op::kRead), 4);

  env.read_limit = 3;
  EXPECT_EQ(env.Read(h, buf, 8, &n), kOk);
  EXPECT_EQ(n, 3u);

  env.write_budget = 5;
  EXPECT_EQ(env.Write(h, "123", 3, &n), kOk);
  EXPECT_EQ(env.Write(h, "456", 3, &n), kDiskFull);
  EXPECT_EQ(n, 2u);
  env.Close(h);
  EXPECT_EQ(dir.ReadFile("f"), "abcde12345");
}

TEST(FaultEnvTest, FakeClockMovesOnlyWhenReadOrReleased) {
  FaultEnv env;
  env.fake_clock = true;
  env.read_step_ms = 0;
  env.release_step_ms = 55;
  uint32_t t0 = env.TickCounter();
  EXPECT_EQ(env.TickCounter(), t0);
  env.DosIdle();
  env.DosIdle();
  EXPECT_EQ(env.TickCounter(), t0 + 2);
  env.midnight_flags = {false, true};
  bool m;
  env.TimerService(&m);
  EXPECT_FALSE(m);
  env.TimerService(&m);
  EXPECT_TRUE(m);
  env.TimerService(&m);
  EXPECT_FALSE(m);
}

}  // namespace
}  // namespace vantor::platform
