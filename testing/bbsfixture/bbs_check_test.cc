// The consistency checker: silent on what the builder writes and on what a
// correct deletion leaves behind; one clear line for each kind of damage,
// found within a bounded walk.
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/platform/test_dir.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/file_io.h"
#include "testing/bbsfixture/test_reader.h"

namespace vantor::bbsfixture {
namespace {

using testing::DeletionModel;
using testing::Header;
using testing::Image;
using testing::LoadShared;
using testing::ReadHeader;

// A small installation with every structure in use: a thread start with
// two replies and a reply to a reply, mail through an alias, mail to a
// non-member, shared text, an attachment, free records.
void Standard(BbsBuilder& b) {
  // The tests below count on this exact data. MAIL ends up with eight messages, numbered 1 to 4
  // and 8 to 11, and expected texts such as "LastMsg 11" or "MsgCount is 7" follow from that, so a
  // message added or moved here changes them too.
  b.AddUser("Ann Smith");
  b.AddUser("Bob Jones");
  b.AddUser("Cid Moe");
  // Message 4 is sent to "Bobby" and message 9 to "Cee". Such mail belongs in the mailbox of the
  // member behind the alias, so Bob's mail is 1, 4 and 10.
  b.AddAlias("Bob Jones", "Bobby");
  b.AddAlias("Cid Moe", "Cee");
  SubboardSpec& s = b.AddSubboard("MAIL");
  for (const char* m : {"Ann Smith", "Bob Jones", "Cid Moe"}) s.AddMember(m);
  // Bob's first mail. ReportsAFlawedDeletion deletes it without the member step and then expects
  // FirstMail to be still 1.
  s.AddMessage("Ann Smith", "Bob Jones", "start", {Line("one"), Line("two")});
  s.AddReply(1, "Bob Jones", "Ann Smith", "re", {Line("three")});
  s.AddReply(1, "Cid Moe", "Ann Smith", "re", {Line("four")});
  s.AddReply(2, "Ann Smith", "Bobby", "re re", {Line("five")});
  // UUCP is not a member of the subboard, so this mail has no member's mailbox to go to.
  MessageSpec& out = s.AddMessage("Ann Smith", "UUCP", "out",
                                  {Line("x@example.com"), Line("hello there")});
  out.mail_kind = kMailOutbound;
  // Gives the first text block of message 1 a second user. The shared block count case relies on
  // it, and so do the deletions of 1 and 8, which each take away one of the two users.
  out.share_text_of = 1;
  out.attach_name = "A.ZIP";
  // Numbers 5 to 7 stay unused. Numbering goes on from here, so the next message is 9, which the
  // reply below names as its parent.
  out.number = 8;  // a gap
  // 150 characters at a fill of 30 do not fit in one block, so message 9 has a text chain with
  // links to damage. The text loop and negative text link cases use it.
  s.AddMessage("Bob Jones", "Cee", "to cid", {Line(std::string(300 / 2, 'z'))})
      .block_fill = 30;
  s.AddReply(9, "Cid Moe", "Bob Jones", "back", {Line("ok")});
  MessageSpec& out2 = s.AddMessage("Cid Moe", "UUCP", "out2", {Line("y@example.org")});
  out2.mail_kind = kMailOutbound;
  // Gives the free chain cases something to work on: a loop needs free records, and so does a free
  // head set to 0.
  s.free_header_records = 2;
  s.free_text_blocks = 2;
  // With shuffled records a message number does not tell its record number, so the damage cases
  // ask HeaderRecordOf, TextBlocksOf and MemberRecordOf for the place to patch.
  s.record_shuffle_seed = 5;
  b.AddSubboard("GENERAL").AddMessage("Ann Smith", "All", "hi", {Line("hi")});
}

// The ThreadKey the builder gives a message when the test sets none; Key(3) is the base plus 9. It
// has to agree with the builder, or the checker could not turn the key back into "message 3". A
// LastReply that holds the message's own key means no replies.
int32_t Key(int32_t number) { return kAutoThreadKeyBase + 3 * number; }

// Gives each test a new directory and a builder on it. Tests that loop over a table make their own
// directory and builder for each row instead, so that one row's files cannot affect the next.
class BbsCheckTest : public ::testing::Test {
 protected:
  BbsCheckTest() : b_(dir_.path()) {}
  // Reads options_ at the time of the call, so a test sets its options first.
  CheckReport Check() { return CheckInstallation(dir_.path(), options_); }

