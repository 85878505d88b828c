#include "host/removal_finish.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "host/header_chains.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/record_io.h"
#include "host/text_owners.h"
#include "host/user_files.h"
#include "host/visited_blocks.h"
#include "sharedio/record_cache.h"
#include "sharedio/shared_file.h"
#include "util/coding.h"
#include "util/names.h"

namespace vantor::host {

namespace {

constexpr int32_t kReplyCountAt = 131;
// The file header's free list head.
constexpr int64_t kFreeHeadAt = 8;
// How far back from LastMsg the messages a node posted after the step's
// last one are looked for: a few runs' worth of posts.
constexpr int kTailSteps = 1024;

int64_t OffsetOf(sharedio::SharedFile& f, int32_t record) {
  return static_cast<int64_t>(sharedio::RecordOffset(f, record));
}

sharedio::SharedFile& FileOf(BaseFile file) {
  switch (file) {
    case BaseFile::kText: return CurrentBase.TextFile;
    case BaseFile::kMember: return CurrentBase.MemberFile;
    default: return CurrentBase.HeaderFile;
  }
}

// Whether record r is on the free chain of f, walked from its held head
// (a chain no longer than the file's records).
bool OnFreeList(sharedio::SharedFile& f, int32_t r) {
  const int32_t count = CountRecords(f);
  VisitedBlocks seen(count);
  uint8_t prefix[6];
  for (int32_t at = f.Header.FreeHead; IsRecord(at, count) && seen.FirstVisit(at);
       at = util::DecodeI32(prefix + 2)) {
    if (at == r) return true;
    sharedio::ReadRecordPrefix(f, at, prefix);
    if (prefix[0] != kFreedStatus) return false;
  }
  return false;
}

// The header now at a message's record, if the record exists.
bool HeaderAt(int32_t record, MessageHeader* h) {
  return IsRecord(record, CountRecords(CurrentBase.HeaderFile)) && ReadMsgHeader(*h, record);
}

// The key kind of the message a link names: thread order links name
// thread keys, all others message numbers.
KeyKind KindOfLink(int32_t offset) {
  constexpr int32_t kPrevInThreadAt = 206;
  constexpr int32_t kNextInThreadAt = 210;
  return offset == kPrevInThreadAt || offset == kNextInThreadAt ? ByThread : ByNumber;
}

class Finish {
 public:
  Finish(uint8_t stage, const sharedio::StepImage& image, const std::vector<RemovedMessage>& messages)
      : stage_(stage), image_(image), messages_(messages) {
    out_.found.assign(messages.size(), RemovalFound::kRemoved);
  }

  RemovalFinish Run() {
    if (stage_ < kUnhashStage) {
      for (size_t i = 0; i < messages_.size(); ++i) out_.found[i] = RemoveIfThere(messages_[i]);
    } else {
      if (stage_ < kCountStage) FinishRelease();
      FinishText();
    }
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (out_.found[i] != RemovalFound::kChangedByNode) TextOwnerGone(messages_[i].header.MsgNumber());
    }
    LinkPostsAfterTheLast();
    KeepEndsLive();
    return out_;
  }

 private:
  // The step's value of a 32-bit field that it changes; false when it
  // leaves the field alone.
  bool StepLeaves(BaseFile file, int32_t record, int32_t offset, int32_t* after) const {
    int32_t before = 0;
    return image_.FieldI32(static_cast<uint8_t>(file), OffsetOf(FileOf(file), record) + offset, &before, after);
  }

  RemovalFound RemoveIfThere(const RemovedMessage& m) {
    MessageHeader now;
    if (!HeaderAt(m.record, &now) || now.Status() == kFreedStatus) return RemovalFound::kRemovedByNode;
    if (!IsMessage(now, m)) {
      // The same number and thread key at the same record, found by its
      // number: the message itself, which a node changed since its netmail
      // went out. Anything else took a record a node freed.
      MessageHeader found;
      if (now.MsgNumber() == m.header.MsgNumber() && now.ThreadKey() == m.header.ThreadKey() &&
          FindHeader(found, ByNumber, now.MsgNumber(), 0) == m.record) {
        return RemovalFound::kChangedByNode;
      }
      return RemovalFound::kRemovedByNode;
    }
    const RelinkCheck check = [this](BaseFile file, int32_t record, int32_t offset, int32_t value,
                                     int32_t removed, int32_t target) {
      if (value == removed) return true;
      int32_t after = 0;
      if (!StepLeaves(file, record, offset, &after) || value != after || value == target) return false;
      // What the step left there no longer stands when it names no live
      // message any more (or none, where the message has one now).
      MessageHeader found;
      return value == 0 || FindHeader(found, KindOfLink(offset), value, 0) == 0;
    };
    const LinkResolver resolve = [this](int32_t offset, int32_t value) { return Resolve(offset, value); };
    std::string attachment;  // the journal names the file, by its entry
    RemoveMessageAgain(m.record, now, check, resolve, &attachment);
    return RemovalFound::kRemoved;
  }

