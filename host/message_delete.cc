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

// Finds the header of key and, when it exists, changes and writes it.
template <typename Change>
void Relink(KeyKind kind, int32_t key, int32_t hint, Change change) {
  MessageHeader w;
  const int32_t r = FindHeader(w, kind, key, hint);
  if (r == 0) return;
  change(w);
  WriteMsgHeader(w, r);
}

void UpdateRecipient(const MessageHeader& h) {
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
    bool changed = false;
    if (u.FirstMail() == h.MsgNumber()) {
      u.SetFirstMail(h.NextForRecipient());
      changed = true;
    }
    if (u.LastMail() == h.MsgNumber()) {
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

void DeleteMessage(int32_t msgNumber, std::string* attachment) {
  if (attachment != nullptr) attachment->clear();
  if (!CurrentBase.HeaderFile.IsOpen) return;  // no base: no such message
  if (!LockAll(kDeleteSlots, false)) return;
  MessageHeader h;
  const int32_t rec = FindHeader(h, ByNumber, msgNumber, 0);
  if (rec != 0) {
    const bool threadStart = h.ThreadKey() == h.ThreadRoot();
    if (threadStart) {
      RerootThread(h);
    } else {
      if (h.ReplyTo() != 0) {
        Relink(ByThread, h.ReplyTo(), 0, [&](MessageHeader& w) { ReplyRemoved(w, h); });
      }
      if (h.LastReply() != h.ThreadKey() && h.NextInThread() != 0) ClearDirectReplies(h);
    }

    if (h.PrevNumber() != 0) {
      Relink(ByNumber, h.PrevNumber(), 0, [&](MessageHeader& w) {
        w.SetNextNumber(h.NextNumber());
        w.SetNextNumberHint(h.NextNumberHint());
      });
    }
    if (h.NextNumber() != 0) {
      Relink(ByNumber, h.NextNumber(), h.NextNumberHint(),
             [&](MessageHeader& w) { w.SetPrevNumber(h.PrevNumber()); });
    }

    if (h.PrevForRecipient() != 0) {
      Relink(ByNumber, h.PrevForRecipient(), 0, [&](MessageHeader& w) {
        w.SetNextForRecipient(h.NextForRecipient());
        w.SetNextForRecipientHint(h.NextForRecipientHint());
      });
    }
    if (h.NextForRecipient() != 0) {
      Relink(ByNumber, h.NextForRecipient(), h.NextForRecipientHint(),
             [&](MessageHeader& w) { w.SetPrevForRecipient(h.PrevForRecipient()); });
    }

    if (h.PrevInThread() != 0) {
      Relink(ByThread, h.PrevInThread(), 0,
             [&](MessageHeader& w) { w.SetNextInThread(h.NextInThread()); });
    }
    if (h.NextInThread() != 0) {
      Relink(ByThread, h.NextInThread(), 0,
             [&](MessageHeader& w) { w.SetPrevInThread(h.PrevInThread()); });
    }

    SubboardHeader& sub = CurrentBase.header;
    if (sub.MsgCount() > 0) sub.SetMsgCount(sub.MsgCount() - 1);
    if (sub.FirstMsg() == h.MsgNumber()) sub.SetFirstMsg(h.NextNumber());
    if (sub.LastMsg() == h.MsgNumber()) {
      sub.SetLastMsg(h.PrevNumber());
      sub.SetLastMsgHint(0);
    }
    SaveSubboardHeader(CurrentBase);

    UpdateRecipient(h);
    RemoveHeader(rec, h.MsgNumber(), h.ThreadKey());

    const bool released = FreeTextChain(CurrentBase.TextFile, h.FirstTextBlock(), h.MsgNumber());
    TextOwnerGone(h.MsgNumber());
    if (released && !h.AttachName().empty() && h.AttachKept() == 0) {
      const std::string path = AttachmentPath(h);
      if (attachment != nullptr) {
        *attachment = path;
      } else if (!path.empty()) {
        platform::CurrentEnv()->Erase(path);  // a missing file is no error
      }
    }
  }
  UnlockAll();
}

}  // namespace vantor::host
