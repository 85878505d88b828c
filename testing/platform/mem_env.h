// The platform the fuzz targets run on: an Env that keeps every file in
// memory, keyed by its DOS path ignoring case, so that a target can hand
// the layers arbitrary file images and see each read and write they make.
// Nothing here touches the disk, waits or prints.
//
// Paths: "/" and "\" both separate, "." and ".." are resolved, a name
// without a drive lives in the current directory "". A directory exists
// when it was added or a file lies in it. Region locks always succeed; the
// clock is fake and moves forward at every reading, so every wait of the
// layers ends after a bounded number of readings.
#ifndef VANTOR_TESTING_PLATFORM_MEM_ENV_H_
#define VANTOR_TESTING_PLATFORM_MEM_ENV_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace vantor::platform {

class MemEnv : public platform::Env {
 public:
  // One change of the file system: a write (offset, length), or a create,
  // erase, rename (other: the new name), commit or time stamp.
  enum class ChangeKind { kWrite, kCreate, kErase, kRename, kSetTime };
  struct Change {
    ChangeKind kind;
    std::string path;   // the key of the file (normalised DOS path)
    int64_t offset = 0;
    int64_t length = 0;
    std::string other;  // a rename's new key
  };

  MemEnv() = default;

  // The key under which a DOS path is kept: upper case, "\" separators,
  // "." and ".." resolved. Two paths name the same file when their keys
  // are equal.
  static std::string Key(const std::string& path);
  // The directory part of a key, with its "\" ("" for the current one).
  static std::string DirOf(const std::string& key);

  // --- Set-up, before the layers run. ---
  void AddDirectory(const std::string& dos_dir);
  void PutFile(const std::string& dos_path, const std::string& bytes,
               uint8_t attributes = platform::kAttrArchive,
               uint32_t packed_time = kDefaultTime);
  bool HasFile(const std::string& dos_path) const;
  std::string FileBytes(const std::string& dos_path) const;
  void SetFileTimeOf(const std::string& dos_path, uint32_t packed_time);
  std::map<std::string, std::string> env_vars;
  // What RunProgram and RunProgramFor do (dir: the directory the program
  // runs in, "" the current one); unset: kFileNotFound.
  std::function<platform::Env::RunEnd(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& dir, int* code)>
      run_program;

  // --- What the layers did. ---
  uint64_t read_calls() const { return read_calls_; }
  uint64_t read_bytes() const { return read_bytes_; }
  uint64_t clock_readings() const { return clock_readings_; }
  const std::vector<Change>& changes() const { return changes_; }
  size_t open_handles() const { return handles_.size(); }
  // Counters and changes start again from zero (the files stay).
  void ResetCounters();

  // A hard stop for a layer that spins: after this many reads or clock
  // readings the process aborts with a message (0: no limit).
  uint64_t max_read_calls = 50'000'000;
  uint64_t max_clock_readings = 10'000'000;

  // 1996-02-28 12:00:00, a date well inside what DOS can stamp.
  static constexpr uint32_t kDefaultTime = (16u << 25) | (2u << 21) | (28u << 16) | (12u << 11);

