/*
 * Wraps a platform Env so that a test can make calls fail, end the process at a chosen call,
 * record file changes, and replace the clock, console and environment. A call that takes part in
 * fault injection passes through Inject first, and on an injected failure the target is not
 * called, except by Close. Paths for the record are resolved by HostPath around the forwarded
 * call, and Record passes on what the target reports as done. The fake clock lives in fake_ms,
 * which readings and idle calls move forward.
 */
#include "testing/platform/fault_env.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/path_map.h"

namespace vantor::platform {

// -1 means no crash is set; 0 means crash at the next call.
FaultEnv::FaultEnv(Env* target) : EnvWrapper(target) { crash_after_.fill(-1); }

// With skip 2, two calls of op pass and the third ends the process. A negative skip is raised to
// 0, since below zero it would mean no crash.
void FaultEnv::CrashAt(Op op, int skip) { crash_after_[static_cast<int>(op)] = std::max(skip, 0); }

// Faults for one op are used up in the order they were queued. With times 2 and skip 1, the first
// call passes, the second and third fail and the fourth passes. A negative times never runs out.
void FaultEnv::FailNext(Op op, Status code, int times, int skip) {
  faults_[static_cast<int>(op)].push_back(Fault{code, skip, times});
}

// Drops queued faults, crash points and the write and read limits. Call counts, handle paths and
// switches such as no_links stay as they are.
void FaultEnv::ClearFaults() {
  for (auto& q : faults_) q.clear();
  crash_after_.fill(-1);
  write_budget = -1;
  disk_full_after_ = -1;
  read_limit = 0;
}

Status FaultEnv::Inject(Op op, Handle h) {
  // The path is looked up only for the observer; a handle without a known path is reported with an
  // empty one.
  if (!observer) return Inject(op);
  auto it = handle_paths_.find(h);
  return Inject(op, it != handle_paths_.end() ? it->second : std::string());
}

Status FaultEnv::Inject(Op op, const std::string& path, const std::string& other) {
  int i = static_cast<int>(op);
  // Runs before the crash test, so the observer also sees the call at which the process ends.
  if (observer) observer(op, path, other);
  // Ends at once without destructors, exit handlers or flushing stdio buffers, much as a kill
  // would.
  if (crash_after_[i] == 0) ::_exit(kCrashStatus);
  if (crash_after_[i] > 0) --crash_after_[i];
  ++calls_[i];
  auto& q = faults_[i];
  while (!q.empty()) {
    // Only the front fault is looked at, so the skip of a later one starts to count down once
    // those before it are used up.
    Fault& f = q.front();
    if (f.skip > 0) {
      --f.skip;
      return kOk;
    }
    // A fault queued with times 0 fails nothing; it is removed and the next one is tried for this
    // same call.
    if (f.times == 0) {
      q.pop_front();
      continue;
    }
    if (f.times > 0) --f.times;
    Status code = f.code;
    if (f.times == 0) q.pop_front();
    return code;
  }
  return kOk;
}

// The absolute host path for the record, or "" when nothing records or the name cannot be mapped.
// Erase and Rename ask for it before they forward, while the old name still stands for the file.
std::string FaultEnv::HostPath(const std::string& path, bool existing, bool exact) {
  if (!recorder) return "";
  std::string host;
  const PathUse use = existing ? PathUse::kExisting : exact ? PathUse::kCreateAsGiven : PathUse::kCreate;
  if (path.empty() || path == ".") {
    host = ".";
  } else if (MapPath(target(), path, use, &host) != kOk) {
    return "";
  }
  std::error_code ec;
  // Readers of the record compare paths as strings, so one file needs one spelling: "/t/a/../x"
  // becomes "/t/x". Symbolic links are not resolved.
  const std::filesystem::path absolute = std::filesystem::absolute(host, ec);
  return ec ? host : absolute.lexically_normal().string();
}

void FaultEnv::Record(FileChange::Kind kind, const std::string& path, Handle h,
                      const std::string& other, int64_t offset, std::string bytes) {
  if (!recorder) return;
  FileChange c;
  c.kind = kind;
  c.path = path;
  c.other = other;
  c.handle = h;
  c.offset = offset;
  c.bytes = std::move(bytes);
  recorder(c);
}

// Where the next Write will land. It has to be asked before the write moves the position. It seeks
// through the target directly, so it uses up no kSeek fault and is not counted.
int64_t FaultEnv::Position(Handle h) {
  int64_t at = 0;
  if (!recorder || EnvWrapper::Seek(h, 0, SeekFrom::kCurrent, &at) != kOk) return 0;
  return at;
}

Status FaultEnv::Open(const std::string& p, uint8_t m, Handle* o) {
  // A failed open sets *o to kNoHandle, so the caller holds no stale handle.
  if (Status s = Inject(Op::kOpen, p)) return *o = kNoHandle, s;
  const std::string host = HostPath(p, true);
  const Status s = EnvWrapper::Open(p, m, o);
  if (s == kOk) {
    handle_paths_[*o] = p;
    Record(FileChange::Kind::kOpen, host, *o);
  }
  return s;
}

Status FaultEnv::OpenNoFollow(const std::string& p, Handle* o) {
  // Shares kOpen with Open and OpenAppend: a fault queued for one can hit another.
  if (Status s = Inject(Op::kOpen, p)) return *o = kNoHandle, s;
  const std::string host = HostPath(p, true);
  const Status s = EnvWrapper::OpenNoFollow(p, o);
  if (s == kOk) {
    handle_paths_[*o] = p;
    Record(FileChange::Kind::kOpen, host, *o);
  }
  return s;
}

Status FaultEnv::Create(const std::string& p, Handle* o) {
  if (Status s = Inject(Op::kCreate, p)) return *o = kNoHandle, s;
  const std::string host = HostPath(p, false);
  const Status s = EnvWrapper::Create(p, o);
  if (s == kOk) {
    handle_paths_[*o] = p;
    Record(FileChange::Kind::kCreate, host, *o);
  }
  return s;
}

Status FaultEnv::CreateNew(const std::string& p, Handle* o, uint32_t m, NewName n) {
  if (Status s = Inject(Op::kCreateNew, p)) return *o = kNoHandle, s;
  const std::string host = HostPath(p, false, n == NewName::kAsGiven);
  const Status s = EnvWrapper::CreateNew(p, o, m, n);
  if (s == kOk) {
    handle_paths_[*o] = p;
    // Recorded with the same kind as Create; the reader of the record tells a new file from an
    // emptied one by whether the name already stood for a file.
    Record(FileChange::Kind::kCreate, host, *o);
  }
  return s;
}

Status FaultEnv::OpenAppend(const std::string& p, Handle* o) {
  if (Status s = Inject(Op::kOpen, p)) return *o = kNoHandle, s;
  // A name that does not map as existing is taken for a new file and recorded as kCreate. For an
  // existing file the kind must be kOpen, because replaying kCreate would empty it, while
  // appending keeps its bytes.
  const std::string existing = HostPath(p, true);
  const std::string host = existing.empty() ? HostPath(p, false) : existing;
  const Status s = EnvWrapper::OpenAppend(p, o);
  if (s == kOk) {
    handle_paths_[*o] = p;
    Record(existing.empty() ? FileChange::Kind::kCreate : FileChange::Kind::kOpen, host, *o);
  }
  return s;
}

Status FaultEnv::Read(Handle h, void* b, uint32_t c, uint32_t* g) {
  if (Status s = Inject(Op::kRead, h)) return *g = 0, s;
  // Gives short reads: with a limit of 10, a request for 100 asks the target for 10. Zero means no
  // limit.
  if (read_limit > 0) c = std::min(c, read_limit);
  return EnvWrapper::Read(h, b, c, g);
}

Status FaultEnv::Write(Handle h, const void* b, uint32_t c, uint32_t* p) {
  if (Status s = Inject(Op::kWrite, h)) return *p = 0, s;
  const int64_t at = Position(h);
  // Store may shorten the write, so the forwarded call takes its count from n and not from c.
  return Store(h, at, b, c, p, [&](uint32_t n) { return EnvWrapper::Write(h, b, n, p); });
}

Status FaultEnv::WriteAt(Handle h, int64_t o, const void* b, uint32_t c, uint32_t* p) {
  // Counts as a seek and as a write, so a fault or crash point of either op can stop it before any
  // byte is stored.
  if (Status s = Inject(Op::kSeek, h)) return *p = 0, s;
  if (Status s = Inject(Op::kWrite, h)) return *p = 0, s;
  return Store(h, o, b, c, p, [&](uint32_t n) { return EnvWrapper::WriteAt(h, o, b, n, p); });
}

Status FaultEnv::Store(Handle h, int64_t at, const void* b, uint32_t c, uint32_t* p,
                       const std::function<Status(uint32_t)>& write) {
  // The write at which the countdown reaches zero gets half its size as budget: of 100 bytes 50
  // are stored and kDiskFull comes back. The budget is then 0, so later writes of one byte or more
  // fail too.
  if (disk_full_after_ >= 0 && disk_full_after_-- == 0) write_budget = c / 2;
  const bool cut = write_budget >= 0 && c > write_budget;
  Status s = write(cut ? static_cast<uint32_t>(write_budget) : c);
  // Takes the count from *p and not from the request, so the part stored by a cut or failed write
  // is recorded.
  if (*p > 0) Record(FileChange::Kind::kWrite, "", h, "", at, std::string(static_cast<const char*>(b), *p));
  if (write_budget >= 0) write_budget -= *p;
  // An error from the target itself takes precedence over the simulated full disk.
  return cut && s == kOk ? kDiskFull : s;
}

Status FaultEnv::ReadAt(Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) {
  if (Status s = Inject(Op::kSeek, h)) return *g = 0, s;
  if (Status s = Inject(Op::kRead, h)) return *g = 0, s;
  if (read_limit > 0) c = std::min(c, read_limit);
  return EnvWrapper::ReadAt(h, o, b, c, g);
}

Status FaultEnv::Seek(Handle h, int64_t o, SeekFrom f, int64_t* p) {
  if (Status s = Inject(Op::kSeek, h)) return s;
  return EnvWrapper::Seek(h, o, f, p);
}

Status FaultEnv::FileSize(Handle h, int64_t* s) {
  if (Status st = Inject(Op::kFileSize, h)) return st;
  return EnvWrapper::FileSize(h, s);
}

Status FaultEnv::Close(Handle h) {
  // A failed close still releases the handle, as DOS does.
  Status forced = Inject(Op::kClose, h);
  handle_paths_.erase(h);
  Status s = EnvWrapper::Close(h);
  // Recorded whatever the status, because the handle is gone and its number may return for another
  // file.
  Record(FileChange::Kind::kClose, "", h);
  return forced != kOk ? forced : s;
}

Status FaultEnv::Duplicate(Handle h, Handle* o) {
  if (Status s = Inject(Op::kDuplicate, h)) return *o = kNoHandle, s;
  const Status s = EnvWrapper::Duplicate(h, o);
  if (s == kOk) {
    auto it = handle_paths_.find(h);
    if (it != handle_paths_.end()) {
      handle_paths_[*o] = it->second;
      // The copy is recorded as an open of its own, so that writes and commits through it can be
      // traced to the file.
      Record(FileChange::Kind::kOpen, HostPath(it->second, true), *o);
    }
  }
  return s;
}

Status FaultEnv::Commit(Handle h) {
  if (Status s = Inject(Op::kCommit, h)) return s;
  const Status s = EnvWrapper::Commit(h);
  if (s == kOk) Record(FileChange::Kind::kCommit, "", h);
  return s;
}

Status FaultEnv::CommitData(Handle h) {
  if (Status s = Inject(Op::kCommit, h)) return s;
  const Status s = EnvWrapper::CommitData(h);
  // Recorded like a full Commit: for the crash states both make the file's earlier data durable.
  if (s == kOk) Record(FileChange::Kind::kCommit, "", h);
  return s;
}

Status FaultEnv::StartWriteback(Handle h) {
  if (Status s = Inject(Op::kWriteback, h)) return s;
  // Leaves no record, since starting writeback makes nothing durable and the writes still count as
  // losable.
  return EnvWrapper::StartWriteback(h);
}

Status FaultEnv::GetFileTime(Handle h, uint32_t* t) {
  if (Status s = Inject(Op::kGetFileTime, h)) return s;
  return EnvWrapper::GetFileTime(h, t);
}

Status FaultEnv::SetFileTime(Handle h, uint32_t t) {
  if (Status s = Inject(Op::kSetFileTime, h)) return s;
  return EnvWrapper::SetFileTime(h, t);
}

Status FaultEnv::Erase(const std::string& p) {
  if (Status s = Inject(Op::kErase, p)) return s;
  const std::string host = HostPath(p, true);
  const Status s = EnvWrapper::Erase(p);
  if (s == kOk) Record(FileChange::Kind::kErase, host);
  return s;
}

Status FaultEnv::EraseEntry(const std::string& p, const FileInfo& e) {
  if (Status s = Inject(Op::kErase, p)) return s;
  const std::string host = HostPath(p, true);
  const Status s = EnvWrapper::EraseEntry(p, e);
  if (s == kOk) Record(FileChange::Kind::kErase, host);
  return s;
}

Status FaultEnv::Rename(const std::string& f, const std::string& t) {
  if (Status s = Inject(Op::kRename, f, t)) return s;
  const std::string from = HostPath(f, true), to = HostPath(t, false);
  const Status s = EnvWrapper::Rename(f, t);
  if (s == kOk) Record(FileChange::Kind::kRename, from, kNoHandle, to);
  return s;
}

Status FaultEnv::RenameNew(const std::string& f, const std::string& t) {
  if (Status s = Inject(Op::kRename, f, t)) return s;
  // Tested after Inject, so the call is counted and a queued fault decides first. Nothing reaches
  // the target or the record. LinkNew treats no_links the same way.
  if (no_rename_new) return kInvalidFunction;
  const std::string from = HostPath(f, true), to = HostPath(t, false);
  const Status s = EnvWrapper::RenameNew(f, t);
  if (s == kOk) Record(FileChange::Kind::kRename, from, kNoHandle, to);
  return s;
}

Status FaultEnv::LinkNew(const std::string& f, const std::string& t) {
  if (Status s = Inject(Op::kLink, f, t)) return s;
  if (no_links) return kInvalidFunction;
  const std::string from = HostPath(f, true), to = HostPath(t, false);
  const Status s = EnvWrapper::LinkNew(f, t);
  if (s == kOk) Record(FileChange::Kind::kLink, from, kNoHandle, to);
  return s;
}

Status FaultEnv::Stat(const std::string& p, bool f, FileInfo* o) {
  // Stat and StatHandle do not pass through Inject; no_owners only changes a successful answer.
  const Status s = EnvWrapper::Stat(p, f, o);
  if (s == kOk && no_owners) o->owners_kept = false, o->ours = false;
  return s;
}

Status FaultEnv::StatHandle(Handle h, FileInfo* o) {
  const Status s = EnvWrapper::StatHandle(h, o);
  if (s == kOk && no_owners) o->owners_kept = false, o->ours = false;
  return s;
}

Status FaultEnv::CommitDirectory(const std::string& d) {
  if (Status s = Inject(Op::kCommitDirectory, d)) return s;
  const std::string host = HostPath(d, true);
  const Status s = EnvWrapper::CommitDirectory(d);
  if (s == kOk) Record(FileChange::Kind::kCommitDirectory, host);
  return s;
}

Status FaultEnv::MakeDirectory(const std::string& p, uint32_t m) {
  // Directory creation and removal are recorded but not injected, so queued faults do not apply to
  // them.
  const std::string host = HostPath(p, false);
  const Status s = EnvWrapper::MakeDirectory(p, m);
  if (s == kOk) Record(FileChange::Kind::kMakeDirectory, host);
  return s;
}

Status FaultEnv::RemoveDirectory(const std::string& p) {
  const std::string host = HostPath(p, true);
  const Status s = EnvWrapper::RemoveDirectory(p);
  if (s == kOk) Record(FileChange::Kind::kRemoveDirectory, host);
  return s;
}

Status FaultEnv::HoldExclusive(const std::string& p, Handle* o) {
  if (Status s = Inject(Op::kHoldExclusive, p)) return *o = kNoHandle, s;
  const Status s = EnvWrapper::HoldExclusive(p, o);
  // The path is kept for the observer, but no open is recorded, so a replay does not know this
  // handle.
  if (s == kOk) handle_paths_[*o] = p;
  return s;
}

Status FaultEnv::LockRegion(Handle h, uint32_t o, uint32_t l) {
  if (Status s = Inject(Op::kLock, h)) return s;
  return EnvWrapper::LockRegion(h, o, l);
}

Status FaultEnv::UnlockRegion(Handle h, uint32_t o, uint32_t l) {
  if (Status s = Inject(Op::kUnlock, h)) return s;
  return EnvWrapper::UnlockRegion(h, o, l);
}

Status FaultEnv::FindFirst(const std::string& p, uint8_t a, DirSearch* s,
                           DirEntry* e) {
  if (Status st = Inject(Op::kFindFirst, p)) {
    // Empties the search as well, so that no entries of an earlier one are left to be handed out.
    s->entries.clear();
    s->next = 0;
    return st;
  }
  return EnvWrapper::FindFirst(p, a, s, e);
}

Status FaultEnv::RunProgram(const std::string& p,
                            const std::vector<std::string>& a, int* c) {
  if (Status s = Inject(Op::kRunProgram, p)) return *c = -1, s;
  return EnvWrapper::RunProgram(p, a, c);
}

Status FaultEnv::RunProgramFor(const std::string& p,
                               const std::vector<std::string>& a, const std::string& d,
                               uint32_t limit, int* c, RunEnd* e) {
  *e = RunEnd::kExited;
  if (Status s = Inject(Op::kRunProgram, p)) return *c = -1, s;
  return EnvWrapper::RunProgramFor(p, a, d, limit, c, e);
}

bool FaultEnv::GetEnvVar(const std::string& n, std::string* v) {
  // With the override on, the target is never asked: a name missing from the list is unset, and *v
  // stays as it was.
  if (!override_environment) return EnvWrapper::GetEnvVar(n, v);
  for (const auto& [name, value] : environment) {
    if (name == n) {
      *v = value;
      return true;
    }
  }
  return false;
}

namespace {

constexpr uint64_t kMsPerDay = 86400000u;

// The date moved on (or back) by whole days, the weekday turning with it:
// the date is counted in days from 1 March of year 0, which puts each leap
// day at the end of its year, and counted back (H. Hinnant's algorithms).
DosDate AddDays(const DosDate& date, int64_t days) {
  // A date with no valid month, such as a zeroed one, is returned as it is.
  if (days == 0 || date.month < 1 || date.month > 12) return date;
  const unsigned month = date.month, day = date.day;
  // January and February count to the year before: 31 Dec 1995 stays in 1995, 1 Jan 1996 does too.
  const int64_t year = static_cast<int64_t>(date.year) - (month <= 2 ? 1 : 0);
  // Rounds down for negative years also, so that yoe stays within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  // 400 years have 146097 days. For 31 Dec 1995 era is 4, yoe 395 and doy 305; adding one day
  // makes z 728964.
  const int64_t z = era * 146097 + (yoe * 365 + yoe / 4 - yoe / 100 + doy) + days;

  const int64_t new_era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - new_era * 146097);
  const unsigned new_yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned new_doy = doe - (365 * new_yoe + new_yoe / 4 - new_yoe / 100);
  const unsigned mp = (5 * new_doy + 2) / 153;
  // mp counts months from March as 0. In the example new_doy is 306 and mp 10, which gives month
  // 1, day 1 and, with the year moved up, 1996.
  const unsigned new_month = mp < 10 ? mp + 3 : mp - 9;
  DosDate d;
  d.year = static_cast<uint16_t>(new_era * 400 + new_yoe + (new_month <= 2 ? 1 : 0));
  d.month = static_cast<uint8_t>(new_month);
  d.day = static_cast<uint8_t>(new_doy - (153 * mp + 2) / 5 + 1);
  // The remainder of a negative sum is negative in C++, hence the added 7: weekday 0 moved back by
  // one day gives 6.
  d.weekday = static_cast<uint8_t>(((date.weekday + days) % 7 + 7) % 7);
  return d;
}

}  // namespace

