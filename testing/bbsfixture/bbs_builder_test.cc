// The builder's output read back by the small readers of test_reader.h:
// every field and chain where the formats put it.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/platform/test_dir.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/file_io.h"
#include "testing/bbsfixture/test_reader.h"
#include "util/coding.h"

namespace vantor::bbsfixture {
namespace {

using testing::FindRecord;
using testing::FreeChain;
using testing::Header;
using testing::Image;
using testing::LoadShared;
using testing::ReadHeader;
using testing::ReadLines;
using testing::SubboardField;
using testing::TreeFind;

// Each test gets a fresh directory and a builder over it. The tests describe an installation on
// b_, call WriteOk once and read the files back through Load, so what the builder reports is
// checked against what is on disk.
class BbsBuilderTest : public ::testing::Test {
 protected:
  BbsBuilderTest() : b_(dir_.path()) {}

  // The ASSERT leaves only this helper, not the test that called it. After a failed write the test
  // is marked failed but runs on.
  void WriteOk() { ASSERT_EQ(kOk, b_.Write()) << b_.error(); }
  // This returns a value, so it cannot use ASSERT. A file that fails to load is reported with its
  // path, and the caller still gets an Image.
  Image Load(FileKind kind, const std::string& sub = "") {
    Image f;
    EXPECT_TRUE(LoadShared(b_.HostPath(kind, sub), &f)) << b_.HostPath(kind, sub);
    return f;
  }
  // Looks the message up through the files' own index, not the builder's bookkeeping. Record 0
  // means not found; an empty Header then stands in, so later checks compare against zeros and
  // record 0 is not read.
  Header ByNumber(const Image& hdr, int32_t n) {
    int32_t r = FindRecord(hdr, 0, n);
    EXPECT_NE(0, r) << "message " << n;
    return r ? ReadHeader(hdr, r) : Header{};
  }

  // dir_ must stay declared before b_: members are built in declaration order, and b_ is
  // constructed from dir_.path().
  platform::TestDir dir_;
  BbsBuilder b_;
};

TEST_F(BbsBuilderTest, ConfigurationInHostAndDrivePaths) {
  struct Case {
    bool drive;
    std::string home, data;
  } cases[] = {
      {false, dir_.path() + "/", dir_.path() + "/DATA/"},
      {true, "C:\\SLBBS\\", "C:\\SLBBS\\DATA\\"},
  };
  // Both passes write under the same directory but do not collide: the host pass puts its home at
  // the top, the drive pass under SLBBS.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive ? "drive" : "host");
    BbsBuilder b(dir_.path());
    // The lower case letter is deliberate input: the home directory and the environment name are
    // both expected with a capital C.
    if (c.drive) b.UseDrivePaths('c');
    b.config().NodeCount = 3;
    b.config().NodeNumber = 2;
    b.config().delay_method = 2;
    b.AddSubboard("MAIL");
    ASSERT_EQ(kOk, b.Write()) << b.error();
    EXPECT_EQ(c.home, b.BbsHome());
    std::string cfg;
    ASSERT_TRUE(platform::ReadBytes(b.HostPath(FileKind::kConfig), &cfg));
    // Fatal, because the raw pointer reads below are not bounds checked. The furthest one is a
    // string of up to 79 characters at 6209.
    ASSERT_EQ(6858u, cfg.size());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cfg.data());
    EXPECT_EQ(2, util::DecodeI16(p + 57));
    EXPECT_EQ(3, util::DecodeI16(p + 59));
    EXPECT_EQ(250, util::DecodeI16(p + 61));
    // A length byte and 45 characters fill 155 to 200, so the next string starts at 201. In host
    // form the directory's path plus "/DATA/" has to fit in those 45, which leaves 39 for the test
    // directory.
    EXPECT_EQ(c.data, util::DecodeLStr(p + 155, 45));
    EXPECT_EQ("", util::DecodeLStr(p + 201, 85));
    EXPECT_EQ(2, p[816]);
    EXPECT_EQ(b.AttachDir(), util::DecodeLStr(p + 6209, 79));
    // A byte no field owns holds the filler, not zero.
    EXPECT_EQ(FillerByte(FileKind::kConfig, 0, 100), p[100]);
    std::string nodes;
    ASSERT_TRUE(platform::ReadBytes(b.HostPath(FileKind::kNodes), &nodes));
    // One 128-byte record more than NodeCount: 3 nodes give 512 bytes.
    EXPECT_EQ(4u * 128, nodes.size());
    if (c.drive) {
      // Fatal, since element 0 is read next. With drive paths the files name C: while HostPath
      // still leads into the test directory.
      ASSERT_EQ(1u, b.Environment().size());
      EXPECT_EQ("VANTOR_DRIVE_C", b.Environment()[0].first);
      EXPECT_EQ(dir_.path() + "/SLBBS/CONFIG.SL2", b.HostPath(FileKind::kConfig));
      EXPECT_EQ(dir_.path() + "/SLBBS/MSGS/MAIL.HDR",
                b.HostPath(FileKind::kHdr, "MAIL"));
    } else {
      EXPECT_TRUE(b.Environment().empty());
    }
  }
}

