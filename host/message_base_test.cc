/*
 * Runs the opening, the holds, the header lookups and the release of text chains against real
 * files that the fixture writes into a test directory. A test first describes its messages, then
 * writes the files and opens them into the shared CurrentBase, so the description has to be
 * complete before the write. Expected record and block numbers come from the fixture, and damage
 * is made by patching bytes in the written files. Where the cost or a failure of file access
 * matters, a FaultEnv is installed for a scope to count calls or to make them fail.
 */
#include "host/message_base.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/header_chains.h"
#include "host/host_config.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/test_dir.h"
#include "host/message_text.h"
#include "host/record_io.h"
#include "host/subboard_directory.h"
#include "platform/exit_actions.h"
#include "testing/platform/fault_env.h"
#include "sharedio/shared_file.h"
#include "util/coding.h"

namespace vantor::host {
namespace {

using bbsfixture::FileKind;
using bbsfixture::Line;
using Op = platform::FaultEnv::Op;

// The thread key the fixture gives a message that sets none; the formula has to follow the
// fixture's own. Message 5 gets the base plus 15.
int32_t ThreadKeyOf(int32_t number) { return bbsfixture::kAutoThreadKeyBase + 3 * number; }

// Holds one described MAIL subboard and the shortcuts for comparing what the code finds with where
// the fixture put it.
class MessageBaseTest : public BbsTest {
 public:
  // Adds the subboard at the first call, so Add and Mail may come in any order. A test that calls
  // neither, such as the one for TallyFlag, can build installations of its own.
  bbsfixture::SubboardSpec& Mail() {
    if (mail_ == nullptr) {
      bbs().UseDrivePaths();
      mail_ = &bbs().AddSubboard("MAIL");
    }
    return *mail_;
  }
  // Returns the new message so that a test can set further fields, such as share_text_of or
  // block_fill, before the files are written.
  bbsfixture::MessageSpec& Add(int32_t number, std::vector<bbsfixture::TextLine> lines = {
                                                   Line("text")}) {
    bbsfixture::MessageSpec& m = Mail().AddMessage("A", "B", "S", std::move(lines));
    m.number = number;
    return m;
  }
  // Tests that patch the files before the first open make these three steps themselves, with the
  // patch after WriteBbs. The function returns void because ASSERT_TRUE leaves it with a plain
  // return.
  void OpenAll() {
    WriteBbs();
    OpenScanFiles();
    ASSERT_TRUE(OpenMail());
  }
  // Asks the fixture where it placed the message, so that a lookup is compared with a number it
  // did not produce itself.
  int32_t Rec(int32_t number) const { return bbs().HeaderRecordOf("MAIL", number); }
  // Offset of the record's first byte, the status. The tests below patch 0xFF there to mark the
  // record freed, and patch the message number one byte further on.
  int64_t HeaderOffset(int32_t rec) const {
    return bbs().RecordOffset(FileKind::kHdr, "MAIL", rec);
  }
  // Reads the file itself, so changes that a hold still keeps in memory do not show. The tests use
  // this to tell when a write really happens.
  std::string HdrBytes() const { return platform::ReadBytes(HostPath(FileKind::kHdr, "MAIL")); }
  std::string MsgBytes() const { return platform::ReadBytes(HostPath(FileKind::kMsg, "MAIL")); }

  // The free chain of the .MSG, head first, as the file has it now.
  std::vector<int32_t> FreeBlocks() {
    std::vector<int32_t> chain;
    sharedio::SharedFile& f = CurrentBase.TextFile;
    // Takes the file header afresh, so that the walk starts at the stored head.
    sharedio::ReadHeader(f);
    std::set<int32_t> seen;
    TextBlock block;
    // A repeated block ends the walk, so a knotted chain cannot make the test run for ever. In a
    // freed block the link to the next one is at offset 2, unlike the link of a text chain, which
    // is at offset 252.
    for (int32_t b = f.Header.FreeHead; b != 0 && seen.insert(b).second;
         b = util::DecodeI32(block.data() + 2)) {
      chain.push_back(b);
      // Stops before the loop would take a link from a buffer that was not filled. The unreadable
      // number is already in the result.
      if (!ReadRecordInto(f, b, block.data(), TextBlock::kSize)) break;
    }
    return chain;
  }