  // A link of one of the step's messages to a message that is gone: where
  // that one is another of the step's messages whose record still holds
  // it, its own link leads on (a node that removed it may not have
  // rewritten the link, the step's relinks having passed it by).
  int32_t Resolve(int32_t offset, int32_t value) const {
    const KeyKind kind = KindOfLink(offset);
    for (size_t guard = 0; value != 0 && guard <= messages_.size(); ++guard) {
      MessageHeader h;
      if (FindHeader(h, kind, value, 0) != 0) return value;  // there
      const RemovedMessage* gone = nullptr;
      for (const RemovedMessage& m : messages_) {
        if (m.header.Key(kind) == value) gone = &m;
      }
      MessageHeader now;
      if (gone == nullptr || !HeaderAt(gone->record, &now) || !StillHolds(now, *gone)) return value;
      value = util::DecodeI32(now.data() + offset);
    }
    return value;
  }

  // Whether a record still holds the message, live or marked free (a mark
  // changes its first six bytes alone).
  static bool StillHolds(const MessageHeader& now, const RemovedMessage& m) {
    if (now.Status() != kFreedStatus) return IsMessage(now, m);
    return std::equal(now.data() + 17, now.data() + 131, m.header.data() + 17) &&
           std::equal(now.data() + 176, now.data() + 191, m.header.data() + 176);
  }

  // --- From the unhashing to the counts. ---

  void FinishRelease() {
    FinishReplyCounts();
    const bool counted = CountsReachedTheFile();
    if (counted) return;
    sharedio::SharedFile& headers = CurrentBase.HeaderFile;
    SubboardHeader& sub = CurrentBase.header;
    for (const RemovedMessage& m : messages_) {
      MessageHeader now;
      if (!HeaderAt(m.record, &now)) continue;
      // Marked free or not yet: either way not on the free list, which
      // takes it now as it stands.
      if (now.Status() != kFreedStatus && !IsMessage(now, m)) continue;
      sharedio::FreeRecord(headers, m.record);
      const int32_t n = m.header.MsgNumber();
      if (sub.MsgCount() > 0) sub.SetMsgCount(sub.MsgCount() - 1);
      if (sub.FirstMsg() == n) sub.SetFirstMsg(now.NextNumber());
      if (sub.LastMsg() == n) {
        sub.SetLastMsg(now.PrevNumber());
        sub.SetLastMsgHint(0);
      }
    }
    SaveSubboardHeader(CurrentBase);
  }

  // Whether the write of the counts reached the file: the record the
  // step's free list begins with is on the free list now, or a node took
  // it from there for a message of its own.
  bool CountsReachedTheFile() const {
    int32_t before = 0, head = 0;
    if (!image_.FieldI32(static_cast<uint8_t>(BaseFile::kHeader), kFreeHeadAt, &before, &head)) return false;
    MessageHeader now;
    if (!HeaderAt(head, &now)) return false;
    if (now.Status() == kFreedStatus) return OnFreeList(CurrentBase.HeaderFile, head);
    for (const RemovedMessage& m : messages_) {
      if (m.record == head) return !IsMessage(now, m);
    }
    return false;
  }

