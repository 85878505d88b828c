// DeleteMessage over whole installations. After each deletion every byte of
// the base files and the user files is compared with a model of the
// deletion rules worked on the original bytes (the fields the rules change
// patched, nothing else), the attachment directory with the files the rules
// erase, and the installation is run through the consistency checker.
#include "host/message_delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host/header_chains.h"
#include "host/header_index.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/test_dir.h"
#include "host/message_base.h"
#include "platform/path_map.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/peer.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"
#include "testing/bbsfixture/test_reader.h"
#include "util/coding.h"

namespace vantor::host {
namespace {

namespace fmt = bbsfixture::fmt;
using bbsfixture::FileKind;
using bbsfixture::Line;
using bbsfixture::testing::DeletionModel;
using bbsfixture::testing::FindRecord;
using bbsfixture::testing::Image;
using bbsfixture::testing::LoadShared;
using Outcome = bbsfixture::testing::DeletionOutcome;

// Mirrors the thread key the fixture builder gives a message by itself, so an expected thread
// field can be written from a message number: KeyOf(3) is the base plus 9. Thread fields
// (ThreadRoot, ReplyTo, LastReply, PrevInThread, NextInThread) are compared with KeyOf, while
// number and mailbox links are compared with plain numbers.
int32_t KeyOf(int32_t number) { return bbsfixture::kAutoThreadKeyBase + 3 * number; }

// ---------------------------------------------------------------------------
// Installations.

// The users, aliases and members of the standard base.
void People(bbsfixture::BbsBuilder& b, bbsfixture::SubboardSpec& s) {
  for (const char* u : {"Ann Smith", "Bob Jones", "Cid Moe", "Dan Roe"}) b.AddUser(u);
  b.AddAlias("Bob Jones", "Bobby");
  b.AddAlias("Cid Moe", "Cee");
  b.AddAlias("Dan Roe", "Dee");  // Dan is no member of MAIL
  for (const char* m : {"Ann Smith", "Bob Jones", "Cid Moe"}) s.AddMember(m);
}

// A reply_to of 0 starts a thread; otherwise the message answers the one with that number, which
// the callers here have added before. The number is set explicitly so that an installation can
// have gaps. The reference returned lets the caller set block_fill, attachment or sharing before
// the files are written; Standard finishes with each reference before the next Add.
bbsfixture::MessageSpec& Add(bbsfixture::SubboardSpec& s, int32_t number, int32_t reply_to,
                             const std::string& from, const std::string& to,
                             std::vector<bbsfixture::TextLine> lines = {Line("text")}) {
  bbsfixture::MessageSpec& m =
      reply_to == 0 ? s.AddMessage(from, to, "subject", std::move(lines))
                    : s.AddReply(reply_to, from, to, "re", std::move(lines));
  m.number = number;
  return m;
}

// Every structure a deletion meets:
//   thread order: 2, 3, 5, 4 (3 and 4 answer 2, 5 answers 3); the others alone
//   mailboxes: Cid 1, 9, 13 (13 through "Cee"); Bob 2, 5 ("Bobby"), 6, 10, 11;
//              Ann 3, 4, 14; "NOBODY" 7; "DEE" 12 (alias of a non-member)
//   text: 6's chain of three blocks is shared by 9; 2 has two blocks
//   attachments: 6 A.ZIP, 7 N.ZIP, 9 B.ZIP, 10 K.ZIP (kept), 11 M.ZIP (missing)
//   number 8 is a gap; two free header records and two free text blocks.
void Standard(bbsfixture::BbsBuilder& b) {
  b.UseDrivePaths();
  bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
  People(b, s);
  // A tally other than 0 makes the recomputed TallyFlag 1, which lets
  // ANumberThatDoesNotExistChangesNothing store a 0 that any write of the subboard header would
  // correct.
  s.tally1 = 5;
  Add(s, 1, 0, "Ann Smith", "Cid Moe");
  // 22 and 6 characters do not fit one block filled to 20, so the text takes two.
  Add(s, 2, 0, "Ann Smith", "Bob Jones", {Line("first line of a thread"), Line("second")})
      .block_fill = 20;
  Add(s, 3, 2, "Bob Jones", "Ann Smith");
  Add(s, 4, 2, "Cid Moe", "Ann Smith");
  Add(s, 5, 3, "Ann Smith", "Bobby");
  // 41 characters at 16 to a block need three blocks: two would hold 32, three hold 48. Message 9
  // runs into the same three, so each starts with a reference count of 2.
  bbsfixture::MessageSpec& m6 =
      Add(s, 6, 0, "Cid Moe", "Bob Jones", {Line(std::string(40, 'a')), Line("b")});
  m6.block_fill = 16;
  m6.attach_name = "A.ZIP";
  Add(s, 7, 0, "Ann Smith", "Nobody").attach_name = "N.ZIP";
  bbsfixture::MessageSpec& m9 = Add(s, 9, 0, "Bob Jones", "Cid Moe", {Line("own text")});
  // Message 9 keeps its own text in front and then continues into the blocks of 6. Deleting 9
  // therefore has to free its own block and only count down the others.
  m9.share_text_of = 6;
  m9.attach_name = "B.ZIP";
  bbsfixture::MessageSpec& m10 = Add(s, 10, 0, "Cid Moe", "Bob Jones");
  m10.attach_name = "K.ZIP";
  m10.attach_kept = true;
  bbsfixture::MessageSpec& m11 = Add(s, 11, 0, "Ann Smith", "Bob Jones");
  m11.attach_name = "M.ZIP";
  // The header names M.ZIP but no such file is written, so deleting 11 meets an attachment that is
  // already gone.
  m11.write_attachment = false;
  Add(s, 12, 0, "Bob Jones", "Dee");
  Add(s, 13, 0, "Bob Jones", "Cee");
  Add(s, 14, 0, "Cid Moe", "ANN smith");
  s.free_header_records = 2;
  s.free_text_blocks = 2;
  // Shuffled records keep a header's record number from following its message number, so code that
  // confuses a hint (a record number) with a message number shows up in the comparison.
  s.record_shuffle_seed = 7;
}

// The files a deletion may change, and the files it must not.
class DeleteTest : public BbsTest {
 public:
  std::string Hdr() const { return HostPath(FileKind::kHdr, "MAIL"); }
  std::string AttachHostDir() const { return bbs().HostDir(bbs().AttachDir()); }

  // Writes the installation; `prepare` may change the files before they are
  // opened as the exporter opens them.
  void Open(const std::function<void(DeleteTest&)>& prepare = nullptr) {
    // The order matters: prepare changes the files before anything has them open, and the snapshot
    // comes last, so the code under test and the model start from the same bytes, damage included.
    // An ASSERT that fails here only leaves Open, which is why callers look at HasFatalFailure
    // afterwards.
    WriteBbs();
    if (prepare) prepare(*this);
    OpenScanFiles();
    ASSERT_TRUE(OpenMail());
    Snapshot();
  }

