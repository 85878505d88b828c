#include "platform/path_map.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/name_cache.h"

namespace vantor::platform {

namespace {

std::set<char> warned_drives;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// 0 when path is there (*st describes it), else stat's errno.
int StatError(const std::string& path, struct stat* st) {
  return ::stat(path.empty() ? "." : path.c_str(), st) == 0 ? 0 : errno;
}

bool Exists(const std::string& path, struct stat* st) { return StatError(path, st) == 0; }

bool GlobMatch(const char* p, const char* n) {
  // Iterative match with backtracking to the last "*".
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n != '\0') {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' && *n == '.') {
      // DOS pads a name and its extension with blanks, which "?" matches:
      // "??.MSG" finds 7.MSG. A "?" never takes the dot itself.
      ++p;
    } else if ((*p == '?' && *n != '.') ||
               (*p != '\0' && AsciiLower(*p) == AsciiLower(*n))) {
      ++p;
      ++n;
    } else if (star != nullptr) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*' || *p == '?') ++p;
  return *p == '\0';
}

}  // namespace

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*") return true;
  if (GlobMatch(pattern.c_str(), name.c_str())) return true;
  // "NAME.*" also finds "NAME" without an extension, as DOS does.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    return GlobMatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  }
  return false;
}

void SplitDosPath(const std::string& path, std::string* dir,
                  std::string* name) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
  if (cut == std::string::npos) {
    dir->clear();
    *name = path;
  } else {
    *dir = path.substr(0, cut + 1);
    *name = path.substr(cut + 1);
  }
}

