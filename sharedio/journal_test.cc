// The journal: its record survives a round trip and nothing damaged passes
// for a whole record; revisions, the latest whole one of the same step in
// force; the run's journal file through a step's life and a resumed one;
// the step's two values of each field, and the writing of a stage.
#include "sharedio/journal.h"

#include <gtest/gtest.h>

#include "sharedio/shared_file.h"
#include "testing/sharedio/shared_file_builder.h"

namespace vantor::sharedio {
namespace {

using platform::FaultEnv;
using testing::SharedFileLayout;
using testing::WriteOf;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Every kind of field, in more than one group, with a range long enough
// that the length cannot be a single byte.
JournalRecord SampleRecord() {
  JournalRecord r;
  r.owner = "C:\\SLBBS\\MAIL.HDR";
  r.stage = 4;
  r.directory = {0x0102030405060708ull, 0x1112131415161718ull};
  r.ranges = {{0, 1, 12, {1, 2, 3}, {4, 5, 6}},
              {3, 5, 70000, std::vector<uint8_t>(300, 0xAA), std::vector<uint8_t>(300, 0x55)},
              {0, 2, 14, {6}, {9}}};
  JournalGroup first;
  first.key = 17;
  first.identity = {9, 8, 7, 6, 5};
  first.placements = {{"vt0a1b2c.t00", "C:\\NETMAIL\\2.Msg", 312, 0xDEADBEEF},
                      {"", "C:\\NETMAIL\\3.Msg", 0, 0}};
  first.removals = {{"C:\\SLBBS\\MSG17.TXT", {77, 88}}};
  JournalGroup second;
  second.key = -1;
  second.identity = std::vector<uint8_t>(300, 0x3C);
  JournalGroup empty;
  empty.key = 5;
  r.groups = {first, second, empty};
  return r;
}

// A record of the given size in bytes, near enough: a range of filler.
JournalRecord RecordOfAbout(size_t size, uint8_t fill) {
  JournalRecord r;
  r.owner = "owner";
  JournalGroup g;
  g.key = fill;
  r.ranges = {{1, 1, 40, std::vector<uint8_t>(size / 2, fill), std::vector<uint8_t>(size / 2, fill ^ 0xFF)}};
  r.groups = {g};
  return r;
}

int64_t NextBlock(int64_t at) { return (at + 4095) / 4096 * 4096; }

// A journal file as JournalFile writes it: each revision on the block
// after the end of the one before, the gaps zero.
std::vector<uint8_t> Revisions(const std::vector<std::vector<uint8_t>>& encoded) {
  std::vector<uint8_t> file;
  for (const std::vector<uint8_t>& e : encoded) {
    file.resize(static_cast<size_t>(NextBlock(static_cast<int64_t>(file.size()))), 0);
    file.insert(file.end(), e.begin(), e.end());
  }
  return file;
}

TEST(JournalRecordTest, RoundTripsAndNothingDamagedPassesForWhole) {
  const JournalRecord record = SampleRecord();
  const std::vector<uint8_t> bytes = EncodeJournal(record, 0x0123456789ABCDEFull, 0);
  JournalRecord decoded;
  JournalPosition position;
  ASSERT_EQ(DecodeJournalFile(bytes, &decoded, &position), JournalState::kWhole);
  EXPECT_EQ(decoded, record);
  EXPECT_EQ(position.step, 0x0123456789ABCDEFull);
  EXPECT_EQ(position.revision, 0u);
  EXPECT_EQ(position.next, 4096);

  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n));
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(DecodeJournalFile(cut, &decoded, &position), JournalState::kNone);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i) + " flipped");
    std::vector<uint8_t> damaged = bytes;
    damaged[i] ^= 0xFF;
    // The format number damaged reads as another format, which is not
    // read either.
    const JournalState expected = i == 4 || i == 5 ? JournalState::kOtherFormat : JournalState::kNone;
    ASSERT_EQ(DecodeJournalFile(damaged, &decoded, &position), expected);
  }
}