  // A demo installation of that size, written and opened.
  void OpenDemo(const bbsfixture::DemoSpec& spec) {
    std::string why;
    ASSERT_EQ(bbsfixture::FillDemoInstallation(&bbs(), spec, &why), kOk) << why;
    Open();
  }

  // The numbers of the model's live headers, in record order.
  std::vector<int32_t> ModelNumbers() const {
    // Records are counted from 1 and free ones are skipped. The result follows the record order,
    // not the numbers, so a test that needs neighbours in the subboard list has to sort it first.
    std::vector<int32_t> numbers;
    for (int32_t r = 1; r <= model_.hdr.count; ++r)
      if (model_.hdr.RecU8(r, fmt::kStatus) != fmt::kFreeStatus)
        numbers.push_back(model_.hdr.RecI32(r, fmt::kMsgNumber));
    return numbers;
  }

  // The model starts from the files as they are now.
  void Snapshot() {
    ASSERT_TRUE(LoadShared(Hdr(), &model_.hdr));
    ASSERT_TRUE(LoadShared(HostPath(FileKind::kMsg, "MAIL"), &model_.msg));
    ASSERT_TRUE(LoadShared(HostPath(FileKind::kMbr, "MAIL"), &model_.mbr));
    model_.have_alias = platform::Exists(HostPath(FileKind::kAlias));
    if (model_.have_alias) {
      ASSERT_TRUE(LoadShared(HostPath(FileKind::kAlias), &model_.alias));
    }
    user_ = platform::ReadBytes(HostPath(FileKind::kUser));
    alias_ = model_.have_alias ? platform::ReadBytes(HostPath(FileKind::kAlias)) : "";
    attachments_ = AttachmentFiles();
  }

  // DeleteMessage with the console and standard error captured, and the
  // same deletion applied to the model. waits: the lines on standard error
  // that note a wait for another node, beyond the model's.
  Outcome Delete(int32_t n, platform::FaultEnv* env = nullptr, int waits = 0) {
    platform::FaultEnv own;
    if (env == nullptr) env = &own;
    const size_t lines_before = env->error_lines.size();
    {
      platform::ScopedEnv scoped(env);
      DeleteMessage(n);
    }
    const Outcome expected = model_.Delete(n);
    if (!expected.erased.empty()) attachments_.erase(expected.erased);
    EXPECT_EQ(env->error_lines.size() - lines_before, static_cast<size_t>(expected.error_lines + waits))
        << "deleting " << n << "; stderr:\n" << Joined(env->error_lines);
    if (env == &own) {
      EXPECT_EQ(own.console_out, "") << "deleting " << n;
    }
    return expected;
  }

  // Every byte of every file against the model.
  void ExpectFilesAsModel() {
    ExpectBytes("MAIL.HDR", model_.hdr, platform::ReadBytes(Hdr()));
    ExpectBytes("MAIL.MSG", model_.msg, platform::ReadBytes(HostPath(FileKind::kMsg, "MAIL")));
    ExpectBytes("MAIL.MBR", model_.mbr, platform::ReadBytes(HostPath(FileKind::kMbr, "MAIL")));
    EXPECT_TRUE(platform::ReadBytes(HostPath(FileKind::kUser)) == user_) << "USER.SL2 changed";
    if (model_.have_alias) {
      EXPECT_TRUE(platform::ReadBytes(HostPath(FileKind::kAlias)) == alias_) << "ALIAS.SL2 changed";
    }
    EXPECT_EQ(AttachmentFiles(), attachments_) << "files in AttachDir";
  }

  void ExpectConsistent() {
    // Judges the whole installation, found through the directory of its config file. It suits only
    // cases whose files are consistent once the deletion is done; the others set consistent_after
    // to false.
    bbsfixture::CheckReport r = bbsfixture::CheckInstallation(
        std::filesystem::path(HostPath(FileKind::kConfig)).parent_path().string());
    EXPECT_TRUE(r.ok()) << r.ToString();
  }
  // The checker on "MAIL" alone, without comparing the carried bytes (the
  // comparison with the model covers every byte already).
  void ExpectMailConsistent() {
    bbsfixture::CheckOptions options;
    options.verify_filler = false;
    bbsfixture::CheckReport r = bbsfixture::CheckMessageBase(
        std::filesystem::path(Hdr()).parent_path().string(), "MAIL",
        model_.have_alias ? HostPath(FileKind::kAlias) : "", options);
    EXPECT_TRUE(r.ok()) << r.ToString();
  }

  // Fields as the files have them now.
  int32_t HeaderField(int32_t number, int off) const {
    // Each call loads the file again, so it sees what is on the disk and not what the record
    // caches hold. The record comes from the builder's own account of where it put the message,
    // which does not depend on the chains being tested.
    Image f;
    EXPECT_TRUE(LoadShared(Hdr(), &f));
    return f.RecI32(bbs().HeaderRecordOf("MAIL", number), off);
  }
  int32_t SubboardField(int off) const {
    Image f;
    EXPECT_TRUE(LoadShared(Hdr(), &f));
    // The subboard header lies in the .HDR file ahead of the header records, so its offsets count
    // from kSubboardHeader. Four bytes are read; a narrower field has to be masked by the caller,
    // as the TallyFlag test does.
    return f.I32(fmt::kSubboardHeader + off);
  }
  int32_t MemberField(const std::string& name, int off) const {
    Image f;
    EXPECT_TRUE(LoadShared(HostPath(FileKind::kMbr, "MAIL"), &f));
    return f.RecI32(bbs().MemberRecordOf("MAIL", name), off);
  }
  int BlockRefs(int32_t block) const {
    Image f;
    EXPECT_TRUE(LoadShared(HostPath(FileKind::kMsg, "MAIL"), &f));
    // One byte serves both as the count of messages using the block and as its free mark, so a
    // released block is expected to read kFreeStatus, not 0.
    return f.RecU8(block, fmt::kRefCount);
  }
  bool Live(int32_t number) const {
    Image f;
    EXPECT_TRUE(LoadShared(Hdr(), &f));
    // Record numbers start at 1, so a result of 0 means that no record was found.
    return FindRecord(f, 0, number) != 0;
  }

  // Files below AttachDir, by their path relative to it.
  std::set<std::string> AttachmentFiles() const {
    // The error code makes a missing AttachDir give an empty set instead of an exception. The walk
    // goes into subdirectories, so a file "A/B" is listed under that name, but a file reached
    // through ".." is not and needs a check of its own.
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(AttachHostDir(), ec))
      if (e.is_regular_file()) names.insert(e.path().lexically_relative(AttachHostDir()).string());
    return names;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }

