// A test double over a real Env that injects faults and answers for the
// parts of the PC that Linux does not have: failed or short transfers, a
// full disk, access denied N times, a DOS version, the multitasker
// products, memory figures, a fake clock, and a captured console.
#ifndef VANTOR_TESTING_PLATFORM_FAULT_ENV_H_
#define VANTOR_TESTING_PLATFORM_FAULT_ENV_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::platform {

class FaultEnv : public EnvWrapper {
 public:
  enum class Op {
    kOpen, kCreate, kCreateNew, kRead, kWrite, kSeek, kFileSize, kClose,
    kDuplicate, kCommit, kGetFileTime, kSetFileTime, kErase, kRename,
    kLock, kUnlock, kFindFirst, kRunProgram,
    // Appended so that the numbers above stay what traces recorded. A
    // RenameNew is counted (and failed) as kRename, as callers expect.
    kCommitDirectory, kHoldExclusive,
    // A positioned transfer counts as a kSeek and a kRead or kWrite, and
    // a CommitData as a kCommit.
    kWriteback,
    // A LinkNew: the second name of a rename's fallback.
    kLink,
    kCount
  };

  explicit FaultEnv(Env* target = Env::Default());

  // After `skip` calls of op that pass, the next `times` calls fail with
  // code without reaching the real Env (times < 0: every later call).
  void FailNext(Op op, Status code, int times = 1, int skip = 0);
  // Forgets the faults and crashes asked for, the budget and the limit.
  void ClearFaults();
  // How often op was called, failed or not.
  int Calls(Op op) const { return calls_[static_cast<int>(op)]; }

  // Ends the process at once, as a SIGKILL would (no exit actions, no
  // buffers flushed, nothing more written): at the call of op that follows
  // `skip` calls of it, before that call reaches the real Env. A process
  // ended so exits with kCrashStatus.
  void CrashAt(Op op, int skip = 0);
  static constexpr int kCrashStatus = 86;

  // Sees every call of an operation before it is made (and before it is
  // failed or crashed): the op, the path it names (for a call on a handle,
  // the path the handle was opened under; "" when unknown) and, for a
  // rename, the new name.
  std::function<void(Op op, const std::string& path, const std::string& other)> observer;

  // One call that changes what the disk holds, or makes earlier ones
  // durable, as the record of a run has it: the host paths (absolute) are
  // those the call reaches, worked out before it is made.
  struct FileChange {
    enum class Kind {
      kOpen,           // path, handle: an existing file opened (no change)
      kCreate,         // path, handle: a new file, or an existing one cut to 0
      kWrite,          // handle, offset, bytes
      kRename,         // path to other, replacing what other named
      kErase,          // path
      kMakeDirectory,  // path
      kRemoveDirectory,
      kCommit,         // handle: its data and metadata (fsync, fdatasync)
      kCommitDirectory,  // path: the directory's entries
      kClose,          // handle
      kLink,           // path gets the second name other
    };
    Kind kind = Kind::kOpen;
    std::string path, other;
    Handle handle = kNoHandle;
    int64_t offset = 0;
    std::string bytes;
  };
  // Sees every call that changes a file and every flush that succeeded, in
  // the order they were made (calls that failed changed nothing).
  std::function<void(const FileChange&)> recorder;

  // A full disk: writes store at most this many more bytes in all, then
  // answer kDiskFull (-1 means no limit).
  int64_t write_budget = -1;
  // A disk that fills up at a write: after `skip` writes pass, the next
  // one stores half of its bytes and answers kDiskFull, and every later
  // write stores nothing (sets write_budget at that write).
  void DiskFullAt(int skip) { disk_full_after_ = std::max(skip, 0); }
  // Short reads: every read delivers at most this many bytes (0: no cut).
  uint32_t read_limit = 0;
  // A file system without the rename that keeps names (RenameNew answers
  // kInvalidFunction), and one without second names as well (LinkNew
  // answers it too): the ways to the fallbacks of a rename.
  bool no_rename_new = false;
  bool no_links = false;
  // A file system that keeps no owners or modes (FAT, SMB): every entry
  // looked at says so, and belongs to nobody in particular.
  bool no_owners = false;