  // Must stay declared before b_: members are initialized in declaration order, and the builder's
  // constructor takes this directory's path.
  platform::TestDir dir_;
  BbsBuilder b_;
  CheckOptions options_;
};

// Guards against false alarms: whatever layout the builder can be asked for here, from an empty
// subboard to a generated base, must give no problems.
TEST_F(BbsCheckTest, WhatTheBuilderWritesIsConsistent) {
  struct Case {
    const char* name;
    std::function<void(BbsBuilder&)> setup;
  } cases[] = {
      {"empty MAIL", [](BbsBuilder& b) { b.AddSubboard("MAIL"); }},
      {"standard", Standard},
      {"lower case, extra data start, drive paths, .SQX",
       [](BbsBuilder& b) {
         // The layout options come on top of the standard content, so a failure in this row but
         // not in the one before points to names, paths, data start or .SQX handling.
         Standard(b);
         b.UseLowerCaseNames();
         b.SetExtraDataStart(64);
         b.UseDrivePaths('D', "\\");
         b.SetSqx(SqxState::kSameTime, SqxState::kOlder);
       }},
      {"demo", [](BbsBuilder& b) {
         std::string why;
         FillDemoInstallation(&b, DemoSpec{300, 80, 4}, &why);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir dir;
    BbsBuilder b(dir.path());
    c.setup(b);
    ASSERT_EQ(kOk, b.Write()) << b.error();
    CheckOptions options;
    // Tells the checker which host directory stands for drive D. Only the row with UseDrivePaths
    // needs it, but it is set for each row.
    options.drives['D'] = dir.path();
    CheckReport r = CheckInstallation(dir.path(), options);
    EXPECT_TRUE(r.ok()) << r.ToString();
    // A clean report must still say something; one with neither problems nor notes fails.
    EXPECT_FALSE(r.notes.empty());
  }
}

// Each row breaks one thing in a freshly written Standard installation. The bare numbers given to
// the setters select a field, and the expected text shows which: 131 is ReplyCount, 214
// ThreadRoot, 218 LastReply.
TEST_F(BbsCheckTest, EachDamageIsReportedClearly) {
  struct Case {
    const char* name;
    // Runs after Write, on the finished files, and returns a Status so that damage that could not
    // be applied fails the test rather than passing as undetected.
    std::function<Status(BbsBuilder&)> damage;
    // A piece of text that at least one problem must contain. Other problems may be reported
    // beside it, since one broken link often upsets several checks.
    const char* expect;
  } cases[] = {
      {"ByNumber bucket loop",
       [](BbsBuilder& b) { return b.MakeBucketLoop("MAIL", KeyKind::kByNumber); },
       "a loop in the ByNumber chains"},
      {"ByThread bucket loop",
       [](BbsBuilder& b) { return b.MakeBucketLoop("MAIL", KeyKind::kByThread); },
       "a loop in the ByThread chains"},
      {"text chain loop",
       [](BbsBuilder& b) { return b.MakeTextChainLoop("MAIL", 9); },
       "loops back to block"},
      {"alias tree loop",
       [](BbsBuilder& b) { return b.MakeNameTreeLoop(FileKind::kAlias); },
       "ALIAS.SL2: the left child"},
      {"subboard tree loop",
       [](BbsBuilder& b) { return b.MakeNameTreeLoop(FileKind::kSubboardList); },
       "SUBBOARD.SL2: the left child"},
      {"member tree loop",
       [](BbsBuilder& b) { return b.MakeNameTreeLoop(FileKind::kMbr, "MAIL"); },
       "MAIL.MBR: the left child"},
      {"user tree loop",
       [](BbsBuilder& b) { return b.MakeNameTreeLoop(FileKind::kUser); },
       "USER.SL2: the left child"},
      {"subboard list loop",
       [](BbsBuilder& b) { return b.MakeSubboardListLoop("MAIL"); },
       "the subboard list loops back"},
      {"free chain loop",
       [](BbsBuilder& b) { return b.MakeFreeChainLoop(FileKind::kHdr, "MAIL"); },
       "the free chain loops back"},
      {"negative subboard count",
       [](BbsBuilder& b) { return b.SetSubboardCount(-5); },
       "counts -5 records"},
      {"huge FirstTextBlock",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 1, 17, 1 << 30); },
       "is 1073741824, outside"},
      {"negative text link",
       [](BbsBuilder& b) {
         // Element 0 is the first block of message 9's chain, so the bad link is met as soon as
         // the chain is followed.
         return b.SetTextBlockNext("MAIL", b.TextBlocksOf("MAIL", 9)[0], -3);
       },
       "is -3, outside"},
      {"negative bucket head",
       [](BbsBuilder& b) { return b.SetBucketHead("MAIL", KeyKind::kByNumber, 1, -7); },
       "links to record -7"},
      {"record size 0",
       [](BbsBuilder& b) { return b.SetRecordSize(FileKind::kHdr, "MAIL", 0); },
       "MAIL.HDR: has record size 0"},
      {"huge DataStart",
       [](BbsBuilder& b) { return b.SetDataStart(FileKind::kMsg, "MAIL", 1 << 30); },
       "MAIL.MSG: has DataStart"},
      {"short CONFIG.SL2", [](BbsBuilder& b) { return b.SetConfigSize(6000); },
       "is 6000 bytes, not 6858"},
      {"old Version", [](BbsBuilder& b) { return b.SetConfigVersion(199); },
       "Version is 199, below 200"},
      {"MsgCount off by one",
       [](BbsBuilder& b) { return b.SetSubboardHeaderField("MAIL", 83, 7); },
       "MsgCount is 7"},
      {"LastMsg wrong",
       [](BbsBuilder& b) { return b.SetSubboardHeaderField("MAIL", 95, 9); },
       "LastMsg is 9"},
      {"shared block count wrong",
       [](BbsBuilder& b) {
         // The reference count is the first byte of the block's record, so nothing is added to the
         // offset. Messages 1 and 8 both use this block, hence the expected "1 but 2".
         return b.PatchU8(FileKind::kMsg, "MAIL",
                          b.RecordOffset(FileKind::kMsg, "MAIL",
                                         b.TextBlocksOf("MAIL", 1)[0]),
                          1);
       },
       "has reference count 1 but 2"},
      {"member LastMail wrong",
       [](BbsBuilder& b) {
         // LastMail lies 57 bytes into the member record. Bob's last mail is message 10, so 1 is a
         // real message of his but the wrong one.
         return b.PatchI32(FileKind::kMbr, "MAIL",
                           b.RecordOffset(FileKind::kMbr, "MAIL",
                                          b.MemberRecordOf("MAIL", "Bob Jones")) + 57,
                           1);
       },
       "LastMail of \"BOB JONES\" is 1"},
      {"mailbox link dropped",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 1, 230, 0); },
       "is not on the mailbox chain"},
      {"wrong ThreadRoot",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 4, 214, 42); },
       "has ThreadRoot 42"},
      {"wrong ReplyCount",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 1, 131, 5); },
       "has ReplyCount 5 but 2"},
      {"stale hint",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 1, 236, 9999); },
       "NextNumberHint 9999"},
      {"carried byte clobbered",
       [](BbsBuilder& b) {
         // FillerByte gives what the builder put at this place for this record. XOR with a nonzero
         // value always yields a different byte, so the patch is a change whatever the filler was.
         return b.PatchU8(FileKind::kHdr, "MAIL",
                          b.RecordOffset(FileKind::kHdr, "MAIL",
                                         b.HeaderRecordOf("MAIL", 2)) + 150,
                          static_cast<uint8_t>(FillerByte(FileKind::kHdr,
                                                          b.HeaderRecordOf("MAIL", 2),
                                                          150) ^ 0x5A));
       },
       "byte 150 was changed"},
      {"free records lost",
       [](BbsBuilder& b) { return b.SetFreeHead(FileKind::kHdr, "MAIL", 0); },
       "is not on the free chain"},
      {"message out of its bucket",
       [](BbsBuilder& b) { return b.SetBucketHead("MAIL", KeyKind::kByNumber, 2, 0); },
       "message 2 (record"},
      {"FirstMsg in the middle of the list",
       [](BbsBuilder& b) { return b.SetSubboardHeaderField("MAIL", 91, 2); },
       "message 2 has PrevNumber 1, the list comes from 0"},
      {"LastMsgHint not the record of LastMsg",
       [](BbsBuilder& b) {
         // Points the hint at a record that exists and is in use, that of message 1, so a mere
         // range check would not notice it.
         return b.SetSubboardHeaderField("MAIL", 114, b.HeaderRecordOf("MAIL", 1));
       },
       "is not the record of LastMsg 11"},
      {"TallyFlag not as the tallies say",
       [](BbsBuilder& b) { return b.PatchU8(FileKind::kHdr, "MAIL", 12 + 80, 1); },
       "TallyFlag is 1 but the tallies sum to 0"},
      {"reply to a later message",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 2, 222, Key(3)); },
       "message 2 answers message 3, which does not come before it"},
      {"LastReply before the message",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 4, 218, Key(1)); },
       "message 4 has LastReply 1, which does not come after it"},
      {"LastReply says no replies",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 1, 218, Key(1)); },
       "message 1 has its own ThreadKey as LastReply but message 3 answers it"},
      {"LastReply before the last reply",
       [](BbsBuilder& b) { return b.SetHeaderField("MAIL", 1, 218, Key(2)); },
       "message 1 has LastReply 2, before its last reply 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir dir;
    BbsBuilder b(dir.path());
    Standard(b);
    ASSERT_EQ(kOk, b.Write()) << b.error();
    ASSERT_EQ(kOk, c.damage(b)) << b.error();
    CheckReport r = CheckInstallation(dir.path());
    EXPECT_FALSE(r.ok());
    bool found = false;
    // Searches all problems, as the order in which the checker reports them is not part of the
    // test.
    for (const std::string& p : r.problems)
      if (p.find(c.expect) != std::string::npos) found = true;
    EXPECT_TRUE(found) << "wanted \"" << c.expect << "\" in:\n" << r.ToString();
  }
}

