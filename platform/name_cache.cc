#include "platform/name_cache.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/path_map.h"

namespace vantor::platform {

namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Which names large directories hold, kept current by inotify: a name
// that is not there under its exact spelling (every new file's name) would
// otherwise cost a listing of the whole directory, and a netmail
// directory may hold thousands of files. Every name is kept, so that a
// name that is not there is ruled out without exception: a filter that
// rules out most would still list a directory of thousands for the few
// it cannot, and more often the more the directory holds. A name that
// may be there is looked up in a listing all the same. What is kept is
// trusted only while the kernel reports every change to the directory,
// which it does for changes made on this machine; directories on network
// file systems, whose other clients it cannot see, are always listed.
class NameCache {
 public:
  // True when no spelling of name is in dir, as far as what is kept of
  // dir can tell; false when dir is not kept or the name may be there.
  bool SurelyAbsent(const std::string& dir, const std::string& name) {
    Own();
    Drain();
    auto it = dirs_.find(dir);
    if (it == dirs_.end() || it->second.too_many) return false;
    return it->second.names.find(name) == it->second.names.end();
  }

  bool Kept(const std::string& dir) const { return dirs_.count(dir) != 0; }

  // Takes the listing of dir (made after Watch) into the cache.
  void Keep(const std::string& dir, int wd, const std::vector<std::string>& listing) {
    // One watch serves one spelling of a directory: another spelling kept
    // under the same watch would no longer hear of its changes.
    auto earlier = by_wd_.find(wd);
    if (earlier != by_wd_.end() && earlier->second != dir) dirs_.erase(earlier->second);
    Dir& d = dirs_[dir];
    d.wd = wd;
    d.names.clear();
    d.too_many = false;
    for (const std::string& n : listing) Add(d, n);
    by_wd_[wd] = dir;
    // The changes made while the listing was taken. Each event sets its
    // name's state, so one that the listing already shows changes nothing,
    // and the last event of a name leaves it as the directory has it.
    Drain();
  }

  // A watch on dir, before it is listed; -1 when dir is not to be kept.
  int Watch(const std::string& dir) {
    Own();
    if (fd_ < 0 || dirs_.size() >= kMostDirs) return -1;
    struct statfs fs;
    if (::statfs(dir.empty() ? "." : dir.c_str(), &fs) != 0 || Remote(fs.f_type)) return -1;
    return ::inotify_add_watch(fd_, dir.empty() ? "." : dir.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR);
  }

 private:
  struct LessIgnoringCase {
    bool operator()(const std::string& a, const std::string& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<uint8_t>(AsciiLower(x)) < static_cast<uint8_t>(AsciiLower(y));
      });
    }
  };
  struct Dir {
    int wd = -1;
    // Every entry's exact name, ordered without regard to case, so that
    // the spellings of one name sit together.
    std::multiset<std::string, LessIgnoringCase> names;
    // More names than are kept: the directory is listed at every lookup,
    // and its watch stays, so that it is not taken in again.
    bool too_many = false;
  };
  static constexpr size_t kMostDirs = 16;
  // About 8 MB a directory at most (8.3 names fit in a string's own
  // bytes); a directory with more is listed at every lookup.
  static constexpr size_t kMostNames = 100000;

  static void Add(Dir& d, const std::string& name) {
    if (d.too_many) return;
    auto [from, to] = d.names.equal_range(name);
    if (std::find(from, to, name) != to) return;
    if (d.names.size() >= kMostNames) {
      d.too_many = true;
      d.names.clear();
      return;
    }
    d.names.insert(to, name);
  }

  static void Remove(Dir& d, const std::string& name) {
    auto [from, to] = d.names.equal_range(name);
    auto it = std::find(from, to, name);
    if (it != to) d.names.erase(it);
  }

  static bool Remote(long type) {
    switch (static_cast<unsigned long>(type)) {
      case 0x6969:      // NFS
      case 0x517B:      // SMB
      case 0xFF534D42:  // CIFS
      case 0xFE534D42:  // SMB2
      case 0x65735546:  // FUSE
      case 0x01021997:  // 9P
      case 0x00C36400:  // Ceph
      case 0x564C:      // NCP
      case 0x73757245:  // Coda
      case 0x5346414F:  // AFS
        return true;
      default:
        return false;
    }
  }

  // The queue belongs to the process that made it: a forked child that
  // read it would take the parent's events away.
  void Own() {
    const pid_t me = ::getpid();
    if (owner_ == me) return;
    if (fd_ >= 0 && owner_ != 0) ::close(fd_);
    dirs_.clear();
    by_wd_.clear();
    owner_ = me;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  void Forget(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    dirs_.erase(it->second);
    by_wd_.erase(it);
  }

  void Drain() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          // Changes were lost: nothing kept can be trusted.
          for (const auto& [wd, dir] : by_wd_) ::inotify_rm_watch(fd_, wd);
          dirs_.clear();
          by_wd_.clear();
          continue;
        }
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          Forget(e->wd);
          continue;
        }
        auto it = by_wd_.find(e->wd);
        if (it == by_wd_.end() || e->len == 0) continue;
        Dir& d = dirs_[it->second];
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          Add(d, e->name);
        } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
          Remove(d, e->name);
        }
      }
    }
  }

  int fd_ = -1;
  pid_t owner_ = 0;
  std::map<std::string, Dir> dirs_;
  std::map<int, std::string> by_wd_;
};

NameCache& Names() {
  static NameCache* cache = new NameCache;  // never destroyed: used at exit
  return *cache;
}

// 0, or the errno of a directory that cannot be listed.
int ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno;
  names->clear();
  while (struct dirent* e = ::readdir(d)) names->emplace_back(e->d_name);
  ::closedir(d);
  return 0;
}

// Directories with fewer entries are listed each time: a listing of them
// costs less than keeping them.
constexpr size_t kKeptFrom = 32;

}  // namespace

bool FindIgnoringCase(const std::string& dir, const std::string& name,
                      std::string* found, int* error) {
  *error = 0;
  NameCache& cache = Names();
  if (cache.SurelyAbsent(dir, name)) return false;
  std::vector<std::string> listing;
  if ((*error = ListDirectory(dir, &listing)) != 0) return false;
  if (listing.size() >= kKeptFrom && !cache.Kept(dir)) {
    // Listed again once the watch is on, so that no change falls between.
    const int wd = cache.Watch(dir);
    if (wd >= 0 && ListDirectory(dir, &listing) == 0) cache.Keep(dir, wd, listing);
  }
  std::vector<std::string> matches;
  for (const std::string& n : listing) {
    if (EqualsIgnoringCase(n, name)) matches.push_back(n);
  }
  if (matches.empty()) return false;
  *found = *std::min_element(matches.begin(), matches.end());
  return true;
}

}  // namespace vantor::platform
