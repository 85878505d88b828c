// Damaged BBS files, one structure at a time: every walk ends within a
// bounded number of reads with a clear outcome (not found, the text ends,
// or the damaged-file stop), never a hang or a wild read.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/header_chains.h"
#include "host/host_config.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/test_dir.h"
#include "host/header_index.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/message_text.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/env.h"
#include "testing/platform/fault_env.h"
#include "platform/path_map.h"

namespace vantor::host {
namespace {

using bbsfixture::BbsBuilder;
using bbsfixture::FileKind;
using bbsfixture::Line;

// Counts reads; a walk that would never end is stopped here, loudly,
// instead of hanging the test.
class ReadCountingEnv : public platform::EnvWrapper {
 public:
  explicit ReadCountingEnv(int64_t budget)
      : EnvWrapper(platform::Env::Default()), budget_(budget) {}
  Status Read(platform::Handle h, void* b, uint32_t c, uint32_t* g) override {
    if (++reads_ > budget_) {
      std::fprintf(stderr, "more than %lld reads: a walk does not end\n",
                   static_cast<long long>(budget_));
      std::abort();
    }
    return EnvWrapper::Read(h, b, c, g);
  }
  Status ReadAt(platform::Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override {
    if (++reads_ > budget_) {
      std::fprintf(stderr, "more than %lld reads: a walk does not end\n",
                   static_cast<long long>(budget_));
      std::abort();
    }
    return EnvWrapper::ReadAt(h, o, b, c, g);
  }
  int64_t reads() const { return reads_; }

 private:
  int64_t budget_;
  int64_t reads_ = 0;
};

// A file under its name in any case: the files made here get lower-case
// names.
bool ExistsInAnyCase(const std::string& host_path) {
  std::string mapped;
  return platform::MapPath(platform::Env::Default(), host_path, platform::PathUse::kExisting,
                           &mapped) == kOk;
}

int32_t ThreadKeyOf(int32_t number) { return bbsfixture::kAutoThreadKeyBase + 3 * number; }

class DamagedFilesTest : public BbsTest {
 public:
  // One installation: MAIL with messages 1, 2, 5, 1025 and 2049 (1, 1025
  // and 2049 share a bucket), a text of several blocks, members and
  // aliases; four other subboards.
  static void Populate(BbsBuilder& b) {
    b.UseDrivePaths();
    for (const char* name : {"GENERAL", "MAILBOX", "TECH", "EMAIL"}) b.AddSubboard(name);
    bbsfixture::SubboardSpec& mail = b.AddSubboard("MAIL");
    for (const char* m : {"JOHN DOE", "MARY SMITH", "ALBERT", "ZACK", "BOB"}) mail.AddMember(m);
    b.AddUser("JOHN DOE");
    b.AddUser("MARY SMITH");
    b.AddAlias("MARY SMITH", "Molly");
    b.AddAlias("JOHN DOE", "JD");
    b.AddAlias("JOHN DOE", "Zorro");
    for (int32_t n : {1, 2, 5, 1025, 2049}) {
      bbsfixture::MessageSpec& m = mail.AddMessage(
          "JOHN DOE", "MARY SMITH", "Note",
          {Line("to@example.com"), Line(std::string(200, 'a')), Line(std::string(200, 'b')),
           Line(std::string(200, 'c')), Line("end")});
      m.number = n;
      m.mail_kind = 4;
      m.block_fill = 120;
    }
    mail.free_header_records = 2;
    mail.free_text_blocks = 2;
  }

  bool OpenEverything() {
    SetBbsHome(bbs().BbsHome());
    if (!OpenHostConfig(kConfigPart)) return false;
    OpenUserFiles();
    if (!OpenDirectory(kSubboards, "")) return false;
    return OpenMail();
  }