// Random damage anywhere must give a report, never a crash or a hang (the
// sanitizer build turns any wild read into a failure).
TEST_F(BbsCheckTest, SurvivesRandomDamage) {
  Standard(b_);
  ASSERT_EQ(kOk, b_.Write()) << b_.error();
  // HostPath takes the subboard name for each kind, which lets one loop handle the MAIL files and
  // the installation-wide ones alike.
  const FileKind kinds[] = {FileKind::kHdr, FileKind::kMsg, FileKind::kMbr,
                            FileKind::kAlias, FileKind::kSubboardList,
                            FileKind::kUser, FileKind::kConfig};
  std::vector<std::string> originals;
  for (FileKind k : kinds) {
    std::string bytes;
    ASSERT_TRUE(platform::ReadBytes(b_.HostPath(k, "MAIL"), &bytes));
    // Kept in the same order as kinds, so one index selects both a file and its undamaged bytes.
    originals.push_back(bytes);
  }
  // A fixed start value makes each run do the same damage, so a failing trial can be repeated.
  uint64_t state = 12345;
  // A linear congruential generator modulo 2^64. The low bits of such a generator repeat quickly,
  // so the shift drops them and returns the upper 31 bits, which also fit in an int.
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  int reported = 0;
  const int kTrials = 400;
  for (int trial = 0; trial < kTrials; ++trial) {
    size_t which = next() % std::size(kinds);
    std::string bytes = originals[which];
    // About one trial in four cuts the file short. The + 1 lets the new length be anything from 0
    // up to the full size; a full-size result leaves the file unchanged.
    if (next() % 4 == 0) {
      bytes.resize(next() % (bytes.size() + 1));
    } else {
      // Writes one to eight bytes.
      for (int k = 1 + next() % 8; k > 0; --k) {
        // Mostly the links and counts of headers and tree roots.
        size_t off = next() % 3 == 0 ? next() % 64 : next() % bytes.size();
        // The offset below 64 is picked without regard to the file's size, so it is checked here.
        // The new byte may happen to equal the old one.
        if (off < bytes.size()) bytes[off] = static_cast<char>(next());
      }
    }
    std::string path = b_.HostPath(kinds[which], "MAIL");
    Image f;
    f.path = path;
    f.bytes = bytes;
    ASSERT_TRUE(f.Save());
    CheckReport r = CheckInstallation(dir_.path());
    // Either outcome is accepted for a single trial, because some changes have no effect or hit
    // bytes that carry no checked meaning. What each trial must do is return.
    if (!r.ok()) ++reported;
    // Puts the file back so that damage does not pile up and each trial starts from a consistent
    // installation.
    f.bytes = originals[which];
    ASSERT_TRUE(f.Save());
  }
  // At least 201 of the 400 trials must be reported, which shows that the damage really reaches
  // the checker.
  EXPECT_GT(reported, kTrials / 2);
  // Confirms that the restoring worked; a file left damaged would have inflated the count above.
  EXPECT_TRUE(CheckInstallation(dir_.path()).ok());
}

