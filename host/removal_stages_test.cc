// How a step's removals reach the files: the stage of each byte, ranges
// that hold every field they change whole and keep the counts and the text
// head one write each; what a journal keeps of a message to know it again;
// and the hold that a failure in the middle of a change keeps to the end.
#include "host/removal_stages.h"

#include <gtest/gtest.h>

#include <set>

#include "host/base_hold.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "sharedio/write_staging.h"
#include "testing/bbsfixture/formats.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/fault_env.h"

namespace vantor::host {
namespace {

using bbsfixture::Line;
namespace fmt = bbsfixture::fmt;

TEST(RemovalStagesTest, EachByteOfTheBaseHasItsStage) {
  CurrentBase.HeaderFile.DataStart = fmt::kHdrDataStart;
  const int64_t rec = fmt::kHdrDataStart + 2 * fmt::kHdrRecordSize;  // record 3
  struct Case {
    const char* name;
    BaseFile file;
    int64_t offset;
    RemovalStage stage;
  } cases[] = {
      {"the free list's head", BaseFile::kHeader, fmt::kFreeHead, kCountStage},
      {"MsgCount", BaseFile::kHeader, fmt::kSubboardHeader + fmt::kMsgCount, kCountStage},
      {"LastMsg", BaseFile::kHeader, fmt::kSubboardHeader + fmt::kLastMsg + 3, kCountStage},
      {"a ByNumber bucket", BaseFile::kHeader, fmt::kBucketTables + 40, kUnhashStage},
      {"a ByThread bucket", BaseFile::kHeader, fmt::kBucketTables + fmt::kBucketTableSize + 8, kUnhashStage},
      {"a record's status", BaseFile::kHeader, rec + fmt::kStatus, kReleaseStage},
      {"its free link", BaseFile::kHeader, rec + fmt::kFreeLink + 3, kReleaseStage},
      {"its NumberHashNext", BaseFile::kHeader, rec + fmt::kNumberHashNext, kUnhashStage},
      {"its ThreadHashNext", BaseFile::kHeader, rec + fmt::kThreadHashNext + 3, kUnhashStage},
      {"its ReplyCount", BaseFile::kHeader, rec + fmt::kReplyCount + 2, kReleaseStage},
      {"its NextNumber", BaseFile::kHeader, rec + fmt::kNextNumber, kRelinkStage},
      {"its LastReply", BaseFile::kHeader, rec + fmt::kLastReply, kRelinkStage},
      {"its NextForRecipientHint", BaseFile::kHeader, rec + fmt::kNextForRecipientHint, kRelinkStage},
      {"the text file's free list", BaseFile::kText, fmt::kFreeHead + 1, kTextHeadStage},
      {"a text block's count", BaseFile::kText, fmt::kMsgDataStart + fmt::kRefCount, kTextStage},
      {"a member's FirstMail", BaseFile::kMember, fmt::kMbrDataStart + fmt::kFirstMail, kRelinkStage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StageOfByte(c.file, c.offset), c.stage);
  }
  CurrentBase.HeaderFile.DataStart = 0;
}

class RemovalRangesTest : public BbsTest {
 protected:
  void SetUp() override {
    BbsTest::SetUp();
    bbs().config().NodeCount = 2;  // locks taken for real
    bbsfixture::SubboardSpec& mail = bbs().AddSubboard("MAIL");
    for (const char* m : {"UUCP", "SYSOP"}) mail.AddMember(m);
    mail.AddMessage("SYSOP", "SYSOP", "start", {Line("one")});
    for (int i = 0; i < 4; ++i) {
      bbsfixture::MessageSpec& m = mail.AddReply(1, "Ann Smith", "UUCP", "out", {Line("x@example.com"), Line("hi")});
      m.mail_kind = bbsfixture::kMailOutbound;
    }
    mail.free_header_records = 2;
    mail.free_text_blocks = 2;
    WriteBbs();
    OpenScanFiles();
    ASSERT_TRUE(OpenMail());
  }