  // A readable account of where two files differ.
  static void ExpectBytes(const std::string& label, const Image& expected,
                          const std::string& actual) {
    const std::string& want = expected.bytes;
    // Equal contents end the function here; the loop below only builds the message for a failure.
    if (want == actual) return;
    std::string where;
    int shown = 0;
    for (size_t i = 0; i < std::max(want.size(), actual.size()) && shown < 12; ++i) {
      // A position beyond the end of the shorter file counts as a difference and is printed as
      // "end". At most 12 positions are listed, so a file shifted by one byte does not flood the
      // log.
      if (i < want.size() && i < actual.size() && want[i] == actual[i]) continue;
      ++shown;
      char line[160];
      const int64_t at = static_cast<int64_t>(i);
      // Bytes before data_start have no record and are given by file offset. Behind it the offset
      // is split into a record counted from 1 and a byte counted from 0: data_start plus one
      // record_size is record 2, byte 0.
      if (at < expected.data_start) {
        std::snprintf(line, sizeof line, "  file byte %lld", static_cast<long long>(at));
      } else {
        std::snprintf(line, sizeof line, "  record %lld byte %lld",
                      static_cast<long long>((at - expected.data_start) / expected.record_size + 1),
                      static_cast<long long>((at - expected.data_start) % expected.record_size));
      }
      where += line;
      std::snprintf(line, sizeof line, ": expected %s, got %s\n",
                    i < want.size() ? std::to_string(static_cast<uint8_t>(want[i])).c_str() : "end",
                    i < actual.size() ? std::to_string(static_cast<uint8_t>(actual[i])).c_str()
                                      : "end");
      where += line;
    }
    ADD_FAILURE() << label << " differs from the expected bytes (" << want.size() << " vs "
                  << actual.size() << " bytes):\n"
                  << where;
  }

  DeletionModel model_;
  // Contents of USER.SL2 and ALIAS.SL2 at the snapshot; alias_ is empty when there is no alias
  // file.
  std::string user_, alias_;
  // Files expected below AttachDir: those found at the snapshot, less each one the model says was
  // erased.
  std::set<std::string> attachments_;
};

// ---------------------------------------------------------------------------

struct DeleteCase {
  const char* name;
  int32_t number;
  // What the case is about, on the files after the deletion.
  std::function<void(DeleteTest&)> about;
  std::function<void(bbsfixture::BbsBuilder&)> build = Standard;
  // Runs between writing and opening the files, mostly to damage a chain or a counter that the
  // builder would write correctly.
  std::function<void(DeleteTest&)> prepare = nullptr;
  // False where the files stay inconsistent by the checker's measure even after a correct
  // deletion, because the prepared damage outlives it. The comparison with the model is made
  // either way.
  bool consistent_after = true;
};

class DeleteCasesTest : public DeleteTest {
 protected:
  // Takes each case through the same steps: a fresh directory and host layer, the installation
  // written and opened, one deletion, then the model, the checker and the case's own checks. The
  // host layer is reset first because its state, CurrentBase included, is shared by the whole
  // process and would otherwise still describe the previous case.
  void RunCases(const std::vector<DeleteCase>& cases) {
    int index = 0;
    for (const DeleteCase& c : cases) {
      SCOPED_TRACE(c.name);
      ResetHostLayer();
      SwitchBuilder(dir().Sub("case" + std::to_string(index++)));
      c.build(bbs());
      Open(c.prepare);
      // If Open failed, the model holds no usable image, so the remaining cases are given up as
      // well.
      if (HasFatalFailure()) return;
      EXPECT_TRUE(Delete(c.number).found);
      ExpectFilesAsModel();
      if (c.consistent_after) ExpectConsistent();
      if (c.about) c.about(*this);
      // Asked of the file itself, apart from the model, so that a deletion missed by both cannot
      // pass.
      EXPECT_FALSE(Live(c.number));
    }
  }
};

// Bytes are already compared by RunCases; the lambdas state in plain numbers what each case should
// show, so that a mistake shared by the model and the code is still caught.
TEST_F(DeleteCasesTest, EachPlaceInTheSubboardList) {
  RunCases({
      {"only message", 1,
       [](DeleteTest& t) {
         EXPECT_EQ(t.SubboardField(fmt::kMsgCount), 0);
         EXPECT_EQ(t.SubboardField(fmt::kFirstMsg), 0);
         EXPECT_EQ(t.SubboardField(fmt::kLastMsg), 0);
         EXPECT_EQ(t.SubboardField(fmt::kLastMsgHint), 0);
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kFirstMail), 0);
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kLastMail), 0);
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kLastMailHint), 0);
       },
       [](bbsfixture::BbsBuilder& b) {
         b.UseDrivePaths();
         bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
         People(b, s);
         Add(s, 1, 0, "Ann Smith", "Bob Jones").attach_name = "ONLY.ZIP";
       }},
      {"first", 1,
       [](DeleteTest& t) {
         // Standard has 13 messages, 1 to 14 without 8, so 12 are left. Message 1 was also the
         // first of Cid's mailbox 1, 9, 13, which now starts at 9.
         EXPECT_EQ(t.SubboardField(fmt::kFirstMsg), 2);
         EXPECT_EQ(t.SubboardField(fmt::kMsgCount), 12);
         EXPECT_EQ(t.HeaderField(2, fmt::kPrevNumber), 0);
         EXPECT_EQ(t.MemberField("Cid Moe", fmt::kFirstMail), 9);
       }},
      {"last", 14,
       [](DeleteTest& t) {
         // The list now ends at 13, and the hint beside LastMsg is cleared instead of being set to
         // the record of 13. Ann's mailbox 3, 4, 14 ends at 4 in the same way, with its hint
         // cleared too.
         EXPECT_EQ(t.SubboardField(fmt::kLastMsg), 13);
         EXPECT_EQ(t.SubboardField(fmt::kLastMsgHint), 0);
         EXPECT_EQ(t.HeaderField(13, fmt::kNextNumber), 0);
         EXPECT_EQ(t.HeaderField(13, fmt::kNextNumberHint), 0);
         EXPECT_EQ(t.MemberField("Ann Smith", fmt::kLastMail), 4);
         EXPECT_EQ(t.MemberField("Ann Smith", fmt::kLastMailHint), 0);
       }},
      // 1, 1025 and 2049 share both their buckets, largest first.
      {"behind another header in its bucket chains", 1025,
       [](DeleteTest& t) {
         // The chain runs 2049, 1025, 1, so taking out 1025 must join 2049 to 1. Hash links hold
         // record numbers, which is why they are compared with HeaderRecordOf. The numbers lie
         // 1024 apart and their keys 3 * 1024, which puts them together in both tables.
         EXPECT_EQ(t.HeaderField(2049, fmt::kNumberHashNext), t.bbs().HeaderRecordOf("MAIL", 1));
         EXPECT_EQ(t.HeaderField(2049, fmt::kThreadHashNext), t.bbs().HeaderRecordOf("MAIL", 1));
       },
       [](bbsfixture::BbsBuilder& b) {
         b.UseDrivePaths();
         bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
         People(b, s);
         for (int32_t n : {1, 1025, 2049}) Add(s, n, 0, "Ann Smith", "Bob Jones");
         s.record_shuffle_seed = 3;
       }},
      {"MsgCount already 0 stays 0", 7,
       [](DeleteTest& t) { EXPECT_EQ(t.SubboardField(fmt::kMsgCount), 0); }, Standard,
       [](DeleteTest& t) {
         // The count is 0 although 13 messages exist. The deletion must not take it to -1, and as
         // 12 messages remain, the checker is left out.
         ASSERT_EQ(t.bbs().SetSubboardHeaderField("MAIL", fmt::kMsgCount, 0), kOk);
       },
       false},
      {"middle, before a gap; recipient unknown; attachment erased", 7,
       [](DeleteTest& t) {
         // With 8 missing, the neighbours of 7 are 6 and 9, so the new links jump two numbers.
         // Here the hint does get a value, the record of 9, unlike at the end of the list.
         EXPECT_EQ(t.HeaderField(6, fmt::kNextNumber), 9);
         EXPECT_EQ(t.HeaderField(6, fmt::kNextNumberHint), t.bbs().HeaderRecordOf("MAIL", 9));
         EXPECT_EQ(t.HeaderField(9, fmt::kPrevNumber), 6);
         EXPECT_FALSE(t.AttachmentFiles().count("N.ZIP"));
       }},
  });
}