  // Each parent's reply count holds the value before the step or the one
  // the step leaves, unless a node posted or removed a reply to it since;
  // then the live replies tell which of the two the node's change was
  // made on.
  void FinishReplyCounts() {
    std::set<int32_t> parents;
    for (const RemovedMessage& m : messages_) {
      if (m.header.ReplyTo() != 0) parents.insert(m.header.ReplyTo());
    }
    for (int32_t key : parents) {
      MessageHeader w;
      const int32_t r = FindHeader(w, ByThread, key, 0);
      int32_t before = 0, after = 0;
      if (r == 0 || !image_.FieldI32(static_cast<uint8_t>(BaseFile::kHeader),
                                     OffsetOf(CurrentBase.HeaderFile, r) + kReplyCountAt, &before, &after)) {
        continue;
      }
      const int32_t now = w.ReplyCount();
      if (now == after) continue;
      int32_t want = now;
      if (now == before) {
        want = after;
      } else {
        const int32_t live = LiveRepliesTo(w);
        const int32_t not_written = now - (before - after);
        if (live == not_written) {
          want = not_written;
        } else if (live != now) {
          out_.warnings.push_back("the reply count of message " + std::to_string(w.MsgNumber()) + " is " +
                                  std::to_string(now) + ", but " + std::to_string(live) +
                                  " live messages answer it; it was left as it is");
        }
      }
      if (want != now) {
        w.SetReplyCount(want);
        WriteMsgHeader(w, r);
      }
    }
  }

  // The live messages of w's thread that answer it, walked from the
  // thread's start (no longer than the file's records).
  int32_t LiveRepliesTo(const MessageHeader& w) const {
    const int32_t count = CountRecords(CurrentBase.HeaderFile);
    MessageHeader h;
    int32_t replies = 0;
    int32_t r = FindHeader(h, ByThread, w.ThreadRoot(), 0);
    for (int32_t steps = 0; r != 0 && steps < count; ++steps) {
      if (h.ReplyTo() == w.ThreadKey()) ++replies;
      r = h.NextInThread() != 0 ? FindHeader(h, ByThread, h.NextInThread(), 0) : 0;
    }
    return replies;
  }

  // --- Text, from the counts on. ---

  void FinishText() {
    sharedio::SharedFile& text = CurrentBase.TextFile;
    const int32_t count = CountRecords(text);
    // The blocks of the messages' chains, in chain order, each once.
    std::vector<int32_t> blocks;
    std::unordered_set<int32_t> ours;
    TextBlock b;
    for (const RemovedMessage& m : messages_) {
      VisitedBlocks seen(count);
      for (int32_t at = m.header.FirstTextBlock(); IsRecord(at, count) && seen.FirstVisit(at); at = b.NextBlock()) {
        ReadRecordInto(text, at, count, b.data(), TextBlock::kSize);
        if (ours.insert(at).second) blocks.push_back(at);
      }
    }
    if (blocks.empty()) return;
    const std::unordered_map<int32_t, int32_t> owners = LiveOwners(ours);
    std::unordered_set<int32_t> free_list;
    {
      VisitedBlocks seen(count);
      uint8_t prefix[6];
      for (int32_t at = text.Header.FreeHead; IsRecord(at, count) && seen.FirstVisit(at);
           at = util::DecodeI32(prefix + 2)) {
        sharedio::ReadRecordPrefix(text, at, prefix);
        if (prefix[0] != kFreedStatus) break;
        free_list.insert(at);
      }
    }
    for (int32_t at : blocks) {
      ReadRecordInto(text, at, count, b.data(), TextBlock::kSize);
      auto it = owners.find(at);
      const int32_t live = it == owners.end() ? 0 : it->second;
      if (live == 0) {
        if (b.RefCount() != kFreedStatus || free_list.count(at) == 0) sharedio::FreeRecord(text, at);
        continue;
      }
      if (b.RefCount() == kFreedStatus) {
        out_.warnings.push_back("text block " + std::to_string(at) + " is free, but the text of " +
                                std::to_string(live) + " live message(s) reaches it; it was left as it is");
        continue;
      }
      const uint8_t want = static_cast<uint8_t>(std::min<int32_t>(live, kFreedStatus - 1));
      if (b.RefCount() != want) {
        b.SetRefCount(want);
        WriteRecordFrom(text, at, b.data(), TextBlock::kSize);
      }
    }
  }

