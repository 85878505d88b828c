// The seam of a dry run: an Env that lets through what reads and refuses
// every other call (kAccessDenied), so that a run that must change nothing
// changes nothing, whatever the layers above try. It is built on an Env
// that refuses everything and names what it allows: a call added to Env
// later is refused by the dry run until someone decides that it only
// reads.
#ifndef VANTOR_PLATFORM_READ_ONLY_ENV_H_
#define VANTOR_PLATFORM_READ_ONLY_ENV_H_

#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::platform {

// Refuses every call: the file calls with kAccessDenied, the others with a
// neutral answer (no variable, no process, no time, no memory).
class RefusingEnv : public Env {
 public:
  // The refusal goes through Refuse so that the handle out-parameter is set even on failure. A
  // caller that ignores the status holds kNoHandle, not an indeterminate value.
  Status Open(const std::string&, uint8_t, Handle* o) override { return Refuse(o); }
  Status OpenNoFollow(const std::string&, Handle* o) override { return Refuse(o); }
  // ReadOnlyEnv overrides neither Create, CreateNew nor OpenAppend, so a dry run gets this refusal
  // too and the wrapped Env never sees the call. Forwarding one of them there would let a dry run
  // make files.
  Status Create(const std::string&, Handle* o) override { return Refuse(o); }
  Status CreateNew(const std::string&, Handle* o, uint32_t, NewName) override { return Refuse(o); }
  // Assignment binds tighter than the comma, so this stores 0 in *g and then returns
  // kAccessDenied. The count is cleared because a caller may look at it as well as the status: a
  // refused read of 512 bytes reports 0 bytes moved. The pointer must not be null.
  Status Read(Handle, void*, uint32_t, uint32_t* g) override { return *g = 0, kAccessDenied; }
  Status Write(Handle, const void*, uint32_t, uint32_t* p) override { return *p = 0, kAccessDenied; }
  Status ReadAt(Handle, int64_t, void*, uint32_t, uint32_t* g) override { return *g = 0, kAccessDenied; }
  Status WriteAt(Handle, int64_t, const void*, uint32_t, uint32_t* p) override {
    return *p = 0, kAccessDenied;
  }
  // Unlike the transfer counts, the position is left untouched here, as are the outputs of
  // FileSize, GetFileTime, Stat and StatHandle. Callers must test the status before using them.
  Status Seek(Handle, int64_t, SeekFrom, int64_t*) override { return kAccessDenied; }
  Status FileSize(Handle, int64_t*) override { return kAccessDenied; }
  Status Close(Handle) override { return kAccessDenied; }
  Status Duplicate(Handle, Handle* o) override { return Refuse(o); }
  Status Commit(Handle) override { return kAccessDenied; }
  Status CommitData(Handle) override { return kAccessDenied; }
  Status StartWriteback(Handle) override { return kAccessDenied; }
  Status SetMode(Handle, uint32_t) override { return kAccessDenied; }
  Status SetOwner(Handle, uint32_t, uint32_t) override { return kAccessDenied; }
  Status GetFileTime(Handle, uint32_t*) override { return kAccessDenied; }
  Status SetFileTime(Handle, uint32_t) override { return kAccessDenied; }
  // ReadOnlyEnv inherits this and the three refusals that follow it (Rename, RenameNew, LinkNew),
  // so in a dry run names are neither removed, moved nor added through these calls.
  Status Erase(const std::string&) override { return kAccessDenied; }
  Status Rename(const std::string&, const std::string&) override { return kAccessDenied; }
  Status RenameNew(const std::string&, const std::string&) override { return kAccessDenied; }
  Status LinkNew(const std::string&, const std::string&) override { return kAccessDenied; }
  Status CommitDirectory(const std::string&) override { return kAccessDenied; }
  Status HoldExclusive(const std::string&, Handle* o) override { return Refuse(o); }
  Status Stat(const std::string&, bool, FileInfo*) override { return kAccessDenied; }
  Status StatHandle(Handle, FileInfo*) override { return kAccessDenied; }
  Status EraseEntry(const std::string&, const FileInfo&) override { return kAccessDenied; }
  Status MakeDirectory(const std::string&, uint32_t) override { return kAccessDenied; }
  Status RemoveDirectory(const std::string&) override { return kAccessDenied; }
  Status CheckAccess(const std::string&, uint8_t) override { return kAccessDenied; }
  Status OpenAppend(const std::string&, Handle* o) override { return Refuse(o); }
  Status LockRegion(Handle, uint32_t, uint32_t) override { return kAccessDenied; }
  Status UnlockRegion(Handle, uint32_t, uint32_t) override { return kAccessDenied; }
  // The holder is reset to a value-initialised LockHolder, so a record reused from an earlier
  // query does not keep its old contents after a refusal.
  Status FindLockHolder(Handle, uint32_t, uint32_t, LockHolder* o) override {
    return *o = LockHolder{}, kAccessDenied;
  }
  Status FindFirst(const std::string&, uint8_t, DirSearch*, DirEntry*) override { return kAccessDenied; }
  // This answers with the end of a search instead of kAccessDenied, so a loop that runs until
  // kNoMoreFiles stops at its first step.
  Status FindNext(DirSearch*, DirEntry*) override { return kNoMoreFiles; }
  bool GetEnvVar(const std::string&, std::string*) override { return false; }
  uint32_t ProcessId() override { return 0; }
  // The exit code becomes -1 as well as the call being refused, so code that looks only at *c does
  // not take an old 0 for a successful run.
  Status RunProgram(const std::string&, const std::vector<std::string>&, int* c) override {
    return *c = -1, kAccessDenied;
  }
  // Both outputs are set before the refusal. RunEnd::kExited on its own reads like a normal end,
  // so the returned status has to be tested first; only then do *e and *c describe a real run.
  Status RunProgramFor(const std::string&, const std::vector<std::string>&, const std::string&, uint32_t,
                       int* c, RunEnd* e) override {
    *e = RunEnd::kExited;
    return *c = -1, kAccessDenied;
  }
  bool ProcessExists(uint32_t) override { return false; }
  bool RunningAsRoot() override { return false; }
  Identity ProcessIdentity() override { return {}; }
  bool UserInGroup(uint32_t, uint32_t) override { return false; }
  void DeferTermination(bool) override {}
  DosDate GetDate() override { return {}; }
  DosTime GetTime() override { return {}; }
  LocalTime GetLocalTime() override { return {}; }
  void SetDate(const DosDate&) override {}
  // The clock stands still here: the difference between two readings is 0, so a wait that polls
  // for elapsed time would not end on this class alone. ReadOnlyEnv forwards the call.
  uint64_t MonotonicMicros() override { return 0; }
  uint32_t TickCounter() override { return 0; }
  uint16_t TimerService(bool* m) override { return *m = false, 0; }
  DosVersion GetDosVersion() override { return {}; }
  // The neutral answers of the multitasker calls are not uniformly zero: this one,
  // WindowsStandardCheck and WindowsIdle return other constants. Changing them to 0 for uniformity
  // would change what callers are told.
  uint8_t DesqviewCheck() override { return 0xFF; }
  uint8_t WindowsEnhancedCheck() override { return 0x00; }
  uint16_t WindowsStandardCheck() override { return 0x4680; }
  uint8_t DoubleDosCheck() override { return 0x00; }
  void DesqviewRelease() override {}
  void DoubleDosRelease() override {}
  uint8_t WindowsIdle() override { return 0x80; }
  void DosIdle() override {}
  uint32_t FreeHeap() override { return 0; }
  uint32_t LargestFreeBlock() override { return 0; }
  void ConsoleWrite(const std::string&) override {}
  void ConsoleClear() override {}
  void ConsoleSetColor(uint8_t) override {}
  // The return type is int, so -1 lies outside the range of an 8-bit character and cannot be
  // confused with a key.
  int ConsoleReadChar() override { return -1; }
  void ErrorLine(const std::string&) override {}
  Status ConsoleFailure() override { return kOk; }

