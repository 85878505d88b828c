#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos_time.h"
#include "platform/env.h"
#include "testing/platform/fault_env.h"
#include "platform/interrupts.h"
#include "platform/lock_errors.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/peer.h"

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
  EXPECT_EQ(env->CreateNew(P(too_long + ".MSG"), &h, kModeShared, NewName::kLowerCase), kPathNotFound);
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
  ASSERT_EQ(env->CreateNew(P("5.MSG"), &h, kModeShared, NewName::kLowerCase), kOk);
  env->Close(h);
  EXPECT_TRUE(dir.Exists("5.msg"));
  EXPECT_EQ(env->CreateNew(P("5.MSG"), &h, kModeShared, NewName::kLowerCase), kFileExists);
  EXPECT_EQ(env->CreateNew(P("5.msg"), &h, kModeShared, NewName::kLowerCase), kFileExists);
  ASSERT_EQ(env->CreateNew(P("Attach.TXT"), &h, kModeShared, NewName::kAsGiven), kOk);
  env->Close(h);
  EXPECT_TRUE(dir.Exists("Attach.TXT"));
  EXPECT_EQ(env->CreateNew(P("ATTACH.txt"), &h, kModeShared, NewName::kAsGiven), kFileExists);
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
  // Reads that deliver less than asked are read on until the count is whole.
  {
    FaultEnv shorter(env);
    shorter.read_limit = 2;
    EXPECT_EQ(env->Seek(h, 0, SeekFrom::kStart, nullptr), kOk);
    EXPECT_EQ(ReadExact(&shorter, h, buf, 5), kOk);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(shorter.Calls(FaultEnv::Op::kRead), 3);
  }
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

// Who holds a lock over some bytes: another handle's, in this process or
// another, never the asking handle's own; the process is named only for a
// classic POSIX lock, which belongs to one.
TEST_F(PosixEnvTest, FindLockHolderNamesTheProcessWhereTheSystemTellsIt) {
  dir.WriteFile("node.dat", std::string(64, 'a'));
  Handle a, b;
  ASSERT_EQ(env->Open(P("node.dat"), kModeReadWriteDenyNone, &a), kOk);
  ASSERT_EQ(env->Open(P("node.dat"), kModeReadWriteDenyNone, &b), kOk);
  auto holder = [&](Handle h, uint32_t offset, uint32_t length) {
    LockHolder found;
    found.pid = 99;
    EXPECT_EQ(env->FindLockHolder(h, offset, length, &found), kOk);
    return found.held ? static_cast<int64_t>(found.pid) : -1;  // -1: none
  };
  EXPECT_EQ(holder(a, 0, 12), -1);
  ASSERT_EQ(env->LockRegion(a, 0, 12), kOk);
  EXPECT_EQ(holder(a, 0, 12), -1);  // its own
  EXPECT_EQ(holder(b, 0, 12), 0);
  EXPECT_EQ(holder(b, 8, 20), 0);
  EXPECT_EQ(holder(b, 12, 20), -1);  // beside it
  EXPECT_EQ(holder(b, 0, 0), -1);    // no bytes
  ASSERT_EQ(env->UnlockRegion(a, 0, 12), kOk);

  PeerProcess peer(P("NODE.DAT"));
  ASSERT_EQ(peer.opened(), kOk);
  ASSERT_EQ(peer.Send("lock 0 12"), kOk);
  EXPECT_EQ(holder(a, 0, 12), 0);
  ASSERT_EQ(peer.Send("unlock 0 12"), kOk);
  ASSERT_EQ(peer.Send("plock 0 12"), kOk);
  EXPECT_EQ(holder(a, 4, 1), peer.pid());
  EXPECT_EQ(env->LockRegion(a, 0, 12), kLockViolation);  // the two kinds exclude each other
  ASSERT_EQ(peer.Send("punlock 0 12"), kOk);
  EXPECT_EQ(holder(a, 0, 12), -1);

  LockHolder none;
  EXPECT_EQ(env->FindLockHolder(kNoHandle, 0, 12, &none), kInvalidHandle);
  EXPECT_FALSE(none.held);
  env->Close(a);
  env->Close(b);
}

