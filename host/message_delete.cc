#include "host/message_delete.h"

#include <unordered_set>

#include "host/damage_report.h"
#include "host/header_chains.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/text_owners.h"
#include "host/record_io.h"
#include "host/user_files.h"
#include "platform/env.h"
#include "util/names.h"

namespace vantor::host {

namespace {

// Cache slots of the deletion's hold: header, text (member: 6, LockAll's).
constexpr int16_t kDeleteSlots = 15;

void ReportDamagedChain(int32_t msgNumber, const std::string& chain) {
  ReportDamage("Message " + std::to_string(msgNumber) + ": the " + chain +
                                    " is damaged (it loops); the walk stopped there");
}

// The headers after the thread start h in thread order get a new root: the
// first of them. A sound thread order visits each header once; a loop that
// does not come back to its beginning ends where it meets a header again,
// since a second visit would take one more reply from a parent.
void RerootThread(const MessageHeader& h) {
  MessageHeader w = h;
  bool first = true;
  int32_t newRoot = 0;
  const int32_t start = h.NextInThread();
  std::unordered_set<int32_t> visited;
  while (w.NextInThread() != 0) {
    const int32_t r = FindHeader(w, ByThread, w.NextInThread(), 0);
    if (r == 0) return;
    if (!visited.insert(r).second) {
      ReportDamagedChain(h.MsgNumber(), "thread order");
      return;
    }
    if (first) {
      newRoot = w.ThreadKey();
      first = false;
    }
    w.SetThreadRoot(newRoot);
    if (w.ReplyTo() == h.ThreadKey()) w.SetReplyTo(0);
    if (w.ThreadKey() == h.ReplyTo()) ReplyRemoved(w, h);
    WriteMsgHeader(w, r);
    if (w.NextInThread() == start) return;  // back at its beginning
  }
}

// The messages right after h in thread order that answer h directly no
// longer answer anything.
void ClearDirectReplies(const MessageHeader& h) {
  const int32_t bound = CountRecords(CurrentBase.HeaderFile);
  MessageHeader w;
  int32_t r = FindHeader(w, ByThread, h.NextInThread(), 0);
  for (int32_t steps = 0; r != 0 && w.ReplyTo() == h.ThreadKey(); ++steps) {
    if (steps >= bound) {
      ReportDamagedChain(h.MsgNumber(), "thread order");
      return;
    }
    w.SetReplyTo(0);
    WriteMsgHeader(w, r);
    r = w.NextInThread() != 0 ? FindHeader(w, ByThread, w.NextInThread(), 0) : 0;
  }
}

// MessageHeader offsets of the links a removal rewrites, and of the
// record hints that go with two of them.
constexpr int32_t kPrevNumberAt = 198;
constexpr int32_t kNextNumberAt = 202;
constexpr int32_t kPrevInThreadAt = 206;
constexpr int32_t kNextInThreadAt = 210;
constexpr int32_t kPrevForRecipientAt = 226;
constexpr int32_t kNextForRecipientAt = 230;
constexpr int32_t kNextNumberHintAt = 236;
constexpr int32_t kNextForRecipientHintAt = 240;
// MemberRecord offsets of a mailbox's ends.
constexpr int32_t kFirstMailAt = 53;
constexpr int32_t kLastMailAt = 57;

// A link that a finish keeps may have a hint that a stop kept from being
// written with it: the hint is made to name the link's record again.
void KeepHintTrue(MessageHeader* w, int32_t r, int32_t offset, int32_t value) {
  const int32_t at = offset == kNextNumberAt ? kNextNumberHintAt : offset == kNextForRecipientAt ? kNextForRecipientHintAt : 0;
  if (at == 0) return;
  const int32_t hint = util::DecodeI32(w->data() + at);
  MessageHeader target;
  const int32_t want = value != 0 ? FindHeader(target, ByNumber, value, 0) : 0;
  if (hint == 0 || hint == want) return;
  util::EncodeI32(w->data() + at, want);
  WriteMsgHeader(*w, r);
}

// How one removal rewrites links: every link DeleteMessage rewrites, or
// only those a check allows (a removal that a crash cut short).
struct Rules {
  const RelinkCheck* check = nullptr;
  bool MayRelink(BaseFile file, int32_t record, int32_t offset, int32_t value, int32_t removed,
                 int32_t target) const {
    return check == nullptr || (*check)(file, record, offset, value, removed, target);
  }
};

// Finds the header of key and, when it exists and its link at offset may
// be rewritten, changes and writes it.
template <typename Change>
void Relink(const Rules& rules, KeyKind kind, int32_t key, int32_t hint, int32_t offset, int32_t removed,
            int32_t target, Change change) {
  MessageHeader w;
  const int32_t r = FindHeader(w, kind, key, hint);
  if (r == 0) return;
  const int32_t value = util::DecodeI32(w.data() + offset);
  if (rules.MayRelink(BaseFile::kHeader, r, offset, value, removed, target)) {
    change(w);
    WriteMsgHeader(w, r);
  } else if (rules.check != nullptr) {
    KeepHintTrue(&w, r, offset, value);
  }
}


void UpdateRecipient(const MessageHeader& h, const Rules& rules) {
  sharedio::SharedFile& members = CurrentBase.MemberFile;
  if (!sharedio::AcquireFileLock(members, 0)) return;
  MemberRecord u;
  int32_t m = 0;
  FindMember(h.ToName(), &u, &m);
  if (m == 0) {
    AliasRecord a;
    int32_t found = 0;
    FindAlias(h.ToName(), &a, &found);
    if (found != 0) FindMember(a.UserName(), &u, &m);
  }
  if (m != 0) {
    const int32_t n = h.MsgNumber();
    auto leads_here = [&](int32_t offset, int32_t value, int32_t target) {
      return rules.check == nullptr ? value == n : rules.MayRelink(BaseFile::kMember, m, offset, value, n, target);
    };
    bool changed = false;
    if (leads_here(kFirstMailAt, u.FirstMail(), h.NextForRecipient())) {
      u.SetFirstMail(h.NextForRecipient());
      changed = true;
    }
    if (leads_here(kLastMailAt, u.LastMail(), h.PrevForRecipient())) {
      u.SetLastMail(h.PrevForRecipient());
      u.SetLastMailHint(0);
      changed = true;
    }
    if (changed) WriteMember(u, m);
  }
  sharedio::ReleaseFileLock(members);
}

// The path of the attached file that goes with the message; empty when
// the file is to stay.
std::string AttachmentPath(const MessageHeader& h) {
  const std::string name = h.AttachName();
  // The name comes from a header that a caller of the BBS can influence;
  // joined to the directory as it stands, "..\USER.SL2" would erase the
  // BBS's user file.
  if (!util::IsPlainFileName(name)) {
    ReportDamage("Message " + std::to_string(h.MsgNumber()) +
                                      ": attached file name \"" + util::PrintableName(name) +
                                      "\" is not a plain file name; the file was left alone");
    return "";
  }
  return AttachDir() + name;
}

}  // namespace

void ReplyRemoved(MessageHeader& w, const MessageHeader& h) {
  if (w.ReplyCount() > 0) w.SetReplyCount(w.ReplyCount() - 1);
  if (w.LastReply() == h.ThreadKey()) {
    MessageHeader t;
    const int32_t found = FindHeader(t, ByThread, h.PrevInThread(), 0);
    w.SetLastReply(found != 0 ? t.ThreadKey() : w.ThreadKey());
  }
}

namespace {

// Every chain that passes through h (at record rec) rewritten, the
// subboard header and the recipient's member record updated, the header
// freed with its text, under the caller's hold.
void Remove(int32_t rec, const MessageHeader& h, const Rules& rules, bool by_record, std::string* attachment) {
  const int32_t n = h.MsgNumber();
  const int32_t t = h.ThreadKey();
  const bool threadStart = t == h.ThreadRoot();
  if (threadStart) {
    RerootThread(h);
  } else {
    if (h.ReplyTo() != 0) {
      MessageHeader w;
      const int32_t r = FindHeader(w, ByThread, h.ReplyTo(), 0);
      if (r != 0) {
        ReplyRemoved(w, h);
        WriteMsgHeader(w, r);
      }
    }
    if (h.LastReply() != t && h.NextInThread() != 0) ClearDirectReplies(h);
  }

  if (h.PrevNumber() != 0) {
    Relink(rules, ByNumber, h.PrevNumber(), 0, kNextNumberAt, n, h.NextNumber(), [&](MessageHeader& w) {
      w.SetNextNumber(h.NextNumber());
      w.SetNextNumberHint(h.NextNumberHint());
    });
  }
  if (h.NextNumber() != 0) {
    Relink(rules, ByNumber, h.NextNumber(), h.NextNumberHint(), kPrevNumberAt, n, h.PrevNumber(),
           [&](MessageHeader& w) { w.SetPrevNumber(h.PrevNumber()); });
  }

  if (h.PrevForRecipient() != 0) {
    Relink(rules, ByNumber, h.PrevForRecipient(), 0, kNextForRecipientAt, n, h.NextForRecipient(),
           [&](MessageHeader& w) {
      w.SetNextForRecipient(h.NextForRecipient());
      w.SetNextForRecipientHint(h.NextForRecipientHint());
    });
  }
  if (h.NextForRecipient() != 0) {
    Relink(rules, ByNumber, h.NextForRecipient(), h.NextForRecipientHint(), kPrevForRecipientAt, n,
           h.PrevForRecipient(),
           [&](MessageHeader& w) { w.SetPrevForRecipient(h.PrevForRecipient()); });
  }

  if (h.PrevInThread() != 0) {
    Relink(rules, ByThread, h.PrevInThread(), 0, kNextInThreadAt, t, h.NextInThread(),
           [&](MessageHeader& w) { w.SetNextInThread(h.NextInThread()); });
  }
  if (h.NextInThread() != 0) {
    Relink(rules, ByThread, h.NextInThread(), 0, kPrevInThreadAt, t, h.PrevInThread(),
           [&](MessageHeader& w) { w.SetPrevInThread(h.PrevInThread()); });
  }

  SubboardHeader& sub = CurrentBase.header;
  if (sub.MsgCount() > 0) sub.SetMsgCount(sub.MsgCount() - 1);
  if (sub.FirstMsg() == n) sub.SetFirstMsg(h.NextNumber());
  if (sub.LastMsg() == n) {
    sub.SetLastMsg(h.PrevNumber());
    sub.SetLastMsgHint(0);
  }
  SaveSubboardHeader(CurrentBase);

  UpdateRecipient(h, rules);
  if (by_record) {
    // A node may have given a new message the same number since: the
    // chains lose this record, whatever the keys of the others.
    UnlinkRecord(ByNumber, rec);
    UnlinkRecord(ByThread, rec);
    if (IsRecord(rec, CountRecords(CurrentBase.HeaderFile))) sharedio::FreeRecord(CurrentBase.HeaderFile, rec);
  } else {
    RemoveHeader(rec, n, t);
  }

  const bool released = FreeTextChain(CurrentBase.TextFile, h.FirstTextBlock(), n);
  TextOwnerGone(n);
  if (released && !h.AttachName().empty() && h.AttachKept() == 0) {
    const std::string path = AttachmentPath(h);
    if (attachment != nullptr) {
      *attachment = path;
    } else if (!path.empty()) {
      platform::CurrentEnv()->Erase(path);  // a missing file is no error
    }
  }
}

}  // namespace

void DeleteMessage(int32_t msgNumber, std::string* attachment) {
  if (attachment != nullptr) attachment->clear();
  if (!CurrentBase.HeaderFile.IsOpen) return;  // no base: no such message
  if (!LockAll(kDeleteSlots, false)) return;
  MessageHeader h;
  const int32_t rec = FindHeader(h, ByNumber, msgNumber, 0);
  if (rec != 0) Remove(rec, h, Rules{}, false, attachment);
  UnlockAll();
}

void RemoveMessageAgain(int32_t rec, const MessageHeader& h, const RelinkCheck& check,
                        const LinkResolver& resolve, std::string* attachment) {
  if (attachment != nullptr) attachment->clear();
  // Each link, and the record hint that goes with two of them.
  static constexpr std::pair<int32_t, int32_t> kLinks[] = {
      {kNextNumberAt, kNextNumberHintAt}, {kPrevNumberAt, 0},   {kNextForRecipientAt, kNextForRecipientHintAt},
      {kPrevForRecipientAt, 0},           {kNextInThreadAt, 0}, {kPrevInThreadAt, 0}};
  MessageHeader now = h;
  for (const auto& [at, hint_at] : kLinks) {
    const int32_t value = util::DecodeI32(now.data() + at);
    const int32_t live = resolve(at, value);
    if (live == value) continue;
    util::EncodeI32(now.data() + at, live);
    if (hint_at != 0) {
      MessageHeader target;
      util::EncodeI32(now.data() + hint_at, live != 0 ? FindHeader(target, ByNumber, live, 0) : 0);
    }
  }
  Rules rules;
  rules.check = &check;
  Remove(rec, now, rules, true, attachment);
}

}  // namespace vantor::host
