#include "platform/path_map.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/env.h"
#include "platform/exit_actions.h"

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

bool Exists(const std::string& path, struct stat* st) {
  return ::stat(path.empty() ? "." : path.c_str(), st) == 0;
}

// The entry of dir whose name equals name ignoring case; the first in byte
// order when several do, so the choice does not depend on directory order.
bool FindIgnoringCase(const std::string& dir, const std::string& name,
                      std::string* found) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> matches;
  while (struct dirent* e = ::readdir(d)) {
    if (EqualsIgnoringCase(e->d_name, name)) matches.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (matches.empty()) return false;
  *found = *std::min_element(matches.begin(), matches.end());
  return true;
}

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

Status MapPath(Env* env, const std::string& path, PathUse use,
               std::string* host_path) {
  std::string base;
  size_t pos = 0;
  bool on_drive = false;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    char drive = static_cast<char>(path[0] & ~0x20);
    std::string var = std::string("VANTOR_DRIVE_") + drive;
    std::string root;
    if (!env->GetEnvVar(var, &root) || root.empty()) {
      if (warned_drives.insert(drive).second) {
        env->ErrorLine(ProgramName() + ": drive " + drive +
                       ": is not mapped; set " + var +
                       " to the directory that stands for it");
      }
      return kPathNotFound;
    }
    base = root;
    pos = 2;
    on_drive = true;
  } else if (!path.empty() && IsSeparator(path[0])) {
    base.assign(1, '/');  // a one-character literal trips a false -Wrestrict in GCC 12
  }

  std::vector<std::string> parts;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  if (on_drive) {
    // As on DOS, ".." at the root of a drive stays at its root, so a path
    // on a drive never leads out of the directory that stands for it.
    std::vector<std::string> kept;
    for (const std::string& part : parts) {
      if (part == ".") continue;
      if (part == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(part);
    }
    parts.swap(kept);
  }
  if (parts.empty()) {
    if (base.empty()) return use == PathUse::kExisting ? kFileNotFound : kPathNotFound;
    *host_path = base;
    return kOk;
  }

  std::string cur = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    struct stat st;
    if (i > 0 || !cur.empty()) {
      if (!Exists(cur, &st) || !S_ISDIR(st.st_mode)) return kPathNotFound;
    }
    std::string exact = Join(cur, part);
    std::string found;
    if (part == "." || part == ".." || Exists(exact, &st)) {
      cur = exact;
    } else if (FindIgnoringCase(cur, part, &found)) {
      cur = Join(cur, found);
    } else if (!last) {
      return kPathNotFound;
    } else if (use == PathUse::kExisting) {
      return kFileNotFound;
    } else {
      std::string lower = part;
      for (char& c : lower) c = AsciiLower(c);
      cur = Join(cur, lower);
    }
  }
  *host_path = cur;
  return kOk;
}

void ResetDriveWarningsForTest() { warned_drives.clear(); }

}  // namespace vantor::platform

namespace vantor::platform {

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

}  // namespace vantor::platform