  // --- Env. ---
  Status Open(const std::string& path, uint8_t mode, platform::Handle* out) override;
  Status Create(const std::string& path, platform::Handle* out) override;
  Status OpenNoFollow(const std::string& path, platform::Handle* out) override;
  Status CreateNew(const std::string& path, platform::Handle* out, uint32_t mode,
                   platform::NewName name) override;
  Status Read(platform::Handle h, void* buf, uint32_t count, uint32_t* got) override;
  Status Write(platform::Handle h, const void* buf, uint32_t count, uint32_t* put) override;
  Status ReadAt(platform::Handle h, int64_t offset, void* buf, uint32_t count, uint32_t* got) override;
  Status WriteAt(platform::Handle h, int64_t offset, const void* buf, uint32_t count,
                 uint32_t* put) override;
  Status Seek(platform::Handle h, int64_t offset, platform::SeekFrom from,
              int64_t* pos) override;
  Status FileSize(platform::Handle h, int64_t* size) override;
  Status Close(platform::Handle h) override;
  Status Duplicate(platform::Handle h, platform::Handle* out) override;
  Status Commit(platform::Handle h) override;
  Status CommitData(platform::Handle h) override;
  Status StartWriteback(platform::Handle h) override;
  Status SetMode(platform::Handle h, uint32_t) override { return Find(h) ? kOk : kInvalidHandle; }
  Status SetOwner(platform::Handle h, uint32_t, uint32_t) override {
    return Find(h) ? kOk : kInvalidHandle;
  }
  Status GetFileTime(platform::Handle h, uint32_t* packed) override;
  Status SetFileTime(platform::Handle h, uint32_t packed) override;
  Status Erase(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status RenameNew(const std::string& from, const std::string& to) override;
  // A memory disk keeps no second names, as FAT does not.
  Status LinkNew(const std::string&, const std::string&) override { return kInvalidFunction; }
  Status CommitDirectory(const std::string& dir) override;
  Status HoldExclusive(const std::string& path, platform::Handle* out) override;
  Status Stat(const std::string& path, bool follow, platform::FileInfo* out) override;
  Status StatHandle(platform::Handle h, platform::FileInfo* out) override;
  Status EraseEntry(const std::string& path, const platform::FileInfo& expected) override;
  Status MakeDirectory(const std::string& path, uint32_t mode) override;
  Status RemoveDirectory(const std::string& path) override;
  Status CheckAccess(const std::string& path, uint8_t access) override;
  Status OpenAppend(const std::string& path, platform::Handle* out) override;
  Status LockRegion(platform::Handle h, uint32_t offset, uint32_t length) override;
  Status UnlockRegion(platform::Handle h, uint32_t offset, uint32_t length) override;
  // One process's locks: nobody else ever holds one.
  Status FindLockHolder(platform::Handle h, uint32_t, uint32_t, platform::LockHolder* out) override {
    *out = platform::LockHolder{};
    return Find(h) ? kOk : kInvalidHandle;
  }
  Status FindFirst(const std::string& pattern, uint8_t attributes, platform::DirSearch* search,
                   platform::DirEntry* out) override;
  Status FindNext(platform::DirSearch* search, platform::DirEntry* out) override;
  bool GetEnvVar(const std::string& name, std::string* value) override;
  uint32_t ProcessId() override { return 4242; }
  Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                    int* exit_code) override;
  Status RunProgramFor(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, uint32_t limit_seconds, int* exit_code,
                       RunEnd* end) override;
  bool ProcessExists(uint32_t pid) override { return pid == 4242; }
  bool RunningAsRoot() override { return false; }
  Identity ProcessIdentity() override { return {}; }
  bool UserInGroup(uint32_t, uint32_t) override { return false; }
  void DeferTermination(bool) override {}
  platform::DosDate GetDate() override;
  platform::DosTime GetTime() override;
  platform::LocalTime GetLocalTime() override;
  void SetDate(const platform::DosDate&) override {}
  uint64_t MonotonicMicros() override;
  uint32_t TickCounter() override;
  uint16_t TimerService(bool* midnight) override;
  platform::DosVersion GetDosVersion() override { return {6, 22}; }
  uint8_t DesqviewCheck() override { return 0xFF; }
  uint8_t WindowsEnhancedCheck() override { return 0x00; }
  uint16_t WindowsStandardCheck() override { return 0x4680; }
  uint8_t DoubleDosCheck() override { return 0x00; }
  void DesqviewRelease() override { Tick(); }
  void DoubleDosRelease() override { Tick(); }
  uint8_t WindowsIdle() override { Tick(); return 0; }
  void DosIdle() override { Tick(); }
  uint32_t FreeHeap() override { return 16u << 20; }
  uint32_t LargestFreeBlock() override { return 16u << 20; }
  void ConsoleWrite(const std::string&) override {}
  void ConsoleClear() override {}
  void ConsoleSetColor(uint8_t) override {}
  int ConsoleReadChar() override { return -1; }
  void ErrorLine(const std::string&) override {}
  Status ConsoleFailure() override { return kOk; }

 private:
  struct File {
    std::string key;   // where it is now (kept after an erase)
    std::string name;  // the last component as it was created
    std::string data;
    uint8_t attributes = platform::kAttrArchive;
    uint32_t time = kDefaultTime;
    uint64_t inode = 0;  // unique among the files ever made
  };
  // An open file description: a duplicate shares its position, and an
  // erased or renamed file stays readable through it, as on POSIX.
  struct OpenFile {
    std::shared_ptr<File> file;
    int64_t pos = 0;
    uint8_t mode = 0;
  };

  bool DirExists(const std::string& dir) const;
  Status NewHandle(std::shared_ptr<File> file, uint8_t mode, platform::Handle* out);
  OpenFile* Find(platform::Handle h);
  std::shared_ptr<File> MakeFile(const std::string& key);
  platform::FileInfo InfoOf(const File& f) const;
  // One reading of the clock: 10 ms later than the last.
  void Tick();
  uint32_t PackedNow() const;
  void Note(ChangeKind kind, const std::string& key, int64_t offset = 0, int64_t length = 0,
            const std::string& other = "");

  std::map<std::string, std::shared_ptr<File>> files_;
  std::set<std::string> dirs_{""};
  std::map<platform::Handle, std::shared_ptr<OpenFile>> handles_;
  platform::Handle next_handle_ = 5;
  uint64_t next_inode_ = 1;
  uint64_t fake_ms_ = 0;
  uint64_t read_calls_ = 0;
  uint64_t read_bytes_ = 0;
  uint64_t clock_readings_ = 0;
  std::vector<Change> changes_;
};

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_MEM_ENV_H_