// Thread links hold ThreadKeys, not message numbers or record numbers, so every expectation goes
// through key().
TEST_F(BbsBuilderTest, ThreadStartWithRepliesInThreadOrder) {
  SubboardSpec& s = b_.AddSubboard("MAIL");
  s.AddMessage("Ann", "Bob", "Start", {Line("one")});          // 1
  s.AddReply(1, "Bob", "Ann", "Re: Start", {Line("two")});      // 2
  s.AddReply(1, "Cid", "Ann", "Re: Start", {Line("three")});    // 3
  s.AddReply(2, "Ann", "Bob", "Re: Re: Start", {Line("four")}); // 4
  s.AddMessage("Dee", "Ann", "Other", {Line("five")});          // 5
  WriteOk();
  Image hdr = Load(FileKind::kHdr, "MAIL");
  std::map<int32_t, Header> h;
  for (int n = 1; n <= 5; ++n) h[n] = ByNumber(hdr, n);
  auto key = [&](int n) { return h[n].ThreadKey; };
  EXPECT_EQ(kAutoThreadKeyBase + 3, key(1));
  // Depth first: 1, 2, 4 (the reply to 2), then 3.
  const int order[] = {1, 2, 4, 3};
  // For i = 2, message 4, the previous link is key(2) and the next is key(3). The two ends of the
  // thread hold 0.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("position " + std::to_string(i));
    const Header& m = h[order[i]];
    EXPECT_EQ(i > 0 ? key(order[i - 1]) : 0, m.PrevInThread);
    EXPECT_EQ(i < 3 ? key(order[i + 1]) : 0, m.NextInThread);
    EXPECT_EQ(key(1), m.ThreadRoot);
  }
  EXPECT_EQ(0, h[1].ReplyTo);
  EXPECT_EQ(key(1), h[2].ReplyTo);
  EXPECT_EQ(key(1), h[3].ReplyTo);
  EXPECT_EQ(key(2), h[4].ReplyTo);
  // Only direct replies count: message 1 has 2 and 3, while 4 belongs to message 2.
  EXPECT_EQ(2, h[1].ReplyCount);
  EXPECT_EQ(1, h[2].ReplyCount);
  // The last direct reply, not the newest message of the thread: for message 1 that is 3, although
  // 4 was added later.
  EXPECT_EQ(key(3), h[1].LastReply);
  EXPECT_EQ(key(4), h[2].LastReply);
  EXPECT_EQ(key(3), h[3].LastReply);  // no replies: its own key
  // A message that replies to nothing is the root of its own thread and is not linked to the
  // thread before it.
  EXPECT_EQ(key(5), h[5].ThreadRoot);
  EXPECT_EQ(0, h[5].PrevInThread);
}