  // For each of the blocks, how many live messages other than the step's
  // reach it with their text: every live header's chain is walked.
  std::unordered_map<int32_t, int32_t> LiveOwners(const std::unordered_set<int32_t>& blocks) const {
    std::unordered_map<int32_t, int32_t> owners;
    sharedio::SharedFile& headers = CurrentBase.HeaderFile;
    sharedio::SharedFile& text = CurrentBase.TextFile;
    const int32_t records = CountRecords(headers);
    const int32_t count = CountRecords(text);
    std::unordered_set<int32_t> step_records;
    for (const RemovedMessage& m : messages_) step_records.insert(m.record);
    MessageHeader h;
    TextBlock b;
    VisitedBlocks seen(count);
    for (int32_t r = 1; r <= records; ++r) {
      if (!ReadRecordInto(headers, r, records, h.data(), MessageHeader::kSize)) break;
      if (h.Status() == kFreedStatus) continue;
      // The step's own records, marked or not, own no text any more; nor
      // does a header the chains do not hold.
      if (step_records.count(r) != 0) {
        bool step = false;
        for (const RemovedMessage& m : messages_) step = step || (m.record == r && IsMessage(h, m));
        if (step) continue;
      }
      seen.Clear();
      for (int32_t at = h.FirstTextBlock(); IsRecord(at, count) && seen.FirstVisit(at); at = b.NextBlock()) {
        ReadRecordInto(text, at, count, b.data(), TextBlock::kSize);
        if (b.RefCount() == kFreedStatus) break;
        if (blocks.count(at) != 0) ++owners[at];
      }
    }
    return owners;
  }

  // --- Posts after the last message. ---

  // A node that posted while the step's last message was LastMsg but no
  // longer found (unhashed) linked its post to that message's number: the
  // post gets the message's predecessor instead, and it the post.
  void LinkPostsAfterTheLast() {
    std::map<int32_t, int32_t> prev_of;  // a step's message -> its predecessor
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (out_.found[i] == RemovalFound::kChangedByNode) continue;
      MessageHeader now;
      const RemovedMessage& m = messages_[i];
      const bool mine = HeaderAt(m.record, &now) && now.MsgNumber() == m.header.MsgNumber() &&
                        now.ThreadKey() == m.header.ThreadKey();
      prev_of[m.header.MsgNumber()] = mine ? now.PrevNumber() : m.header.PrevNumber();
    }
    // Only where the step removed the last message: no post links to
    // another's number.
    bool had_last = false;
    for (const RemovedMessage& m : messages_) had_last = had_last || m.header.NextNumber() == 0;
    if (prev_of.empty() || !had_last) return;
    auto resolve = [&](int32_t n) {
      for (size_t guard = 0; prev_of.count(n) != 0 && guard <= prev_of.size(); ++guard) n = prev_of[n];
      return prev_of.count(n) != 0 ? 0 : n;
    };
    const int32_t lowest = prev_of.begin()->first;
    SubboardHeader& sub = CurrentBase.header;
    MessageHeader w;
    int32_t number = sub.LastMsg();
    for (int steps = 0; steps < kTailSteps && number > lowest; ++steps) {
      const int32_t r = FindHeader(w, ByNumber, number, 0);
      if (r == 0) return;
      if (prev_of.count(w.PrevNumber()) == 0) {
        number = w.PrevNumber();
        continue;
      }
      const int32_t prev = resolve(w.PrevNumber());
      w.SetPrevNumber(prev);
      WriteMsgHeader(w, r);
      if (prev == 0) {
        if (sub.FirstMsg() == 0 || prev_of.count(sub.FirstMsg()) != 0) {
          sub.SetFirstMsg(number);
          SaveSubboardHeader(CurrentBase);
        }
        return;
      }
      MessageHeader p;
      const int32_t pr = FindHeader(p, ByNumber, prev, 0);
      if (pr != 0 && (p.NextNumber() == 0 || prev_of.count(p.NextNumber()) != 0)) {
        p.SetNextNumber(number);
        p.SetNextNumberHint(r);
        WriteMsgHeader(p, pr);
      }
      return;
    }
  }

  // --- The ends of the chains. ---

