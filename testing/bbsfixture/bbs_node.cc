/*
 * Works on a message base by loading whole files into memory images, editing the images and
 * writing back the bytes that differ. Post, Delete and UpdateLastRead share one path: Take opens,
 * locks and reads the files into a Held, the method changes the images, and Put writes and
 * unlocks. Until Put runs nothing reaches the disk, so a method may give up halfway with Fail, and
 * Held's destructor then releases the locks. Messages stays outside this path and only follows the
 * list in the header file. Records are addressed by numbers from 1, with 0 meaning none, while
 * most links between messages hold message numbers or thread keys.
 */
#include "testing/bbsfixture/bbs_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"
#include "testing/bbsfixture/test_reader.h"
#include "util/coding.h"

namespace vantor::bbsfixture {

namespace {

using testing::Image;

// Folds ASCII letters only ('a', 97, becomes 65, 'A'); other bytes pass unchanged.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// One file open and locked (bytes 0-11) for a change.
struct LockedFile {
  // -1 marks a file that was not opened or is already closed; Close and Put skip it.
  int fd = -1;
  bool locked = false;
  Image image;
  std::string before;  // the bytes as read under the lock

  // Covers the early returns: a change that fails after Take still unlocks and closes what it
  // opened.
  ~LockedFile() { Close(); }
  void Close() {
    if (fd < 0) return;
    if (locked) {
      // The zeroing matters: the F_OFD_ commands require l_pid to be 0. These locks belong to the
      // open file description, so two nodes in one process exclude each other too.
      struct flock fl = {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 12;
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
    ::close(fd);
    fd = -1;
    locked = false;
  }
};

// Reads as many bytes as fstat reports. A file that ends sooner counts as a failure; an empty one
// gives an empty string.
bool ReadAll(int fd, std::string* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::pread(fd, &(*out)[got], out->size() - got, static_cast<off_t>(got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The bytes that differ, written run by run; a longer file grows.
bool WriteChanges(int fd, const std::string& before, const std::string& after) {
  size_t i = 0;
  while (i < after.size()) {
    // Bytes past the end of before always count as changed, which is how appended records get
    // written. Example: "abcd" to "aXYdE" writes "XY" at offset 1 and "E" at offset 4.
    if (i < before.size() && before[i] == after[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < after.size() && !(j < before.size() && before[j] == after[j])) ++j;
    if (::pwrite(fd, after.data() + i, j - i, static_cast<off_t>(i)) != static_cast<ssize_t>(j - i)) return false;
    i = j;
  }
  return true;
}

// The record the free list gives, or a new one at the end; the file's
// image grows by it then.
int32_t TakeRecord(Image& f) {
  // The head is used only if it lies within the file and is marked free; otherwise the list is
  // treated as empty and the file grows. The link to the next free record must be read here,
  // because the caller's FreshRecord overwrites it.
  const int32_t head = f.I32(fmt::kFreeHead);
  if (head >= 1 && head <= f.count && f.RecU8(head, 0) == fmt::kFreeStatus) {
    f.SetI32(fmt::kFreeHead, f.RecI32(head, fmt::kFreeLink));
    return head;
  }
  f.bytes.append(f.record_size, '\0');
  return ++f.count;
}

// A record's bytes as the builder writes a fresh one: the filler of the
// bytes no field holds.
void FreshRecord(Image& f, FileKind kind, int32_t r) {
  // Overwrites the whole record, so it has to run before any field is set.
  for (int i = 0; i < f.record_size; ++i) f.P(f.Off(r))[i] = FillerByte(kind, r, i);
}

void PutText(Image& f, int32_t r, int off, size_t cap, const std::string& s) {
  util::PutLStr(f.P(f.Off(r) + off), cap, s);
}

// Inserts record r, whose key of this kind is key, into its bucket chain,
// largest key first.
void Hash(Image& hdr, int kind, int32_t r, int32_t key) {
  const int link = kind == 0 ? fmt::kNumberHashNext : fmt::kThreadHashNext;
  const int key_at = kind == 0 ? fmt::kMsgNumber : fmt::kThreadKey;
  const int64_t head = fmt::kBucketTables + kind * fmt::kBucketTableSize + 4 * (key % fmt::kBucketCount);
  int32_t prev = 0;
  int32_t at = hdr.I32(head);
  // Stops at the first key not larger than the new one. With 30, 20, 10 in a chain, key 25 goes in
  // with prev at 30 and at on 20. The step limit ends the walk on a chain that loops.
  for (int32_t steps = 0; at != 0 && steps < hdr.count && hdr.RecI32(at, key_at) > key; ++steps) {
    prev = at;
    at = hdr.RecI32(at, link);
  }
  hdr.SetRecI32(r, link, at);
  if (prev == 0) {
    hdr.SetI32(head, r);
  } else {
    hdr.SetRecI32(prev, link, r);
  }
}

// Whether the message of thread key k answers (directly or further down)
// the message of thread key parent.
bool Descends(const Image& hdr, int32_t k, int32_t parent) {
  // Climbs the kReplyTo links, which hold thread keys. If C answers B and B answers A, the walk
  // from C reads B, then A, and succeeds for A. A message is not its own descendant, and the guard
  // ends a circular chain.
  for (int guard = 0; k != 0 && guard <= hdr.count; ++guard) {
    const int32_t r = testing::FindRecord(hdr, 1, k);
    if (r == 0) return false;
    k = hdr.RecI32(r, fmt::kReplyTo);
    if (k == parent) return true;
  }
  return false;
}

}  // namespace

// What one change holds from Take to Put. For a change to the members file alone, hdr and msg stay
// unopened.
struct BbsNode::Held {
  LockedFile hdr, msg, mbr;
  Image alias;
  bool have_alias = false;
};

// Returns false so that callers can report and leave in one statement.
bool BbsNode::Fail(const std::string& what) {
  error_ = what;
  return false;
}

// With all false only the members file is taken. The fixed order keeps two nodes from each holding
// a file the other waits for.
bool BbsNode::Take(Held* held, bool all) {
  auto open = [&](const std::string& path, LockedFile* f) {
    f->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f->fd < 0) return Fail("cannot open " + path);
    if (use_locks) {
      // The deadline is set anew for each file, so a full Take may wait up to three times
      // lock_wait_ms. The lock is tried before the clock is checked, so even a wait of 0 makes one
      // attempt.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms);
      for (;;) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 12;
        if (::fcntl(f->fd, F_OFD_SETLK, &fl) == 0) break;
        if (std::chrono::steady_clock::now() > until) return Fail("the lock of " + path + " was not given");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      f->locked = true;
    }
    // Read only after the lock is held; these bytes are also what WriteChanges compares against,
    // so an earlier read could miss another node's change.
    if (!ReadAll(f->fd, &f->before) || !testing::ImageFromBytes(f->before, &f->image)) {
      return Fail(path + " is no shared file");
    }
    return true;
  };
  if (all && !open(files_.hdr, &held->hdr)) return false;
  if (all && !open(files_.msg, &held->msg)) return false;
  if (!open(files_.mbr, &held->mbr)) return false;
  std::string alias;
  // The alias file is optional and read without a lock, as it is never written here; failing to
  // read it only means no alias is resolved.
  if (!files_.alias.empty() && platform::ReadBytes(files_.alias, &alias)) {
    held->have_alias = testing::ImageFromBytes(alias, &held->alias);
  }
  return true;
}

bool BbsNode::Put(Held* held) {
  for (LockedFile* f : {&held->hdr, &held->msg, &held->mbr}) {
    if (f->fd >= 0 && !WriteChanges(f->fd, f->before, f->image.bytes)) return Fail("a write failed");
  }
  // Unlocked in the order the locks were taken.
  held->hdr.Close();
  held->msg.Close();
  held->mbr.Close();
  return true;
}

bool BbsNode::Post(const NodePost& post, int32_t* number) {
  Held held;
  if (!Take(&held, true)) return false;
  Image& hdr = held.hdr.image;
  Image& msg = held.msg.image;
  Image& mbr = held.mbr.image;
  const int64_t sh = fmt::kSubboardHeader;
  const int32_t last = hdr.I32(sh + fmt::kLastMsg);
  const int32_t n = last + 1;
  // With LastMsg 41 the new number is 42 and the key is kAutoThreadKeyBase + 126.
  int32_t key = kAutoThreadKeyBase + 3 * n;
  if (testing::FindRecord(hdr, 1, key) != 0) {
    // Taken by a message the numbers have passed: one above every key.
    int32_t most = 0;
    for (int32_t r = 1; r <= hdr.count; ++r) {
      // Free records are skipped, since their bytes no longer describe a live message.
      if (hdr.RecU8(r, fmt::kStatus) != fmt::kFreeStatus) most = std::max(most, hdr.RecI32(r, fmt::kThreadKey));
    }
    key = most + 1;
  }

  // The text, in blocks of the free list first.
  std::string text;
  for (const TextLine& line : post.lines) {
    std::string stored, why;
    if (!EncodeLine(line, &stored, &why)) return Fail("a line cannot be stored: " + why);
    text += stored + "\r";
  }
  std::vector<int32_t> blocks;
  // Cuts by bytes, not by lines, so a line may run on into the next block. One byte more than two
  // full blocks takes three; an empty text takes none, and the header's first block is then 0.
  for (size_t p = 0; p < text.size(); p += fmt::kBlockTextCap) {
    const int32_t b = TakeRecord(msg);
    FreshRecord(msg, FileKind::kMsg, b);
    msg.P(msg.Off(b))[fmt::kRefCount] = 1;
    PutText(msg, b, fmt::kBlockText, fmt::kBlockTextCap, text.substr(p, fmt::kBlockTextCap));
    msg.SetRecI32(b, fmt::kBlockNext, 0);
    if (!blocks.empty()) msg.SetRecI32(blocks.back(), fmt::kBlockNext, b);
    blocks.push_back(b);
  }

  const int32_t r = TakeRecord(hdr);
  FreshRecord(hdr, FileKind::kHdr, r);
  hdr.P(hdr.Off(r))[fmt::kStatus] = 0;
  hdr.SetRecI32(r, fmt::kMsgNumber, n);
  hdr.SetRecI32(r, fmt::kThreadKey, key);
  hdr.SetRecI32(r, fmt::kFirstTextBlock, blocks.empty() ? 0 : blocks.front());
  PutText(hdr, r, fmt::kFromName, fmt::kPersonCap, post.from);
  PutText(hdr, r, fmt::kToName, fmt::kPersonCap, post.to);
  PutText(hdr, r, fmt::kSubject, fmt::kSubjectCap, post.subject);
  hdr.SetRecI32(r, fmt::kReplyCount, 0);
  hdr.P(hdr.Off(r))[fmt::kMailKind] = post.mail_kind;
  PutText(hdr, r, fmt::kAttachName, fmt::kAttachNameCap, "");
  hdr.P(hdr.Off(r))[fmt::kAttachKept] = 0;
  for (int off : {fmt::kPrevNumber, fmt::kNextNumber, fmt::kPrevInThread, fmt::kNextInThread, fmt::kReplyTo,
                  fmt::kPrevForRecipient, fmt::kNextForRecipient, fmt::kNextNumberHint,
                  fmt::kNextForRecipientHint}) {
    hdr.SetRecI32(r, off, 0);
  }
  // Until a parent is found below, the message is the root of its own thread.
  hdr.SetRecI32(r, fmt::kThreadRoot, key);
  hdr.SetRecI32(r, fmt::kLastReply, key);
  Hash(hdr, 0, r, n);
  Hash(hdr, 1, r, key);

  // The end of the subboard list.
  if (last != 0) {
    // If the last message has no record, only its forward link is skipped. kNextNumber takes the
    // message number, the hint beside it the record number.
    const int32_t lr = testing::FindRecord(hdr, 0, last);
    if (lr != 0) {
      hdr.SetRecI32(lr, fmt::kNextNumber, n);
      hdr.SetRecI32(lr, fmt::kNextNumberHint, r);
    }
    hdr.SetRecI32(r, fmt::kPrevNumber, last);
  } else {
    hdr.SetI32(sh + fmt::kFirstMsg, n);
  }
  hdr.SetI32(sh + fmt::kLastMsg, n);
  hdr.SetI32(sh + fmt::kLastMsgHint, r);
  hdr.SetI32(sh + fmt::kMsgCount, hdr.I32(sh + fmt::kMsgCount) + 1);

  // The end of the recipient's mailbox.
  int32_t m = testing::TreeFind(mbr, fmt::kMemberName, fmt::kNameCap, Upper(post.to).substr(0, fmt::kNameCap));
  // An alias is tried only when no member has the name itself; it leads to a user name, which is
  // looked up as a member in turn.
  if (m == 0 && held.have_alias) {
    const int32_t a = testing::TreeFind(held.alias, fmt::kAliasName, fmt::kNameCap, post.to.substr(0, fmt::kNameCap));
    if (a != 0) {
      m = testing::TreeFind(mbr, fmt::kMemberName, fmt::kNameCap,
                            Upper(held.alias.RecLStr(a, fmt::kAliasUser, fmt::kNameCap)));
    }
  }
  if (m == 0) return Fail(post.to + " is no member of the subboard");
  const int32_t last_mail = mbr.RecI32(m, fmt::kLastMail);
  if (last_mail != 0) {
    const int32_t lr = testing::FindRecord(hdr, 0, last_mail);
    if (lr != 0) {
      hdr.SetRecI32(lr, fmt::kNextForRecipient, n);
      hdr.SetRecI32(lr, fmt::kNextForRecipientHint, r);
    }
    hdr.SetRecI32(r, fmt::kPrevForRecipient, last_mail);
  } else {
    mbr.SetRecI32(m, fmt::kFirstMail, n);
  }
  mbr.SetRecI32(m, fmt::kLastMail, n);
  mbr.SetRecI32(m, fmt::kLastMailHint, r);

  // A reply: into its thread after the parent's replies and theirs.
  // A message removed while the post was written is answered by none: the
  // post starts a thread of its own.
  const int32_t pr = post.reply_to != 0 ? testing::FindRecord(hdr, 0, post.reply_to) : 0;
  if (pr != 0) {
    const int32_t parent = hdr.RecI32(pr, fmt::kThreadKey);
    int32_t after = pr;
    // Moves past everything below the parent. In the order A, B (answers A), C (answers B), D
    // (answers A), a new answer to B passes C, stops at D and goes between them.
    for (int guard = 0; guard <= hdr.count; ++guard) {
      const int32_t next = hdr.RecI32(after, fmt::kNextInThread);
      if (next == 0 || !Descends(hdr, next, parent)) break;
      after = testing::FindRecord(hdr, 1, next);
      if (after == 0) return Fail("the thread order is broken");
    }
    const int32_t next = hdr.RecI32(after, fmt::kNextInThread);
    hdr.SetRecI32(r, fmt::kPrevInThread, hdr.RecI32(after, fmt::kThreadKey));
    hdr.SetRecI32(r, fmt::kNextInThread, next);
    hdr.SetRecI32(after, fmt::kNextInThread, key);
    if (next != 0) {
      const int32_t nr = testing::FindRecord(hdr, 1, next);
      if (nr != 0) hdr.SetRecI32(nr, fmt::kPrevInThread, key);
    }
    // Copied from the parent, not set to its key, so that answers at every depth share one root.
    hdr.SetRecI32(r, fmt::kThreadRoot, hdr.RecI32(pr, fmt::kThreadRoot));
    hdr.SetRecI32(r, fmt::kReplyTo, parent);
    hdr.SetRecI32(pr, fmt::kReplyCount, hdr.RecI32(pr, fmt::kReplyCount) + 1);
    hdr.SetRecI32(pr, fmt::kLastReply, key);
  }
  // Set before the write, so it counts only when Post returns true.
  if (number != nullptr) *number = n;
  return Put(&held);
}

bool BbsNode::Delete(int32_t number, bool* found, std::string* erased) {
  Held held;
  if (!Take(&held, true)) return false;
  testing::DeletionModel model;
  model.hdr = held.hdr.image;
  model.msg = held.msg.image;
  model.mbr = held.mbr.image;
  model.alias = held.alias;
  model.have_alias = held.have_alias;
  const testing::DeletionOutcome out = model.Delete(number);
  if (found != nullptr) *found = out.found;
  if (erased != nullptr) erased->clear();
  // The model worked on copies; only the bytes go back, because Put compares nothing else.
  held.hdr.image.bytes = model.hdr.bytes;
  held.msg.image.bytes = model.msg.bytes;
  held.mbr.image.bytes = model.mbr.bytes;
  if (!Put(&held)) return false;
  // The attachment goes only after the base is written. If unlink fails, the deletion still
  // succeeds and *erased stays empty.
  if (!out.erased.empty() && !files_.attach_dir.empty() &&
      ::unlink((files_.attach_dir + out.erased).c_str()) == 0 && erased != nullptr) {
    *erased = out.erased;
  }
  return true;
}

bool BbsNode::UpdateLastRead(const std::string& member, int32_t number) {
  Held held;
  if (!Take(&held, false)) return false;
  Image& mbr = held.mbr.image;
  const int32_t m = testing::TreeFind(mbr, fmt::kMemberName, fmt::kNameCap, Upper(member));
  if (m == 0) return Fail(member + " is no member of the subboard");
  mbr.SetRecI32(m, kLastReadAt, number);
  return Put(&held);
}

bool BbsNode::Messages(std::vector<NodeMessage>* out) {
  out->clear();
  Image hdr;
  if (!testing::LoadShared(files_.hdr, &hdr)) return Fail("cannot read " + files_.hdr);
  std::set<int32_t> seen;
  // Without a lock the list may be read in the middle of a change. A number seen twice ends the
  // walk instead of looping, and a number without a record ends it with the messages gathered so
  // far, still returning true.
  for (int32_t n = hdr.I32(fmt::kSubboardHeader + fmt::kFirstMsg); n != 0 && seen.insert(n).second;) {
    const int32_t r = testing::FindRecord(hdr, 0, n);
    if (r == 0) break;
    const testing::Header h = testing::ReadHeader(hdr, r);
    out->push_back(NodeMessage{h.MsgNumber, h.ThreadKey, h.FromName, h.ToName, h.Subject, h.MailKind, h.AttachName});
    n = h.NextNumber;
  }
  return true;
}

}  // namespace vantor::bbsfixture