TEST_F(BbsBuilderTest, BucketChainsSubboardListAndGaps) {
  SubboardSpec& s = b_.AddSubboard("MAIL");
  // 5, 1029 and 2053 share ByNumber bucket 5; explicit keys share a
  // ByThread bucket too.
  const int32_t numbers[] = {5, 9, 1029, 2053};
  // Buckets are the value modulo 1024. Keys 3079, 7 and 1031 fall in bucket 7, and 11 stands
  // apart. They are out of step with the message numbers so that the two chains need different
  // orders.
  const int32_t keys[] = {1024 * 3 + 7, 11, 7, 1024 + 7};
  for (int i = 0; i < 4; ++i) {
    MessageSpec& m = s.AddMessage("A", "B", "S", {Line("x")});
    m.number = numbers[i];
    m.thread_key = keys[i];
  }
  s.free_header_records = 3;
  s.record_shuffle_seed = 77;
  WriteOk();
  Image hdr = Load(FileKind::kHdr, "MAIL");
  ASSERT_EQ(256, hdr.record_size);
  // Two tables of 1024 four-byte heads follow the first 140 bytes: ByNumber at 140, ByThread at
  // 4236, and records from 140 + 2 * 4096 = 8332.
  ASSERT_EQ(8332, hdr.data_start);
  // Four messages and three free records; the count covers both.
  EXPECT_EQ(7, hdr.count);

  // The chain of bucket 5 by number: 2053, 1029, 5.
  std::vector<int32_t> chain;
  // The size limit ends the walk if a broken chain loops; the comparison below then fails instead
  // of the test hanging.
  for (int32_t r = hdr.I32(140 + 4 * 5); r != 0 && chain.size() < 10;
       r = ReadHeader(hdr, r).NumberHashNext)
    chain.push_back(ReadHeader(hdr, r).MsgNumber);
  EXPECT_EQ((std::vector<int32_t>{2053, 1029, 5}), chain);
  chain.clear();
  for (int32_t r = hdr.I32(4236 + 4 * 7); r != 0 && chain.size() < 10;
       r = ReadHeader(hdr, r).ThreadHashNext)
    chain.push_back(ReadHeader(hdr, r).ThreadKey);
  // Key 3079 belongs to the first message added and still leads, so a chain runs by falling value
  // and not by last added.
  EXPECT_EQ((std::vector<int32_t>{1024 * 3 + 7, 1024 + 7, 7}), chain);
  EXPECT_EQ(0, hdr.I32(140 + 4 * 6));  // an empty bucket

  // The subboard list in ascending order, with hints to the next record.
  EXPECT_EQ(4, SubboardField(hdr, 83));
  EXPECT_EQ(5, SubboardField(hdr, 91));
  EXPECT_EQ(2053, SubboardField(hdr, 95));
  EXPECT_EQ(FindRecord(hdr, 0, 2053), SubboardField(hdr, 114));
  std::vector<int32_t> list;
  int32_t prev = 0;
  // The list links by message number, so each step goes through the index again. The hint is a
  // record number that must agree with that lookup; the last message has no next and is skipped.
  for (int32_t n = SubboardField(hdr, 91); n != 0 && list.size() < 10;) {
    Header m = ByNumber(hdr, n);
    EXPECT_EQ(prev, m.PrevNumber);
    if (m.NextNumber != 0) {
      EXPECT_EQ(FindRecord(hdr, 0, m.NextNumber), m.NextNumberHint);
    }
    list.push_back(n);
    prev = n;
    n = m.NextNumber;
  }
  EXPECT_EQ((std::vector<int32_t>{5, 9, 1029, 2053}), list);
  EXPECT_EQ(0, FindRecord(hdr, 0, 6));  // a gap

  // Free records: 0xFF, on the chain, and the builder says which.
  std::vector<int32_t> free_chain = FreeChain(hdr);
  EXPECT_EQ(3u, free_chain.size());
  // Compares order as well as content: the builder must list free records as the chain visits
  // them.
  EXPECT_EQ(b_.FreeHeaderRecords("MAIL"), free_chain);
  for (int32_t r : free_chain) EXPECT_EQ(0xFF, ReadHeader(hdr, r).status);
  // Shuffled: the records do not simply follow the numbers.
  std::vector<int32_t> recs;
  for (int32_t n : numbers) recs.push_back(b_.HeaderRecordOf("MAIL", n));
  // This rests on the seed. Another seed could happen to leave these four in rising order and fail
  // the check.
  EXPECT_FALSE(std::is_sorted(recs.begin(), recs.end()));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(FindRecord(hdr, 0, numbers[i]), recs[i]);
}