TEST_F(BbsCheckTest, OneMessageBaseOnItsOwn) {
  Standard(b_);
  ASSERT_EQ(kOk, b_.Write()) << b_.error();
  std::string hdr = b_.HostPath(FileKind::kHdr, "MAIL");
  // CheckMessageBase wants the directory and the base name separately, so the file name is cut off
  // at the last slash.
  std::string dir = hdr.substr(0, hdr.rfind('/'));
  CheckReport r = CheckMessageBase(dir, "MAIL", b_.HostPath(FileKind::kAlias));
  EXPECT_TRUE(r.ok()) << r.ToString();
  // Without ALIAS.SL2, the mail to "Bobby" no longer reaches Bob's box.
  r = CheckMessageBase(dir, "MAIL", "");
  // Message 4 to "Bobby" and message 9 to "Cee" are still linked into mailboxes, but without the
  // aliases their recipients match no member.
  EXPECT_FALSE(r.ok());
  r = CheckMessageBase(dir, "NONE", "");
  // A missing base gives exactly one problem, not one for each check that cannot run. The
  // assertion also protects the index on the next line.
  ASSERT_EQ(1u, r.problems.size());
  EXPECT_NE(std::string::npos, r.problems[0].find("NONE.HDR: is missing"));
}

// --- Deletions by the fixture's model, on the file bytes. ---