  // The message numbers found between FirstMsg and LastMsg.
  std::string Scan() {
    std::string found;
    MessageHeader h;
    for (int32_t n = CurrentBase.header.FirstMsg(); n <= CurrentBase.header.LastMsg(); ++n) {
      if (FindHeader(h, ByNumber, n, 0) != 0) found += std::to_string(n) + " ";
    }
    return found;
  }
  std::string Find(KeyKind kind, int32_t key) {
    MessageHeader h;
    return FindHeader(h, kind, key, 0) != 0 ? "found" : "none";
  }
  std::string Lines(int32_t number) {
    MessageHeader h;
    if (FindHeader(h, ByNumber, number, 0) == 0) return "no header";
    std::unique_ptr<LineList> list;
    ReadMessageLines(h.FirstTextBlock(), list, true);
    return std::to_string(list->count()) + " lines";
  }
  std::string Member(const std::string& name) {
    MemberRecord rec;
    int32_t n = 0;
    FindMember(name, &rec, &n);
    return n != 0 ? rec.Name() : "none";
  }
  std::string Alias(const std::string& alias) {
    AliasRecord rec;
    int32_t n = 0;
    FindAlias(alias, &rec, &n);
    return n != 0 ? rec.UserName() : "none";
  }
  std::string CurrentBaseName() {
    return CurrentBase.HeaderFile.IsOpen ? CurrentBase.name : "closed";
  }
  int32_t TextBlock(int32_t number, size_t i) { return bbs().TextBlocksOf("MAIL", number).at(i); }
};

TEST_F(DamagedFilesTest, EachDamagedStructureHasAClearBoundedOutcome) {
  using Self = DamagedFilesTest;
  const struct {
    const char* name;
    std::function<Status(Self&)> damage;
    std::function<std::string(Self&)> action;  // runs after the files are open
    std::string outcome;
    int64_t max_reads;
  } cases[] = {
      {"sound installation", nullptr, [](Self& t) { return t.Scan(); }, "1 2 5 1025 2049 ", 6000},
      {"number chain loops back",
       [](Self& t) { return t.bbs().MakeBucketLoop("MAIL", bbsfixture::KeyKind::kByNumber); },
       // Keys below the chain's smallest walk round the loop.
       [](Self& t) { return t.Find(ByNumber, 1) + " " + t.Find(ByNumber, -1) + " " +
                            t.Find(ByNumber, -1025); },
       "found none none", 60},
      {"thread chain loops back",
       [](Self& t) { return t.bbs().MakeBucketLoop("MAIL", bbsfixture::KeyKind::kByThread); },
       // Thread keys of 1, 1025 and 2049 share bucket 675.
       [](Self& t) { return t.Find(ByThread, ThreadKeyOf(1)) + " " + t.Find(ByThread, 675); },
       "found none", 60},
      {"bucket head beyond the file",
       [](Self& t) { return t.bbs().SetBucketHead("MAIL", bbsfixture::KeyKind::kByNumber, 1, 99999); },
       [](Self& t) { return t.Find(ByNumber, 1) + " " + t.Find(ByNumber, 5); }, "none found", 20},
      {"negative bucket head",
       [](Self& t) { return t.bbs().SetBucketHead("MAIL", bbsfixture::KeyKind::kByNumber, 1, -7); },
       [](Self& t) { return t.Find(ByNumber, 1025); }, "none", 20},
      {"chain link beyond the file",
       [](Self& t) { return t.bbs().SetHeaderField("MAIL", 2049, 9, 1 << 30); },
       [](Self& t) { return t.Find(ByNumber, 2049) + " " + t.Find(ByNumber, 1025); },
       "found none", 20},
      {"text chain loops back",
       [](Self& t) { return t.bbs().MakeTextChainLoop("MAIL", 5); },
       [](Self& t) { return t.Lines(5) + ", " + t.Lines(2); }, "5 lines, 5 lines", 60},
      {"text link beyond the file",
       [](Self& t) { return t.bbs().SetTextBlockNext("MAIL", t.TextBlock(5, 1), 123456); },
       [](Self& t) { return t.Lines(5); }, "2 lines", 30},
      {"negative text link",
       [](Self& t) { return t.bbs().SetTextBlockNext("MAIL", t.TextBlock(5, 0), -1); },
       [](Self& t) { return t.Lines(5); }, "1 lines", 30},
      {"first text block beyond the file",
       [](Self& t) { return t.bbs().SetHeaderField("MAIL", 5, 17, 0x7FFFFFFF); },
       [](Self& t) { return t.Lines(5); }, "0 lines", 30},
      {"text file cut short",
       [](Self& t) {
         return t.bbs().Truncate(FileKind::kMsg, "MAIL",
                                 t.bbs().RecordOffset(FileKind::kMsg, "MAIL", t.TextBlock(5, 1)));
       },
       [](Self& t) { return t.Lines(5); }, "1 lines", 30},
      {"member tree loops back",
       [](Self& t) { return t.bbs().MakeNameTreeLoop(FileKind::kMbr, "MAIL"); },
       [](Self& t) { return t.Member("NOSUCH") + " " + t.Member("AAA") + " " + t.Member("ZZZ"); },
       "none none none", 60},
      {"member tree root beyond the file",
       [](Self& t) { return t.bbs().SetTreeRoot(FileKind::kMbr, "MAIL", 5000); },
       [](Self& t) { return t.Member("JOHN DOE"); }, "none", 10},
      {"alias tree loops back",
       [](Self& t) { return t.bbs().MakeNameTreeLoop(FileKind::kAlias); },
       [](Self& t) { return t.Alias("Nobody") + " " + t.Alias("AAA") + " " + t.Alias("zzz"); },
       "none none none", 60},
      {"alias tree root negative",
       [](Self& t) { return t.bbs().SetTreeRoot(FileKind::kAlias, "", -2); },
       [](Self& t) { return t.Alias("Molly"); }, "none", 10},
      {"subboard tree loops back",
       [](Self& t) { return t.bbs().MakeNameTreeLoop(FileKind::kSubboardList); },
       [](Self& t) { return t.CurrentBaseName(); }, "MAIL", 200},
      {"subboard count far above the tree",
       [](Self& t) { return t.bbs().SetSubboardCount(60000); },
       [](Self& t) { return t.CurrentBaseName(); }, "MAIL", 200},
      {"subboard count negative",
       [](Self& t) { return t.bbs().SetSubboardCount(-1); },
       [](Self& t) { return t.CurrentBaseName(); }, "MAIL", 200},
      {"header file cut inside the records",
       [](Self& t) {
         return t.bbs().Truncate(FileKind::kHdr, "MAIL",
                                 t.bbs().RecordOffset(FileKind::kHdr, "MAIL",
                                                      t.bbs().HeaderRecordOf("MAIL", 5)) + 100);
       },
       [](Self& t) { return t.Find(ByNumber, 5) + " " + t.Find(ByNumber, 2); }, "none found", 20},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    SwitchBuilder(dir().Sub("case" + std::to_string(index++)));
    Populate(bbs());
    WriteBbs();
    if (c.damage) {
      ASSERT_EQ(c.damage(*this), kOk) << bbs().error();
    }
    ReadCountingEnv env(100000);
    platform::ScopedEnv scoped(&env);
    ASSERT_TRUE(OpenEverything());
    const int64_t opened = env.reads();
    EXPECT_EQ(c.action(*this), c.outcome);
    EXPECT_LE(env.reads() - opened, c.max_reads);
    EXPECT_LE(opened, 400);
  }
}

TEST_F(DamagedFilesTest, SubboardTreeThatIndexesNothingFindsNoMail) {
  for (int32_t root : {70000, -1}) {
    SCOPED_TRACE(root);
    ResetHostLayer();
    SwitchBuilder(dir().Sub("root" + std::to_string(root)));
    Populate(bbs());
    WriteBbs();
    ASSERT_EQ(bbs().SetTreeRoot(FileKind::kSubboardList, "", root), kOk);
    ReadCountingEnv env(1000);
    platform::ScopedEnv scoped(&env);
    EXPECT_FALSE(OpenEverything());
    EXPECT_FALSE(CurrentBase.HeaderFile.IsOpen);
  }
}

TEST_F(DamagedFilesTest, BaseFileEndingBeforeItsRecordsStopsAsACorruptFile) {
  const struct {
    FileKind kind;
    int64_t size;
    const char* file;
  } cases[] = {
      {FileKind::kHdr, 100, "MAIL.HDR"},   // inside the subboard header
      {FileKind::kHdr, 5000, "MAIL.HDR"},  // inside the bucket tables
      {FileKind::kMsg, 10, "MAIL.MSG"},   // inside its shared header
      {FileKind::kMbr, 14, "MAIL.MBR"},   // inside the tree root
  };
  Populate(bbs());
  WriteBbs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = HostPath(c.kind, "MAIL");
    const std::string good = platform::ReadBytes(path);
    ASSERT_EQ(bbs().Truncate(c.kind, "MAIL", c.size), kOk);
    EXPECT_EXIT(
        {
          ConsoleToStderr console;
          platform::ScopedEnv scoped(&console);
          OpenEverything();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), std::string("READ Error 100 on file .*") + c.file);
    platform::WriteBytes(path, good);
  }
}

// Directory records too short for the fields read from them (the name,
// the path, IndexByte and IndexFlags): the corrupt-file stop at the open,
// and no index of the damaged file is written on the way out.
TEST_F(DamagedFilesTest, DirectoryRecordsShorterThanTheirFieldsStopAsACorruptFile) {
  const struct {
    FileKind list;
    FileKind sqx;
    uint8_t kind;
    uint16_t record_size;
    const char* file;
  } cases[] = {
      {FileKind::kSubboardList, FileKind::kSubboardSqx, kSubboards,
       DirectoryRecord::kUsedSize - 1, "SUBBOARD.SL2"},
      // Ends just after the path's length byte.
      {FileKind::kSubboardList, FileKind::kSubboardSqx, kSubboards, 27, "SUBBOARD.SL2"},
      {FileKind::kFileDirList, FileKind::kFileDirSqx, kFileDirectories,
       DirectoryRecord::kUsedSize - 1, "FILEDIR.SL2"},
  };
  Populate(bbs());
  bbs().AddFileDirectory("UPLOADS");
  WriteBbs();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.record_size));
    const std::string path = HostPath(c.list);
    const std::string good = platform::ReadBytes(path);
    ASSERT_EQ(bbs().SetRecordSize(c.list, "", c.record_size), kOk);
    EXPECT_EXIT(
        {
          ConsoleToStderr console;
          platform::ScopedEnv scoped(&console);
          SetBbsHome(bbs().BbsHome());
          OpenHostConfig(kConfigPart);
          OpenDirectory(c.kind, "");
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), std::string("READ Error 100 on file .*") + c.file);
    EXPECT_FALSE(ExistsInAnyCase(HostPath(c.sqx)));
    platform::WriteBytes(path, good);
  }

  // Records of exactly the used size hold every field read.
  ASSERT_EQ(bbs().SetRecordSize(FileKind::kSubboardList, "", DirectoryRecord::kUsedSize), kOk);
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  EXPECT_TRUE(OpenDirectory(kSubboards, ""));
  EXPECT_TRUE(ExistsInAnyCase(HostPath(FileKind::kSubboardSqx)));  // the check above sees one
}