// A file system that cannot lock must not pass for a lock that another
// node holds: the caller would wait for it and then go on unlocked.
TEST(LockErrorsTest, NoLockingAvailableIsNotABusyLock) {
  const struct {
    int err;
    Status want;
  } cases[] = {
      {EAGAIN, kLockViolation}, {EACCES, kLockViolation},  {ENOLCK, kInvalidFunction},
      {EINVAL, kInvalidFunction}, {EOPNOTSUPP, kInvalidFunction}, {ENOTSUP, kInvalidFunction},
      {ENOSYS, kInvalidFunction}, {EBADF, kInvalidHandle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(FromLockErrno(c.err), c.want);
  }
}

// Letting the stop signals through again keeps blocked what the parent had
// blocked before the first lock, and nested hold-backs end at the last.
TEST(PosixEnvSignalsTest, LettingThroughRestoresTheMaskFromBefore) {
  EXPECT_EXIT(
      {
        sigset_t parent;
        sigemptyset(&parent);
        sigaddset(&parent, SIGTERM);
        sigprocmask(SIG_SETMASK, &parent, nullptr);
        Env* real = Env::Default();
        auto blocked = [](int sig) {
          sigset_t now;
          sigprocmask(SIG_SETMASK, nullptr, &now);
          return sigismember(&now, sig) == 1 ? 1 : 0;
        };
        real->DeferTermination(true);
        real->DeferTermination(true);
        const int held = blocked(SIGINT) + blocked(SIGHUP) + blocked(SIGQUIT) + blocked(SIGTERM);
        real->DeferTermination(false);
        const int inner = blocked(SIGINT);
        real->DeferTermination(false);
        std::fprintf(stderr, "held=%d inner=%d int=%d term=%d\n", held, inner, blocked(SIGINT),
                     blocked(SIGTERM));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "held=4 inner=1 int=0 term=1");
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

// The delays read the counter until it changes: readings in a row do not
// answer one count a third time, but wait for the next tick and answer it,
// so that such a read loop sleeps instead of spinning.
TEST_F(PosixEnvTest, ReadingsOfTheTickCounterInARowMoveOn) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const uint32_t a = env->TickCounter();
    const uint32_t b = env->TickCounter();
    const uint32_t c = env->TickCounter();
    EXPECT_FALSE(a == b && b == c) << a;
    // The timer service is the same counter, read the same way.
    bool midnight = true;
    const uint16_t d = env->TimerService(&midnight);
    const uint16_t e = env->TimerService(&midnight);
    const uint16_t f = env->TimerService(&midnight);
    EXPECT_FALSE(d == e && e == f) << d;
    EXPECT_FALSE(midnight);
  }
}

TEST_F(PosixEnvTest, TicksAdvanceAtPcRate) {
  uint32_t a = env->TickCounter();
  ::usleep(120000);
  uint32_t b = env->TickCounter();
  EXPECT_GE(b - a, 2u);
  EXPECT_LE(b - a, 400u);  // generous: a loaded machine oversleeps
}

// --- Whole-file holds. ---

// flock(1) from util-linux stands for another program taking the same
// whole-file lock: it answers 0 when it got the lock and kBusy when the
// lock was held, without waiting.
constexpr int kBusy = 75;

int OtherProgramLocks(const std::string& host_path) {
  int code = -1;
  if (Env::Default()->RunProgram("flock", {"-n", "-E", std::to_string(kBusy), host_path, "true"},
                                 &code) != kOk) {
    ADD_FAILURE() << "flock(1) could not be run";
  }
  return code;
}

// flock(1) holding the lock in another process until Release().
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& host_path) {
    int release[2], ready[2];
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(release[0]);
      ::close(release[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(release[0], 0);
      ::dup2(ready[1], 1);
      ::execlp("flock", "flock", "-n", host_path.c_str(), "sh", "-c", "echo held; read x",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(release[0]);
    ::close(ready[1]);
    release_ = release[1];
    char c = 0;
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'h';  // end of file: no lock
    ::close(ready[0]);
  }
  ~OtherHolder() { Release(); }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  bool held() const { return held_; }
  // Ends the other program; its lock is gone when this returns.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(PosixEnvTest, HoldExclusiveKeepsEveryOtherOpenOutUntilClosed) {
  dir.MakeDir("bbs");
  dir.WriteFile("bbs/USERS.SL2", "data");
  struct Case {
    const char* name;
    std::string path;  // as the layers give it
    std::string host;
  } cases[] = {
      {"a directory", P("BBS"), P("bbs")},
      {"a file", P("bbs") + "\\users.sl2", P("bbs/USERS.SL2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = kNoHandle, again = kNoHandle;
    ASSERT_EQ(env->HoldExclusive(c.path, &h), kOk);
    EXPECT_EQ(OtherProgramLocks(c.host), kBusy);
    EXPECT_EQ(env->HoldExclusive(c.path, &again), kLockViolation);  // another open here
    EXPECT_EQ(again, kNoHandle);
    EXPECT_EQ(env->Close(h), kOk);
    EXPECT_EQ(OtherProgramLocks(c.host), 0);

    OtherHolder other(c.host);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(env->HoldExclusive(c.path, &h), kLockViolation);
    EXPECT_EQ(h, kNoHandle);
    other.Release();
    ASSERT_EQ(env->HoldExclusive(c.path, &h), kOk);
    EXPECT_EQ(env->Close(h), kOk);
  }
  EXPECT_EQ(dir.ReadFile("bbs/USERS.SL2"), "data");
}

TEST_F(PosixEnvTest, HoldExclusiveOfTheCurrentDirectory) {
  const int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(previous, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Handle h = kNoHandle, again = kNoHandle;
  EXPECT_EQ(env->HoldExclusive("", &h), kOk);
  EXPECT_EQ(OtherProgramLocks(dir.path()), kBusy);
  EXPECT_EQ(env->HoldExclusive(".", &again), kLockViolation);
  EXPECT_EQ(env->Close(h), kOk);
  EXPECT_EQ(env->HoldExclusive(".", &again), kOk);
  EXPECT_EQ(OtherProgramLocks(dir.path()), kBusy);
  EXPECT_EQ(env->Close(again), kOk);
  EXPECT_EQ(::fchdir(previous), 0);
  ::close(previous);
}

TEST_F(PosixEnvTest, HoldExclusiveOfAMissingPath) {
  const struct {
    const char* path;
    Status expected;
  } cases[] = {
      {"missing", kFileNotFound},
      {"nodir/missing", kPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Handle h = 12345;
    EXPECT_EQ(env->HoldExclusive(P(c.path), &h), c.expected);
    EXPECT_EQ(h, kNoHandle);
  }
  EXPECT_FALSE(dir.Exists("missing"));
}

// The run lock on a data file must not get in the way of the nodes' region
// locks on it, nor its end take any region lock with it.
TEST_F(PosixEnvTest, HoldExclusiveLeavesRegionLocksAlone) {
  dir.WriteFile("node.dat", std::string(64, 'a'));
  PeerProcess peer(P("NODE.DAT"));
  ASSERT_EQ(peer.opened(), kOk);
  ASSERT_EQ(peer.Send("lock 0 12"), kOk);

  Handle hold, h;
  ASSERT_EQ(env->HoldExclusive(P("node.dat"), &hold), kOk);
  ASSERT_EQ(env->Open(P("node.dat"), kModeReadWriteDenyNone, &h), kOk);
  EXPECT_EQ(env->LockRegion(h, 12, 4), kOk);
  EXPECT_EQ(env->LockRegion(h, 0, 12), kLockViolation);  // the peer's
  EXPECT_EQ(peer.Send("lock 20 4"), kOk);
  EXPECT_EQ(peer.Send("write 24 4"), kOk);
  EXPECT_EQ(peer.Send("read 12 4"), kLockViolation);

  EXPECT_EQ(env->Close(hold), kOk);
  EXPECT_EQ(peer.Send("read 12 4"), kLockViolation);  // still this handle's
  EXPECT_EQ(env->LockRegion(h, 0, 12), kLockViolation);
  EXPECT_EQ(env->UnlockRegion(h, 12, 4), kOk);
  EXPECT_EQ(peer.Send("read 12 4"), kOk);
  env->Close(h);
}

// A program started meanwhile (UUENCODE, or something it leaves running)
// must not keep the lock alive after the holder let it go.
TEST_F(PosixEnvTest, HoldIsNotInheritedByProgramsStartedMeanwhile) {
  dir.MakeDir("bbs");
  Handle hold;
  ASSERT_EQ(env->HoldExclusive(P("bbs"), &hold), kOk);
  int code = -1;
  ASSERT_EQ(env->RunProgram("sh",
                            {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > \"$0\"",
                             P("left.pid")},
                            &code),
            kOk);
  ASSERT_EQ(code, 0);
  const pid_t left = std::atoi(dir.ReadFile("left.pid").c_str());
  ASSERT_GT(left, 0);
  EXPECT_EQ(env->Close(hold), kOk);
  EXPECT_EQ(OtherProgramLocks(P("bbs")), 0);
  ::kill(left, SIGKILL);
}

TEST_F(PosixEnvTest, DirectorySyncWhereTheFileSystemCannotIsNoIoError) {
  // procfs refuses fsync of a directory with EINVAL, as some shared file
  // systems do.
  EXPECT_EQ(env->CommitDirectory("/proc"), kInvalidFunction);
}

// --- Programs with a time limit. ---

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True when no process of that number is left, not even a zombie.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True while the process runs; a zombie that waits for whoever adopted it
// runs no more.
bool StillRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// Returns when the monotonic clock is just before a whole second, so that
// a limit counted in whole clock seconds rather than from the start would
// show as a program stopped early.
void WaitUntilJustBeforeASecond() {
  for (;;) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_nsec >= 900000000L && now.tv_nsec < 950000000L) return;
    struct timespec pause = {0, (900000000L - now.tv_nsec + 1000000000L) % 1000000000L};
    ::nanosleep(&pause, nullptr);
  }
}

TEST_F(PosixEnvTest, RunProgramForAnswersTheProgramsExitStatus) {
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"success", "true", {}, 0},
      {"failure", "false", {}, 1},
      {"a chosen status", "sh", {"-c", "exit 7"}, 7},
      {"killed by a signal", "sh", {"-c", "kill -KILL $$"}, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    Env::RunEnd end = Env::RunEnd::kInterrupted;
    EXPECT_EQ(env->RunProgramFor(c.program, c.args, "", 10, &code, &end), kOk);
    EXPECT_EQ(end, Env::RunEnd::kExited);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(PosixEnvTest, RunProgramForOfAMissingProgram) {
  const struct {
    std::string program;
    Status expected;
  } cases[] = {
      {"no-such-program-on-path", kFileNotFound},
      {P("no-such-program"), kFileNotFound},
      {P("nodir/no-such-program"), kPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    int code = 0;
    Env::RunEnd end = Env::RunEnd::kInterrupted;
    EXPECT_EQ(env->RunProgramFor(c.program, {}, "", 10, &code, &end), c.expected);
    EXPECT_EQ(end, Env::RunEnd::kExited);
  }
}

// The exporter runs UUENCODE while a shared file is locked, with the
// termination signals held back; a nohup may have ignored some. The
// program must start as from a shell: nothing blocked, the defaults.
TEST_F(PosixEnvTest, RunProgramForStartsTheProgramWithNothingHeldBack) {
  const std::string status_file = P("status.txt");
  EXPECT_EXIT(
      {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
        ::sigprocmask(SIG_BLOCK, &held, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        const int out = ::open(status_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) std::_Exit(2);
        int code = -1;
        Env::RunEnd end = Env::RunEnd::kInterrupted;
        const Status s = Env::Default()->RunProgramFor(
            "grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, "", 10, &code, &end);
        std::_Exit(s == kOk && end == Env::RunEnd::kExited && code == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string status = dir.ReadFile("status.txt");
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << status;
  EXPECT_EQ(blocked, 0u) << status;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig << " ignored";
  }
}

TEST_F(PosixEnvTest, RunProgramForStopsAProgramAtItsLimit) {
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"a program that ends when asked", "echo $$ > \"$0\"; exec sleep 30"},
      {"a program that ignores the request", "trap '' TERM; echo $$ > \"$0\"; exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = 0;
    Env::RunEnd end = Env::RunEnd::kExited;
    WaitUntilJustBeforeASecond();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(env->RunProgramFor("sh", {"-c", c.script, P("child.pid")}, "", 1, &code, &end), kOk);
    const double seconds = SecondsSince(start);
    EXPECT_EQ(end, Env::RunEnd::kTimedOut);
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 10.0);  // far below the program's own 30 s
    const pid_t child = std::atoi(dir.ReadFile("child.pid").c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ProcessGone(child));
  }
}

// A program stopped at its limit may have started programs of its own (a
// wrapper script, a command interpreter); they must not run on unseen.
TEST_F(PosixEnvTest, RunProgramForStopsWhatTheStoppedProgramStarted) {
  int code = 0;
  Env::RunEnd end = Env::RunEnd::kExited;
  EXPECT_EQ(env->RunProgramFor(
                "sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > \"$0\"; wait",
                       P("started.pid")},
                "", 1, &code, &end),
            kOk);
  EXPECT_EQ(end, Env::RunEnd::kTimedOut);
  const pid_t started = std::atoi(dir.ReadFile("started.pid").c_str());
  ASSERT_GT(started, 0);
  // It is no child of this process: it may take a moment to end once
  // told, and whoever adopted it reaps it.
  bool running = true;
  for (int i = 0; i < 100 && running; ++i) {
    running = StillRunning(started);
    if (running) ::usleep(10000);
  }
  EXPECT_FALSE(running);
  if (running) ::kill(started, SIGKILL);
}

TEST_F(PosixEnvTest, RunProgramForLetsAProgramFinishWithinItsLimit) {
  int code = -1;
  Env::RunEnd end = Env::RunEnd::kTimedOut;
  WaitUntilJustBeforeASecond();
  EXPECT_EQ(env->RunProgramFor("sleep", {"0.2"}, "", 1, &code, &end), kOk);
  EXPECT_EQ(end, Env::RunEnd::kExited);
  EXPECT_EQ(code, 0);
}

// A termination request from outside ends the wait for the program at
// once, whether the signal was noted or is held back while a shared file
// is locked. The program signals its own parent, the waiting process.
TEST_F(PosixEnvTest, RunProgramForEndsTheWaitOnATerminationRequest) {
  const struct {
    const char* name;
    bool held_back;
  } cases[] = {
      {"noted", false},
      {"held back", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = P("child.pid");
    EXPECT_EXIT(
        {
          CatchTerminationSignals();
          Env* real = Env::Default();
          if (c.held_back) real->DeferTermination(true);
          int code = 0;
          Env::RunEnd end = Env::RunEnd::kExited;
          const auto start = std::chrono::steady_clock::now();
          const Status s = real->RunProgramFor(
              "sh", {"-c", "echo $$ > \"$0\"; sleep 0.3; kill -TERM $PPID; exec sleep 30", pid_file},
              "", 0, &code, &end);
          const bool quick = SecondsSince(start) < 10.0;
          FILE* f = std::fopen(pid_file.c_str(), "r");
          int child = 0;
          if (f == nullptr || std::fscanf(f, "%d", &child) != 1) child = 0;
          if (f != nullptr) std::fclose(f);
          std::fprintf(stderr, "status=%u end=%d %s quick=%d gone=%d\n", s,
                       static_cast<int>(end), SignalName(TerminationSignal()), quick ? 1 : 0,
                       child > 0 && ProcessGone(child) ? 1 : 0);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "status=0 end=2 SIGTERM quick=1 gone=1");
  }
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

// Date and time of one reading of the real clock: the moment they give lies
// between two readings of the precise clock taken around the call.
TEST_F(PosixEnvTest, DateAndTimeAreOfOneReadingOfTheClock) {
  struct timespec before, after;
  ::clock_gettime(CLOCK_REALTIME, &before);
  const LocalTime t = env->GetLocalTime();
  ::clock_gettime(CLOCK_REALTIME, &after);
  struct tm tm = {};
  tm.tm_year = t.date.year - 1900;
  tm.tm_mon = t.date.month - 1;
  tm.tm_mday = t.date.day;
  tm.tm_hour = t.time.hour;
  tm.tm_min = t.time.minute;
  tm.tm_sec = t.time.second;
  const time_t at = ::timegm(&tm) - t.utc_offset_seconds;
  EXPECT_LE(before.tv_sec, at);
  EXPECT_LE(at, after.tv_sec);

  // GetDate and GetTime read the same clock, each on its own.
  struct tm first, last;
  ::clock_gettime(CLOCK_REALTIME, &before);
  const DosDate date = env->GetDate();
  const DosTime time = env->GetTime();
  ::clock_gettime(CLOCK_REALTIME, &after);
  localtime_r(&before.tv_sec, &first);
  localtime_r(&after.tv_sec, &last);
  EXPECT_TRUE(date.day == first.tm_mday || date.day == last.tm_mday);
  const int second_of_day = (time.hour * 60 + time.minute) * 60 + time.second;
  const int first_second = (first.tm_hour * 60 + first.tm_min) * 60 + first.tm_sec;
  const int last_second = (last.tm_hour * 60 + last.tm_min) * 60 + last.tm_sec;
  EXPECT_TRUE(first_second <= last_second
                  ? first_second <= second_of_day && second_of_day <= last_second
                  : second_of_day >= first_second || second_of_day <= last_second);
}

// The fake clock's date moves on at its midnight, across months, years
// and leap days, and one reading gives the date and the time of one moment.
TEST(FaultEnvTest, FakeClockDateMovesOnAtMidnight) {
  constexpr uint64_t kDay = 86400000;
  const struct {
    const char* name;
    DosDate start;
    uint64_t ms;  // since the midnight that begins start
    DosDate date;
    DosTime time;
  } cases[] = {
      {"the same day", {1996, 2, 28, 3}, kDay - 1, {1996, 2, 28, 3}, {23, 59, 59, 99}},
      {"leap day", {1996, 2, 28, 3}, kDay, {1996, 2, 29, 4}, {0, 0, 0, 0}},
      {"no leap day", {1997, 2, 28, 5}, kDay, {1997, 3, 1, 6}, {0, 0, 0, 0}},
      {"none in 2100", {2100, 2, 28, 0}, kDay + 1000, {2100, 3, 1, 1}, {0, 0, 1, 0}},
      {"one in 2000", {2000, 2, 28, 1}, kDay, {2000, 2, 29, 2}, {0, 0, 0, 0}},
      {"a month's end", {1996, 4, 30, 2}, kDay + 10, {1996, 5, 1, 3}, {0, 0, 0, 1}},
      {"a year's end", {1999, 12, 31, 5}, kDay, {2000, 1, 1, 6}, {0, 0, 0, 0}},
      {"another", {2026, 12, 31, 4}, kDay + 3, {2027, 1, 1, 5}, {0, 0, 0, 0}},
      {"a year on", {1996, 2, 28, 3}, 366 * kDay + 3600000, {1997, 2, 28, 5}, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    env.fake_clock = true;
    env.read_step_ms = 0;
    env.fake_date = c.start;
    env.fake_ms = c.ms;
    const LocalTime t = env.GetLocalTime();
    for (const DosDate& d : {t.date, env.GetDate()}) {
      EXPECT_EQ(d.year, c.date.year);
      EXPECT_EQ(d.month, c.date.month);
      EXPECT_EQ(d.day, c.date.day);
      EXPECT_EQ(d.weekday, c.date.weekday);
    }
    for (const DosTime& u : {t.time, env.GetTime()}) {
      EXPECT_EQ(u.hour, c.time.hour);
      EXPECT_EQ(u.minute, c.time.minute);
      EXPECT_EQ(u.second, c.time.second);
      EXPECT_EQ(u.hundredths, c.time.hundredths);
    }
    // SetDate names the day the clock is in now.
    env.SetDate({2001, 3, 2, 5});
    const DosDate set = env.GetDate();
    EXPECT_EQ(set.year, 2001);
    EXPECT_EQ(set.month, 3);
    EXPECT_EQ(set.day, 2);
    EXPECT_EQ(set.weekday, 5);
  }
}

// Every reading moves the clock on, so two readings can fall on both sides
// of midnight; one GetLocalTime cannot. GetDate can be made to lag as the
// coarse clock of time() does.
TEST(FaultEnvTest, ReadingsOnBothSidesOfMidnight) {
  FaultEnv env;
  env.fake_clock = true;
  env.fake_date = {2026, 12, 31, 4};
  env.fake_ms = 86400000 - 2;
  EXPECT_EQ(env.GetDate().day, 31);  // 23:59:59.999
  EXPECT_EQ(env.GetTime().hour, 0);  // 00:00:00.000 of 1 January
  const LocalTime t = env.GetLocalTime();
  EXPECT_EQ(t.date.year, 2027);
  EXPECT_EQ(t.date.day, 1);
  EXPECT_EQ(t.time.hundredths, 0);

  env.read_step_ms = 0;
  env.date_lag_ms = 5;
  env.fake_ms = 86400000 + 4;
  EXPECT_EQ(env.GetDate().day, 31);
  EXPECT_EQ(env.GetLocalTime().date.day, 1);
  env.fake_ms = 86400000 + 5;
  EXPECT_EQ(env.GetDate().day, 1);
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