  // The changes of deleting these messages one after the other, as a
  // batch works them out, and nothing written.
  std::vector<std::vector<sharedio::StagedChange>> Changes(const std::vector<int32_t>& numbers) {
    std::vector<std::vector<sharedio::StagedChange>> out;
    EXPECT_TRUE(LockAll(15, true));
    sharedio::BeginStaging();
    for (int32_t n : numbers) {
      DeleteMessage(n);
      FlushHeld();
      out.push_back(sharedio::TakeStagedGroup());
    }
    sharedio::DiscardStaging();
    UnlockAll();
    return out;
  }
};

TEST_F(RemovalRangesTest, RangesHoldWholeFieldsInOneStageAndTheCountsInOneWrite) {
  const std::vector<sharedio::JournalRange> ranges = RemovalRanges(Changes({2, 3, 5}));
  ASSERT_FALSE(ranges.empty());
  const sharedio::StepImage image(sharedio::JournalRecord{"", 0, {}, ranges, {}});
  int counts = 0, text_heads = 0;
  std::set<uint8_t> stages;
  for (const sharedio::JournalRange& r : ranges) {
    SCOPED_TRACE("range at " + std::to_string(r.offset) + " of file " + std::to_string(r.file));
    stages.insert(r.stage);
    // Each changed byte in the stage of its range.
    for (size_t i = 0; i < r.before.size(); ++i) {
      if (r.before[i] != r.after[i]) {
        EXPECT_EQ(StageOfByte(static_cast<BaseFile>(r.file), r.offset + static_cast<int64_t>(i)), r.stage);
      }
    }
    if (r.file == static_cast<uint8_t>(BaseFile::kHeader) && r.stage == kCountStage) {
      ++counts;
      EXPECT_EQ(r.offset, fmt::kFreeHead);
      EXPECT_EQ(r.before.size(), static_cast<size_t>(fmt::kBucketTables - fmt::kFreeHead));
    }
    if (r.file == static_cast<uint8_t>(BaseFile::kText) && r.stage == kTextHeadStage) {
      ++text_heads;
      EXPECT_EQ(r.offset, fmt::kFreeHead);
      EXPECT_EQ(r.before.size(), 4u);
    }
  }
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(text_heads, 1);
  EXPECT_EQ(stages, (std::set<uint8_t>{kRelinkStage, kUnhashStage, kReleaseStage, kCountStage, kTextStage,
                                       kTextHeadStage}));
  // The 32-bit fields the deletions change lie whole in the ranges: MsgCount
  // drops by three, the parent's ReplyCount too.
  int32_t before = 0, after = 0;
  ASSERT_TRUE(image.FieldI32(static_cast<uint8_t>(BaseFile::kHeader), fmt::kSubboardHeader + fmt::kMsgCount, &before,
                             &after));
  EXPECT_EQ(before - after, 3);
  const int64_t parent = sharedio::RecordOffset(CurrentBase.HeaderFile, bbs().HeaderRecordOf("MAIL", 1));
  ASSERT_TRUE(image.FieldI32(static_cast<uint8_t>(BaseFile::kHeader), parent + fmt::kReplyCount, &before, &after));
  EXPECT_EQ(before - after, 3);
  // A header's NextNumber and its hint are one range, one write.
  const int64_t prev = sharedio::RecordOffset(CurrentBase.HeaderFile, bbs().HeaderRecordOf("MAIL", 4));
  bool together = false;
  for (const sharedio::JournalRange& r : ranges) {
    together = together || (r.file == static_cast<uint8_t>(BaseFile::kHeader) && r.offset <= prev + fmt::kNextNumber &&
                            r.offset + static_cast<int64_t>(r.before.size()) >= prev + fmt::kNextNumberHint + 4);
  }
  EXPECT_TRUE(together) << "message 4's NextNumber and NextNumberHint in one range";
}

TEST(RemovedMessageTest, AMessageIsKnownByWhatItIsNotByItsLinks) {
  RemovedMessage m;
  m.record = 7;
  util::EncodeI32(m.header.data() + fmt::kMsgNumber, 12);
  util::EncodeI32(m.header.data() + fmt::kThreadKey, 100036);
  m.header.data()[fmt::kSubject] = 3;
  std::copy_n("abc", 3, m.header.data() + fmt::kSubject + 1);
  RemovedMessage back;
  ASSERT_TRUE(RemovedMessage::Decode(m.Encode(), &back));
  EXPECT_EQ(back.record, 7);
  EXPECT_EQ(back.header.bytes, m.header.bytes);
  EXPECT_FALSE(RemovedMessage::Decode(std::vector<uint8_t>(10, 0), &back));

  struct Case {
    const char* name;
    int offset;
    uint8_t value;
    bool same;
  } cases[] = {
      {"a node relinked its NextNumber", fmt::kNextNumber, 9, true},
      {"a reply was posted to it", fmt::kReplyCount, 1, true},
      {"its thread key", fmt::kThreadKey, 1, false},
      {"its subject (an edit)", fmt::kSubject + 2, 'X', false},
      {"its first text block", fmt::kFirstTextBlock, 4, false},
      {"freed", fmt::kStatus, kFreedStatus, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHeader now = m.header;
    now.data()[c.offset] = c.value;
    EXPECT_EQ(IsMessage(now, m), c.same);
  }
}

// A change cut off in the middle keeps the base held: nothing of what the
// hold keeps in memory is written, by its end or by the close at the
// program's end, and the lock goes only with the close.
TEST_F(RemovalRangesTest, AHoldKeptUntilTheEndWritesNothing) {
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  const std::string hdr_before = platform::ReadBytes(HostPath(bbsfixture::FileKind::kHdr, "MAIL"));
  const int writes = env.Calls(platform::FaultEnv::Op::kWrite);
  const int unlocks = env.Calls(platform::FaultEnv::Op::kUnlock);
  {
    BaseHold hold(15, true);
    ASSERT_TRUE(hold.held());
    DeleteMessage(2);  // nested: its writes stay in the hold's cache
    hold.KeepUntilExit();
  }
  EXPECT_EQ(env.Calls(platform::FaultEnv::Op::kUnlock), unlocks) << "given back before the end";
  CloseBase(CurrentBase);
  EXPECT_EQ(env.Calls(platform::FaultEnv::Op::kWrite), writes);
  EXPECT_EQ(platform::ReadBytes(HostPath(bbsfixture::FileKind::kHdr, "MAIL")), hdr_before);
}

}  // namespace
}  // namespace vantor::host