TEST_F(DeleteCasesTest, ThreadsAndReplies) {
  RunCases({
      {"thread start with two replies", 2,
       [](DeleteTest& t) {
         // The order 2, 3, 5, 4 loses its head, so 3 becomes the start and its key the root for
         // all three. ReplyTo is cleared in 3 and 4, which answered 2, while 5 answered 3 and
         // keeps its parent.
         EXPECT_EQ(t.HeaderField(3, fmt::kThreadRoot), KeyOf(3));
         EXPECT_EQ(t.HeaderField(3, fmt::kReplyTo), 0);
         EXPECT_EQ(t.HeaderField(3, fmt::kPrevInThread), 0);
         EXPECT_EQ(t.HeaderField(4, fmt::kThreadRoot), KeyOf(3));
         EXPECT_EQ(t.HeaderField(4, fmt::kReplyTo), 0);
         EXPECT_EQ(t.HeaderField(5, fmt::kThreadRoot), KeyOf(3));
         EXPECT_EQ(t.HeaderField(5, fmt::kReplyTo), KeyOf(3));
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kFirstMail), 5);
       }},
      {"last reply of a parent", 4,
       [](DeleteTest& t) {
         // Message 2 had two replies, 3 and 4, and goes from 2 to 1. Its LastReply becomes 5, the
         // message before 4 in thread order, although 5 answers 3 and not 2.
         EXPECT_EQ(t.HeaderField(2, fmt::kReplyCount), 1);
         // The deleted reply's predecessor in thread order.
         EXPECT_EQ(t.HeaderField(2, fmt::kLastReply), KeyOf(5));
         EXPECT_EQ(t.HeaderField(5, fmt::kNextInThread), 0);
       }},
      {"only reply: LastReply back to the parent itself", 5,
       [](DeleteTest& t) {
         // The message before 5 in thread order is its parent 3, so taking the predecessor gives 3
         // its own key, the value that stands for "no replies".
         EXPECT_EQ(t.HeaderField(3, fmt::kReplyCount), 0);
         EXPECT_EQ(t.HeaderField(3, fmt::kLastReply), KeyOf(3));
       }},
      {"last reply whose predecessor is missing: LastReply falls back to the parent's key", 5,
       [](DeleteTest& t) {
         EXPECT_EQ(t.HeaderField(3, fmt::kReplyCount), 0);
         EXPECT_EQ(t.HeaderField(3, fmt::kLastReply), KeyOf(3));
       },
       Standard,
       [](DeleteTest& t) {
         // 777 is the key of no message here, so there is no predecessor to take over as
         // LastReply.
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 5, fmt::kPrevInThread, 777), kOk);
       },
       false},
      {"a parent whose ReplyCount is already 0 keeps 0", 4,
       [](DeleteTest& t) { EXPECT_EQ(t.HeaderField(2, fmt::kReplyCount), 0); }, Standard,
       [](DeleteTest& t) {
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 2, fmt::kReplyCount, 0), kOk);
       },
       false},
      // LastReply says "no replies", so the replies are not looked for.
      {"a message whose LastReply is its own key", 3,
       [](DeleteTest& t) { EXPECT_EQ(t.HeaderField(5, fmt::kReplyTo), KeyOf(3)); }, Standard,
       [](DeleteTest& t) {
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 3, fmt::kLastReply, KeyOf(3)), kOk);
       },
       false},
      {"a message with a direct reply", 3,
       [](DeleteTest& t) {
         // The order becomes 2, 5, 4. Message 5 loses its parent but not its thread, so the root
         // stays 2. Message 2 drops from two replies to one and keeps LastReply at 4, since the
         // reply removed was not its last.
         EXPECT_EQ(t.HeaderField(5, fmt::kReplyTo), 0);
         EXPECT_EQ(t.HeaderField(5, fmt::kThreadRoot), KeyOf(2));
         EXPECT_EQ(t.HeaderField(2, fmt::kReplyCount), 1);
         EXPECT_EQ(t.HeaderField(2, fmt::kLastReply), KeyOf(4));
         EXPECT_EQ(t.HeaderField(2, fmt::kNextInThread), KeyOf(5));
       }},
      // Order 1, 2, 3, 4, 5: 2 answers 1, 3 and 5 answer 2, 4 answers 3.
      // The walk over 2's direct replies stops at 4, which answers 3, so 5
      // goes on naming the deleted message.
      {"direct replies behind a reply that has replies of its own", 2,
       [](DeleteTest& t) {
         EXPECT_EQ(t.HeaderField(3, fmt::kReplyTo), 0);
         EXPECT_EQ(t.HeaderField(4, fmt::kReplyTo), KeyOf(3));
         EXPECT_EQ(t.HeaderField(5, fmt::kReplyTo), KeyOf(2));
         // Message 2 was the only reply of 1 and stood right behind it, so the count goes from 1
         // to 0 and LastReply returns to the key of 1.
         EXPECT_EQ(t.HeaderField(1, fmt::kReplyCount), 0);
         EXPECT_EQ(t.HeaderField(1, fmt::kLastReply), KeyOf(1));
       },
       [](bbsfixture::BbsBuilder& b) {
         b.UseDrivePaths();
         bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
         People(b, s);
         Add(s, 1, 0, "Ann Smith", "Bob Jones");
         Add(s, 2, 1, "Bob Jones", "Ann Smith");
         Add(s, 3, 2, "Ann Smith", "Bob Jones");
         Add(s, 4, 3, "Cid Moe", "Ann Smith");
         Add(s, 5, 2, "Cid Moe", "Ann Smith");
       }},
  });
}

