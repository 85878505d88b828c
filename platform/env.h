// The one interface through which every layer reaches the operating system:
// files, region locks, directory search, environment, processes, clock,
// multitasker services, memory figures and the console. It speaks in the
// terms of MS-DOS and the PC BIOS, as the layers above it do: DOS-style
// paths, DOS error codes, DOS packed dates and file attributes.
//
// PosixEnv (env_posix.cc) is the real implementation; EnvWrapper forwards
// every call so that a test double overrides only what it wants to break.
//
// One thread. The Env and every layer above it are single-threaded: none
// takes a lock of its own, and their state (CurrentEnv, the open files,
// holds and caches of the shared-file and host layers, the store's
// numbering) is used from the program's one thread alone. A signal handler
// only notes its signal (interrupts.h). Concurrency is between processes,
// the BBS's nodes and other runs, and goes through the file system: its
// sharing rules and the region locks below.
//
// Nothing is thrown. A call that can fail answers a Status, kOk or a DOS
// error code (status.h), and a call that opens or creates a handle leaves
// kNoHandle in *out when it fails.
#ifndef VANTOR_PLATFORM_ENV_H_
#define VANTOR_PLATFORM_ENV_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vantor::platform {

using Handle = int;
inline constexpr Handle kNoHandle = -1;

// DOS open modes: the low three bits give the access, the sharing bits
// (0x10 to 0x40) are accepted and carry no meaning on this platform, where
// every open is deny-none.
inline constexpr uint8_t kOpenRead = 0x00;
inline constexpr uint8_t kOpenWrite = 0x01;
inline constexpr uint8_t kOpenReadWrite = 0x02;
inline constexpr uint8_t kDenyNone = 0x40;
inline constexpr uint8_t kModeReadDenyNone = 0x40;
inline constexpr uint8_t kModeReadWriteDenyNone = 0x42;

// DOS file attributes.
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrVolume = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;

enum class SeekFrom { kStart = 0, kCurrent = 1, kEnd = 2 };

struct DirEntry {
  std::string name;     // the entry's own name on disk, case as stored
  int64_t size = 0;
  uint8_t attributes = 0;
  uint32_t packed_time = 0;  // DOS packed date and time
};

// State of one find-first/find-next search.
struct DirSearch {
  std::vector<DirEntry> entries;
  size_t next = 0;
};

struct DosDate {
  uint16_t year = 1980;
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t weekday = 0;  // 0 = Sunday
};

struct DosTime {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t hundredths = 0;
};

// The local date and time, and how far local time is ahead of UTC.
struct LocalTime {
  DosDate date;
  DosTime time;
  int32_t utc_offset_seconds = 0;
};

// What the file system says of one entry.
struct FileInfo {
  enum class Kind : uint8_t { kRegular, kDirectory, kSymlink, kFifo, kOther };
  Kind kind = Kind::kOther;
  uint32_t links = 0;
  uint32_t mode = 0;      // the permission bits, 07777
  bool ours = false;      // it belongs to the effective user
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;     // user and group numbers
  uint32_t group = 0;
  // False on file systems that give every file the same owner and mode
  // (FAT, SMB/CIFS): there the owner and mode say nothing.
  bool owners_kept = true;

  // Our own regular file: regular, one name, and ours.
  bool OwnRegularFile() const { return kind == Kind::kRegular && links == 1 && ours; }
  bool SameEntry(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// What CheckAccess asks of a path; they combine.
inline constexpr uint8_t kMayRun = 1;
inline constexpr uint8_t kMayWrite = 2;
inline constexpr uint8_t kMayRead = 4;
inline constexpr uint8_t kMayCreateIn = 8;  // a directory in which files may be made

struct DosVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
};

// The holder of a region lock, as far as the system tells.
struct LockHolder {
  bool held = false;  // another handle holds a lock over the bytes
  // The process that holds it; 0 where the system names none: an
  // open-file-description lock (the kind this platform takes) belongs to
  // no process, a classic POSIX lock to the one that took it.
  uint32_t pid = 0;
};

// How CreateNew names a file that is not there yet: in lower case, as
// every new name is made (see path_map.h), or exactly as the caller spells
// it, for a copy that must keep the name its original has on the disk.
enum class NewName : uint8_t { kLowerCase, kAsGiven };

// The 16 colours of the PC text palette, foreground only.
enum ConsoleColor : uint8_t {
  kBlack = 0, kBlue = 1, kGreen = 2, kCyan = 3, kRed = 4, kMagenta = 5,
  kBrown = 6, kLightGrey = 7, kDarkGrey = 8, kLightBlue = 9,
  kLightGreen = 10, kLightCyan = 11, kLightRed = 12, kLightMagenta = 13,
  kYellow = 14, kWhite = 15,
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env();