LocalTime FaultEnv::FakeReading(uint32_t lag_ms) {
  // A reading moves the clock before it is taken, so with a step above zero a loop that polls the
  // time comes to an end.
  fake_ms += read_step_ms;
  // The lag stops at zero instead of wrapping around.
  const uint64_t ms = fake_ms - std::min<uint64_t>(fake_ms, lag_ms);
  // 29109500 ms into the day reads as 08:05:09 and 50 hundredths.
  const uint64_t in_day = ms % kMsPerDay;
  LocalTime t;
  t.date = AddDays(fake_date, static_cast<int64_t>(ms / kMsPerDay));
  t.time.hour = static_cast<uint8_t>(in_day / 3600000u);
  t.time.minute = static_cast<uint8_t>(in_day / 60000u % 60);
  t.time.second = static_cast<uint8_t>(in_day / 1000u % 60);
  t.time.hundredths = static_cast<uint8_t>(in_day / 10u % 100);
  return t;
}

DosDate FaultEnv::GetDate() {
  if (!fake_clock) return EnvWrapper::GetDate();
  // The date can trail the time. With fake_ms at 86400005 and a lag of 10, the date is still that
  // of the first day, while a time reading is past midnight.
  return FakeReading(date_lag_ms).date;
}

DosTime FaultEnv::GetTime() {
  if (!fake_clock) return EnvWrapper::GetTime();
  return FakeReading().time;
}