using Flaw = DeletionModel::Flaw;

// The model on the files of one subboard of the installation, with its
// ALIAS.SL2.
DeletionModel ModelOf(const BbsBuilder& b, const std::string& sub) {
  // The model works on images in memory; nothing reaches the disk until Save. The loads use EXPECT
  // because gtest's fatal assertions need a function that returns void.
  DeletionModel m;
  EXPECT_TRUE(LoadShared(b.HostPath(FileKind::kHdr, sub), &m.hdr));
  EXPECT_TRUE(LoadShared(b.HostPath(FileKind::kMsg, sub), &m.msg));
  EXPECT_TRUE(LoadShared(b.HostPath(FileKind::kMbr, sub), &m.mbr));
  EXPECT_TRUE(LoadShared(b.HostPath(FileKind::kAlias), &m.alias));
  m.have_alias = true;
  return m;
}

// Writes the subboard's three files back.
void Save(const DeletionModel& m) {
  EXPECT_TRUE(m.hdr.Save());
  EXPECT_TRUE(m.msg.Save());
  EXPECT_TRUE(m.mbr.Save());
}

// Each order of deletions, on a fresh installation built by build, leaves
// a base the checker accepts after every step.
void ExpectEveryOrderAccepted(const std::vector<std::vector<int32_t>>& orders,
                              const std::function<void(BbsBuilder&)>& build) {
  for (const auto& order : orders) {
    std::string trace;
    for (int32_t n : order) trace += std::to_string(n) + " ";
    SCOPED_TRACE("deleting " + trace);
    platform::TestDir dir;
    BbsBuilder b(dir.path());
    build(b);
    ASSERT_EQ(kOk, b.Write()) << b.error();
    for (int32_t n : order) {
      // Loads the files again for each step, so every deletion starts from what the previous one
      // actually saved.
      DeletionModel model = ModelOf(b, "MAIL");
      model.Delete(n);
      Save(model);
      CheckReport r = CheckInstallation(dir.path());
      // A fatal failure leaves this helper, so the remaining orders are not tried; the trace names
      // the order that failed.
      ASSERT_TRUE(r.ok()) << "after " << n << ":\n" << r.ToString();
    }
  }
}