 private:
  // Null until Mail is first called; the fixture owns the object.
  bbsfixture::SubboardSpec* mail_ = nullptr;
};

// Messages 2, 5 (3 and 4 missing), and 1025, 2049 and 3073 sharing bucket 1.
class FindHeaderTest : public MessageBaseTest {
 protected:
  // A table of 4096 bytes holds 1024 heads of 4 bytes, so 1025, 2049 and 3073 all leave the
  // remainder 1, while 2 and 5 have buckets to themselves.
  void SetUp() override {
    MessageBaseTest::SetUp();
    for (int32_t n : {2, 5, 1025, 2049, 3073}) Add(n);
    Mail().free_header_records = 2;
    Mail().record_shuffle_seed = 11;
    OpenAll();
  }
};

// The read counts show which path a lookup took. A good hint costs one header read. A wrong one
// costs that read, then the bucket head and the right header, 3 in all; a hint outside the file is
// not read, which leaves 2. Number 1025 needs the head and then 3073, 2049 and 1025, so 4. Key
// -1025 also costs 4, having passed through the same chain without a match.
TEST_F(FindHeaderTest, EachLookupPathFindsWhatItShouldWithinItsReads) {
  const struct {
    const char* name;
    std::function<void(FindHeaderTest&)> prepare;
    KeyKind kind;
    int32_t key;
    std::function<int32_t(FindHeaderTest&)> hint;
    std::function<int32_t(FindHeaderTest&)> expected;
    // Transfers are counted from the lookup on, not during prepare.
    int reads;  // header and bucket-head transfers; -1: not counted
  } cases[] = {
      {"hint", nullptr, ByNumber, 5, [](auto& t) { return t.Rec(5); },
       [](auto& t) { return t.Rec(5); }, 1},
      {"hint by thread", nullptr, ByThread, ThreadKeyOf(5), [](auto& t) { return t.Rec(5); },
       [](auto& t) { return t.Rec(5); }, 1},
      {"wrong hint", nullptr, ByNumber, 5, [](auto& t) { return t.Rec(2); },
       [](auto& t) { return t.Rec(5); }, 3},
      {"hint beyond the records", nullptr, ByNumber, 5, [](auto&) { return 99999; },
       [](auto& t) { return t.Rec(5); }, 2},
      {"negative hint", nullptr, ByNumber, 5, [](auto&) { return -3; },
       [](auto& t) { return t.Rec(5); }, 2},
      {"hint to a freed record with the key's bytes",
       [](auto& t) {
         // The freed record gets number 5 written into it, so its key matches and its status alone
         // rules it out. The lookup has to go on to the bucket: the hint, the head and the right
         // header make 3 reads.
         const int32_t freed = t.bbs().FreeHeaderRecords("MAIL").front();
         std::string key(4, '\0');
         util::EncodeI32(reinterpret_cast<uint8_t*>(key.data()), 5);
         ASSERT_EQ(t.bbs().PatchBytes(FileKind::kHdr, "MAIL", t.HeaderOffset(freed) + 1, key), kOk);
       },
       ByNumber, 5, [](auto& t) { return t.bbs().FreeHeaderRecords("MAIL").front(); },
       [](auto& t) { return t.Rec(5); }, 3},
      {"cache hit",
       [](auto&) {
         // Fills the cache, so that the measured lookup reads the header and neither the bucket
         // head nor 3073 before it.
         MessageHeader h;
         ASSERT_NE(FindHeader(h, ByNumber, 2049, 0), 0);
       },
       ByNumber, 2049, [](auto&) { return 0; }, [](auto& t) { return t.Rec(2049); }, 1},
      {"found by number fills the thread cache too",
       [](auto&) {
         // The lookup by number must store the record under the thread key as well; a walk of the
         // thread chain would cost more than the one read expected.
         MessageHeader h;
         ASSERT_NE(FindHeader(h, ByNumber, 2049, 0), 0);
       },
       ByThread, ThreadKeyOf(2049), [](auto&) { return 0; },
       [](auto& t) { return t.Rec(2049); }, 1},
      {"cache hit on a freed record",
       [](auto& t) {
         MessageHeader h;
         ASSERT_NE(FindHeader(h, ByNumber, 2049, 0), 0);
         // The cache still names this record. The lookup reads it once, sees the freed status and
         // answers 0 without walking the chain.
         ASSERT_EQ(t.bbs().PatchU8(FileKind::kHdr, "MAIL", t.HeaderOffset(t.Rec(2049)), 0xFF),
                   kOk);
       },
       ByNumber, 2049, [](auto&) { return 0; }, [](auto&) { return 0; }, 1},
      {"a freed record that a damaged chain still holds",
       [](auto& t) {
         // With empty caches the walk reads the head, 3073 and the freed 2049. The key matches
         // there, but the record does not count as found.
         ASSERT_EQ(t.bbs().PatchU8(FileKind::kHdr, "MAIL", t.HeaderOffset(t.Rec(2049)), 0xFF),
                   kOk);
       },
       ByNumber, 2049, [](auto&) { return 0; }, [](auto&) { return 0; }, 3},
      {"empty bucket", nullptr, ByNumber, 7, [](auto&) { return 0; }, [](auto&) { return 0; }, 1},
      {"chain all greater", nullptr, ByNumber, 1, [](auto&) { return 0; },
       [](auto&) { return 0; }, 4},
      {"within a chain", nullptr, ByNumber, 1025, [](auto&) { return 0; },
       [](auto& t) { return t.Rec(1025); }, 4},
      {"number in a gap", nullptr, ByNumber, 3, [](auto&) { return 0; },
       [](auto&) { return 0; }, 1},
      {"by thread", nullptr, ByThread, ThreadKeyOf(3073), [](auto&) { return 0; },
       [](auto& t) { return t.Rec(3073); }, -1},
      {"negative key", nullptr, ByNumber, -1025, [](auto&) { return 0; },
       [](auto&) { return 0; }, 4},
      {"smallest key", nullptr, ByNumber, INT32_MIN, [](auto&) { return 0; },
       [](auto&) { return 0; }, -1},
      {"key 0 against an empty cache", nullptr, ByNumber, 0, [](auto&) { return 0; },
       [](auto&) { return 0; }, 1},
  };
  // The cases run on one set of files, and patches stay. From the case of the cached freed record
  // on, 2049 remains marked as freed, yet the walk to 1025 still passes through it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an earlier case could leave a record cached and lower the read count of a
    // later one.
    ClearKeyCaches();
    if (c.prepare) c.prepare(*this);
    // Installed after prepare, so that the reads made there are not counted.
    platform::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    MessageHeader h;
    const int32_t hint = c.hint(*this);
    const int32_t want = c.expected(*this);
    const int32_t got = FindHeader(h, c.kind, c.key, hint);
    EXPECT_EQ(got, want);
    if (want != 0) {
      EXPECT_EQ(h.Key(c.kind), c.key);
    }
    if (c.reads >= 0) {
      EXPECT_EQ(env.Calls(Op::kRead), c.reads);
    }
    // The bound also covers the cases that give no exact count.
    EXPECT_LE(env.Calls(Op::kRead), 8);
  }
}

TEST_F(FindHeaderTest, EmptyBucketLeavesAKeyThatMatchesNothing) {
  MessageHeader h;
  // Fills the buffer with a real message first, so that a miss which left the buffer alone would
  // show up as number 5 below.
  ASSERT_NE(FindHeader(h, ByNumber, 5, 0), 0);
  EXPECT_EQ(FindHeader(h, ByNumber, 7, 0), 0);
  // A caller that compares the buffer's key with the one it wanted must not take leftovers of an
  // earlier lookup for a match.
  EXPECT_EQ(h.MsgNumber(), -1);
  EXPECT_EQ(FindHeader(h, ByThread, 7, 0), 0);
  EXPECT_EQ(h.ThreadKey(), -1);
}

TEST_F(FindHeaderTest, WithoutMemoryForKeyCachesEveryLookupWalksTheChain) {
  // The two values lie on either side of the limit: with exactly 14336 bytes free there are no
  // caches, with one more there are.
  for (uint32_t free_heap : {14336u, 14337u}) {
    SCOPED_TRACE(free_heap);
    platform::FaultEnv env;
    env.free_heap = free_heap;
    platform::ScopedEnv scoped(&env);
    // Called directly because OpenBase allocates the caches at its first open and skips the step
    // afterwards.
    AllocKeyCaches();
    const bool caches = free_heap > 14336;
    EXPECT_EQ(KeyCacheExists(ByNumber), caches);
    EXPECT_EQ(KeyCacheExists(ByThread), caches);
    MessageHeader h;
    ASSERT_EQ(FindHeader(h, ByNumber, 1025, 0), Rec(1025));
    const int first = env.Calls(Op::kRead);
    ASSERT_EQ(FindHeader(h, ByNumber, 1025, 0), Rec(1025));
    // With caches the repeated lookup reads the header alone. Without them it costs as much as the
    // first: the bucket head and the three headers of bucket 1.
    EXPECT_EQ(env.Calls(Op::kRead) - first, caches ? 1 : first);
  }
}

// Follows a changed bucket head through two nested holds: it stays in memory until the outer
// release, and after that it comes from the file.
TEST_F(FindHeaderTest, BucketTablesLiveInMemoryForTheOutermostHold) {
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_TRUE(LockBase(15, true));
  ASSERT_TRUE(BucketTablesLoaded());
  ASSERT_TRUE(LockBase(15, true));  // nested: nothing reloaded
  const int reads = env.Calls(Op::kRead);
  MessageHeader h;
  EXPECT_EQ(FindHeader(h, ByNumber, 7, 0), 0);
  EXPECT_EQ(env.Calls(Op::kRead), reads);  // the empty bucket came from memory
  // Message 5 does not belong in bucket 7; its record number serves as a value that can be
  // recognised in the file.
  SetBucketHead(ByNumber, 7, Rec(5));
  EXPECT_EQ(GetBucketHead(ByNumber, 7), Rec(5));
  const std::string before = HdrBytes();
  UnlockBase();
  EXPECT_TRUE(BucketTablesLoaded());
  EXPECT_EQ(HdrBytes(), before);  // the nested release wrote nothing
  // This release takes the lock depth from 1 to 0, so it is the one that writes the tables and
  // drops them from memory.
  UnlockBase();
  EXPECT_FALSE(BucketTablesLoaded());
  const std::string after = HdrBytes();
  // The table for numbers starts at 140 and a head takes 4 bytes, so bucket 7 is at offset 168.
  EXPECT_EQ(util::DecodeI32(reinterpret_cast<const uint8_t*>(after.data()) + 140 + 4 * 7), Rec(5));
  EXPECT_EQ(GetBucketHead(ByNumber, 7), Rec(5));  // read from the file again
  // Valid buckets are 0 to 1023. Index 1024 would land on the first head of the second table and
  // -1 on the bytes before the first, so both have to answer 0.
  EXPECT_EQ(GetBucketHead(ByNumber, 1024), 0);
  EXPECT_EQ(GetBucketHead(ByNumber, -1), 0);
}

// Two conditions must hold together: the largest block exceeds the 8192 bytes of both tables, and
// more than 22528 bytes are free. The second and third cases differ by one free byte.
TEST_F(FindHeaderTest, BucketTablesNeedTheirMemoryReserve) {
  const struct {
    uint32_t largest;
    uint32_t free;
    bool loaded;
  } cases[] = {
      {8192, 1 << 20, false}, {8193, 22528, false}, {8193, 22529, true}, {1 << 20, 1 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.largest << " " << c.free);
    platform::FaultEnv env;
    env.largest_block = c.largest;
    env.free_heap = c.free;
    platform::ScopedEnv scoped(&env);
    // The hold succeeds even when the tables do not fit; lookups then take the bucket heads from
    // the file.
    ASSERT_TRUE(LockBase(15, true));
    EXPECT_EQ(BucketTablesLoaded(), c.loaded);
    UnlockBase();
    EXPECT_FALSE(BucketTablesLoaded());
  }
}

TEST_F(FindHeaderTest, UnlinkRewritesTheBucketHeadOrThePredecessor) {
  // Bucket 1 holds 3073, 2049, 1025 in that order.
  ASSERT_EQ(GetBucketHead(ByNumber, 1), Rec(3073));
  // The tables are not asked for, so the changed heads and links are checked without them in
  // memory.
  ASSERT_TRUE(LockAll(15, false));
  UnlinkHeader(ByNumber, 2049);  // in the middle
  UnlockAll();
  MessageHeader h;
  ASSERT_TRUE(ReadMsgHeader(h, Rec(3073)));
  // The predecessor now skips 2049, while the bucket head stays at 3073.
  EXPECT_EQ(h.NumberHashNext(), Rec(1025));
  // With the caches empty, both lookups have to follow the chain as it is now linked.
  ClearKeyCaches();
  EXPECT_EQ(FindHeader(h, ByNumber, 2049, 0), 0);
  EXPECT_EQ(FindHeader(h, ByNumber, 1025, 0), Rec(1025));

  ASSERT_TRUE(LockAll(15, false));
  UnlinkHeader(ByNumber, 3073);  // the first
  UnlockAll();
  // The first header of a chain has no predecessor, so it is the bucket head that has to change.
  EXPECT_EQ(GetBucketHead(ByNumber, 1), Rec(1025));
  UnlinkHeader(ByNumber, 99);  // not there: nothing changes
  EXPECT_EQ(GetBucketHead(ByNumber, 99), 0);
}

TEST_F(FindHeaderTest, RemoveHeaderLeavesBothChainsAndFreesTheRecord) {
  const int32_t rec = Rec(5);
  ASSERT_TRUE(LockAll(15, false));
  // The number and the thread key are passed along with the record because the header sits in two
  // chains, one for each key.
  RemoveHeader(rec, 5, ThreadKeyOf(5));
  UnlockAll();
  ClearKeyCaches();
  MessageHeader h;
  EXPECT_EQ(FindHeader(h, ByNumber, 5, 0), 0);
  EXPECT_EQ(FindHeader(h, ByThread, ThreadKeyOf(5), 0), 0);
  EXPECT_EQ(FindHeader(h, ByNumber, 2, 0), Rec(2));
  // Freeing does not take the record out of the file: it can still be read and shows the freed
  // status.
  ASSERT_TRUE(ReadMsgHeader(h, rec));
  EXPECT_EQ(h.Status(), kFreedStatus);
  // Reads the stored file header, where the record just freed must stand ahead of the two records
  // that SetUp left free.
  sharedio::ReadHeader(CurrentBase.HeaderFile);
  EXPECT_EQ(CurrentBase.HeaderFile.Header.FreeHead, rec);
}

TEST_F(FindHeaderTest, RecordNumbersOutsideTheFileAreNotTransferred) {
  MessageHeader h;
  // A marker in the buffer: it must survive the refused reads.
  h.SetMsgNumber(77);
  const int32_t count = CountRecords(CurrentBase.HeaderFile);
  // Valid numbers run from 1 to count. The value just past the end matters most, since a write
  // there could make the file grow.
  for (int32_t rec : {0, -1, count + 1, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(rec);
    EXPECT_FALSE(ReadMsgHeader(h, rec));
    EXPECT_FALSE(WriteMsgHeader(h, rec));
    EXPECT_EQ(h.MsgNumber(), 77);
  }
  EXPECT_EQ(CountRecords(CurrentBase.HeaderFile), count);
  // With the base closed nothing is found and nothing is read.
  CloseBase(CurrentBase);
  // Even the right hint must find nothing once the file is closed.
  EXPECT_EQ(FindHeader(h, ByNumber, 5, Rec(5)), 0);
  EXPECT_FALSE(ReadMsgHeader(h, Rec(5)));
  EXPECT_EQ(GetBucketHead(ByNumber, 5), 0);
}

// The sum is narrowed to 16 bits before it is tested: 30000 + 30000 + 5536 is 65536, which becomes
// 0 and clears the flag, while -7 becomes 65529 and sets it. In each case the stored flag is the
// opposite of the expected one, so a flag merely copied from the file would fail.
TEST_F(MessageBaseTest, TallyFlagIsRecomputedOnEveryRead) {
  const struct {
    int16_t t1, t2, t3;
    int stored;
    uint8_t flag;
  } cases[] = {
      {0, 0, 0, 1, 0}, {1, 0, 0, 0, 1}, {1, -1, 0, 1, 0}, {30000, 30000, 5536, 1, 0},
      {0, 0, -7, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t1 << " " << c.t2 << " " << c.t3);
    // Each case opens its own installation, so the state left by the one before has to go first.
    ResetHostLayer();
    bbsfixture::BbsBuilder builder(dir().Sub(std::to_string(c.t1) + "_" + std::to_string(c.t3)));
    builder.UseHostPaths();
    bbsfixture::SubboardSpec& mail = builder.AddSubboard("MAIL");
    mail.tally1 = c.t1;
    mail.tally2 = c.t2;
    mail.tally3 = c.t3;
    mail.stored_tally_flag = c.stored;
    ASSERT_EQ(builder.Write(), kOk) << builder.error();
    SetBbsHome(builder.BbsHome());
    // The configuration and the subboard directory have to be open before OpenMail, which looks
    // the name up there.
    ASSERT_TRUE(OpenHostConfig(kConfigPart));
    ASSERT_TRUE(OpenDirectory(kSubboards, ""));
    ASSERT_TRUE(OpenMail());
    EXPECT_EQ(CurrentBase.header.TallyFlag(), c.flag);
    CloseBase(CurrentBase);
  }
}

TEST_F(MessageBaseTest, SubboardHeaderIsWrittenAtOnceOrAtTheOutermostRelease) {
  Add(1);
  Add(2);
  OpenAll();
  // Reads the message count from the file and not from the copy in memory. The subboard header
  // starts at 12 and the count is 83 bytes into it, so at offset 95.
  auto stored_count = [&] {
    const std::string hdr = HdrBytes();
    return util::DecodeI32(reinterpret_cast<const uint8_t*>(hdr.data()) + 12 + 83);
  };
  ASSERT_EQ(CurrentBase.header.MsgCount(), 2);
  const std::string original = HdrBytes();
  CurrentBase.header.SetMsgCount(9);
  SaveSubboardHeader(CurrentBase);  // no hold: written now
  EXPECT_EQ(stored_count(), 9);
  // Every other byte of the file is carried as it was.
  std::string expected = original;
  // Changes just the four bytes of the count in the old image; the whole file is then compared
  // with it.
  util::EncodeI32(reinterpret_cast<uint8_t*>(expected.data()) + 12 + 83, 9);
  EXPECT_EQ(HdrBytes(), expected);

  ASSERT_TRUE(LockAll(15, false));
  // A second level on the .HDR file, so the UnlockBase below is a nested release and must leave
  // the file at 9.
  ASSERT_TRUE(LockBase(15, false));
  CurrentBase.header.SetMsgCount(8);
  SaveSubboardHeader(CurrentBase);
  EXPECT_TRUE(CurrentBase.HeaderChanged);
  UnlockBase();
  EXPECT_EQ(stored_count(), 9);
  UnlockAll();
  EXPECT_EQ(stored_count(), 8);

  // The outermost hold takes a fresh copy of what another node wrote.
  ASSERT_EQ(bbs().SetSubboardHeaderField("MAIL", 83, 42), kOk);
  // Taking the outermost hold replaces the 8 in memory by the 42 in the file. Working on the old
  // copy would undo the other node's change at the next write.
  ASSERT_TRUE(LockBase(15, false));
  EXPECT_EQ(CurrentBase.header.MsgCount(), 42);
  // Cleared when the hold begins, so the release that follows does not write the subboard header.
  EXPECT_FALSE(CurrentBase.HeaderChanged);
  UnlockBase();
  EXPECT_EQ(stored_count(), 42);
}

TEST_F(MessageBaseTest, FreeTextChainFreesOwnBlocksAndCountsSharedOnesDown) {
  Add(1, {Line("first message")});
  Add(2, {Line("second message")}).share_text_of = 1;
  Add(3, {Line(std::string(200, 'a')), Line(std::string(200, 'b'))});
  Add(4, {Line("looping")});
  OpenAll();
  const std::vector<int32_t> own = bbs().TextBlocksOf("MAIL", 1);
  const std::vector<int32_t> second = bbs().TextBlocksOf("MAIL", 2);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(second.size(), 2u);  // its own block, then message 1's
  ASSERT_EQ(second[1], own[0]);

  // Message 2's own block is freed and the shared one stays, so the answer is false: the text is
  // not wholly gone.
  EXPECT_FALSE(FreeTextChain(CurrentBase.TextFile, second[0]));
  EXPECT_EQ(FreeBlocks().front(), second[0]);
  TextBlock block;
  ASSERT_TRUE(ReadRecordInto(CurrentBase.TextFile, own[0], block.data(), TextBlock::kSize));
  // Two messages counted on this block before; one is left.
  EXPECT_EQ(block.RefCount(), 1);
  std::unique_ptr<LineList> lines;
  ReadMessageLines(own[0], lines, true);
  EXPECT_EQ(lines->lines, std::vector<std::string>{"first message"});

  // An unshared chain goes to the free chain whole, last block first.
  const std::vector<int32_t> third = bbs().TextBlocksOf("MAIL", 3);
  // 400 characters do not fit into one block of 256 bytes.
  ASSERT_GE(third.size(), 2u);
  EXPECT_TRUE(FreeTextChain(CurrentBase.TextFile, third[0]));
  const std::vector<int32_t> free_now = FreeBlocks();
  // A freed block becomes the new head of the free chain, so blocks freed in the order p, q are
  // found as q, p.
  EXPECT_EQ(std::vector<int32_t>(free_now.begin(), free_now.begin() + third.size()),
            std::vector<int32_t>(third.rbegin(), third.rend()));

  // No text: nothing changes.
  const std::string before = MsgBytes();
  // Block 0 is not a record, so the loop does not run and the answer stays true.
  EXPECT_TRUE(FreeTextChain(CurrentBase.TextFile, 0));
  EXPECT_EQ(MsgBytes(), before);
}

TEST_F(MessageBaseTest, FreeTextChainOfALoopFreesEachBlockOnce) {
  Add(1, {Line(std::string(240, 'x')), Line(std::string(240, 'y')), Line("z")});
  Add(2);
  WriteBbs();
  // The damage goes into the written file, so it must come after WriteBbs and before the base is
  // opened.
  ASSERT_EQ(bbs().MakeTextChainLoop("MAIL", 1), kOk);
  OpenScanFiles();
  ASSERT_TRUE(OpenMail());
  const std::vector<int32_t> chain = bbs().TextBlocksOf("MAIL", 1);
  const size_t free_before = FreeBlocks().size();
  // The answer is true because the walk notices the repeated block before reading it. Had it read
  // the block, it would have found the freed status it had just set itself and answered false.
  EXPECT_TRUE(FreeTextChain(CurrentBase.TextFile, chain[0]));
  const std::vector<int32_t> free_now = FreeBlocks();
  EXPECT_EQ(free_now.size(), free_before + chain.size());
  EXPECT_EQ(std::set<int32_t>(free_now.begin(), free_now.end()).size(), free_now.size());
}

// A chain that runs into a block already on the free chain (a damaged
// base, or a node that freed it meanwhile): that block's links are stale,
// so following them could free another message's text.
TEST_F(MessageBaseTest, FreeTextChainStopsAtABlockThatIsAlreadyFree) {
  // With a fill of 150 the 200 characters spread over two blocks, which gives the chain a last
  // block to patch.
  Add(1, {Line(std::string(200, 'x')), Line("y")}).block_fill = 150;
  Add(2, {Line("keep me")});
  Mail().free_text_blocks = 2;
  WriteBbs();
  const std::vector<int32_t> first = bbs().TextBlocksOf("MAIL", 1);
  const std::vector<int32_t> other = bbs().TextBlocksOf("MAIL", 2);
  const std::vector<int32_t> freed = bbs().FreeTextBlocks("MAIL");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_FALSE(freed.empty());
  auto offset = [&](int32_t block) { return bbs().RecordOffset(FileKind::kMsg, "MAIL", block); };
  // Message 1's last block leads into a free block whose stale link names
  // message 2's block.
  ASSERT_EQ(bbs().PatchI32(FileKind::kMsg, "MAIL", offset(first[1]) + 252, freed[0]), kOk);
  ASSERT_EQ(bbs().PatchI32(FileKind::kMsg, "MAIL", offset(freed[0]) + 252, other[0]), kOk);
  OpenScanFiles();
  ASSERT_TRUE(OpenMail());
  const size_t free_before = FreeBlocks().size();

  EXPECT_FALSE(FreeTextChain(CurrentBase.TextFile, first[0]));
  const std::vector<int32_t> free_now = FreeBlocks();
  // Message 1's two blocks were freed before the walk met the block that was already free.
  EXPECT_EQ(free_now.size(), free_before + 2);
  // Message 2's block must not have been reached through the stale link.
  EXPECT_EQ(std::set<int32_t>(free_now.begin(), free_now.end()).count(other[0]), 0u);
  TextBlock block;
  ASSERT_TRUE(ReadRecordInto(CurrentBase.TextFile, freed[0], block.data(), TextBlock::kSize));
  EXPECT_EQ(block.RefCount(), kFreedStatus);
  std::unique_ptr<LineList> lines;
  ReadMessageLines(other[0], lines, true);
  EXPECT_EQ(lines->lines, std::vector<std::string>{"keep me"});
}

TEST_F(MessageBaseTest, FreeTextChainWithoutTheLockChangesNothing) {
  Add(1);
  OpenAll();
  const std::string before = MsgBytes();
  sharedio::MultinodeLocking = true;
  platform::FaultEnv env;
  // The failure repeats without end, so the retries fail as well and the hold is given up.
  env.FailNext(Op::kLock, kLockViolation, -1);
  platform::ScopedEnv scoped(&env);
  // Nothing was released, so the caller must keep the attachment.
  EXPECT_FALSE(FreeTextChain(CurrentBase.TextFile, bbs().TextBlocksOf("MAIL", 1)[0]));
  EXPECT_NE(env.console_out.find("LOCK Error 33 on file "), std::string::npos);
  EXPECT_EQ(MsgBytes(), before);
}

TEST_F(MessageBaseTest, OpenBaseOpensTheRequestedFilesInOrder) {
  Add(1);
  Mail().write_msg = false;
  bbs().AddSubboard("GENERAL");
  WriteBbs();
  OpenScanFiles();
  // The .MSG is missing: the .HDR stays open, the .MBR is assigned but not opened.
  EXPECT_FALSE(OpenMail());
  EXPECT_TRUE(CurrentBase.HeaderFile.IsOpen);
  EXPECT_FALSE(CurrentBase.TextFile.IsOpen);
  EXPECT_FALSE(CurrentBase.MemberFile.IsOpen);
  // The name is assigned before the earlier failure is looked at, so the path is set although the
  // file stays closed.
  EXPECT_NE(CurrentBase.MemberFile.File.path.find("MAIL.MBR"), std::string::npos);

  // An unknown subboard opens nothing.
  CloseBase(CurrentBase);
  // For an unknown name OpenBase returns before it closes anything. Without the CloseBase above,
  // MAIL's .HDR file would still be open at the next check.
  EXPECT_FALSE(OpenBase("NOSUCH", CurrentBase, DefaultOpenParts));
  EXPECT_FALSE(CurrentBase.HeaderFile.IsOpen);

  // Parts choose the files.
  EXPECT_TRUE(OpenBase("GENERAL", CurrentBase, kHeaderPart | kMemberPart));
  EXPECT_TRUE(CurrentBase.HeaderFile.IsOpen);
  EXPECT_FALSE(CurrentBase.TextFile.IsOpen);
  EXPECT_TRUE(CurrentBase.MemberFile.IsOpen);
  EXPECT_EQ(CurrentBase.name, "GENERAL");
  // The sum of the three part bits, 1 + 2 + 4.
  EXPECT_EQ(DefaultOpenParts, 7);
}

TEST_F(MessageBaseTest, RecordsAfterALargerDataStartAreFound) {
  // Moves the first record beyond the smallest allowed start. The layout check accepts that, and
  // record positions have to come from the file header and not from the constants.
  bbs().SetExtraDataStart(100);
  Add(1, {Line("hello")});
  Add(2, {Line("world")});
  Mail().AddMember("B");
  OpenAll();
  MessageHeader h;
  ASSERT_EQ(FindHeader(h, ByNumber, 2, 0), Rec(2));
  std::unique_ptr<LineList> lines;
  ReadMessageLines(h.FirstTextBlock(), lines, true);
  EXPECT_EQ(lines->lines, std::vector<std::string>{"world"});
}

// The data start of 4236 is 140 + 4096, where the second bucket table begins; headers may not
// start before 8332. Member records may not start before 16, so 12 is refused too.
TEST_F(MessageBaseTest, BaseFileWithAnImpossibleLayoutStopsAsDamaged) {
  const struct {
    const char* name;
    FileKind kind;
    bool record_size;  // else the data start
    int32_t value;
    const char* file;
  } cases[] = {
      {"header records of 128", FileKind::kHdr, true, 128, "MAIL.HDR"},
      {"header records over the bucket tables", FileKind::kHdr, false, 4236, "MAIL.HDR"},
      {"text blocks of 512", FileKind::kMsg, true, 512, "MAIL.MSG"},
      {"member records of 256", FileKind::kMbr, true, 256, "MAIL.MBR"},
      {"members over the tree header", FileKind::kMbr, false, 12, "MAIL.MBR"},
  };
  Add(1);
  WriteBbs();
  OpenScanFiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = HostPath(c.kind, "MAIL");
    // Kept and written back at the end of the case, so that the next one meets a single damaged
    // file.
    const std::string good = platform::ReadBytes(path);
    if (c.record_size) {
      ASSERT_EQ(bbs().SetRecordSize(c.kind, "MAIL", static_cast<uint16_t>(c.value)), kOk);
    } else {
      ASSERT_EQ(bbs().SetDataStart(c.kind, "MAIL", c.value), kOk);
    }
    // The open runs in a child process, because damage ends the program. Console output is sent to
    // stderr, where the death test looks for its pattern. If OpenMail returned, the exit code
    // would be 0 and the test would fail.
    EXPECT_EXIT(
        {
          ConsoleToStderr console;
          platform::ScopedEnv scoped(&console);
          OpenMail();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), std::string("READ Error 100 on file .*") + c.file);
    platform::WriteBytes(path, good);
  }
}

TEST_F(MessageBaseTest, LockAllReleasesWhatItTookWhenALaterLockFails) {
  Add(1);
  OpenAll();
  sharedio::MultinodeLocking = true;
  // The number of locks that succeed before the failures start. LockAll takes .HDR, .MSG and .MBR
  // in that order, so 1 stops it at the text file and 2 at the member file.
  for (int skip : {1, 2}) {
    SCOPED_TRACE(skip == 1 ? "text file" : "member file");
    platform::FaultEnv env;
    env.FailNext(Op::kLock, kLockViolation, -1, skip);
    platform::ScopedEnv scoped(&env);
    EXPECT_FALSE(LockAll(15, true));
    EXPECT_EQ(CurrentBase.HeaderFile.LockDepth, 0);
    EXPECT_EQ(CurrentBase.TextFile.LockDepth, 0);
    EXPECT_EQ(CurrentBase.MemberFile.LockDepth, 0);
    // LockBase had loaded the tables already; giving the hold back must drop them as well.
    EXPECT_FALSE(BucketTablesLoaded());
    // As many unlocks as locks taken: one for .HDR, or two for .HDR and .MSG.
    EXPECT_EQ(env.Calls(Op::kUnlock), skip);
    EXPECT_NE(env.console_out.find(skip == 1 ? "MAIL.MSG" : "MAIL.MBR"), std::string::npos);
  }
}

TEST_F(MessageBaseTest, ExitActionWritesBackAHoldCutShort) {
  Add(1);
  Add(2);
  WriteBbs();
  const int32_t rec = Rec(2);
  // The child ends in the middle of a hold, with a changed header record and a changed bucket head
  // still to be written. The exit action from InitMessageBase closes the base, which writes back
  // the tables first and then the cached records.
  EXPECT_EXIT(
      {
        ResetHostLayer();
        InitMessageBase();
        OpenScanFiles();
        OpenMail();
        LockAll(15, true);
        MessageHeader h;
        ReadMsgHeader(h, rec);
        h.SetSubject("changed under the hold");
        WriteMsgHeader(h, rec);
        SetBucketHead(ByNumber, 9, rec);
        platform::Terminate(3);
      },
      ::testing::ExitedWithCode(3), "");
  // The child shares no memory with this process, so what is read from here on can have come from
  // the files alone.
  ResetHostLayer();
  OpenScanFiles();
  ASSERT_TRUE(OpenMail());
  MessageHeader h;
  ASSERT_TRUE(ReadMsgHeader(h, rec));
  EXPECT_EQ(h.Subject(), "changed under the hold");
  EXPECT_EQ(GetBucketHead(ByNumber, 9), rec);
}

}  // namespace
}  // namespace vantor::host