LocalTime FaultEnv::GetLocalTime() {
  if (!fake_clock) return EnvWrapper::GetLocalTime();
  return FakeReading();
}

void FaultEnv::SetDate(const DosDate& d) {
  if (!fake_clock) return EnvWrapper::SetDate(d);
  // fake_date is the day at fake_ms 0, so the whole days gone by are taken off. Two days in,
  // setting the 10th stores the 8th, and a reading gives the 10th again.
  fake_date = AddDays(d, -static_cast<int64_t>(fake_ms / kMsPerDay));
}

uint64_t FaultEnv::MonotonicMicros() {
  if (!fake_clock) return still_monotonic ? 0 : EnvWrapper::MonotonicMicros();
  fake_ms += read_step_ms;
  return fake_ms * 1000;
}

uint32_t FaultEnv::TickCounter() {
  if (!fake_clock) return EnvWrapper::TickCounter();
  fake_ms += read_step_ms;
  // 18.2 ticks a second: 10000 ms give 182 ticks.
  return static_cast<uint32_t>(fake_ms * 182 / 10000);
}

uint16_t FaultEnv::TimerService(bool* midnight) {
  if (!fake_clock) return EnvWrapper::TimerService(midnight);
  *midnight = false;
  // The midnight flag comes from the test's queue, one entry a call, and not from the fake time.
  // An empty queue reports false.
  if (!midnight_flags.empty()) {
    *midnight = midnight_flags.front();
    midnight_flags.pop_front();
  }
  return static_cast<uint16_t>(TickCounter());
}