  // A node that removed a message next to one of the step's, after the
  // step's relinks had passed it by, left the ends that named the step's
  // message to the step; where the step's message named the node's, the
  // end would now name a message that is gone. The subboard list's and
  // the recipients' mailboxes' ends are found again from their other end.
  void KeepEndsLive() {
    SubboardHeader& sub = CurrentBase.header;
    int32_t first = sub.FirstMsg(), last = sub.LastMsg(), hint = sub.LastMsgHint();
    if (LiveEnds(&first, &last, &hint, kListLinks)) {
      sub.SetFirstMsg(first);
      sub.SetLastMsg(last);
      sub.SetLastMsgHint(hint);
      SaveSubboardHeader(CurrentBase);
    }
    sharedio::SharedFile& members = CurrentBase.MemberFile;
    if (!sharedio::AcquireFileLock(members, 0)) return;
    std::set<int32_t> seen;
    for (const RemovedMessage& m : messages_) {
      MemberRecord u;
      int32_t r = 0;
      FindMember(m.header.ToName(), &u, &r);
      if (r == 0) {
        AliasRecord a;
        int32_t found = 0;
        FindAlias(m.header.ToName(), &a, &found);
        if (found != 0) FindMember(a.UserName(), &u, &r);
      }
      if (r == 0 || !seen.insert(r).second) continue;
      first = u.FirstMail();
      last = u.LastMail();
      hint = u.LastMailHint();
      if (LiveEnds(&first, &last, &hint, kMailboxLinks)) {
        u.SetFirstMail(first);
        u.SetLastMail(last);
        u.SetLastMailHint(hint);
        WriteMember(u, r);
      }
    }
    sharedio::ReleaseFileLock(members);
  }

  struct ChainLinks {
    int32_t prev_at, next_at, next_hint_at;
  };
  static constexpr ChainLinks kListLinks{198, 202, 236};
  static constexpr ChainLinks kMailboxLinks{226, 230, 240};

  static int32_t Link(const MessageHeader& h, int32_t at) { return util::DecodeI32(h.data() + at); }
  static void SetLink(MessageHeader* h, int32_t at, int32_t v) { util::EncodeI32(h->data() + at, v); }

  // An end that names no live message is found again by a walk from the
  // other end; a link past it to a message that is gone is cut. True when
  // anything changed.
  bool LiveEnds(int32_t* first, int32_t* last, int32_t* last_hint, const ChainLinks& l) {
    MessageHeader h;
    auto live = [&](int32_t n) { return n != 0 && FindHeader(h, ByNumber, n, 0) != 0; };
    const bool first_live = *first == 0 || live(*first);
    const bool last_live = *last == 0 || live(*last);
    if (first_live && last_live) return false;
    const int32_t count = CountRecords(CurrentBase.HeaderFile);
    if (!first_live && *last != 0 && last_live) {
      int32_t n = *last;
      for (int32_t steps = 0; steps < count; ++steps) {
        const int32_t r = FindHeader(h, ByNumber, n, 0);
        const int32_t prev = Link(h, l.prev_at);
        if (prev == 0) break;
        MessageHeader p;
        if (FindHeader(p, ByNumber, prev, 0) == 0) {
          SetLink(&h, l.prev_at, 0);
          WriteMsgHeader(h, r);
          break;
        }
        n = prev;
      }
      *first = n;
      return true;
    }
    if (!last_live && *first != 0 && first_live) {
      int32_t n = *first;
      int32_t r = 0;
      for (int32_t steps = 0; steps < count; ++steps) {
        r = FindHeader(h, ByNumber, n, 0);
        const int32_t next = Link(h, l.next_at);
        if (next == 0) break;
        MessageHeader x;
        if (FindHeader(x, ByNumber, next, 0) == 0) {
          SetLink(&h, l.next_at, 0);
          SetLink(&h, l.next_hint_at, 0);
          WriteMsgHeader(h, r);
          break;
        }
        n = next;
      }
      *last = n;
      *last_hint = r;
      return true;
    }
    // Both ends gone: the chain holds no live message, or none that can be
    // found from its ends, and it is left as it is.
    if (*first != 0 || *last != 0) {
      out_.warnings.push_back("both ends of a chain of " +
                              util::PrintablePath(sharedio::FileNameOf(CurrentBase.HeaderFile.File)) +
                              " name messages that are gone; it was left as it is");
    }
    return false;
  }

  uint8_t stage_;
  const sharedio::StepImage& image_;
  const std::vector<RemovedMessage>& messages_;
  RemovalFinish out_;
};

}  // namespace

RemovalFinish FinishRemovals(uint8_t stage, const sharedio::StepImage& image,
                             const std::vector<RemovedMessage>& messages) {
  return Finish(stage, image, messages).Run();
}

}  // namespace vantor::host