  // DOS version and multitasker answers; the defaults say "DOS 6.22, no
  // multitasker" as a plain PC would.
  DosVersion dos_version{6, 22};
  uint8_t desqview_al = 0xFF;
  uint8_t windows_enhanced_al = 0x00;
  uint16_t windows_standard_ax = 0x4680;
  uint8_t doubledos_al = 0x00;
  uint8_t windows_idle_al = 0x00;
  // Calls made to each time-release service.
  int desqview_releases = 0;
  int doubledos_releases = 0;
  int windows_idles = 0;
  int dos_idles = 0;

  // Memory figures.
  uint32_t free_heap = 16u << 20;
  uint32_t largest_block = 16u << 20;

  // The fake clock, when on: time stands still except that every clock
  // reading (date, time, both, ticks) advances it by read_step_ms before
  // it is read, and every time release by release_step_ms. fake_ms counts
  // from the midnight that begins fake_date, and the date moves on with
  // it: 86400000 ms later it reads the next day, across months, years and
  // 29 February. SetDate makes the current day read the date given.
  bool fake_clock = false;
  uint64_t fake_ms = 0;
  uint32_t read_step_ms = 1;
  uint32_t release_step_ms = 10;
  DosDate fake_date{1996, 2, 28, 3};
  // GetDate alone reads a clock this far behind, as time() reads the
  // kernel's coarse clock: just after midnight it still says the day
  // before, so a stamp that takes its date from GetDate and its time from
  // another reading shows it.
  uint32_t date_lag_ms = 0;
  // The monotonic clock, when still (and the fake clock is off): every
  // reading answers the same time. A hold then costs nothing, so batches
  // grow the same way on every run, however loaded the machine, and a
  // faulted run makes the calls its clean run made.
  bool still_monotonic = false;
  // Midnight flags that successive TimerService readings return.
  std::deque<bool> midnight_flags;

  // The console, when captured: written text is collected in console_out,
  // input comes from console_in, and stderr lines are kept too.
  bool capture_console = true;
  std::string console_out;
  std::string console_in;
  size_t console_in_pos = 0;
  std::vector<std::string> error_lines;
  int clears = 0;
  std::vector<uint8_t> colors;

  // Environment variables answered instead of the real ones, when
  // override_environment is set.
  bool override_environment = false;
  std::vector<std::pair<std::string, std::string>> environment;