// An empty base as another writer may leave it: the data start set beyond
// the end of a file that holds no record yet. That is a base with no
// messages and no members, not a damaged one.
TEST_F(DamagedFilesTest, EmptyBaseFilesEndingAtTheirTablesOpen) {
  bbs().UseDrivePaths();
  bbs().AddSubboard("MAIL");
  WriteBbs();
  const struct {
    FileKind kind;
    int32_t data_start;  // 0: as written
    int64_t size;
  } files[] = {
      {FileKind::kHdr, 8448, 8332},
      {FileKind::kMsg, 0, 12},
      {FileKind::kMbr, 0, 16},
  };
  for (const auto& f : files) {
    if (f.data_start != 0) {
      ASSERT_EQ(bbs().SetDataStart(f.kind, "MAIL", f.data_start), kOk);
    }
    ASSERT_EQ(bbs().Truncate(f.kind, "MAIL", f.size), kOk);
  }
  ASSERT_TRUE(OpenEverything());
  EXPECT_EQ(CurrentBase.header.LastMsg(), 0);
  MessageHeader h;
  EXPECT_EQ(FindHeader(h, ByNumber, 1, 1), 0);
  MemberRecord member;
  int32_t rec = -1;
  FindMember("JOHN DOE", &member, &rec);
  EXPECT_EQ(rec, 0);
  std::unique_ptr<LineList> lines;
  ReadMessageLines(1, lines, true);
  EXPECT_EQ(lines->count(), 0);
}