  // The process-wide POSIX environment; never destroyed.
  static Env* Default();

  // --- Files. Paths are DOS-style (see path_map.h). ---

  // Opens an existing file (DOS 3Dh). A file without write permission
  // refuses write access with kAccessDenied.
  virtual Status Open(const std::string& path, uint8_t mode, Handle* out) = 0;
  // Opens an existing file (DOS 3Dh) as Open does, but never through a
  // symbolic link in its last component, and only a regular file with one
  // name: kAccessDenied for anything else. Read access only.
  virtual Status OpenNoFollow(const std::string& path, Handle* out) = 0;
  // Creates a file, or truncates an existing one (DOS 3Ch); read/write.
  // A new file is created exclusively; a symbolic link in the last
  // component is never followed (kAccessDenied), so no file elsewhere is
  // created or emptied through one.
  virtual Status Create(const std::string& path, Handle* out) = 0;
  // Creates a file that must not exist yet (DOS 5Bh), with the permission
  // bits mode (less the umask), named as name says; kFileExists if the
  // name is taken, in any letter case, by a file, a directory or a
  // symbolic link (which is not followed).
  virtual Status CreateNew(const std::string& path, Handle* out, uint32_t mode, NewName name) = 0;
  // Reads up to count bytes; a short count at the end of the file is not an
  // error. Bytes that another handle has locked give kLockViolation.
  virtual Status Read(Handle h, void* buf, uint32_t count, uint32_t* got) = 0;
  // Writes count bytes; kDiskFull when fewer could be stored (*put tells how
  // many were). A count of 0 writes nothing and does not truncate the file
  // as DOS function 40h would: every layer sizes files by writing bytes.
  virtual Status Write(Handle h, const void* buf, uint32_t count,
                       uint32_t* put) = 0;
  // Read and Write at offset, without moving the handle's position and
  // without a positioning of their own (pread, pwrite). A negative offset
  // is kInvalidFunction.
  virtual Status ReadAt(Handle h, int64_t offset, void* buf, uint32_t count, uint32_t* got) = 0;
  virtual Status WriteAt(Handle h, int64_t offset, const void* buf, uint32_t count,
                         uint32_t* put) = 0;
  virtual Status Seek(Handle h, int64_t offset, SeekFrom from,
                      int64_t* pos) = 0;
  virtual Status FileSize(Handle h, int64_t* size) = 0;
  virtual Status Close(Handle h) = 0;
  virtual Status Duplicate(Handle h, Handle* out) = 0;
  // Writes the handle's data and directory entry to the disk (DOS 68h).
  virtual Status Commit(Handle h) = 0;
  // Makes the handle's data durable, with what reading it back needs of
  // its metadata (its size), but not its directory entry (fdatasync).
  virtual Status CommitData(Handle h) = 0;
  // Starts writing the handle's data to the disk and returns without
  // waiting (sync_file_range), so that the flushes of many files that
  // follow find their data on its way and the file system commits them
  // together. No durability of its own: only a Commit or CommitData gives
  // that. kInvalidFunction where the system cannot (the flush then does
  // all the work).
  virtual Status StartWriteback(Handle h) = 0;
  // Sets the permission bits of an open file exactly, whatever the umask.
  virtual Status SetMode(Handle h, uint32_t mode) = 0;
  // Gives an open file another user and group (kSameId leaves one as it
  // is); kAccessDenied where this process may not give them.
  virtual Status SetOwner(Handle h, uint32_t owner, uint32_t group) = 0;
  virtual Status GetFileTime(Handle h, uint32_t* packed) = 0;
  virtual Status SetFileTime(Handle h, uint32_t packed) = 0;
  virtual Status Erase(const std::string& path) = 0;
  // Renames a file, replacing an existing file of the new name.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Gives a file a new name that must not exist yet, in one step that
  // never leaves both names or replaces a file: kFileExists when the name
  // is taken. kInvalidFunction when the file system can do no such rename
  // (a FAT disk shared with DOS, some network shares); LinkNew may then
  // still give a name without replacing.
  virtual Status RenameNew(const std::string& from, const std::string& to) = 0;
  // Gives a file a second name that must not exist yet (a hard link):
  // kFileExists when the name is taken, kInvalidFunction where the file
  // system keeps no second names. Both names then stand for the one file
  // until one of them is erased; the new one is durable only once its
  // directory is flushed.
  virtual Status LinkNew(const std::string& from, const std::string& to) = 0;
  // Makes the directory entries of a directory durable. kInvalidFunction
  // when the file system cannot sync a directory at all (some shared and
  // network file systems): the files' own flushes are all there is.
  virtual Status CommitDirectory(const std::string& dir) = 0;
  // Takes an exclusive whole-file lock (flock) on a file or directory
  // without waiting, held until the handle is closed. Such locks and the
  // region locks above do not interfere. kLockViolation when another open
  // holds it; kInvalidFunction when the file system has no such locks.
  // The handle is open for reading only and serves nothing but the lock.
  virtual Status HoldExclusive(const std::string& path, Handle* out) = 0;