  Status Open(const std::string& p, uint8_t m, Handle* o) override;
  Status Create(const std::string& p, Handle* o) override;
  Status CreateNew(const std::string& p, Handle* o, uint32_t m, NewName n) override;
  Status Read(Handle h, void* b, uint32_t c, uint32_t* g) override;
  Status Write(Handle h, const void* b, uint32_t c, uint32_t* p) override;
  Status ReadAt(Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override;
  Status WriteAt(Handle h, int64_t o, const void* b, uint32_t c, uint32_t* p) override;
  Status Seek(Handle h, int64_t o, SeekFrom f, int64_t* p) override;
  Status FileSize(Handle h, int64_t* s) override;
  Status Close(Handle h) override;
  Status Duplicate(Handle h, Handle* o) override;
  Status Commit(Handle h) override;
  Status CommitData(Handle h) override;
  Status StartWriteback(Handle h) override;
  Status GetFileTime(Handle h, uint32_t* t) override;
  Status SetFileTime(Handle h, uint32_t t) override;
  Status Erase(const std::string& p) override;
  Status Rename(const std::string& f, const std::string& t) override;
  Status RenameNew(const std::string& f, const std::string& t) override;
  Status LinkNew(const std::string& f, const std::string& t) override;
  Status Stat(const std::string& p, bool f, FileInfo* o) override;
  Status StatHandle(Handle h, FileInfo* o) override;
  Status CommitDirectory(const std::string& d) override;
  Status HoldExclusive(const std::string& p, Handle* o) override;
  Status OpenNoFollow(const std::string& p, Handle* o) override;
  Status EraseEntry(const std::string& p, const FileInfo& e) override;
  Status MakeDirectory(const std::string& p, uint32_t m) override;
  Status RemoveDirectory(const std::string& p) override;
  Status OpenAppend(const std::string& p, Handle* o) override;
  Status LockRegion(Handle h, uint32_t o, uint32_t l) override;
  Status UnlockRegion(Handle h, uint32_t o, uint32_t l) override;
  Status FindFirst(const std::string& p, uint8_t a, DirSearch* s,
                   DirEntry* e) override;
  Status RunProgram(const std::string& p, const std::vector<std::string>& a,
                    int* c) override;
  Status RunProgramFor(const std::string& p, const std::vector<std::string>& a,
                       const std::string& d, uint32_t limit, int* c, RunEnd* e) override;
  bool GetEnvVar(const std::string& n, std::string* v) override;

  DosDate GetDate() override;
  DosTime GetTime() override;
  LocalTime GetLocalTime() override;
  uint64_t MonotonicMicros() override;
  void SetDate(const DosDate& d) override;
  uint32_t TickCounter() override;
  uint16_t TimerService(bool* midnight) override;

  DosVersion GetDosVersion() override { return dos_version; }
  uint8_t DesqviewCheck() override { return desqview_al; }
  uint8_t WindowsEnhancedCheck() override { return windows_enhanced_al; }
  uint16_t WindowsStandardCheck() override { return windows_standard_ax; }
  uint8_t DoubleDosCheck() override { return doubledos_al; }
  void DesqviewRelease() override;
  void DoubleDosRelease() override;
  uint8_t WindowsIdle() override;
  void DosIdle() override;

  uint32_t FreeHeap() override { return free_heap; }
  uint32_t LargestFreeBlock() override { return largest_block; }

  void ConsoleWrite(const std::string& t) override;
  void ConsoleClear() override;
  void ConsoleSetColor(uint8_t c) override;
  int ConsoleReadChar() override;
  void ErrorLine(const std::string& t) override;
  Status ConsoleFailure() override;

 private:
  struct Fault {
    Status code = kOk;
    int skip = 0;
    int times = 0;
  };
  // The forced result of this call of op, or kOk to go on to the target.
  Status Inject(Op op, const std::string& path = "", const std::string& other = "");
  Status Inject(Op op, Handle h);
  void Release();
  // One reading of the fake clock: the date and the time of one moment,
  // lag_ms before fake_ms.
  LocalTime FakeReading(uint32_t lag_ms = 0);
  // The record's side: the host path a DOS path reaches (use as for the
  // call), and the change itself.
  std::string HostPath(const std::string& path, bool existing, bool exact = false);
  void Record(FileChange::Kind kind, const std::string& path, Handle h = kNoHandle,
              const std::string& other = "", int64_t offset = 0, std::string bytes = "");
  // A transfer at the handle's position, for the record.
  int64_t Position(Handle h);
  // A write through `write` (given how many bytes to store) under the
  // full-disk rules, recorded at offset at.
  Status Store(Handle h, int64_t at, const void* b, uint32_t c, uint32_t* p,
               const std::function<Status(uint32_t)>& write);

  std::array<int, static_cast<int>(Op::kCount)> calls_{};
  std::array<std::deque<Fault>, static_cast<int>(Op::kCount)> faults_{};
  // Per op, how many calls pass before the process ends; -1: never.
  std::array<int, static_cast<int>(Op::kCount)> crash_after_{};
  // The path each open handle was opened under, for the observer.
  std::map<Handle, std::string> handle_paths_;
  // Writes that pass before the disk fills up; -1: never.
  int disk_full_after_ = -1;
};

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_FAULT_ENV_H_