// A header that addresses no records stops the open as any other damaged
// layout does: the READ error 100 on that file, exit status 2.
TEST_F(DamagedFilesTest, SharedHeaderThatAddressesNoRecordsStopsTheOpen) {
  const struct {
    FileKind kind;
    const char* file;
    bool record_size;  // else the data start
  } cases[] = {
      {FileKind::kHdr, "MAIL.HDR", true}, {FileKind::kMsg, "MAIL.MSG", true},
      {FileKind::kMbr, "MAIL.MBR", true}, {FileKind::kHdr, "MAIL.HDR", false},
      {FileKind::kMsg, "MAIL.MSG", false},
  };
  int at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.record_size ? ", record size 0" : ", data start -1"));
    ResetHostLayer();
    SwitchBuilder(dir().Sub("noaddress" + std::to_string(at++)));
    Populate(bbs());
    WriteBbs();
    if (c.record_size) {
      ASSERT_EQ(bbs().SetRecordSize(c.kind, "MAIL", 0), kOk);
    } else {
      ASSERT_EQ(bbs().SetDataStart(c.kind, "MAIL", -1), kOk);
    }
    EXPECT_EXIT(
        {
          ConsoleToStderr console;
          platform::ScopedEnv scoped(&console);
          OpenEverything();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), std::string("READ Error 100 on file .*") + c.file);
  }
}

