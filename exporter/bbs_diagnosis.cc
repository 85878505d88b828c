/*
 * Finds the file that stopped the BBS by going through the openings in the order they depend on
 * each other and ending at the first that failed. What the host layer left behind, its IsOpen
 * flags, paths and LastIoResult, tells how far it got. The suspect file is then opened once more
 * for its own status, which chooses the words of the warning and goes into LastIoResult.
 * LastIoResult must still hold the scan's result on entry, because it is the fallback when that
 * second open succeeds.
 */
#include "exporter/bbs_diagnosis.h"

#include <vector>

#include "exporter/run_report.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "util/names.h"

namespace vantor::exporter {

namespace {

constexpr char kConfigName[] = "CONFIG.SL2";
constexpr char kMailName[] = "MAIL";

// The attributes of the entry at path; false when there is none.
bool EntryOf(const std::string& path, platform::DirEntry* entry) {
  platform::DirSearch search;
  // A DOS search passes over directories, hidden and system entries unless the mask asks for them.
  return platform::CurrentEnv()->FindFirst(
             path, platform::kAttrDirectory | platform::kAttrHidden | platform::kAttrSystem, &search,
             entry) == kOk;
}

// The answer of a read/write open, as the BBS's files are opened.
Status TryOpen(const std::string& path) {
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  const Status s = env->Open(path, platform::kModeReadWriteDenyNone, &h);
  // Only the status is wanted, so the handle does not outlive the call.
  if (s == kOk) env->Close(h);
  return s;
}

void CannotOpen(const std::string& path, Status s) {
  WarnLine("cannot open " + util::PrintableName(platform::NamePath(platform::CurrentEnv(), path)) +
           ": " + OpenFailureCause(path, s));
}

}  // namespace

std::string OpenFailureCause(const std::string& path, Status s) {
  platform::DirEntry entry;
  // Access denied has several causes, so the entry itself is looked at before the general wording
  // below.
  if (s == kAccessDenied && EntryOf(path, &entry)) {
    if (entry.attributes & platform::kAttrDirectory) return "Is a directory";
    // Read-only in DOS's sense is the cause only where the file could be
    // read: no write permission bit, so that not even root writes it.
    if ((entry.attributes & platform::kAttrReadOnly) &&
        platform::CurrentEnv()->CheckAccess(path, platform::kMayRead) == kOk) {
      return "Permission denied (it has no write permission, so it is read-only)";
    }
  }
  switch (s) {
    case kFileNotFound:
    case kPathNotFound: return "No such file or directory";
    case kAccessDenied: return "Permission denied";
    case kTooManyOpenFiles: return "Too many open files";
    case kLockViolation: return "Locked by another process";
    default: return DescribeStatus(s);
  }
}

void ReportUnopenedBbs(const std::string& configured_home, bool config_opened) {
  // Noted before any branch, so every return below leaves it recorded.
  NoteTrouble(Trouble::kBbsUnopenable);
  if (!config_opened) {
    // Where the host layer looked: the configured directory, or without
    // one the current directory and then SLBBS.
    std::vector<std::string> places;
    // Cut to the capacity before the prefix is made, so a longer setting is looked for under its
    // shortened path.
    const std::string home =
        host::MakePrefix(configured_home.substr(0, host::kBbsHomeCapacity));
    places.push_back(home);
    if (home.empty()) {
      std::string slbbs;
      if (platform::CurrentEnv()->GetEnvVar("SLBBS", &slbbs)) {
        places.push_back(host::MakePrefix(slbbs.substr(0, host::kBbsHomeCapacity)));
      }
    }
    for (const std::string& place : places) {
      const std::string path = place + kConfigName;
      const Status s = TryOpen(path);
      // A missing file only moves the search to the next place; any other failure ends it there.
      if (s == kOk || s == kFileNotFound || s == kPathNotFound) continue;
      CannotOpen(path, s);
      sharedio::LastIoResult = s;
      return;
    }
    // With the file missing from both the current directory and SLBBS, the warning names the
    // first.
    CannotOpen(places.front() + kConfigName, kFileNotFound);
    sharedio::LastIoResult = kFileNotFound;
    return;
  }
  // No entry means either that the list never opened or that it lacks MAIL; IsOpen tells which.
  if (host::FindSubboard(kMailName, host::kSubboards) == nullptr) {
    const sharedio::SharedFile& list = host::DirectoryState(host::kSubboards).file;
    if (!list.IsOpen) {
      const Status s = TryOpen(list.File.path);
      // If the file opens now, the cause has passed, and the code of the earlier failure is
      // reported.
      CannotOpen(list.File.path, s == kOk ? sharedio::LastIoResult : s);
      if (s != kOk) sharedio::LastIoResult = s;
      return;
    }
    WarnLine("the subboard list " +
             util::PrintableName(platform::NamePath(platform::CurrentEnv(), list.File.path)) +
             " has no subboard named MAIL");
    return;
  }
  for (const sharedio::SharedFile* f :
       {&host::CurrentBase.HeaderFile, &host::CurrentBase.TextFile, &host::CurrentBase.MemberFile}) {
    // Files that did open are passed over, so the first closed one is named.
    if (f->IsOpen) continue;
    const Status s = TryOpen(f->File.path);
    const Status code = s != kOk ? s : sharedio::LastIoResult;
    CannotOpen(f->File.path, code);
    if (code != kOk) sharedio::LastIoResult = code;
    return;
  }
}

}  // namespace vantor::exporter