  // The entry at path: with follow, what a symbolic link in the last
  // component points to; without, the link itself.
  virtual Status Stat(const std::string& path, bool follow, FileInfo* out) = 0;
  virtual Status StatHandle(Handle h, FileInfo* out) = 0;
  // Removes the entry at path only while it is still the one described by
  // expected (the same file, not followed): kFileExists when another entry
  // has taken the name since.
  virtual Status EraseEntry(const std::string& path, const FileInfo& expected) = 0;
  // Makes a directory that must not exist yet, with the permission bits
  // mode (less the umask).
  virtual Status MakeDirectory(const std::string& path, uint32_t mode) = 0;
  // Removes a directory and the entries in it, none of them followed; a
  // directory below it is left, and so the directory stays (kAccessDenied).
  virtual Status RemoveDirectory(const std::string& path) = 0;

  // Whether this process, with its effective user and groups, may use an
  // existing path as asked (kMayRead, kMayWrite, kMayRun, combined), found
  // out without opening it: kOk, kFileNotFound or kPathNotFound, or
  // kAccessDenied. A file without any write permission bit is refused
  // kMayWrite even to root, as Open refuses it. kMayRun asks for a regular
  // file that may be run; kMayCreateIn for a directory in which this
  // process may make files (kPathNotFound for anything else).
  virtual Status CheckAccess(const std::string& path, uint8_t access) = 0;
  // Opens a file for appending, creating it (mode 0640, less the umask)
  // when it is missing. A symbolic link in the last component is never
  // followed, and anything but a regular file with one name is refused
  // (kAccessDenied).
  // Every write goes to the file's end, whoever else appends.
  virtual Status OpenAppend(const std::string& path, Handle* out) = 0;

  // Region locks (DOS 5Ch). A lock belongs to one handle: it excludes other
  // handles, in this and other processes, and their reads and writes of the
  // locked bytes fail with kLockViolation. An unlock must name exactly the
  // offset and length of a lock of the same handle.
  virtual Status LockRegion(Handle h, uint32_t offset, uint32_t length) = 0;
  virtual Status UnlockRegion(Handle h, uint32_t offset, uint32_t length) = 0;
  // Who holds a lock that another handle has over some of the bytes (as
  // F_OFD_GETLK tells it), so that a wait for it can name it: h's own
  // locks do not count. kOk with out->held false when there is none.
  virtual Status FindLockHolder(Handle h, uint32_t offset, uint32_t length, LockHolder* out) = 0;

  // Directory search (DOS 4Eh/4Fh) with DOS wildcards and attribute mask.
  // Ordinary, read-only and archive files are always found; hidden files
  // and directories only when the mask names them. kNoMoreFiles at the end,
  // kPathNotFound when the directory does not exist.
  virtual Status FindFirst(const std::string& pattern, uint8_t attributes,
                           DirSearch* search, DirEntry* out) = 0;
  virtual Status FindNext(DirSearch* search, DirEntry* out) = 0;