 private:
  // Stores kNoHandle first, then yields kAccessDenied through the comma operator. It is the shared
  // body of the calls that would hand out a handle; out is dereferenced unchecked and must not be
  // null.
  static Status Refuse(Handle* out) { return *out = kNoHandle, kAccessDenied; }
};

// What a dry run may do: open (an open changes no byte; the BBS's files
// are opened read/write, as the real run opens them, so that the dry run
// meets the same refusals), read, look at files and directories, take and
// give back the locks reading needs, ask the clock, the environment and
// the multitasker, and write to the console. Everything else is refused.
class ReadOnlyEnv : public RefusingEnv {
 public:
  // The target is only borrowed. It must be non-null and outlive this object, since each forwarded
  // call dereferences it without a check.
  explicit ReadOnlyEnv(Env* target) : target_(target) {}

  // The mode is passed on unchanged, so the handle may well be one opened for writing. The refusal
  // comes later: Write and WriteAt are inherited, so they return kAccessDenied with a count of 0
  // whatever the mode was.
  Status Open(const std::string& p, uint8_t m, Handle* o) override { return target_->Open(p, m, o); }
  Status OpenNoFollow(const std::string& p, Handle* o) override { return target_->OpenNoFollow(p, o); }
  // Handles are the target's own and need no translation. The reverse also holds: the refusals
  // belong to this object, not to the handle, so code that calls the target directly with the same
  // handle bypasses them.
  Status Read(Handle h, void* b, uint32_t c, uint32_t* g) override { return target_->Read(h, b, c, g); }
  Status ReadAt(Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override {
    return target_->ReadAt(h, o, b, c, g);
  }
  Status Seek(Handle h, int64_t o, SeekFrom f, int64_t* p) override { return target_->Seek(h, o, f, p); }
  Status FileSize(Handle h, int64_t* s) override { return target_->FileSize(h, s); }
  // Close has to be forwarded because Open and Duplicate are. With the inherited refusal, each
  // handle obtained through this object would stay open in the target.
  Status Close(Handle h) override { return target_->Close(h); }
  Status Duplicate(Handle h, Handle* o) override { return target_->Duplicate(h, o); }
  Status Commit(Handle h) override { return target_->Commit(h); }
  Status CommitData(Handle h) override { return target_->CommitData(h); }
  // Only the reading half of the pair is forwarded; SetFileTime stays refused.
  Status GetFileTime(Handle h, uint32_t* t) override { return target_->GetFileTime(h, t); }
  Status CommitDirectory(const std::string& d) override { return target_->CommitDirectory(d); }
  Status HoldExclusive(const std::string& p, Handle* o) override { return target_->HoldExclusive(p, o); }
  Status Stat(const std::string& p, bool f, FileInfo* o) override { return target_->Stat(p, f, o); }
  Status StatHandle(Handle h, FileInfo* o) override { return target_->StatHandle(h, o); }
  // The answer is the target's and takes no account of what this class refuses. A kOk here does
  // not mean that a later Write or Erase through this object will succeed.
  Status CheckAccess(const std::string& p, uint8_t a) override { return target_->CheckAccess(p, a); }
  // LockRegion and UnlockRegion must be forwarded together: if the unlock were left to the base
  // class, a region locked through the target would not be released by it.
  Status LockRegion(Handle h, uint32_t o, uint32_t l) override { return target_->LockRegion(h, o, l); }
  Status UnlockRegion(Handle h, uint32_t o, uint32_t l) override { return target_->UnlockRegion(h, o, l); }
  // Asking who holds a lock changes nothing.
  Status FindLockHolder(Handle h, uint32_t o, uint32_t l, LockHolder* out) override {
    return target_->FindLockHolder(h, o, l, out);
  }
  Status FindFirst(const std::string& p, uint8_t a, DirSearch* s, DirEntry* e) override {
    return target_->FindFirst(p, a, s, e);
  }
  // The DirSearch filled by the target's FindFirst must go back to the same target. If this
  // override were missing, the inherited kNoMoreFiles would end the search after its first entry,
  // without an error.
  Status FindNext(DirSearch* s, DirEntry* e) override { return target_->FindNext(s, e); }
  bool GetEnvVar(const std::string& n, std::string* v) override { return target_->GetEnvVar(n, v); }
  uint32_t ProcessId() override { return target_->ProcessId(); }
  bool ProcessExists(uint32_t pid) override { return target_->ProcessExists(pid); }
  bool RunningAsRoot() override { return target_->RunningAsRoot(); }
  Identity ProcessIdentity() override { return target_->ProcessIdentity(); }
  bool UserInGroup(uint32_t u, uint32_t g) override { return target_->UserInGroup(u, g); }
  // The base version has an empty body and returns nothing, so without this override the request
  // would be lost with no sign to the caller.
  void DeferTermination(bool d) override { target_->DeferTermination(d); }
  // Reading the date is forwarded but SetDate is not. It keeps its empty inherited body, so a dry
  // run that sets the date gets no error, and this call goes on giving the target's date.
  DosDate GetDate() override { return target_->GetDate(); }
  DosTime GetTime() override { return target_->GetTime(); }
  LocalTime GetLocalTime() override { return target_->GetLocalTime(); }
  uint64_t MonotonicMicros() override { return target_->MonotonicMicros(); }
  uint32_t TickCounter() override { return target_->TickCounter(); }
  uint16_t TimerService(bool* m) override { return target_->TimerService(m); }
  DosVersion GetDosVersion() override { return target_->GetDosVersion(); }
  // The checks and the release calls all go to one target, so a multitasker that is detected there
  // is also the one that receives the releases. Forwarding just one side would pair real answers
  // with empty releases, or the other way round.
  uint8_t DesqviewCheck() override { return target_->DesqviewCheck(); }
  uint8_t WindowsEnhancedCheck() override { return target_->WindowsEnhancedCheck(); }
  uint16_t WindowsStandardCheck() override { return target_->WindowsStandardCheck(); }
  uint8_t DoubleDosCheck() override { return target_->DoubleDosCheck(); }
  void DesqviewRelease() override { target_->DesqviewRelease(); }
  void DoubleDosRelease() override { target_->DoubleDosRelease(); }
  uint8_t WindowsIdle() override { return target_->WindowsIdle(); }
  void DosIdle() override { target_->DosIdle(); }
  // Without this the inherited 0 would look like exhausted memory to code that tests for free
  // space before it works.
  uint32_t FreeHeap() override { return target_->FreeHeap(); }
  uint32_t LargestFreeBlock() override { return target_->LargestFreeBlock(); }
  void ConsoleWrite(const std::string& t) override { target_->ConsoleWrite(t); }
  void ConsoleClear() override { target_->ConsoleClear(); }
  void ConsoleSetColor(uint8_t c) override { target_->ConsoleSetColor(c); }
  int ConsoleReadChar() override { return target_->ConsoleReadChar(); }
  void ErrorLine(const std::string& t) override { target_->ErrorLine(t); }
  // ConsoleWrite returns no status, so a failure has to be asked for here. The inherited kOk would
  // hide whatever the target reports about the output forwarded to it.
  Status ConsoleFailure() override { return target_->ConsoleFailure(); }

 private:
  // Not owned: nothing in this class deletes it, and a copy of this object shares the same target.
  Env* target_;
};

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_READ_ONLY_ENV_H_