// Recipients match without regard to case, and an alias counts as its user, so messages 1, 3 and 5
// form one chain for Bob Jones.
TEST_F(BbsBuilderTest, MailboxChainsMembersAndAliases) {
  b_.AddUser("Ann Smith");
  b_.AddUser("Bob Jones");
  b_.AddAlias("Bob Jones", "Bobby");
  SubboardSpec& s = b_.AddSubboard("MAIL");
  s.AddMember("Ann Smith");
  s.AddMember("Bob Jones");
  s.AddMessage("X", "Bob Jones", "1", {});  // 1
  s.AddMessage("X", "ann smith", "2", {});  // 2
  s.AddMessage("X", "Bobby", "3", {});      // 3: through the alias
  s.AddMessage("X", "UUCP", "4", {});       // 4: no member
  s.AddMessage("X", "BOB JONES", "5", {});  // 5
  s.AddMessage("X", "UUCP", "6", {});       // 6
  WriteOk();
  Image hdr = Load(FileKind::kHdr, "MAIL");
  Image mbr = Load(FileKind::kMbr, "MAIL");
  Image alias = Load(FileKind::kAlias);
  ASSERT_EQ(128, mbr.record_size);

  // The alias is the tree's key at offset 43; the real name sits before it at 17, in capitals,
  // taking a length byte and 25 characters.
  int32_t a = TreeFind(alias, 43, 25, "Bobby");
  ASSERT_NE(0, a);
  EXPECT_EQ("BOB JONES", alias.RecLStr(a, 17, 25));
  EXPECT_EQ(a, b_.AliasRecordOf("Bobby"));

  struct Box {
    std::string member;
    std::vector<int32_t> mail;
  } boxes[] = {{"BOB JONES", {1, 3, 5}}, {"ANN SMITH", {2}}};
  for (const Box& box : boxes) {
    SCOPED_TRACE(box.member);
    int32_t m = TreeFind(mbr, 17, 25, box.member);
    ASSERT_NE(0, m);
    EXPECT_EQ(m, b_.MemberRecordOf("MAIL", box.member));
    // The member record holds the first and last message numbers, then the header record of the
    // last. For BOB JONES these are 1, 5 and the record of 5.
    EXPECT_EQ(box.mail.front(), mbr.RecI32(m, 53));
    EXPECT_EQ(box.mail.back(), mbr.RecI32(m, 57));
    EXPECT_EQ(FindRecord(hdr, 0, box.mail.back()), mbr.RecI32(m, 61));
    for (size_t i = 0; i < box.mail.size(); ++i) {
      Header h = ByNumber(hdr, box.mail[i]);
      // For message 3 the neighbours are 1 and 5. Links are message numbers with 0 at both ends,
      // and the hint is the next message's record, or 0 when there is none.
      EXPECT_EQ(i > 0 ? box.mail[i - 1] : 0, h.PrevForRecipient);
      int32_t next = i + 1 < box.mail.size() ? box.mail[i + 1] : 0;
      EXPECT_EQ(next, h.NextForRecipient);
      EXPECT_EQ(next ? FindRecord(hdr, 0, next) : 0, h.NextForRecipientHint);
    }
  }
  // Mail to someone who is no member is chained by name all the same.
  EXPECT_EQ(6, ByNumber(hdr, 4).NextForRecipient);
  EXPECT_EQ(4, ByNumber(hdr, 6).PrevForRecipient);
}