void FaultEnv::Release() {
  // Waiting passes fake time without sleeping, so a time-out in the tested code is reached at
  // once.
  if (fake_clock) fake_ms += release_step_ms;
}

void FaultEnv::DesqviewRelease() {
  ++desqview_releases;
  if (fake_clock) return Release();
  EnvWrapper::DesqviewRelease();
}

void FaultEnv::DoubleDosRelease() {
  ++doubledos_releases;
  if (fake_clock) return Release();
  EnvWrapper::DoubleDosRelease();
}

uint8_t FaultEnv::WindowsIdle() {
  ++windows_idles;
  if (fake_clock) {
    Release();
  } else {
    EnvWrapper::WindowsIdle();
  }
  // The test's value is returned with either clock; what the target answers is ignored.
  return windows_idle_al;
}

void FaultEnv::DosIdle() {
  ++dos_idles;
  if (fake_clock) return Release();
  EnvWrapper::DosIdle();
}

void FaultEnv::ConsoleWrite(const std::string& t) {
  if (!capture_console) return EnvWrapper::ConsoleWrite(t);
  console_out += t;
}

void FaultEnv::ConsoleClear() {
  // Counted whether or not the console is captured, like the colors and the error lines below.
  ++clears;
  if (!capture_console) EnvWrapper::ConsoleClear();
}

void FaultEnv::ConsoleSetColor(uint8_t c) {
  colors.push_back(c);
  if (!capture_console) EnvWrapper::ConsoleSetColor(c);
}

int FaultEnv::ConsoleReadChar() {
  if (!capture_console) return EnvWrapper::ConsoleReadChar();
  if (console_in_pos >= console_in.size()) return -1;
  // The cast returns byte 0xFF as 255, so it cannot be taken for the -1 that marks the end of the
  // input.
  return static_cast<unsigned char>(console_in[console_in_pos++]);
}

void FaultEnv::ErrorLine(const std::string& t) {
  error_lines.push_back(t);
  if (!capture_console) EnvWrapper::ErrorLine(t);
}

// A captured console never fails; the real one may.
Status FaultEnv::ConsoleFailure() {
  return capture_console ? kOk : EnvWrapper::ConsoleFailure();
}

}  // namespace vantor::platform
