/*
 * Applies the deletion of one message to in-memory images of the header, text and member files.
 * The header record is copied to H before anything changes, and that copy stays the source for the
 * relinking that follows. Neighbours are found by key, changed in a copy of their record and
 * written back. The counts and the member record come next; unlinking from the hash chains and
 * freeing come last. A looped chain adds to error_lines instead of stopping the deletion.
 */
#include "testing/bbsfixture/deletion_model.h"

#include <functional>
#include <set>

#include "testing/bbsfixture/formats.h"
#include "util/coding.h"

namespace vantor::bbsfixture::testing {

namespace {

// Fields of a record held as a string of its bytes.
int32_t Get(const std::string& r, int off) {
  return util::DecodeI32(reinterpret_cast<const uint8_t*>(r.data()) + off);
}
void Put(std::string& r, int off, int32_t v) {
  util::EncodeI32(reinterpret_cast<uint8_t*>(r.data()) + off, v);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Refuses the dot names, separators, colons and control bytes, so a name that passes has no
// directory part. Bytes above 0x7F pass.
bool PlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  return true;
}

}  // namespace

// A number that is not found, or is 0 or less, returns found == false and leaves the images
// untouched.
DeletionOutcome DeletionModel::Delete(int32_t n) {
  DeletionOutcome out;
  std::string H, W;
  const int32_t R = Find(0, n, &H);
  if (R == 0) return out;
  out.found = true;
  const int32_t key = Get(H, fmt::kThreadKey);
  // Takes the deleted reply out of its parent p, which the caller must write back. If it was the
  // last reply, LastReply moves to the message before it in the thread, or to p's own key when
  // that is not found: with parent 10 and replies 11 and 12, deleting 12 sets it to 11.
  auto reply_removed = [&](std::string& p) {
    if (Get(p, fmt::kReplyCount) > 0) Put(p, fmt::kReplyCount, Get(p, fmt::kReplyCount) - 1);
    if (Get(p, fmt::kLastReply) == key) {
      std::string t;
      Put(p, fmt::kLastReply,
          Find(1, Get(H, fmt::kPrevInThread), &t) ? Get(t, fmt::kThreadKey)
                                                   : Get(p, fmt::kThreadKey));
    }
  };

  // The root goes, so its successor becomes the root of the rest. In a thread 10, 11, 12, deleting
  // 10 gives 11 and 12 the root 11, and ReplyTo 10 becomes 0.
  if (key == Get(H, fmt::kThreadRoot)) {
    W = H;
    bool first = true;
    int32_t new_root = 0;
    const int32_t start = Get(H, fmt::kNextInThread);
    std::set<int32_t> visited;
    while (Get(W, fmt::kNextInThread) != 0) {
      const int32_t r = Find(1, Get(W, fmt::kNextInThread), &W);
      if (r == 0) break;
      // A loop would only write the same values again: the walk ends at
      // the first header seen twice, with one line about it.
      if (!visited.insert(r).second) {
        ++out.error_lines;
        break;
      }
      if (first) {
        new_root = Get(W, fmt::kThreadKey);
        first = false;
      }
      Put(W, fmt::kThreadRoot, new_root);
      if (Get(W, fmt::kReplyTo) == key) Put(W, fmt::kReplyTo, 0);
      if (Get(W, fmt::kThreadKey) == Get(H, fmt::kReplyTo)) reply_removed(W);
      PutRecord(hdr, r, W);
      // A chain that closes on the first successor ends here, without an error line.
      if (Get(W, fmt::kNextInThread) == start) break;
    }
  } else {
    if (Get(H, fmt::kReplyTo) != 0) {
      const int32_t r = Find(1, Get(H, fmt::kReplyTo), &W);
      if (r != 0) {
        reply_removed(W);
        PutRecord(hdr, r, W);
      }
    }
    // A LastReply equal to the message's own key means it has no replies. Otherwise only the
    // unbroken run of direct replies right after it is cleared; the first header that replies to
    // something else ends the walk.
    if (Get(H, fmt::kLastReply) != key && Get(H, fmt::kNextInThread) != 0) {
      int32_t r = Find(1, Get(H, fmt::kNextInThread), &W);
      while (r != 0 && Get(W, fmt::kReplyTo) == key) {
        Put(W, fmt::kReplyTo, 0);
        PutRecord(hdr, r, W);
        r = Get(W, fmt::kNextInThread) != 0 ? Find(1, Get(W, fmt::kNextInThread), &W) : 0;
      }
    }
  }

  // Reads the neighbour afresh, so changes the thread step made to the same record are kept. A
  // link of 0 finds nothing and changes nothing.
  auto relink = [&](int kind, int32_t k, const std::function<void(std::string&)>& change) {
    std::string w;
    const int32_t r = Find(kind, k, &w);
    if (r == 0) return;
    change(w);
    PutRecord(hdr, r, w);
  };
  // The hint moves together with the number it belongs to: in 4, 5, 7, deleting 5 gives 4 both the
  // next number 7 and 5's hint for it.
  relink(0, Get(H, fmt::kPrevNumber), [&](std::string& w) {
    Put(w, fmt::kNextNumber, Get(H, fmt::kNextNumber));
    Put(w, fmt::kNextNumberHint, Get(H, fmt::kNextNumberHint));
  });
  relink(0, Get(H, fmt::kNextNumber),
         [&](std::string& w) { Put(w, fmt::kPrevNumber, Get(H, fmt::kPrevNumber)); });
  if (flaw != Flaw::kSkipMailbox) {
    relink(0, Get(H, fmt::kPrevForRecipient), [&](std::string& w) {
      Put(w, fmt::kNextForRecipient, Get(H, fmt::kNextForRecipient));
      Put(w, fmt::kNextForRecipientHint, Get(H, fmt::kNextForRecipientHint));
    });
    relink(0, Get(H, fmt::kNextForRecipient),
           [&](std::string& w) { Put(w, fmt::kPrevForRecipient, Get(H, fmt::kPrevForRecipient)); });
  }
  relink(1, Get(H, fmt::kPrevInThread),
         [&](std::string& w) { Put(w, fmt::kNextInThread, Get(H, fmt::kNextInThread)); });
  relink(1, Get(H, fmt::kNextInThread),
         [&](std::string& w) { Put(w, fmt::kPrevInThread, Get(H, fmt::kPrevInThread)); });

  // The subboard header, with the TallyFlag that reading it recomputes.
  const int64_t sh = fmt::kSubboardHeader;
  const int32_t count = hdr.I32(sh + fmt::kMsgCount);
  if (count > 0 && flaw != Flaw::kSkipCount) hdr.SetI32(sh + fmt::kMsgCount, count - 1);
  if (hdr.I32(sh + fmt::kFirstMsg) == n) hdr.SetI32(sh + fmt::kFirstMsg, Get(H, fmt::kNextNumber));
  if (hdr.I32(sh + fmt::kLastMsg) == n) {
    hdr.SetI32(sh + fmt::kLastMsg, Get(H, fmt::kPrevNumber));
    hdr.SetI32(sh + fmt::kLastMsgHint, 0);
  }
  // The sum wraps at 16 bits, so tallies of 3, -3 and 0 add up to 0 and clear the flag.
  const uint16_t tallies = static_cast<uint16_t>(util::DecodeU16(hdr.P(sh + fmt::kTally1)) +
                                                 util::DecodeU16(hdr.P(sh + fmt::kTally2)) +
                                                 util::DecodeU16(hdr.P(sh + fmt::kTally3)));
  hdr.P(sh + fmt::kTallyFlag)[0] = tallies != 0 ? 1 : 0;

  // The recipient's member record, directly or through an alias.
  const std::string to = util::DecodeLStr(reinterpret_cast<const uint8_t*>(H.data()) + fmt::kToName,
                                          fmt::kPersonCap)
                             .substr(0, fmt::kNameCap);
  // ToName holds up to 29 characters but the trees' names 25, hence the cut above. The member tree
  // is searched in upper case, the alias tree with the name as written.
  int32_t m = TreeFind(mbr, fmt::kMemberName, fmt::kNameCap, Upper(to));
  if (m == 0 && have_alias) {
    const int32_t a = TreeFind(alias, fmt::kAliasName, fmt::kNameCap, to);
    if (a != 0)
      m = TreeFind(mbr, fmt::kMemberName, fmt::kNameCap,
                   Upper(alias.RecLStr(a, fmt::kAliasUser, fmt::kNameCap)));
  }
  if (m != 0 && flaw != Flaw::kSkipMember) {
    if (mbr.RecI32(m, fmt::kFirstMail) == n)
      mbr.SetRecI32(m, fmt::kFirstMail, Get(H, fmt::kNextForRecipient));
    if (mbr.RecI32(m, fmt::kLastMail) == n) {
      mbr.SetRecI32(m, fmt::kLastMail, Get(H, fmt::kPrevForRecipient));
      mbr.SetRecI32(m, fmt::kLastMailHint, 0);
    }
  }

  // Both unlinks must precede FreeRecord: it overwrites bytes 2-5, which hold most of MsgNumber
  // and the first byte of ThreadKey, and Unlink compares those fields.
  Unlink(0, n);
  Unlink(1, key);
  if (flaw != Flaw::kSkipFree) FreeRecord(hdr, R);

  // Text blocks: a shared block loses one reference, the others are freed.
  bool released = true;
  std::set<int32_t> seen;
  for (int32_t b = Get(H, fmt::kFirstTextBlock); b >= 1 && b <= msg.count;) {
    if (!seen.insert(b).second) {
      ++out.error_lines;  // a loop ends the walk as if the chain ended
      break;
    }
    const std::string block = Record(msg, b);
    const uint8_t refs = static_cast<uint8_t>(block[fmt::kRefCount]);
    if (refs == fmt::kFreeStatus) {  // already free: its links are stale
      released = false;
      break;
    }
    // The walk goes on past a shared block, so later blocks lose a reference too.
    if (refs > 1) {
      msg.P(msg.Off(b))[fmt::kRefCount] = static_cast<uint8_t>(refs - 1);
      released = false;
    } else {
      FreeRecord(msg, b);
    }
    b = Get(block, fmt::kBlockNext);
  }
  const std::string attach = util::DecodeLStr(
      reinterpret_cast<const uint8_t*>(H.data()) + fmt::kAttachName, fmt::kAttachNameCap);
  // The attachment goes only if no block was shared or already free; a message without text blocks
  // counts as released.
  if (released && !attach.empty() && H[fmt::kAttachKept] == 0) {
    if (PlainFileName(attach)) {
      out.erased = attach;
    } else {
      ++out.error_lines;  // the file is left alone
    }
  }
  return out;
}

}  // namespace vantor::bbsfixture::testing