TEST_F(DeleteCasesTest, MailboxesAndRecipients) {
  RunCases({
      {"mailbox first", 2,
       [](DeleteTest& t) {
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kFirstMail), 5);
         EXPECT_EQ(t.HeaderField(5, fmt::kPrevForRecipient), 0);
       }},
      {"mailbox middle", 10,
       [](DeleteTest& t) {
         // Bob's mailbox is 2, 5, 6, 10, 11. Removing 10 joins 6 and 11 in both directions, and
         // the ends in the member record, 2 and 11, stay as they were.
         EXPECT_EQ(t.HeaderField(6, fmt::kNextForRecipient), 11);
         EXPECT_EQ(t.HeaderField(6, fmt::kNextForRecipientHint), t.bbs().HeaderRecordOf("MAIL", 11));
         EXPECT_EQ(t.HeaderField(11, fmt::kPrevForRecipient), 6);
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kFirstMail), 2);
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kLastMail), 11);
       }},
      {"mailbox last", 11,
       [](DeleteTest& t) {
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kLastMail), 10);
         EXPECT_EQ(t.MemberField("Bob Jones", fmt::kLastMailHint), 0);
         EXPECT_EQ(t.HeaderField(10, fmt::kNextForRecipient), 0);
         EXPECT_EQ(t.HeaderField(10, fmt::kNextForRecipientHint), 0);
       }},
      {"recipient named in mixed case", 14,
       [](DeleteTest& t) { EXPECT_EQ(t.MemberField("Ann Smith", fmt::kLastMail), 4); }},
      {"recipient known only through an alias", 13,
       [](DeleteTest& t) {
         // "CEE" is no member name, so the member record is reached through the alias. Cid's
         // mailbox 1, 9, 13 then ends at 9.
         EXPECT_EQ(t.MemberField("Cid Moe", fmt::kLastMail), 9);
         EXPECT_EQ(t.MemberField("Cid Moe", fmt::kLastMailHint), 0);
       }},
      {"alias of a user who is no member", 12, nullptr},
      {"recipient unknown", 7, nullptr},
      {"ALIAS.SL2 missing: the alias's member is not found", 13,
       [](DeleteTest& t) {
         // The links between the headers are mended without knowing the member, so 9 becomes the
         // end of the chain. Cid's record cannot be found through "Cee" and still names 13, which
         // is why the checker is not asked.
         EXPECT_EQ(t.MemberField("Cid Moe", fmt::kLastMail), 13);
         EXPECT_EQ(t.HeaderField(9, fmt::kNextForRecipient), 0);
       },
       Standard, [](DeleteTest& t) { std::remove(t.HostPath(FileKind::kAlias).c_str()); },
       false},
  });
}

// Names are compared in their first 25 characters; members ignoring case,
// aliases exactly.
void LongAndOddNames(bbsfixture::BbsBuilder& b) {
  b.UseDrivePaths();
  bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
  People(b, s);
  b.AddAlias("Ann Smith", "TheVeryLongAliasOfAnnSmit");  // 25 characters
  s.AddMember("Elizabeth Alexandra MaryW");               // 25 characters
  // "Elizabeth Alexandra MaryW" is 25 characters long, so the "ind" behind it plays no part and
  // the member is found. The alias in the next message works likewise: "h!!" lies beyond its 25
  // characters.
  Add(s, 1, 0, "Ann Smith", "Elizabeth Alexandra MaryWind");
  Add(s, 2, 0, "Bob Jones", "TheVeryLongAliasOfAnnSmith!!");
  Add(s, 3, 0, "Cid Moe", "bobby");  // not the alias "Bobby"
}

TEST_F(DeleteCasesTest, RecipientNamesAreComparedAsTheMemberAndAliasSearchesDo) {
  RunCases({
      {"a member name beyond 25 characters", 1,
       [](DeleteTest& t) {
         EXPECT_EQ(t.MemberField("Elizabeth Alexandra MaryW", fmt::kFirstMail), 0);
         EXPECT_EQ(t.MemberField("Elizabeth Alexandra MaryW", fmt::kLastMail), 0);
       },
       LongAndOddNames},
      {"an alias beyond 25 characters", 2,
       [](DeleteTest& t) {
         EXPECT_EQ(t.MemberField("Ann Smith", fmt::kFirstMail), 0);
         EXPECT_EQ(t.MemberField("Ann Smith", fmt::kLastMail), 0);
       },
       LongAndOddNames},
      {"an alias in another case is no alias", 3, nullptr, LongAndOddNames},
  });
}

TEST_F(DeleteCasesTest, TextAndAttachments) {
  RunCases({
      {"text shared by a later message: counts drop, attachment kept", 6,
       [](DeleteTest& t) {
         // Each of the three blocks goes from 2 references to 1. As 9 still uses them, the text is
         // not gone, and the attachment stays with it.
         EXPECT_TRUE(t.AttachmentFiles().count("A.ZIP"));
         for (int32_t b : t.bbs().TextBlocksOf("MAIL", 6)) EXPECT_EQ(t.BlockRefs(b), 1) << b;
       }},
      {"text that shares an earlier message's blocks: attachment kept", 9,
       [](DeleteTest& t) {
         EXPECT_TRUE(t.AttachmentFiles().count("B.ZIP"));
         // The chain of 9 begins with its own block, which becomes free, and goes on into the
         // three blocks of 6, which drop from 2 to 1. Not all of the chain was released, so B.ZIP
         // stays.
         const std::vector<int32_t> own = t.bbs().TextBlocksOf("MAIL", 9);
         EXPECT_EQ(t.BlockRefs(own.front()), fmt::kFreeStatus);
         for (int32_t b : t.bbs().TextBlocksOf("MAIL", 6)) EXPECT_EQ(t.BlockRefs(b), 1) << b;
       }},
      {"AttachKept", 10,
       [](DeleteTest& t) { EXPECT_TRUE(t.AttachmentFiles().count("K.ZIP")); }},
      {"attachment missing", 11, nullptr},
      {"no text at all: the attachment is erased", 2,
       [](DeleteTest& t) { EXPECT_FALSE(t.AttachmentFiles().count("EMPTY.ZIP")); },
       [](bbsfixture::BbsBuilder& b) {
         b.UseDrivePaths();
         bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
         People(b, s);
         Add(s, 1, 0, "Ann Smith", "Bob Jones");
         // An empty list of lines leaves the message without text blocks, so nothing in the text
         // can hold the attachment back.
         Add(s, 2, 0, "Ann Smith", "Bob Jones", {}).attach_name = "EMPTY.ZIP";
       }},
      {"text of several blocks", 2, nullptr},
  });
}

TEST_F(DeleteCasesTest, TallyFlagIsWrittenAsRecomputed) {
  // Builds the standard base and then overrides its tallies and the stored flag. The values are
  // captured by copy because the returned function runs long after this call has ended.
  auto with_tallies = [](int16_t t1, int16_t t2, int16_t t3, int stored) {
    return [=](bbsfixture::BbsBuilder& b) {
      Standard(b);
      bbsfixture::SubboardSpec& s = *b.FindSubboard("MAIL");
      s.tally1 = t1;
      s.tally2 = t2;
      s.tally3 = t3;
      s.stored_tally_flag = stored;
    };
  };
  auto flag = [](int want) {
    return [=](DeleteTest& t) {
      // TallyFlag is a single byte, while SubboardField reads four; the mask drops the fields that
      // follow it.
      EXPECT_EQ(t.SubboardField(fmt::kTallyFlag) & 0xFF, want);
    };
  };
  // The flag tells whether the sum of the tallies, cut to 16 bits, is other than 0. A sum of 5
  // gives 1; 30000 + 30000 + 5536 is 65536, which wraps to 0 and gives 0, where a 32-bit sum would
  // give 1. The stored 7 shows that the old value is replaced, not kept.
  RunCases({
      {"stored 0, tallies sum to 5", 7, flag(1), with_tallies(5, 0, 0, 0)},
      {"stored 1, tallies sum to 65536", 7, flag(0), with_tallies(30000, 30000, 5536, 1)},
      {"stored 7, tallies all 0", 7, flag(0), with_tallies(0, 0, 0, 7)},
  });
}