// A damaged link runs from message 5's text into message 2's. Message 5's
// text ends where message 2's begins: reading it gives none of message 2's
// lines, and its deletion frees none of message 2's blocks (and keeps the
// attached file, as for any text that was not wholly released).
TEST_F(DamagedFilesTest, ATextChainRunningIntoAnotherMessagesTextStopsThere) {
  ResetHostLayer();
  SwitchBuilder(dir().Sub("crosslink"));
  Populate(bbs());
  WriteBbs();
  const std::vector<int32_t> five = bbs().TextBlocksOf("MAIL", 5);
  const std::vector<int32_t> two = bbs().TextBlocksOf("MAIL", 2);
  ASSERT_GE(two.size(), 3u);
  ASSERT_EQ(bbs().SetTextBlockNext("MAIL", five[0], two[1]), kOk);
  const std::string msg = bbs().HostPath(FileKind::kMsg, "MAIL");
  const std::string before = platform::ReadBytes(msg);

  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_TRUE(OpenEverything());
  BuildHeaderIndex();
  MessageHeader h;
  ASSERT_NE(FindHeader(h, ByNumber, 5, 0), 0);
  std::unique_ptr<LineList> list;
  ReadMessageLines(h.FirstTextBlock(), list, true, 5);
  EXPECT_EQ(list->lines, std::vector<std::string>{"to@example.com"});
  ReadMessageLines(h.FirstTextBlock(), list, true);
  EXPECT_GT(list->count(), 1) << "without its number the chain is read as it runs";

  DeleteMessage(5);
  ASSERT_EQ(env.error_lines.size(), 1u);
  EXPECT_EQ(env.error_lines[0], "The text chain from block " + std::to_string(five[0]) +
                                    " of C:\\SLBBS\\MSGS\\MAIL.MSG runs into the text of message 2 at block " + std::to_string(two[1]) +
                                    " (a damaged link); the walk stopped there");
  EXPECT_EQ(Lines(2), "5 lines");
  CloseBase(CurrentBase);
  const std::string after = platform::ReadBytes(msg);
  for (int32_t b : two) {
    const int64_t at = bbs().RecordOffset(FileKind::kMsg, "MAIL", b);
    EXPECT_EQ(after.substr(static_cast<size_t>(at), 256), before.substr(static_cast<size_t>(at), 256))
        << "block " << b << " of message 2";
  }
  const int64_t first = bbs().RecordOffset(FileKind::kMsg, "MAIL", five[0]);
  EXPECT_EQ(static_cast<uint8_t>(after[static_cast<size_t>(first)]), kFreedStatus) << "message 5's own block";
  DropHeaderIndex();
}

// A text file that runs past 2 GB (a damaged length; sparse here): the
// records beyond the reach of a transfer are left out of the map of text
// chains, and a message is read and deleted as in any other base.
TEST_F(DamagedFilesTest, ATextFileBeyondTwoGigabytesIsNoStop) {
  ResetHostLayer();
  SwitchBuilder(dir().Sub("huge"));
  Populate(bbs());
  WriteBbs();
  ASSERT_EQ(::truncate(bbs().HostPath(FileKind::kMsg, "MAIL").c_str(), (int64_t{5} << 30)), 0);
  EXPECT_EXIT(
      {
        ConsoleToStderr console;
        platform::ScopedEnv scoped(&console);
        if (!OpenEverything()) std::exit(3);
        BuildHeaderIndex();
        MessageHeader h;
        if (FindHeader(h, ByNumber, 5, 0) == 0) std::exit(4);
        std::unique_ptr<LineList> list;
        ReadMessageLines(h.FirstTextBlock(), list, true, 5);
        if (list->count() != 5) std::exit(5);
        DeleteMessage(5);
        std::exit(FindHeader(h, ByNumber, 5, 0) == 0 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantor::host