TEST(JournalRecordTest, EndedOtherFormatAndMisplacedRecords) {
  const std::vector<uint8_t> whole = EncodeJournal(SampleRecord(), 7, 0);
  auto with = [&](size_t at, std::vector<uint8_t> patch) {
    std::vector<uint8_t> out = whole;
    std::copy(patch.begin(), patch.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    JournalState expected;
  };
  const Case cases[] = {
      {"empty file", {}, JournalState::kNone},
      {"ended: the first 4 bytes zero", with(0, {0, 0, 0, 0}), JournalState::kNone},
      {"format 2, an earlier program's", with(4, {2, 0}), JournalState::kOtherFormat},
      {"format 4", with(4, {4, 0}), JournalState::kOtherFormat},
      {"format 4, nothing after it", {'V', 'J', 'N', 'L', 4, 0}, JournalState::kOtherFormat},
      // A later revision at the start is the tail of no step we know.
      {"revision 1 at the start", EncodeJournal(SampleRecord(), 7, 1), JournalState::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRecord record;
    JournalPosition position;
    EXPECT_EQ(DecodeJournalFile(c.file, &record, &position), c.expected);
  }
}

TEST(JournalRecordTest, TheLatestWholeRevisionOfTheStepIsInForce) {
  constexpr uint64_t kStep = 0xABCDEF12345ull;
  const JournalRecord r0 = RecordOfAbout(100, 0x10);
  const JournalRecord r1 = RecordOfAbout(5000, 0x11);  // over a block: r2 starts two blocks on
  const JournalRecord r2 = RecordOfAbout(200, 0x12);
  const std::vector<uint8_t> e0 = EncodeJournal(r0, kStep, 0);
  const std::vector<uint8_t> e1 = EncodeJournal(r1, kStep, 1);
  const std::vector<uint8_t> e2 = EncodeJournal(r2, kStep, 2);
  const int64_t at1 = 4096;
  const int64_t at2 = NextBlock(at1 + static_cast<int64_t>(e1.size()));
  ASSERT_EQ(at2, 3 * 4096);
  const std::vector<uint8_t> torn(e2.begin(), e2.end() - 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> third;  // what lies where revision 2 goes
    const JournalRecord* expected;
    uint32_t revision;
    int64_t next;
  };
  const Case cases[] = {
      {"revision 2 whole", e2, &r2, 2, NextBlock(at2 + static_cast<int64_t>(e2.size()))},
      {"revision 2 torn", torn, &r1, 1, at2},
      {"nothing after revision 1", {}, &r1, 1, at2},
      {"a revision 2 of another step", EncodeJournal(r2, kStep + 1, 2), &r1, 1, at2},
      {"a revision 3 after revision 1", EncodeJournal(r2, kStep, 3), &r1, 1, at2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = Revisions({e0, e1});
    if (!c.third.empty()) file = Revisions({e0, e1, c.third});
    JournalRecord record;
    JournalPosition position;
    ASSERT_EQ(DecodeJournalFile(file, &record, &position), JournalState::kWhole);
    EXPECT_EQ(record, *c.expected);
    EXPECT_EQ(position.step, kStep);
    EXPECT_EQ(position.revision, c.revision);
    EXPECT_EQ(position.next, c.next);
  }
}

// The run's journal file on the disk, under the double that can fail calls.
class JournalFileTest : public testing::SharedIoTest {
 protected:
  std::string Path() const { return dir.Sub("vantor.jnl"); }
  std::vector<uint8_t> OnDisk() const { return Bytes(dir.ReadFile("vantor.jnl")); }
  // The step the file holds; fails the test unless it holds a whole one.
  JournalPosition Decoded(JournalRecord* record) const {
    JournalPosition position;
    EXPECT_EQ(DecodeJournalFile(OnDisk(), record, &position), JournalState::kWhole);
    return position;
  }
};

TEST_F(JournalFileTest, AStepFromBeginThroughAmendsToEnd) {
  const JournalRecord r0 = RecordOfAbout(100, 0x20);
  const JournalRecord r1 = RecordOfAbout(5000, 0x21);
  const JournalRecord r2 = RecordOfAbout(200, 0x22);
  JournalFile journal(Path());
  ASSERT_EQ(journal.Begin(r0), kOk);
  EXPECT_TRUE(journal.UnderWay());
  JournalRecord record;
  const uint64_t step = Decoded(&record).step;
  EXPECT_EQ(record, r0);
  EXPECT_EQ(OnDisk(), EncodeJournal(r0, step, 0));
  platform::FileInfo info;
  ASSERT_EQ(env.Stat(Path(), false, &info), kOk);
  EXPECT_EQ(info.mode & 077, 0u) << "it holds bytes of the base: this user's alone";

  ASSERT_EQ(journal.Amend(r1), kOk);
  ASSERT_EQ(journal.Amend(r2), kOk);
  const std::vector<uint8_t> amended =
      Revisions({EncodeJournal(r0, step, 0), EncodeJournal(r1, step, 1), EncodeJournal(r2, step, 2)});
  EXPECT_EQ(OnDisk(), amended);
  EXPECT_EQ(Decoded(&record).revision, 2u);
  EXPECT_EQ(record, r2);

  ASSERT_EQ(journal.End(), kOk);
  EXPECT_FALSE(journal.UnderWay());
  std::vector<uint8_t> ended = amended;
  std::fill(ended.begin(), ended.begin() + 4, 0);
  EXPECT_EQ(OnDisk(), ended);
  JournalPosition position;
  EXPECT_EQ(DecodeJournalFile(OnDisk(), &record, &position), JournalState::kNone);

  // The next step writes over the start; the earlier step's revisions
  // further on must not be taken for its own.
  const JournalRecord next = RecordOfAbout(60, 0x30);
  ASSERT_EQ(journal.Begin(next), kOk);
  const JournalPosition now = Decoded(&record);
  EXPECT_EQ(record, next);
  EXPECT_EQ(now.revision, 0u);
  EXPECT_NE(now.step, step);
  std::vector<uint8_t> expected = ended;
  const std::vector<uint8_t> e = EncodeJournal(next, now.step, 0);
  std::copy(e.begin(), e.end(), expected.begin());
  EXPECT_EQ(OnDisk(), expected);
  ASSERT_EQ(journal.End(), kOk);

  journal.Close();
  EXPECT_FALSE(dir.Exists("vantor.jnl"));
}

TEST_F(JournalFileTest, AStepLeftUnderWayIsKeptAndResumed) {
  const JournalRecord r0 = RecordOfAbout(100, 0x40);
  const JournalRecord r1 = RecordOfAbout(300, 0x41);
  {
    JournalFile journal(Path());
    ASSERT_EQ(journal.Begin(r0), kOk);
    journal.Close();
  }
  JournalRecord record;
  const JournalPosition left = Decoded(&record);
  ASSERT_EQ(record, r0);
  EXPECT_EQ(OnDisk(), EncodeJournal(r0, left.step, 0));

  platform::FileInfo entry;
  ASSERT_EQ(env.Stat(Path(), false, &entry), kOk);
  JournalFile journal(Path());
  ASSERT_EQ(journal.Resume(left, entry), kOk);
  EXPECT_TRUE(journal.UnderWay());
  ASSERT_EQ(journal.Amend(r1), kOk);
  EXPECT_EQ(OnDisk(), Revisions({EncodeJournal(r0, left.step, 0), EncodeJournal(r1, left.step, 1)}));
  ASSERT_EQ(journal.End(), kOk);
  journal.Close();
  EXPECT_FALSE(dir.Exists("vantor.jnl"));
}

TEST_F(JournalFileTest, AResumeOfAnotherEntryFailsAndLeavesTheFile) {
  {
    JournalFile journal(Path());
    ASSERT_EQ(journal.Begin(RecordOfAbout(100, 0x50)), kOk);
    journal.Close();
  }
  const std::vector<uint8_t> left = OnDisk();
  JournalRecord record;
  const JournalPosition position = Decoded(&record);
  dir.WriteFile("other.jnl", "another file");
  platform::FileInfo other;
  ASSERT_EQ(env.Stat(dir.Sub("other.jnl"), false, &other), kOk);
  {
    JournalFile journal(Path());
    EXPECT_EQ(journal.Resume(position, other), kAccessDenied);
    EXPECT_FALSE(journal.UnderWay());
    EXPECT_EQ(journal.Amend(RecordOfAbout(100, 0x51)), kInvalidHandle);
  }
  EXPECT_EQ(OnDisk(), left);
}

// A step that could not be begun leaves no file that says it is under
// way; an amend that failed leaves the revision before it in force; an end
// that cannot be written removes the file.
TEST_F(JournalFileTest, FailuresNeverLeaveAFileThatMisleads) {
  const JournalRecord r0 = RecordOfAbout(100, 0x60);
  {
    JournalFile journal(Path());
    env.FailNext(FaultEnv::Op::kCommit, kWriteFault);
    EXPECT_EQ(journal.Begin(r0), kWriteFault);
    EXPECT_FALSE(journal.UnderWay());
    EXPECT_FALSE(dir.Exists("vantor.jnl"));
  }
  JournalFile journal(Path());
  ASSERT_EQ(journal.Begin(r0), kOk);
  env.FailNext(FaultEnv::Op::kWrite, kWriteFault);
  EXPECT_EQ(journal.Amend(RecordOfAbout(100, 0x61)), kWriteFault);
  JournalRecord record;
  const JournalPosition position = Decoded(&record);
  EXPECT_EQ(record, r0);
  EXPECT_EQ(position.revision, 0u);
  const JournalRecord r1 = RecordOfAbout(100, 0x62);
  ASSERT_EQ(journal.Amend(r1), kOk);
  EXPECT_EQ(OnDisk(), Revisions({EncodeJournal(r0, position.step, 0), EncodeJournal(r1, position.step, 1)}));

  env.FailNext(FaultEnv::Op::kWrite, kWriteFault);
  EXPECT_EQ(journal.End(), kOk);
  EXPECT_FALSE(journal.UnderWay());
  EXPECT_FALSE(dir.Exists("vantor.jnl"));
}

// The step's two values of each field: the bytes before the step, and
// the last ranges' after bytes where two ranges name a byte.
TEST(StepImageTest, EachFieldHasTheValueBeforeTheStepAndTheOneItLeaves) {
  JournalRecord record;
  record.ranges = {{0, 1, 20, {1, 0, 0, 0}, {2, 0, 0, 0}},
                   {0, 3, 20, {2, 0, 0, 0}, {5, 0, 0, 0}},  // a later stage, the same field
                   {1, 1, 8, {0xAA}, {0xAA}},               // written, not changed
                   {1, 2, 30, {1, 2}, {3, 4}}};             // half a field
  const StepImage image(record);
  int32_t before = 0, after = 0;
  ASSERT_TRUE(image.FieldI32(0, 20, &before, &after));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 5);
  EXPECT_FALSE(image.FieldI32(0, 24, &before, &after)) << "no byte of it is named";
  EXPECT_FALSE(image.FieldI32(1, 8, &before, &after)) << "named, but the step leaves it as it was";
  EXPECT_FALSE(image.FieldI32(1, 28, &before, &after)) << "a field named in part is none of the step's";
  std::vector<uint8_t> b, a;
  ASSERT_TRUE(image.Field(1, 30, 2, &b, &a));
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(a, (std::vector<uint8_t>{3, 4}));
  EXPECT_FALSE(image.FieldI32(7, 0, &before, &after)) << "a file the record names nothing of";
}

// Two shared files and ranges of three stages.
class StageTest : public testing::SharedIoTest {
 protected:
  static constexpr SharedFileLayout kFirst{16, 12, 0, 4};   // bytes 12-27: 0x41
  static constexpr SharedFileLayout kSecond{8, 12, 0, 6};   // bytes 28-35: 0x43

  StageTest() {
    InitSharedFile(second);
    record.ranges = {{0, 1, 20, {0x41, 0x41, 0x41, 0x41}, {1, 2, 3, 4}},
                     {1, 1, 30, {0x43, 0x43}, {7, 7}},
                     {0, 2, 8, {4, 0, 0, 0}, {9, 0, 0, 0}},
                     {0, 1, 24, {0x41, 0x41}, {5, 6}}};
  }
  ~StageTest() override { CloseShared(second); }

  void Open(const std::string& first_bytes, const std::string& second_bytes) {
    CloseShared(f);
    CloseShared(second);
    dir.WriteFile("data.sl2", first_bytes);
    dir.WriteFile("other.sl2", second_bytes);
    AssignFile(f, dir.Sub("data.sl2"));
    AssignFile(second, dir.Sub("other.sl2"));
    ASSERT_TRUE(OpenShared(f));
    ASSERT_TRUE(OpenShared(second));
    env.transfers.clear();
  }
  std::vector<FileHandle*> Files() { return {&f.File, &second.File}; }

  JournalRecord record;
  SharedFile second;
};

// A file as the test wants it: the base bytes with some of them set.
std::string Set(std::string bytes, size_t at, const std::vector<uint8_t>& values) {
  for (size_t i = 0; i < values.size(); ++i) bytes[at + i] = static_cast<char>(values[i]);
  return bytes;
}

TEST_F(StageTest, AStageWritesItsRangesInTheirOrderAndFlushesEachFile) {
  const std::string a = testing::BuildSharedFile(kFirst);
  const std::string b = testing::BuildSharedFile(kSecond);
  struct Case {
    const char* name;
    uint8_t stage;
    std::string first, second;
    std::vector<testing::Transfer> writes;
    int flushes;
  };
  const Case cases[] = {
      {"stage 1", 1, Set(a, 20, {1, 2, 3, 4, 5, 6}), Set(b, 30, {7, 7}),
       {WriteOf(20, 4), WriteOf(30, 2), WriteOf(24, 2)}, 2},
      {"stage 2", 2, Set(a, 8, {9}), b, {WriteOf(8, 4)}, 1},
      {"a stage with no ranges", 3, a, b, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(a, b);
    const int commits = env.Calls(FaultEnv::Op::kCommit);
    EXPECT_EQ(ApplyStage(record, c.stage, Files()), kOk);
    std::vector<testing::Transfer> writes;
    for (const testing::Transfer& t : env.transfers) {
      if (t.write) writes.push_back(t);
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(env.Calls(FaultEnv::Op::kCommit) - commits, c.flushes);
    EXPECT_EQ(dir.ReadFile("data.sl2"), c.first);
    EXPECT_EQ(dir.ReadFile("other.sl2"), c.second);
  }
}

// A field holds one of its two values whole, unless someone else wrote it
// or a stop cut the step's own write: byte by byte two-valued, but mixed.
TEST_F(StageTest, ATornFieldIsTheStepsOwnAndIsCompletedAThirdValueIsNot) {
  const std::string a = testing::BuildSharedFile(kFirst);
  const std::string b = testing::BuildSharedFile(kSecond);
  JournalRecord r;
  r.ranges = {{0, 1, 20, {0x41, 0x41, 0x41, 0x41}, {1, 2, 0x41, 4}}};
  struct Case {
    const char* name;
    std::string first;
    bool holds;         // RangesHoldTheStepsBytes
    std::string after;  // the file once CompleteTornRuns ran
  } cases[] = {
      {"before", a, true, a},
      {"after", Set(a, 20, {1, 2, 0x41, 4}), true, Set(a, 20, {1, 2, 0x41, 4})},
      {"the first run torn", Set(a, 20, {1, 0x41, 0x41, 4}), false, Set(a, 20, {1, 2, 0x41, 4})},
      {"a third value", Set(a, 20, {9, 2, 0x41, 4}), false, Set(a, 20, {9, 2, 0x41, 4})},
      {"an unchanged byte changed", Set(a, 22, {7}), false, Set(a, 22, {7})},
      {"the file cut short", a.substr(0, 22), false, a.substr(0, 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.first, b);
    EXPECT_EQ(RangesHoldTheStepsBytes(r, Files()), c.holds);
    EXPECT_EQ(CompleteTornRuns(r, Files()), kOk);
    EXPECT_EQ(dir.ReadFile("data.sl2"), c.after);
  }
}

}  // namespace
}  // namespace vantor::sharedio