TEST_F(DeleteCasesTest, UnsafeAttachmentNamesLeaveTheFileAlone) {
  // With AttachDir inside the data directory, "..\USER.SL2" names the
  // BBS's user file itself.
  struct Name {
    const char* name;
    const char* host;  // the file or directory it names, below AttachDir
    bool directory;
  } names[] = {
      {"..\\USER.SL2", "../USER.SL2", false}, {"C:FOO", "C:FOO", false},
      {"A/B", "A/B", false},                  {"A\\B", "A/B", false},
      {"..", "..", true},                     {"X\x01Y.ZIP", "X\x01Y.ZIP", false},
      {"TAB\tNAME", "TAB\tNAME", false},
  };
  std::vector<DeleteCase> cases;
  for (const Name& n : names) {
    const std::string name = n.name, host = n.host;
    const bool directory = n.directory;
    cases.push_back(
        {n.name, 2,
         [host](DeleteTest& t) {
           EXPECT_TRUE(platform::Exists(t.AttachHostDir() + host)) << host;
         },
         [name](bbsfixture::BbsBuilder& b) {
           b.UseDrivePaths();
           b.config().AttachDir = "C:\\SLBBS\\DATA\\ATTACH\\";
           bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
           People(b, s);
           Add(s, 1, 0, "Ann Smith", "Bob Jones").attach_name = "PLAIN.ZIP";
           bbsfixture::MessageSpec& m = Add(s, 2, 0, "Ann Smith", "Bob Jones");
           m.attach_name = name;
           m.write_attachment = false;
         },
         [host, directory](DeleteTest& t) {
           const std::string path = t.AttachHostDir() + host;
           if (directory || platform::Exists(path)) return;
           std::filesystem::create_directories(std::filesystem::path(path).parent_path());
           platform::WriteBytes(path, "not to be erased\r\n");
         }});
  }
  RunCases(cases);
}

// A number that no message has changes no byte of any file, and does not
// write the subboard header either (its stored TallyFlag is wrong here).
TEST_F(DeleteTest, ANumberThatDoesNotExistChangesNothing) {
  Standard(bbs());
  bbs().FindSubboard("MAIL")->stored_tally_flag = 0;
  Open();
  const std::string hdr = platform::ReadBytes(Hdr()), msg = platform::ReadBytes(HostPath(FileKind::kMsg, "MAIL")),
                    mbr = platform::ReadBytes(HostPath(FileKind::kMbr, "MAIL"));
  for (int32_t n : {8, 15, 99, 1025, 0, -1, -1016, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Delete(n).found);
    EXPECT_TRUE(platform::ReadBytes(Hdr()) == hdr);
    EXPECT_TRUE(platform::ReadBytes(HostPath(FileKind::kMsg, "MAIL")) == msg);
    EXPECT_TRUE(platform::ReadBytes(HostPath(FileKind::kMbr, "MAIL")) == mbr);
    ExpectFilesAsModel();
  }
  // The same message twice: the second time it is gone.
  EXPECT_TRUE(Delete(7).found);
  const std::string after = platform::ReadBytes(Hdr());
  EXPECT_FALSE(Delete(7).found);
  EXPECT_TRUE(platform::ReadBytes(Hdr()) == after);
  ExpectFilesAsModel();
  ExpectConsistent();
}

TEST_F(DeleteCasesTest, DamagedChainsAreWalkedBoundedAndTheDeletionCompletes) {
  // The thread order is 1, 2, 3, 4, with 2, 3 and 4 all answering 1; 5 stands alone, as a message
  // that damage in the thread must not reach, or as a second start.
  auto thread_of_four = [](bbsfixture::BbsBuilder& b) {
    b.UseDrivePaths();
    bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
    People(b, s);
    Add(s, 1, 0, "Ann Smith", "Bob Jones");
    Add(s, 2, 1, "Bob Jones", "Ann Smith");
    Add(s, 3, 1, "Cid Moe", "Ann Smith");
    Add(s, 4, 1, "Ann Smith", "Bob Jones");
    Add(s, 5, 0, "Ann Smith", "Bob Jones");
  };
  // More than 100 characters at 30 to a block give at least four blocks, enough for a chain to
  // loop. The two free blocks give the last case something to run into, and message 2 has text
  // that must survive.
  auto long_text = [](bbsfixture::BbsBuilder& b) {
    b.UseDrivePaths();
    bbsfixture::SubboardSpec& s = b.AddSubboard("MAIL");
    People(b, s);
    bbsfixture::MessageSpec& m = Add(s, 1, 0, "Ann Smith", "Bob Jones",
                                     {Line(std::string(100, 'x')), Line("end")});
    m.block_fill = 30;
    m.attach_name = "LOOP.ZIP";
    Add(s, 2, 0, "Ann Smith", "Bob Jones", {Line("keep")});
    s.free_text_blocks = 2;
  };
  RunCases({
      // 1, 2, 3, 4, then back to 3: the walk never returns to 2, where it
      // started, so only its bound ends it.
      {"thread order loop behind a thread start", 1,
       [](DeleteTest& t) {
         for (int32_t n : {2, 3, 4}) {
           EXPECT_EQ(t.HeaderField(n, fmt::kThreadRoot), KeyOf(2)) << n;
           EXPECT_EQ(t.HeaderField(n, fmt::kReplyTo), 0) << n;
         }
         EXPECT_TRUE(t.Live(5));
       },
       thread_of_four,
       [](DeleteTest& t) {
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 4, fmt::kNextInThread, KeyOf(3)), kOk);
       },
       false},
      // A damaged thread start 5 that also answers 3, followed by 3, 4,
      // then 3 again: every lap would take one more reply from 3, so the
      // walk ends at the first header it meets again.
      {"thread order loop through the parent of a thread start", 5,
       [](DeleteTest& t) { EXPECT_EQ(t.HeaderField(3, fmt::kReplyCount), 4); },
       thread_of_four,
       [](DeleteTest& t) {
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 5, fmt::kReplyTo, KeyOf(3)), kOk);
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 5, fmt::kNextInThread, KeyOf(3)), kOk);
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 4, fmt::kNextInThread, KeyOf(3)), kOk);
         // A count of 5 leaves room to see every lap: one reply taken gives 4, a second lap would
         // give 3. The correct count of 0 would stay at 0 however often the parent was met.
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 3, fmt::kReplyCount, 5), kOk);
       },
       false},
      // 1, 2, 3, 4, then back to 2: the walk stops where it started,
      // without a word.
      {"thread order that comes back to the first reply", 1,
       [](DeleteTest& t) {
         for (int32_t n : {2, 3, 4}) EXPECT_EQ(t.HeaderField(n, fmt::kThreadRoot), KeyOf(2)) << n;
       },
       thread_of_four,
       [](DeleteTest& t) {
         ASSERT_EQ(t.bbs().SetHeaderField("MAIL", 4, fmt::kNextInThread, KeyOf(2)), kOk);
       },
       false},
      {"text chain loop", 1,
       [](DeleteTest& t) { EXPECT_FALSE(t.AttachmentFiles().count("LOOP.ZIP")); }, long_text,
       [](DeleteTest& t) { ASSERT_EQ(t.bbs().MakeTextChainLoop("MAIL", 1), kOk); }},
      {"text chain into a free block: not released, attachment kept", 1,
       [](DeleteTest& t) { EXPECT_TRUE(t.AttachmentFiles().count("LOOP.ZIP")); }, long_text,
       [](DeleteTest& t) {
         const std::vector<int32_t> chain = t.bbs().TextBlocksOf("MAIL", 1);
         // The last block of the chain now leads to a block that is already free. Taking that one
         // as part of the text would release it a second time.
         ASSERT_EQ(t.bbs().SetTextBlockNext("MAIL", chain.back(),
                                            t.bbs().FreeTextBlocks("MAIL").front()),
                   kOk);
       }},
  });
}