TEST_F(BbsBuilderTest, TextAcrossBlocksSharedBlocksAndCodings) {
  SubboardSpec& s = b_.AddSubboard("MAIL");
  std::vector<TextLine> lines = {
      Line("alice@example.com"),
      Line("the thing is interesting", kExpansion),
      Line("a b c d e f", kSpaceMarks),
      Line(std::string(40, '-'), kRuns),
      Line("and then you and the other thing  ", kSpaceMarks | kExpansion | kRuns),
      Line(""),
      Line(std::string(200, 'w')),
  };
  MessageSpec& m1 = s.AddMessage("A", "B", "long", lines);
  m1.block_fill = 7;  // lines run over many block boundaries
  m1.attach_name = "FILE.ZIP";
  m1.attach_kept = true;
  MessageSpec& m2 = s.AddMessage("A", "B", "forward", {Line("see below")});
  // Names message 1 by number. Its blocks are linked in after this message's own block and not
  // copied.
  m2.share_text_of = 1;
  MessageSpec& m3 = s.AddMessage("A", "B", "partial", {Line("kept"), Line("lost")});
  // Without the closing carriage return the last line is unfinished, and the reader is expected to
  // drop "lost" and return only "kept".
  m3.final_cr = false;
  s.AddMessage("A", "B", "empty", {});
  s.free_text_blocks = 2;
  WriteOk();
  Image hdr = Load(FileKind::kHdr, "MAIL");
  Image msg = Load(FileKind::kMsg, "MAIL");
  ASSERT_EQ(256, msg.record_size);

  std::vector<std::string> want;
  for (const TextLine& l : lines) want.push_back(l.text);
  std::vector<int32_t> blocks1, blocks2;
  Header h1 = ByNumber(hdr, 1);
  EXPECT_EQ(want, ReadLines(msg, h1.FirstTextBlock, &blocks1));
  // The 200 w's alone fill 28 blocks of 7 bytes and part of another.
  EXPECT_GT(blocks1.size(), 20u);
  EXPECT_EQ(b_.TextBlocksOf("MAIL", 1), blocks1);
  EXPECT_EQ("FILE.ZIP", h1.AttachName);
  EXPECT_EQ(1, h1.AttachKept);
  std::string attached;
  // AttachDir gives the directory as the installation writes it; HostDir turns it into a host
  // path. The name is appended directly, so that path has to end in a separator.
  EXPECT_TRUE(platform::ReadBytes(b_.HostDir(b_.AttachDir()) + "FILE.ZIP", &attached));

  // Message 2's chain: its own block, then all of message 1's.
  std::vector<std::string> want2 = {"see below"};
  want2.insert(want2.end(), want.begin(), want.end());
  EXPECT_EQ(want2, ReadLines(msg, ByNumber(hdr, 2).FirstTextBlock, &blocks2));
  ASSERT_EQ(blocks1.size() + 1, blocks2.size());
  // Byte 0 of a block counts the messages using it: 1 for message 2's own block, 2 for each shared
  // one. In a free block the same byte is 0xFF.
  EXPECT_EQ(1, msg.RecU8(blocks2[0], 0));
  for (int32_t b : blocks1) EXPECT_EQ(2, msg.RecU8(b, 0)) << "block " << b;

  EXPECT_EQ((std::vector<std::string>{"kept"}),
            ReadLines(msg, ByNumber(hdr, 3).FirstTextBlock));
  EXPECT_EQ(0, ByNumber(hdr, 4).FirstTextBlock);
  std::vector<int32_t> free_blocks = FreeChain(msg);
  EXPECT_EQ(2u, free_blocks.size());
  for (int32_t b : free_blocks) EXPECT_EQ(0xFF, msg.RecU8(b, 0));

  // Each coding is really in the stored bytes.
  std::string stored = msg.RecLStr(blocks1[0], 1, 250);
  EXPECT_EQ(7u, stored.size());
  std::string all;
  // Joined before searching, because with 7 bytes to a block a coded sequence may be split between
  // two of them.
  for (int32_t b : blocks1) all += msg.RecLStr(b, 1, 250);
  EXPECT_NE(std::string::npos, all.find("\r\x04\x1c"));       // expansion
  // The byte after the carriage return selects the coding. Here 0x28 is the run length, 40,
  // followed by the repeated character.
  EXPECT_NE(std::string::npos, all.find("\r\x01\x28-"));      // a run of 40
  // The first letter of "a b c d e f" carries the high bit, which stands for the space after it.
  EXPECT_NE(std::string::npos, all.find(std::string("\r\x02") + char('a' + 128)));
}