  // --- Process. ---
  virtual bool GetEnvVar(const std::string& name, std::string* value) = 0;
  // This process's number, unique among the running processes.
  virtual uint32_t ProcessId() = 0;
  // Runs a program with an argument vector (never through a shell) and
  // waits for it. The result is kOk when it ran; *exit_code its status.
  virtual Status RunProgram(const std::string& program,
                            const std::vector<std::string>& args,
                            int* exit_code) = 0;
  // RunProgram with a time limit, in the directory dir (empty: this
  // process's current directory): the program starts with the default
  // signal mask and dispositions, and is stopped when it runs longer than
  // limit_seconds (0: no limit) or when a caught termination signal
  // arrives (see interrupts.h), together with the programs it started.
  // *end tells which; *exit_code is the program's status when it ended by
  // itself. A request noted before the call starts nothing.
  enum class RunEnd { kExited, kTimedOut, kInterrupted };
  virtual Status RunProgramFor(const std::string& program,
                               const std::vector<std::string>& args,
                               const std::string& dir, uint32_t limit_seconds,
                               int* exit_code, RunEnd* end) = 0;
  // Whether a process of that number is running.
  virtual bool ProcessExists(uint32_t pid) = 0;
  // Whether this process runs as root, which file permissions do not stop.
  virtual bool RunningAsRoot() = 0;
  // This process's effective user and group, and the umask its new files
  // get: what another user can do with the files it makes.
  struct Identity {
    uint32_t user = 0;
    uint32_t group = 0;
    uint32_t umask = 022;
  };
  virtual Identity ProcessIdentity() = 0;
  // Whether the user belongs to the group, as its primary group or as one
  // the group database lists it in.
  virtual bool UserInGroup(uint32_t user, uint32_t group) = 0;

  // Holds back (true) or lets through again (false) the signals that end a
  // program from outside (interrupt, termination, hang-up, quit), so that
  // a change of shared files under a lock is never cut off half-written.
  // A signal that arrived meanwhile takes effect when it is let through.
  virtual void DeferTermination(bool defer) = 0;

  // --- Clock. ---
  // GetDate and GetTime are two readings: between them the clock may pass
  // midnight. A stamp takes its date and its time from one GetLocalTime.
  virtual DosDate GetDate() = 0;
  virtual DosTime GetTime() = 0;
  // The local date and time and the UTC offset, of one reading.
  virtual LocalTime GetLocalTime() = 0;
  // Setting the system date is never done here; the call exists for the
  // callers that would, and does nothing on POSIX.
  virtual void SetDate(const DosDate& date) = 0;
  // Microseconds of a clock that only moves forward, from an arbitrary
  // start: for measuring how long something took.
  virtual uint64_t MonotonicMicros() = 0;
  // The BIOS tick counter (18.2 Hz), 32 bits. Its readers read it until
  // it changes; a reading may sleep until the next tick rather than answer
  // the same count again and again (PosixEnv: the third time in a row).
  virtual uint32_t TickCounter() = 0;
  // The BIOS timer service: the low word of the tick count, and the
  // midnight flag, which a reading returns once and clears.
  virtual uint16_t TimerService(bool* midnight) = 0;

  // --- DOS version and multitasker services, answered as the products
  // answer them. ---
  virtual DosVersion GetDosVersion() = 0;
  virtual uint8_t DesqviewCheck() = 0;          // AL; 0xFF when absent
  virtual uint8_t WindowsEnhancedCheck() = 0;   // AL; 0x00 or 0x80 absent
  virtual uint16_t WindowsStandardCheck() = 0;  // AX; 0 when running
  virtual uint8_t DoubleDosCheck() = 0;         // AL; 0 when absent
  virtual void DesqviewRelease() = 0;
  virtual void DoubleDosRelease() = 0;
  virtual uint8_t WindowsIdle() = 0;  // AL; 0 when supported
  virtual void DosIdle() = 0;

  // --- Memory figures, in bytes. ---
  virtual uint32_t FreeHeap() = 0;
  virtual uint32_t LargestFreeBlock() = 0;

