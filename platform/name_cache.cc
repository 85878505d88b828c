#include "platform/name_cache.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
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
// directory may hold thousands of files. What is kept is a counting
// filter of the names in lower case, of a fixed size whatever the
// directory holds: it tells for sure that no spelling of a name is there,
// and for the few names it cannot rule out the directory is listed. It is
// trusted only while the kernel reports every change to the directory,
// which it does for changes made on this machine; directories on network
// file systems, whose other clients it cannot see, are always listed.
class NameCache {
 public:
  // True when no spelling of name is in dir, as far as the kept filter of
  // dir can tell; false when dir is not kept or the name may be there.
  bool SurelyAbsent(const std::string& dir, const std::string& name) {
    Own();
    Drain();
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return false;
    for (uint32_t slot : Slots(name)) {
      if (it->second.counts[slot] == 0) return true;
    }
    return false;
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
    d.counts.assign(kSlots, 0);
    for (const std::string& n : listing) Count(d, n, +1);
    by_wd_[wd] = dir;
    Drain();  // the changes made while the listing was taken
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
  struct Dir {
    int wd = -1;
    std::vector<uint8_t> counts;  // kSlots counters
  };
  static constexpr size_t kMostDirs = 16;
  // 64 KB a directory: with ten thousand names, a name that is not there
  // is still ruled out nineteen times in twenty.
  static constexpr uint32_t kSlots = 1u << 16;

  static std::array<uint32_t, 3> Slots(const std::string& name) {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) h = (h ^ static_cast<uint8_t>(AsciiLower(c))) * 1099511628211ull;
    return {static_cast<uint32_t>(h & (kSlots - 1)), static_cast<uint32_t>((h >> 21) & (kSlots - 1)),
            static_cast<uint32_t>((h >> 42) & (kSlots - 1))};
  }

  // A counter that reached its top no longer knows how many names it
  // counts, so it stays there: such a name is never ruled out.
  static void Count(Dir& d, const std::string& name, int by) {
    for (uint32_t slot : Slots(name)) {
      uint8_t& c = d.counts[slot];
      if (c == 0xFF) continue;
      if (by > 0) {
        ++c;
      } else if (c > 0) {
        --c;
      }
    }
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
          Count(d, e->name, +1);
        } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
          Count(d, e->name, -1);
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

bool ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  names->clear();
  while (struct dirent* e = ::readdir(d)) names->emplace_back(e->d_name);
  ::closedir(d);
  return true;
}

// Directories with fewer entries are listed each time: a listing of them
// costs less than keeping them.
constexpr size_t kKeptFrom = 32;

}  // namespace

bool FindIgnoringCase(const std::string& dir, const std::string& name,
                      std::string* found) {
  NameCache& cache = Names();
  if (cache.SurelyAbsent(dir, name)) return false;
  std::vector<std::string> listing;
  if (!ListDirectory(dir, &listing)) return false;
  if (listing.size() >= kKeptFrom && !cache.Kept(dir)) {
    // Listed again once the watch is on, so that no change falls between.
    const int wd = cache.Watch(dir);
    if (wd >= 0 && ListDirectory(dir, &listing)) cache.Keep(dir, wd, listing);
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