TEST_F(BbsBuilderTest, NameTreesOfTheDirectoryAndItsIndexCache) {
  const char* names[] = {"MAIL", "BULLETIN", "TECH", "MAILBAG", "ADS", "ZED"};
  for (const char* n : names) b_.AddSubboard(n, std::string("M\\") + n);
  // Keeps the entry in the list and its trees but writes no message files, which the stat call
  // below confirms.
  b_.FindSubboard("MAILBAG")->write_base = false;
  b_.SetSqx(SqxState::kNewer);
  WriteOk();
  Image list = Load(FileKind::kSubboardList);
  EXPECT_EQ(160, list.record_size);
  EXPECT_EQ(6, list.I32(20));
  for (const char* n : names) {
    SCOPED_TRACE(n);
    // The names were added out of alphabetical order, so finding all six shows that each can be
    // reached by comparisons from the root.
    int32_t r = TreeFind(list, 17, 8, n);
    ASSERT_NE(0, r);
    EXPECT_EQ(r, b_.SubboardRecordOf(n));
    // The directory was given with a backslash and relative to the home; it is stored in full, in
    // host form, with a closing slash.
    EXPECT_EQ(b_.BbsHome() + "M/" + n + "/", list.RecLStr(r, 26, 81));
  }
  EXPECT_EQ(0x21, list.RecU8(TreeFind(list, 17, 8, "MAIL"), 108));
  struct stat st;
  EXPECT_NE(0, ::stat(b_.HostPath(FileKind::kHdr, "MAILBAG").c_str(), &st));

  // The .SQX: the tree in order, newer than the list.
  std::string sqx;
  ASSERT_TRUE(platform::ReadBytes(b_.HostPath(FileKind::kSubboardSqx), &sqx));
  ASSERT_EQ(6u * 16, sqx.size());
  std::vector<std::string> order;
  for (size_t i = 0; i < 6; ++i) {
    // An entry is 16 bytes: the list record number in two bytes, then the name with its length
    // byte.
    const uint8_t* e = reinterpret_cast<const uint8_t*>(sqx.data()) + 16 * i;
    std::string n = util::DecodeLStr(e + 2, 8);
    EXPECT_EQ(TreeFind(list, 17, 8, n), util::DecodeU16(e));
    order.push_back(n);
  }
  EXPECT_EQ((std::vector<std::string>{"ADS", "BULLETIN", "MAIL", "MAILBAG",
                                      "TECH", "ZED"}),
            order);
  struct stat a, q;
  ASSERT_EQ(0, ::stat(b_.HostPath(FileKind::kSubboardList).c_str(), &a));
  ASSERT_EQ(0, ::stat(b_.HostPath(FileKind::kSubboardSqx).c_str(), &q));
  // st_mtime counts whole seconds, so the cache must be stamped at least one second later than the
  // list.
  EXPECT_GT(q.st_mtime, a.st_mtime);
}

TEST_F(BbsBuilderTest, LowerCaseNamesAndExtraDataStart) {
  b_.UseLowerCaseNames();
  b_.SetExtraDataStart(100);
  b_.AddSubboard("MAIL").AddMessage("A", "B", "S", {Line("x")});
  WriteOk();
  EXPECT_EQ(dir_.path() + "/msgs/mail.hdr", b_.HostPath(FileKind::kHdr, "MAIL"));
  Image hdr = Load(FileKind::kHdr, "MAIL");
  // The extra 100 bytes move the records, not the tables: 8332 becomes 8432, and the text file's
  // 256 becomes 356. Message 1 must still be found through the index.
  EXPECT_EQ(8432, hdr.data_start);
  EXPECT_EQ(1, ByNumber(hdr, 1).MsgNumber);
  EXPECT_EQ(356, Load(FileKind::kMsg, "MAIL").data_start);
  EXPECT_EQ(kFixtureMark, util::DecodeU16(hdr.P(0)));
}