  // --- Console. ---
  virtual void ConsoleWrite(const std::string& text) = 0;
  virtual void ConsoleClear() = 0;
  virtual void ConsoleSetColor(uint8_t color) = 0;
  // Next character of standard input, or -1 at its end.
  virtual int ConsoleReadChar() = 0;
  // One line on standard error, for diagnostics outside the console texts.
  virtual void ErrorLine(const std::string& text) = 0;
  // The first failure of a write to standard output or standard error
  // (a full disk, a pipe whose reader has gone), kOk while there was none.
  // Writes do not answer it, as most callers could do nothing with it; the
  // program looks when it can stop without cutting a change in half.
  virtual Status ConsoleFailure() = 0;
};

// Forwards every call to another Env; test doubles derive from it.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Status Open(const std::string& p, uint8_t m, Handle* o) override { return target_->Open(p, m, o); }
  Status OpenNoFollow(const std::string& p, Handle* o) override { return target_->OpenNoFollow(p, o); }
  Status Create(const std::string& p, Handle* o) override { return target_->Create(p, o); }
  Status CreateNew(const std::string& p, Handle* o, uint32_t m, NewName n) override {
    return target_->CreateNew(p, o, m, n);
  }
  Status Read(Handle h, void* b, uint32_t c, uint32_t* g) override { return target_->Read(h, b, c, g); }
  Status Write(Handle h, const void* b, uint32_t c, uint32_t* p) override { return target_->Write(h, b, c, p); }
  Status ReadAt(Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override {
    return target_->ReadAt(h, o, b, c, g);
  }
  Status WriteAt(Handle h, int64_t o, const void* b, uint32_t c, uint32_t* p) override {
    return target_->WriteAt(h, o, b, c, p);
  }
  Status Seek(Handle h, int64_t o, SeekFrom f, int64_t* p) override { return target_->Seek(h, o, f, p); }
  Status FileSize(Handle h, int64_t* s) override { return target_->FileSize(h, s); }
  Status Close(Handle h) override { return target_->Close(h); }
  Status Duplicate(Handle h, Handle* o) override { return target_->Duplicate(h, o); }
  Status Commit(Handle h) override { return target_->Commit(h); }
  Status CommitData(Handle h) override { return target_->CommitData(h); }
  Status StartWriteback(Handle h) override { return target_->StartWriteback(h); }
  Status SetMode(Handle h, uint32_t m) override { return target_->SetMode(h, m); }
  Status SetOwner(Handle h, uint32_t o, uint32_t g) override { return target_->SetOwner(h, o, g); }
  Status GetFileTime(Handle h, uint32_t* t) override { return target_->GetFileTime(h, t); }
  Status SetFileTime(Handle h, uint32_t t) override { return target_->SetFileTime(h, t); }
  Status Erase(const std::string& p) override { return target_->Erase(p); }
  Status Rename(const std::string& f, const std::string& t) override { return target_->Rename(f, t); }
  Status RenameNew(const std::string& f, const std::string& t) override { return target_->RenameNew(f, t); }
  Status LinkNew(const std::string& f, const std::string& t) override { return target_->LinkNew(f, t); }
  Status CommitDirectory(const std::string& d) override { return target_->CommitDirectory(d); }
  Status HoldExclusive(const std::string& p, Handle* o) override { return target_->HoldExclusive(p, o); }
  Status Stat(const std::string& p, bool f, FileInfo* o) override { return target_->Stat(p, f, o); }
  Status StatHandle(Handle h, FileInfo* o) override { return target_->StatHandle(h, o); }
  Status EraseEntry(const std::string& p, const FileInfo& e) override { return target_->EraseEntry(p, e); }
  Status MakeDirectory(const std::string& p, uint32_t m) override { return target_->MakeDirectory(p, m); }
  Status RemoveDirectory(const std::string& p) override { return target_->RemoveDirectory(p); }
  Status CheckAccess(const std::string& p, uint8_t a) override { return target_->CheckAccess(p, a); }
  Status OpenAppend(const std::string& p, Handle* o) override { return target_->OpenAppend(p, o); }
  Status LockRegion(Handle h, uint32_t o, uint32_t l) override { return target_->LockRegion(h, o, l); }
  Status UnlockRegion(Handle h, uint32_t o, uint32_t l) override { return target_->UnlockRegion(h, o, l); }
  Status FindLockHolder(Handle h, uint32_t o, uint32_t l, LockHolder* out) override {
    return target_->FindLockHolder(h, o, l, out);
  }
  Status FindFirst(const std::string& p, uint8_t a, DirSearch* s, DirEntry* e) override { return target_->FindFirst(p, a, s, e); }
  Status FindNext(DirSearch* s, DirEntry* e) override { return target_->FindNext(s, e); }
  bool GetEnvVar(const std::string& n, std::string* v) override { return target_->GetEnvVar(n, v); }
  uint32_t ProcessId() override { return target_->ProcessId(); }
  Status RunProgram(const std::string& p, const std::vector<std::string>& a, int* c) override { return target_->RunProgram(p, a, c); }
  Status RunProgramFor(const std::string& p, const std::vector<std::string>& a, const std::string& d, uint32_t l, int* c, RunEnd* e) override { return target_->RunProgramFor(p, a, d, l, c, e); }
  bool ProcessExists(uint32_t pid) override { return target_->ProcessExists(pid); }
  bool RunningAsRoot() override { return target_->RunningAsRoot(); }
  Identity ProcessIdentity() override { return target_->ProcessIdentity(); }
  bool UserInGroup(uint32_t u, uint32_t g) override { return target_->UserInGroup(u, g); }
  void DeferTermination(bool d) override { target_->DeferTermination(d); }
  DosDate GetDate() override { return target_->GetDate(); }
  DosTime GetTime() override { return target_->GetTime(); }
  LocalTime GetLocalTime() override { return target_->GetLocalTime(); }
  void SetDate(const DosDate& d) override { target_->SetDate(d); }
  uint64_t MonotonicMicros() override { return target_->MonotonicMicros(); }
  uint32_t TickCounter() override { return target_->TickCounter(); }
  uint16_t TimerService(bool* m) override { return target_->TimerService(m); }
  DosVersion GetDosVersion() override { return target_->GetDosVersion(); }
  uint8_t DesqviewCheck() override { return target_->DesqviewCheck(); }
  uint8_t WindowsEnhancedCheck() override { return target_->WindowsEnhancedCheck(); }
  uint16_t WindowsStandardCheck() override { return target_->WindowsStandardCheck(); }
  uint8_t DoubleDosCheck() override { return target_->DoubleDosCheck(); }
  void DesqviewRelease() override { target_->DesqviewRelease(); }
  void DoubleDosRelease() override { target_->DoubleDosRelease(); }
  uint8_t WindowsIdle() override { return target_->WindowsIdle(); }
  void DosIdle() override { target_->DosIdle(); }
  uint32_t FreeHeap() override { return target_->FreeHeap(); }
  uint32_t LargestFreeBlock() override { return target_->LargestFreeBlock(); }
  void ConsoleWrite(const std::string& t) override { target_->ConsoleWrite(t); }
  void ConsoleClear() override { target_->ConsoleClear(); }
  void ConsoleSetColor(uint8_t c) override { target_->ConsoleSetColor(c); }
  int ConsoleReadChar() override { return target_->ConsoleReadChar(); }
  void ErrorLine(const std::string& t) override { target_->ErrorLine(t); }
  Status ConsoleFailure() override { return target_->ConsoleFailure(); }

 private:
  Env* target_;
};

// The Env that the layers use. It is Env::Default() unless a test has put
// a double in its place with ScopedEnv.
Env* CurrentEnv();

class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// The permission bits of a new file that other programs read (netmail,
// VANTOR.CFG, the subboard index): 0666 less the umask, so the mailer's
// user and a vantor of another user can read them.
inline constexpr uint32_t kModeShared = 0666;
// A file only this user has business with (the journal).
inline constexpr uint32_t kModePrivate = 0600;
// With SetOwner: the user or group stays as it is.
inline constexpr uint32_t kSameId = 0xFFFFFFFF;

// Creates a file at a name that belongs to this program (a scratch or
// temporary name), never through a link: whatever else is at the name (an
// older file of ours, a link, a FIFO, another user's file) is removed
// without being followed, and the exclusive create is tried once more.
// The second failure is answered.
Status CreateAtOwnName(Env* env, const std::string& path, uint32_t mode, Handle* out);

// Helpers over Env for the common whole-transfer cases.
// ReadExact answers kReadPastEnd when fewer than count bytes arrive.
Status ReadExact(Env* env, Handle h, void* buf, uint32_t count);
// WriteExact answers kDiskFull when fewer than count bytes are stored.
Status WriteExact(Env* env, Handle h, const void* buf, uint32_t count);
// The same at an offset, the handle's position left alone.
Status ReadExactAt(Env* env, Handle h, int64_t offset, void* buf, uint32_t count);
Status WriteExactAt(Env* env, Handle h, int64_t offset, const void* buf, uint32_t count);

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_ENV_H_