namespace {

// The drive letter of a path that begins with one ("X:"), in upper case;
// 0 when it has none.
char DriveOf(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return 0;
  const char c = path[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
  return static_cast<char>(c & ~0x20);
}

std::string DriveVariable(char drive) { return std::string("VANTOR_DRIVE_") + drive; }

// The directory that stands for drive; false when none is set.
bool DriveRoot(Env* env, char drive, std::string* root) {
  return env->GetEnvVar(DriveVariable(drive), root) && !root->empty();
}

// The components of path from position pos on; empty ones (doubled
// separators) are dropped.
std::vector<std::string> Components(const std::string& path, size_t pos) {
  std::vector<std::string> parts;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// As on DOS, ".." at the root of a drive stays at its root, so a path on a
// drive never leads out of the directory that stands for it.
std::vector<std::string> KeptOnDrive(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return kept;
}

// One step down from the host directory *cur to the component part: its
// exact name, else the existing entry that matches it ignoring case, else
// (for the last component of a new file) the name the file gets. *is_dir
// tells what the step learnt of the entry it reached: 1 a directory, 0
// something else, -1 nothing.
//
// A directory that may not be searched or listed is no missing name: the
// kernel's EACCES is carried up as access denied, so that the sysop reads
// "Permission denied" and code 5 where a chmod is the cause, not "No such
// file or directory".
Status StepInto(const std::string& part, bool last, PathUse use, std::string* cur, int* is_dir) {
  const std::string exact = Join(*cur, part);
  struct stat st;
  std::string found;
  int error = 0;
  *is_dir = -1;
  if (part == "." || part == "..") {
    *cur = exact;
  } else if ((error = StatError(exact, &st)) == 0) {
    *cur = exact;
    *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  } else if (error == EACCES) {
    // A directory of *cur that may not be searched: nothing below it can
    // be reached, under any spelling.
    return kAccessDenied;
  } else if (FindIgnoringCase(*cur, part, &found, &error)) {
    *cur = Join(*cur, found);
  } else if (error == EACCES) {
    // Not there as spelt, and the directory may not be read to find it in
    // another case: a new file made now could stand beside it.
    return kAccessDenied;
  } else if (!last) {
    return kPathNotFound;
  } else if (use == PathUse::kExisting) {
    return kFileNotFound;
  } else if (use == PathUse::kCreateAsGiven) {
    *cur = exact;
  } else {
    std::string lower = part;
    for (char& c : lower) c = AsciiLower(c);
    *cur = Join(*cur, lower);
  }
  return kOk;
}

}  // namespace

// The mapping looks at the disk with the OS's calls, not through env: env's
// own file calls map their paths here, and a double that stands for the disk
// in a test sees the DOS paths of the layers above, not the host paths this
// builds. env gives only the drive variables and the warning line.
Status MapPath(Env* env, const std::string& path, PathUse use,
               std::string* host_path) {
  std::string base;
  size_t pos = 0;
  const char drive = DriveOf(path);
  if (drive != 0) {
    if (!DriveRoot(env, drive, &base)) {
      if (warned_drives.insert(drive).second) {
        env->ErrorLine(ProgramName() + ": drive " + drive + ": is not mapped; set " +
                       DriveVariable(drive) + " to the directory that stands for it");
      }
      return kPathNotFound;
    }
    pos = 2;
  } else if (!path.empty() && IsSeparator(path[0])) {
    base.assign(1, '/');  // a one-character literal trips a false -Wrestrict in GCC 12
  }

  std::vector<std::string> parts = Components(path, pos);
  if (drive != 0) parts = KeptOnDrive(parts);
  if (parts.empty()) {
    if (base.empty()) return use == PathUse::kExisting ? kFileNotFound : kPathNotFound;
    *host_path = base;
    return kOk;
  }

  std::string cur = base;
  int is_dir = -1;
  size_t first = 0;
  // Each step takes a component's exact name when it is there, so a
  // directory that is there under the exact spelling of the whole path
  // is where the steps would lead: one look at it instead of one a step.
  if (parts.size() >= 2) {
    std::string dir = base;
    bool plain = true;
    for (size_t i = 0; i + 1 < parts.size() && plain; ++i) {
      plain = parts[i] != "." && parts[i] != "..";
      dir = Join(dir, parts[i]);
    }
    struct stat st;
    if (plain && Exists(dir, &st) && S_ISDIR(st.st_mode)) {
      cur = dir;
      is_dir = 1;
      first = parts.size() - 1;
    }
  }
  for (size_t i = first; i < parts.size(); ++i) {
    if (!cur.empty() && is_dir < 0) {
      struct stat st;
      const int error = StatError(cur, &st);
      if (error == EACCES) return kAccessDenied;
      is_dir = error == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
    }
    if (!cur.empty() && is_dir == 0) return kPathNotFound;
    const Status s = StepInto(parts[i], i + 1 == parts.size(), use, &cur, &is_dir);
    if (s != kOk) return s;
  }
  *host_path = cur;
  return kOk;
}

void ResetDriveWarningsForTest() { warned_drives.clear(); }

Status AbsoluteHostPath(Env* env, const std::string& path, std::string* host_path) {
  std::string mapped;
  const Status s = MapPath(env, path, PathUse::kCreate, &mapped);
  if (s != kOk) return s;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(mapped, ec);
  if (ec) return kPathNotFound;
  *host_path = absolute.lexically_normal().string();
  return kOk;
}

std::string ShownPath(const std::string& path) {
  std::string shown = path;
  if (DriveOf(path) != 0) {
    std::replace(shown.begin(), shown.end(), '/', '\\');
  } else {
    std::replace(shown.begin(), shown.end(), '\\', '/');
  }
  return shown;
}

std::string NamePath(Env* env, const std::string& path) {
  std::string host;
  if (MapPath(env, path, PathUse::kExisting, &host) == kOk) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(host, ec);
    if (!ec) host = absolute.lexically_normal().string();
  } else {
    // A path that leads nowhere is named as it was asked for, spelled as
    // a host path: the lower-case name a new file would get, or the
    // missing directory it stops at, is no help to the reader.
    size_t pos = 0;
    if (const char drive = DriveOf(path); drive != 0) {
      if (!DriveRoot(env, drive, &host)) return path + " (drive " + drive + ": is not mapped)";
      pos = 2;
    }
    std::string rest = path.substr(pos);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    if (!host.empty() && !rest.empty() && rest.front() != '/' && host.back() != '/') host += '/';
    host += rest;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(host, ec);
    if (!ec) host = absolute.lexically_normal().string();
  }
  const std::string shown = ShownPath(path);
  if (host == shown) return shown;
  return shown + " (" + host + ")";
}

}  // namespace vantor::platform