// ---------------------------------------------------------------------------
// Another node holds a lock of the base.

// Tells the peer to let go after a number of refused lock attempts here.
class ReleasingEnv : public platform::FaultEnv {
 public:
  platform::PeerProcess* peer = nullptr;
  int release_after = -1;  // -1: never
  int refusals = 0;

  // The real lock is tried first, and only refusals for a lock held elsewhere are counted. The
  // count equals release_after once, so "unlock" is sent a single time; this attempt still reports
  // its refusal, and the caller's next try finds the region free. With -1 the numbers do not meet.
  Status LockRegion(platform::Handle h, uint32_t o, uint32_t l) override {
    const Status s = FaultEnv::LockRegion(h, o, l);
    if (s == kLockViolation && ++refusals == release_after) {
      EXPECT_EQ(peer->Send("unlock"), kOk);
    }
    return s;
  }
};

TEST_F(DeleteTest, ALockHeldByAnotherNode) {
  const struct {
    const char* name;
    FileKind locked;
    int release_after;  // refusals before the node lets go; -1: it never does
    const char* file;
  } cases[] = {
      {".HDR for a while", FileKind::kHdr, 5, nullptr},
      {".MBR for a while", FileKind::kMbr, 12, nullptr},
      {".HDR for longer than the retries", FileKind::kHdr, -1, "MAIL.HDR"},
      {".MSG for longer than the retries", FileKind::kMsg, -1, "MAIL.MSG"},
      {".MBR for longer than the retries", FileKind::kMbr, -1, "MAIL.MBR"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    SwitchBuilder(dir().Sub("lock" + std::to_string(index++)));
    Standard(bbs());
    bbs().config().NodeCount = 2;  // locking on
    Open();
    ASSERT_TRUE(sharedio::MultinodeLocking);
    platform::PeerProcess peer(HostPath(c.locked, "MAIL"));
    ASSERT_EQ(peer.opened(), kOk);
    ASSERT_EQ(peer.Send("lock"), kOk);
    ReleasingEnv env;
    env.peer = &peer;
    env.release_after = c.release_after;
    const std::string before = platform::ReadBytes(Hdr());
    // The wait is noted once, as it begins, with the file and its holder
    // (a lock of the kind the platform takes names no process).
    const sharedio::SharedFile& held = c.locked == FileKind::kHdr   ? CurrentBase.HeaderFile
                                       : c.locked == FileKind::kMsg ? CurrentBase.TextFile
                                                                    : CurrentBase.MemberFile;
    const std::vector<std::string> noted = {
        "vantor: waiting for the lock of " + platform::NamePath(&env, sharedio::FileNameOf(held.File)) +
        ", which another process holds: 46 attempts at once (delay method 7 makes no pause)"};

    if (c.release_after > 0) {
      EXPECT_TRUE(Delete(2, &env, 1).found);
      EXPECT_EQ(env.error_lines, noted);
      EXPECT_EQ(env.refusals, c.release_after);
      EXPECT_EQ(env.console_out, "");
      ExpectFilesAsModel();
      ExpectConsistent();
      // The node can lock again: nothing is left locked here.
      EXPECT_EQ(peer.Send("lock"), kOk);
      EXPECT_EQ(peer.Send("unlock"), kOk);
    } else {
      {
        platform::ScopedEnv scoped(&env);
        DeleteMessage(2);
      }
      EXPECT_EQ(env.refusals, 46);
      EXPECT_EQ(env.console_out.find("LOCK Error 33 on file "), 0u) << env.console_out;
      EXPECT_NE(env.console_out.find(c.file), std::string::npos) << env.console_out;
      EXPECT_EQ(std::count(env.console_out.begin(), env.console_out.end(), '\n'), 1);
      EXPECT_EQ(env.error_lines, noted);
      ExpectFilesAsModel();  // the model was not asked to delete
      EXPECT_TRUE(platform::ReadBytes(Hdr()) == before);
      EXPECT_EQ(CurrentBase.HeaderFile.LockDepth, 0);
      EXPECT_EQ(CurrentBase.TextFile.LockDepth, 0);
      EXPECT_EQ(CurrentBase.MemberFile.LockDepth, 0);
      // Once the node lets go, the deletion goes through.
      ASSERT_EQ(peer.Send("unlock"), kOk);
      EXPECT_TRUE(Delete(2).found);
      ExpectFilesAsModel();
      ExpectConsistent();
    }
  }
}

// ---------------------------------------------------------------------------
// Long runs in one open base.

// The exporter's pattern: a scan by number from FirstMsg to LastMsg, each
// outbound message deleted as it is met.
TEST_F(DeleteTest, AnExportRunDeletesEveryOutboundMessageInTurn) {
  // Without the KeyCaches (too little memory when the base was opened)
  // every lookup walks the bucket chains; the result must be the same.
  for (const bool key_caches : {true, false}) {
    SCOPED_TRACE(key_caches ? "with KeyCaches" : "without KeyCaches");
    ResetHostLayer();
    SwitchBuilder(dir().Sub(key_caches ? "cached" : "uncached"));
    std::string why;
    ASSERT_EQ(bbsfixture::FillDemoInstallation(&bbs(), bbsfixture::DemoSpec{400, 120, 11}, &why),
              kOk)
        << why;
    {
      platform::FaultEnv small;
      // The small heap applies only while the base is opened, when the KeyCaches are made; the
      // deletions below run under an ordinary env. The ASSERT on KeyCacheExists proves that each
      // round really tests its own variant.
      if (!key_caches) small.free_heap = 8192;
      platform::ScopedEnv scoped(&small);
      Open();
    }
    ASSERT_EQ(KeyCacheExists(ByNumber), key_caches);
    // Both ends are read before the loop, since the deletions move FirstMsg and LastMsg as they
    // go.
    const int32_t first = CurrentBase.header.FirstMsg(), last = CurrentBase.header.LastMsg();
    int deleted = 0;
    for (int32_t n = first; n <= last; ++n) {
      MessageHeader h;
      // A result of 0 is a gap in the numbers, which the scan passes over like a message of
      // another kind.
      if (FindHeader(h, ByNumber, n, 0) == 0 || h.MailKind() != bbsfixture::kMailOutbound)
        continue;
      ASSERT_TRUE(Delete(n).found) << n;
      ++deleted;
    }
    EXPECT_EQ(deleted, 120);
    ExpectFilesAsModel();
    bbsfixture::CheckOptions options;
    // 400 messages less the 120 outbound ones.
    options.expect_live = 280;
    bbsfixture::CheckReport r = bbsfixture::CheckInstallation(
        std::filesystem::path(HostPath(FileKind::kConfig)).parent_path().string(), options);
    EXPECT_TRUE(r.ok()) << r.ToString();
  }
}

// The exporter's scan and deletions through the run's index of the header
// file: the same numbers in the same order as the lookup of every number,
// and the same bytes.
TEST_F(DeleteTest, AnExportRunThroughTheRunsIndexLeavesTheSameBytes) {
  OpenDemo(bbsfixture::DemoSpec{400, 120, 11});
  if (HasFatalFailure()) return;
  const int32_t first = CurrentBase.header.FirstMsg(), last = CurrentBase.header.LastMsg();
  // The numbers are gathered by plain lookups before the index exists, so they are an independent
  // list to hold the index against.
  std::vector<int32_t> looked_up;
  for (int32_t n = first; n <= last; ++n) {
    MessageHeader h;
    if (FindHeader(h, ByNumber, n, 0) != 0) looked_up.push_back(n);
  }
  BuildHeaderIndex();
  std::vector<int32_t> indexed;
  int deleted = 0;
  for (const auto& [n, rec] : IndexedNumbers(first, last)) {
    indexed.push_back(n);
    MessageHeader h;
    // The record from the index is passed as the hint, and the same record must come back. This is
    // checked between deletions, so it also shows that they leave the entries still to come
    // correct.
    ASSERT_EQ(FindHeader(h, ByNumber, n, rec), rec) << n;
    if (h.MailKind() != bbsfixture::kMailOutbound) continue;
    ASSERT_TRUE(Delete(n).found) << n;
    ++deleted;
  }
  EXPECT_EQ(indexed, looked_up);
  EXPECT_EQ(deleted, 120);
  ExpectFilesAsModel();
  ExpectMailConsistent();
  DropHeaderIndex();
}

// A node changes the base behind the index's back (here a deletion in
// another process, which knows nothing of our index): every hint that no
// longer holds is passed over, and the deletions that follow leave the
// bytes they would leave without the index.
TEST_F(DeleteTest, AStaleIndexOnlySendsLookupsBackToTheChains) {
  OpenDemo(bbsfixture::DemoSpec{600, 200, 5});
  if (HasFatalFailure()) return;
  std::vector<int32_t> numbers = ModelNumbers();
  // ModelNumbers follows the record order. Sorted, every third entry is a neighbour in the
  // subboard list of those that stay.
  std::sort(numbers.begin(), numbers.end());
  BuildHeaderIndex();
  // The node takes every third message; we take the others, in order, so
  // that many of ours have a chain neighbour the node removed.
  std::vector<int32_t> theirs, ours;
  // Of 600 messages the node takes 200, those at positions 0, 3, 6 and so on. Positions 1 and 2
  // then each have one removed neighbour, and the same holds further along.
  for (size_t i = 0; i < numbers.size(); ++i) (i % 3 == 0 ? theirs : ours).push_back(numbers[i]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits a copy of the index and drops only that. The parent's index stays as it
    // was and is out of date once the child has finished.
    DropHeaderIndex();
    platform::FaultEnv quiet;
    platform::ScopedEnv scoped(&quiet);
    for (int32_t n : theirs) DeleteMessage(n);
    // _exit leaves without the exit handlers, which belong to the test process and must not run a
    // second time in its copy.
    _exit(0);
  }
  int status = 0;
  // The parent touches the base only after the child has ended, so the two never write at once and
  // the order of the deletions is fixed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The model repeats the child's deletions in the same order before any of ours, since the bytes
  // left behind can depend on the order.
  for (int32_t n : theirs) {
    const Outcome gone = model_.Delete(n);
    if (!gone.erased.empty()) attachments_.erase(gone.erased);
  }
  EXPECT_EQ(AttachmentFiles(), attachments_) << "after the node's deletions";
  for (int32_t n : ours) ASSERT_TRUE(Delete(n).found) << n;
  ExpectFilesAsModel();
  ExpectMailConsistent();
  DropHeaderIndex();
}

TEST_F(DeleteTest, ABaseOfThousandsEmptiedInRandomOrder) {
  OpenDemo(bbsfixture::DemoSpec{2000, 300, 23});
  if (HasFatalFailure()) return;
  std::vector<int32_t> numbers = ModelNumbers();
  ASSERT_EQ(numbers.size(), 2000u);
  uint64_t state = 0x5DEECE66Dull;
  // Shuffles with a small generator and a fixed start value, so a failing order comes back on the
  // next run. The high bits are used because the low bits of such a generator repeat after a short
  // period.
  for (size_t i = numbers.size(); i > 1; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(numbers[i - 1], numbers[(state >> 33) % i]);
  }
  for (size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_TRUE(Delete(numbers[i]).found) << numbers[i];
    // Comparing all files after each of 2000 deletions would be slow, so it is done 20 times. A
    // failure ends the test at the first bad stretch, as everything after it would differ too.
    if ((i + 1) % 100 == 0) {
      SCOPED_TRACE("after " + std::to_string(i + 1) + " deletions");
      ExpectFilesAsModel();
      ExpectMailConsistent();
      if (HasFailure()) return;
    }
  }
  Image hdr;
  ASSERT_TRUE(LoadShared(Hdr(), &hdr));
  for (int off : {fmt::kMsgCount, fmt::kFirstMsg, fmt::kLastMsg, fmt::kLastMsgHint})
    EXPECT_EQ(hdr.I32(fmt::kSubboardHeader + off), 0) << "subboard header offset " << off;
  // The two bucket tables, by number and by thread key, lie one behind the other with four bytes
  // to a bucket. With no message left, a bucket that is not 0 would still lead to a freed record.
  for (int b = 0; b < 2 * fmt::kBucketCount; ++b)
    ASSERT_EQ(hdr.I32(fmt::kBucketTables + 4 * b), 0) << "bucket " << b;
}

}  // namespace
}  // namespace vantor::host