// The calls that describe an installation report nothing themselves; a mistake surfaces when Write
// returns something other than kOk and error() has text.
TEST_F(BbsBuilderTest, MistakesOfUseAreReported) {
  struct Case {
    const char* name;
    // A plain function pointer, so the setups must be lambdas that capture nothing.
    void (*setup)(BbsBuilder&);
  } cases[] = {
      {"falling numbers",
       [](BbsBuilder& b) {
         auto& s = b.AddSubboard("MAIL");
         s.AddMessage("A", "B", "S", {}).number = 5;
         s.AddMessage("A", "B", "S", {}).number = 3;
       }},
      {"reply to a later message",
       [](BbsBuilder& b) { b.AddSubboard("MAIL").AddReply(9, "A", "B", "S", {}); }},
      {"duplicate subboard",
       [](BbsBuilder& b) {
         b.AddSubboard("MAIL");
         b.AddSubboard("MAIL");
       }},
      {"name too long", [](BbsBuilder& b) { b.AddSubboard("MAILBOXES"); }},
      {"line the coder cannot carry",
       [](BbsBuilder& b) {
         // A carriage return ends a stored line, so it cannot be part of one.
         b.AddSubboard("MAIL").AddMessage("A", "B", "S", {Line("a\rb")});
       }},
      {"duplicate ThreadKey",
       [](BbsBuilder& b) {
         auto& s = b.AddSubboard("MAIL");
         s.AddMessage("A", "B", "S", {}).thread_key = 7;
         s.AddMessage("A", "B", "S", {}).thread_key = 7;
       }},
      {"subject too long",
       [](BbsBuilder& b) {
         b.AddSubboard("MAIL").AddMessage("A", "B", std::string(50, 's'), {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case, so one mistake cannot account for the next failure.
    BbsBuilder b(dir_.path());
    c.setup(b);
    EXPECT_NE(kOk, b.Write());
    EXPECT_FALSE(b.error().empty());
  }
  // A host path too long for DataPath.
  BbsBuilder deep(dir_.path() + "/" + std::string(30, 'd'));
  EXPECT_NE(kOk, deep.Write());
  EXPECT_NE(std::string::npos, deep.error().find("DataPath"));
}

TEST_F(BbsBuilderTest, SameSeedSameFiles) {
  platform::TestDir other;
  BbsBuilder b2(other.path());
  DemoSpec wanted;
  wanted.messages = 60;
  wanted.outbound = 15;
  wanted.seed = 9;
  std::string why;
  ASSERT_EQ(kOk, FillDemoInstallation(&b_, wanted, &why));
  ASSERT_EQ(kOk, FillDemoInstallation(&b2, wanted, &why));
  // The two directories have different host paths. Drive paths give both installations the same
  // names for their places.
  b_.UseDrivePaths('C', "\\");
  b2.UseDrivePaths('C', "\\");
  WriteOk();
  ASSERT_EQ(kOk, b2.Write()) << b2.error();
  for (FileKind k : {FileKind::kHdr, FileKind::kMsg, FileKind::kMbr}) {
    std::string x, y;
    ASSERT_TRUE(platform::ReadBytes(b_.HostPath(k, "MAIL"), &x));
    ASSERT_TRUE(platform::ReadBytes(b2.HostPath(k, "MAIL"), &y));
    // Compared as a plain condition so that a failure does not print whole binary files.
    EXPECT_TRUE(x == y);
  }
  Image hdr = Load(FileKind::kHdr, "MAIL");
  int outbound = 0, live = 0;
  // Records are numbered from 1 and count includes the free ones, so those are passed over by
  // status before counting.
  for (int32_t r = 1; r <= hdr.count; ++r) {
    Header h = ReadHeader(hdr, r);
    if (h.status == 0xFF) continue;
    ++live;
    if (h.MailKind == 4) ++outbound;
  }
  EXPECT_EQ(60, live);
  // Outbound messages are part of the 60, not added to them.
  EXPECT_EQ(15, outbound);
}

}  // namespace
}  // namespace vantor::bbsfixture