TEST_F(BbsCheckTest, AcceptsEveryCorrectDeletion) {
  // Covers single deletions, a parent before and after its reply ({1, 2} and {2, 1}), the end of
  // the list, and finally all eight messages, which leaves the base empty.
  const std::vector<std::vector<int32_t>> orders = {
      {1}, {3}, {4}, {2}, {8}, {10}, {9}, {1, 2}, {2, 1}, {9, 10, 11},
      {4, 2, 1, 3}, {1, 2, 3, 4, 8, 9, 10, 11},
  };
  ExpectEveryOrderAccepted(orders, Standard);
}

// What a deletion may leave behind in a deeper thread: a reply that still
// names its deleted parent (only the replies right after it are cleared),
// a LastReply that names a deleted message or a reply's reply.
TEST_F(BbsCheckTest, AcceptsDeletionsInADeepThread) {
  // Thread order 1, 2, 3, 4, 5, 6: 2 and 6 answer 1, 3 and 5 answer 2,
  // 4 answers 3.
  const std::vector<std::vector<int32_t>> orders = {
      {2}, {6}, {6, 5}, {6, 5, 4}, {6, 2, 1}, {2, 3}, {2, 1, 3}, {6, 5, 2, 4, 3},
      {1, 6, 2, 5, 4, 3}, {3, 6, 5, 2}, {5, 6, 4, 3, 2, 1},
  };
  ExpectEveryOrderAccepted(orders, [](BbsBuilder& b) {
    SubboardSpec& s = b.AddSubboard("MAIL");
    s.AddMember("Ann");
    // Indexed by message number, so element 0 is unused; 0 as a value means the message starts a
    // thread. For example parent[5] is 2, so message 5 answers message 2.
    const int32_t parent[] = {0, 0, 1, 2, 3, 2, 1};
    for (int32_t n = 1; n <= 6; ++n) {
      if (parent[n] == 0)
        s.AddMessage("Ann", "Ann", "s", {Line("x")});
      else
        s.AddReply(parent[n], "Ann", "Ann", "re", {Line("x")});
    }
  });
}

// Every message of a generated base, in a random order, with the checker
// after every few deletions.
TEST_F(BbsCheckTest, AcceptsAGeneratedBaseEmptiedInAnyOrder) {
  std::string why;
  ASSERT_EQ(kOk, FillDemoInstallation(&b_, DemoSpec{300, 60, 5}, &why));
  ASSERT_EQ(kOk, b_.Write()) << b_.error();
  // One model is kept for the whole run, unlike in ExpectEveryOrderAccepted, so the deletions
  // build on each other in memory and the files are only written for a check.
  DeletionModel model = ModelOf(b_, "MAIL");
  std::vector<int32_t> numbers;
  for (int32_t r = 1; r <= model.hdr.count; ++r) {
    Header h = ReadHeader(model.hdr, r);
    // Status 0xFF marks a free record, which holds no message to delete.
    if (h.status != 0xFF) numbers.push_back(h.MsgNumber);
  }
  uint64_t state = 99;
  // A Fisher-Yates shuffle: position i - 1 is swapped with one from 0 to i - 1, so each number
  // stays in the list exactly once and none is deleted twice.
  for (size_t i = numbers.size(); i > 1; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(numbers[i - 1], numbers[(state >> 33) % i]);
  }
  for (size_t i = 0; i < numbers.size(); ++i) {
    model.Delete(numbers[i]);
    // Goes on to the check after 20, 40, 60 deletions and so on, and always after the last one,
    // when the base is empty.
    if (i % 20 != 19 && i + 1 != numbers.size()) continue;
    Save(model);
    CheckReport r = Check();
    ASSERT_TRUE(r.ok()) << "after " << i + 1 << " deletions:\n" << r.ToString();
  }
}

TEST_F(BbsCheckTest, AcceptsAnExportRunOverAGeneratedBase) {
  std::string why;
  // Asks for 400 messages, 120 of them outbound; the figures further down depend on both.
  ASSERT_EQ(kOk, FillDemoInstallation(&b_, DemoSpec{400, 120, 11}, &why));
  ASSERT_EQ(kOk, b_.Write()) << b_.error();
  DeletionModel model = ModelOf(b_, "MAIL");
  // In number order, as the exporter walks them.
  std::vector<int32_t> outbound;
  for (int32_t r = 1; r <= model.hdr.count; ++r) {
    Header h = ReadHeader(model.hdr, r);
    if (h.status != 0xFF && h.MailKind == kMailOutbound) outbound.push_back(h.MsgNumber);
  }
  // Records were visited in file order, which need not be number order.
  std::sort(outbound.begin(), outbound.end());
  ASSERT_EQ(120u, outbound.size());
  for (int32_t n : outbound) model.Delete(n);
  Save(model);
  // 400 messages less the 120 deleted. This makes the checker also notice a base that is
  // consistent but has lost or kept too many messages.
  options_.expect_live = 280;
  CheckReport r = Check();
  EXPECT_TRUE(r.ok()) << r.ToString();
}

// Shows that the deletion tests above can fail: the model leaves out one step of a deletion, and
// the checker must name what that step would have updated.
TEST_F(BbsCheckTest, ReportsAFlawedDeletion) {
  struct Case {
    Flaw flaw;
    int32_t number;
    const char* expect;
  } cases[] = {
      {Flaw::kSkipMailbox, 2, "PrevForRecipient"},
      {Flaw::kSkipFree, 4, "is not in its ByNumber bucket chain"},
      {Flaw::kSkipMember, 1, "FirstMail of \"BOB JONES\" is 1"},
      {Flaw::kSkipCount, 8, "MsgCount is 8"},
  };
  // For the last row, MsgCount stays at 8 although seven messages are left; that the deleted
  // message is also number 8 is a coincidence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    platform::TestDir dir;
    BbsBuilder b(dir.path());
    Standard(b);
    ASSERT_EQ(kOk, b.Write()) << b.error();
    DeletionModel model = ModelOf(b, "MAIL");
    // Must be set before Delete, which is where the step is left out.
    model.flaw = c.flaw;
    model.Delete(c.number);
    Save(model);
    CheckReport r = CheckInstallation(dir.path());
    bool found = false;
    for (const std::string& p : r.problems)
      if (p.find(c.expect) != std::string::npos) found = true;
    EXPECT_TRUE(found) << r.ToString();
  }
}

}  // namespace
}  // namespace vantor::bbsfixture
