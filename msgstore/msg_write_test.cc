// Writing netmail: the exporter's message byte for byte, numbering, the
// buffer limits, failures that must leave no file behind, durability
// before success, an exclusive create against another process, and
// rewriting and deleting; the run's numbering, which searches the
// directory once and counts on, and the two halves of a write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/call_log_env.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/msgstore/store_test_util.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/peer.h"

namespace vantor::msgstore {
namespace {

using platform::FaultEnv;
using testing::AllText;
using testing::CallLogEnv;
using testing::LoadMessage;
using testing::MsgFixture;
using testing::Netmail;
using testing::TempDir;

// A fake clock at 25 Dec 1995, 08:05:09.
class WriteTest : public ::testing::Test {
 protected:
  WriteTest() : recording_(&fault_), scoped_(&recording_) {
    fault_.fake_clock = true;
    fault_.fake_date = {1995, 12, 25, 1};
    fault_.read_step_ms = 0;
    fault_.fake_ms = ((8 * 60 + 5) * 60 + 9) * 1000;
  }

  // The exporter's call sequence for one message.
  Status Export(FidoMsgDir& store, const std::string& dir,
                const std::vector<std::string>& body) {
    store.SetDirectory(dir);
    if (store.OpenStore() != 0) return 1;
    store.SpareSetting1(2);
    store.StartNewMessage();
    store.SetFromName("John Doe");
    store.SetToName("UUCP");
    store.SetSubject("Greetings");
    store.SetDestAddress({1, 1, 31, 5});
    store.SetOrigAddress({2, 250, 7, 3});
    store.SetLocalFlag(true);
    store.SetPrivateFlag(true);
    store.SetKillSentFlag(true);
    store.SetCrashFlag(false);
    store.SetDateText("12-25-95");
    store.SetTimeText("08:05:08");
    store.SpareSetting2(0);
    store.SetReplyTo(0);
    for (const auto& line : body) store.AppendLine(line);
    Status s = store.WriteNewMessage();
    store.CloseStore();
    return s;
  }

  FaultEnv fault_;
  CallLogEnv recording_;
  platform::ScopedEnv scoped_;
  TempDir dir_;
};

TEST_F(WriteTest, ExporterSequenceGivesTheExactFile) {
  FidoMsgDir store;
  ASSERT_EQ(Export(store, dir_.path(),
                   {"To: jane@example.com", "", "Hello Jane.",
                    "Reply to: John.Doe@bbs.example.com"}),
            0);
  MsgFixture expected;
  expected.from = "John Doe";
  expected.to = "UUCP";
  expected.subject = "Greetings";
  expected.date_time = "25 Dec 95  08:05:08";
  expected.dest_net = 1;
  expected.dest_node = 31;
  expected.orig_net = 250;
  expected.orig_node = 7;
  expected.message_stamp = 0x1F9940A0;  // 12-25-95 08:05, seconds 0
  expected.written_stamp = 0x1F9940A4;  // the clock, 08:05:09 -> 08:05:08
  expected.attribute = 0x0181;
  expected.Kludge("TOPT 5").Kludge("FMPT 3").Kludge("INTL 1:1/31.5 2:250/7.3");
  expected.Line("To: jane@example.com").Line("").Line("Hello Jane.");
  expected.Line("Reply to: John.Doe@bbs.example.com");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"2.msg"});
  EXPECT_EQ(dir_.ReadFile("2.msg"), expected.Encode());
  EXPECT_EQ(store.GetMessageNumber(), 2);
}

TEST_F(WriteTest, BufferLimitsGiveTheirSizes) {
  FidoMsgDir store;
  store.SetDirectory(dir_.path());
  store.StartNewMessage();
  ASSERT_EQ(store.WriteNewMessage(), 0);
  const std::string empty = dir_.ReadFile("2.msg");
  EXPECT_EQ(empty.size(), 191u);
  EXPECT_EQ(empty.back(), '\0');

  store.StartNewMessage();
  for (int i = 0; i < 40000; ++i) store.AppendChar('x');
  ASSERT_EQ(store.WriteNewMessage(), 0);
  const std::string full = dir_.ReadFile("3.msg");
  ASSERT_EQ(full.size(), 33002u);
  EXPECT_EQ(full[33000], 'x');
  EXPECT_EQ(full[33001], '\0');
}

struct NumberingCase {
  const char* name;
  std::vector<std::string> existing;
  std::vector<int32_t> numbers;  // of successive writes; 0: refused
};

TEST_F(WriteTest, NumbersFollowTheHighestFile) {
  const NumberingCase cases[] = {
      {"empty directory", {}, {2, 3}},
      {"gaps and other names", {"1.MSG", "7.MSG", "README.MSG"}, {8}},
      {"only 1", {"1.MSG"}, {2}},
      {"mixed case, other extensions", {"12.Msg", "3.msg", "20.TXT", "30"}, {13}},
      {"hex name", {"$1F.MSG"}, {32}},
      {"numbers are 16 bits", {"70000.MSG"}, {4465}},
      {"the last number", {"65534.MSG"}, {65535, 0}},
      {"no number left", {"65535.MSG", "4.MSG"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& name : c.existing) dir.WriteFile(name, "x");
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    std::vector<std::string> names = dir.Names();
    for (int32_t number : c.numbers) {
      store.StartNewMessage();
      store.AppendLine("body");
      Status s = store.WriteNewMessage();
      if (number == 0) {
        EXPECT_EQ(s, kNoFreeNumber);
        EXPECT_EQ(dir.Names(), names);  // nothing written, nothing wrapped
      } else {
        EXPECT_EQ(s, 0);
        EXPECT_EQ(store.GetMessageNumber(), number);
        EXPECT_TRUE(dir.Exists(std::to_string(number) + ".msg"));
        names = dir.Names();
      }
    }
  }
}

struct FailureCase {
  const char* name;
  std::function<void(FaultEnv&)> arrange;
  Status expected;
};

TEST_F(WriteTest, FailuresLeaveNoFileAndAnswerTheCode) {
  const FailureCase cases[] = {
      {"create refused",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kCreateNew, kAccessDenied); },
       kAccessDenied},
      {"numbering rename refused",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kRename, kAccessDenied, -1); }, kAccessDenied},
      {"disk full in the header",
       [](FaultEnv& f) { f.write_budget = 100; }, kDiskFull},
      {"disk full at the closing NUL",
       [](FaultEnv& f) { f.write_budget = 190 + 2 * 8 + 2 * 10; }, kDiskFull},
      {"write fault",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kWrite, kWriteFault); },
       kWriteFault},
      {"commit fails",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kCommit, kWriteFault); },
       kWriteFault},
      {"close fails",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kClose, kWriteFault); },
       kWriteFault},
      {"directory entry not made durable",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kCommitDirectory, kWriteFault, -1); },
       kWriteFault},
      {"directory not opened for its sync",
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kCommitDirectory, kAccessDenied, -1); },
       kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("1.MSG", "x");
    c.arrange(fault_);
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    store.StartNewMessage();
    store.SetDestAddress({0, 1, 1, 5});  // 8-byte TOPT and FMPT lines
    store.SetOrigAddress({0, 1, 1, 6});
    store.AppendLine("line 1 ..");
    store.AppendLine("line 2 ..");
    EXPECT_EQ(store.WriteNewMessage(), c.expected);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"1.MSG"});
    EXPECT_EQ(store.GetMessageNumber(), 2);
    fault_.ClearFaults();
  }
}

TEST_F(WriteTest, MissingDirectoryCreatesNothing) {
  FidoMsgDir store;
  store.SetDirectory(dir_.Sub("nowhere"));
  store.StartNewMessage();
  EXPECT_NE(store.WriteNewMessage(), 0);
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(WriteTest, SuccessMeansDataAndEntryAreOnTheDisk) {
  FidoMsgDir store;
  store.SetDirectory(dir_.path());
  store.StartNewMessage();
  store.AppendLine("abc");
  recording_.log.clear();
  ASSERT_EQ(store.WriteNewMessage(), 0);
  const std::string name = dir_.path() + "\\2.msg";
  // Once, whether the directory can rename without replacing: with an
  // empty file, so a kill in the middle leaves nothing a mailer reads.
  ASSERT_GE(recording_.log.size(), 4u);
  const std::string probe = recording_.log.front().substr(10);
  ASSERT_EQ(probe.substr(probe.size() - 4), ".tp0");
  const std::string stem = probe.substr(0, probe.size() - 4);
  EXPECT_EQ(stem.substr(stem.size() - 8, 2), "vt");
  // Written and flushed under a name no mailer reads, then numbered.
  const std::string scratch = stem + ".t00";
  const std::vector<std::string> expected = {
      "CreateNew " + probe, "Close", "RenameNew " + probe + " " + stem + ".tp1",
      "Erase " + stem + ".tp1", "Erase " + probe, "CreateNew " + scratch, "Write 194", "Write 1", "CommitData", "Close",
      "RenameNew " + scratch + " " + name, "CommitDirectory " + dir_.path() + "\\"};
  EXPECT_EQ(recording_.log, expected);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"2.msg"});
}

// A taken number is passed over without touching its file; a file system
// that cannot give a new name without replacing (FAT) gets the message
// created under its number instead, and no scratch file stays.
TEST_F(WriteTest, NumberingByRenameAndItsFallback) {
  {
    TempDir dir;
    dir.WriteFile("1.MSG", "one");
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    store.StartNewMessage();
    store.AppendLine("abc");
    fault_.no_rename_new = true;
    fault_.no_links = true;
    recording_.log.clear();
    ASSERT_EQ(store.WriteNewMessage(), 0);
    fault_.no_rename_new = false;
    fault_.no_links = false;
    EXPECT_EQ(store.GetMessageNumber(), 2);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"1.MSG", "2.msg"}));
    EXPECT_NE(std::find(recording_.log.begin(), recording_.log.end(),
                        "CreateNew " + dir.path() + "\\2.msg"),
              recording_.log.end());
    EXPECT_EQ(dir.ReadFile("1.MSG"), "one");
  }
}

// Some shared file systems cannot sync a directory at all. The message is
// complete and flushed there, and the exporter may go on to delete the BBS
// message: the file stays, byte for byte the one written where the
// directory can be synced.
TEST_F(WriteTest, ADirectoryThatCannotBeSyncedKeepsTheMessage) {
  const std::vector<std::string> body = {"To: jane@example.com", "", "Hello Jane."};
  TempDir synced;
  FidoMsgDir reference;
  ASSERT_EQ(Export(reference, synced.path(), body), 0);

  fault_.FailNext(FaultEnv::Op::kCommitDirectory, kInvalidFunction, -1);
  recording_.log.clear();
  FidoMsgDir store;
  EXPECT_EQ(Export(store, dir_.path(), body), 0);
  EXPECT_EQ(store.GetMessageNumber(), 2);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"2.msg"});
  EXPECT_EQ(dir_.ReadFile("2.msg"), synced.ReadFile("2.msg"));
  const std::string asked = "CommitDirectory " + dir_.path() + "\\";
  EXPECT_NE(std::find(recording_.log.begin(), recording_.log.end(), asked), recording_.log.end());
}

// Answers a chosen number as the highest, without searching.
class FixedHighest : public FidoMsgDir {
 public:
  int32_t HighestNumber() override { return 41; }
};

TEST_F(WriteTest, WriteNewMessageNumbersThroughTheInterface) {
  FixedHighest store;
  store.SetDirectory(dir_.path());
  store.StartNewMessage();
  ASSERT_EQ(store.WriteNewMessage(), 0);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"42.msg"});
}

TEST_F(WriteTest, NameTakenByAnotherProcessIsLeftAlone) {
  dir_.WriteFile("1.MSG", "x");
  // Between our directory search and our numbering, another program drops
  // 2.MSG (in upper case) into the directory.
  int runs = 0;
  recording_.before_rename_new = [&](const std::string&) {
    if (runs++ > 0) return;
    ASSERT_TRUE(platform::PeerCreateFile(dir_.Sub("2.MSG"), "their message"));
  };
  FidoMsgDir store;
  store.SetDirectory(dir_.path());
  store.StartNewMessage();
  store.AppendLine("our message");
  ASSERT_EQ(store.WriteNewMessage(), 0);
  EXPECT_EQ(store.GetMessageNumber(), 3);
  EXPECT_EQ(dir_.ReadFile("2.MSG"), "their message");
  EXPECT_EQ(dir_.ReadFile("3.msg").substr(190), "our message\r" + std::string(1, '\0'));
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.msg"}));
}

// --- The run's numbering -------------------------------------------------

// The netmail directory of a site where a mailer has been at work: old
// messages 2 to 9, a text that is no message, and one far ahead.
void FillLikeAMailer(const TempDir& dir) {
  for (int n = 2; n <= 9; ++n) dir.WriteFile(std::to_string(n) + ".msg", "old message " + std::to_string(n));
  dir.WriteFile("README.MSG", "not a message");
  dir.WriteFile("5000.MSG", "old message 5000");
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> Contents(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : dir.Names()) {
    if (!std::filesystem::is_directory(dir.Sub(name))) out[name] = dir.ReadFile(name);
  }
  return out;
}

std::string LowerCopy(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// What a message with this body line looks like after its header.
std::string BodyBytes(const std::string& line) { return line + "\r" + std::string(1, '\0'); }

// One message of a run, in a store of its own as the exporter makes one
// per message, numbered through the run's memory when it is given one.
Status WriteOne(const std::string& dir, NetmailNumbering* numbering, const std::string& line,
                int32_t* number = nullptr) {
  FidoMsgDir store;
  store.SetDirectory(dir);
  if (numbering != nullptr) store.UseNumbering(numbering);
  store.StartNewMessage();
  store.AppendLine(line);
  const Status s = store.WriteNewMessage();
  if (number != nullptr) *number = store.GetMessageNumber();
  return s;
}

// The two ways a message gets its number: renamed from its scratch file
// without replacing, or, where the file system cannot do that, created
// exclusively under the number.
struct RenameMode {
  const char* name;
  bool rename_refused;  // every RenameNew answers kInvalidFunction
};
const RenameMode kRenameModes[] = {{"rename without replacing", false},
                                   {"no such rename: created under the number", true}};

TEST_F(WriteTest, RunNumberingSearchesTheDirectoryOnce) {
  for (const RenameMode& mode : kRenameModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    FillLikeAMailer(dir);
    const auto before = Contents(dir);
    if (mode.rename_refused) fault_.FailNext(FaultEnv::Op::kRename, kInvalidFunction, -1);
    NetmailNumbering numbering;
    const int searches = fault_.Calls(FaultEnv::Op::kFindFirst);
    for (int i = 0; i < 3; ++i) {
      int32_t number = 0;
      ASSERT_EQ(WriteOne(dir.path(), &numbering, "message " + std::to_string(i), &number), 0);
      EXPECT_EQ(number, 5001 + i);
    }
    EXPECT_EQ(fault_.Calls(FaultEnv::Op::kFindFirst) - searches, 1);
    auto expected = before;
    for (int i = 0; i < 3; ++i) expected[std::to_string(5001 + i) + ".msg"] = "";
    auto now = Contents(dir);
    ASSERT_EQ(dir.Names().size(), expected.size());
    for (auto& [name, bytes] : expected) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(now.count(name));
      if (bytes.empty()) {
        EXPECT_EQ(now[name].substr(kTextStart),
                  BodyBytes("message " + std::to_string(std::stoi(name) - 5001)));
      } else {
        EXPECT_EQ(now[name], bytes);
      }
    }
    fault_.ClearFaults();
  }
}

// Another program writes a message under the number the run would give
// next: the run searches again and goes after the highest number there,
// and their file keeps every byte. A name taken far ahead, without a
// collision, is not looked for.
TEST_F(WriteTest, ANameTakenSinceSendsTheRunBackToTheDirectory) {
  for (const RenameMode& mode : kRenameModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    FillLikeAMailer(dir);
    if (mode.rename_refused) fault_.FailNext(FaultEnv::Op::kRename, kInvalidFunction, -1);
    NetmailNumbering numbering;
    const int searches = fault_.Calls(FaultEnv::Op::kFindFirst);
    std::map<std::string, std::string> theirs;
    auto drop = [&](const std::string& name) {
      theirs[name] = "their message " + name;
      dir.WriteFile(name, theirs[name]);
    };
    struct Step {
      const char* theirs;  // dropped into the directory before the write; "" none
      int32_t number;
      int searches;        // directory searches so far
    };
    const Step steps[] = {
        {"", 5001, 1},       {"", 5002, 1},         {"5003.msg", 5004, 2},
        {"7000.msg", 5005, 2}, {"5006.MSG", 7001, 3}, {"", 7002, 3},
    };
    std::map<std::string, std::string> ours;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.number);
      if (*step.theirs != '\0') drop(step.theirs);
      int32_t number = 0;
      const std::string line = "ours " + std::to_string(step.number);
      ASSERT_EQ(WriteOne(dir.path(), &numbering, line, &number), 0);
      EXPECT_EQ(number, step.number);
      EXPECT_EQ(fault_.Calls(FaultEnv::Op::kFindFirst) - searches, step.searches);
      ours[std::to_string(step.number) + ".msg"] = BodyBytes(line);
    }
    const auto now = Contents(dir);
    for (const auto& [name, bytes] : theirs) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(now.count(name));
      EXPECT_EQ(now.at(name), bytes);
    }
    for (const auto& [name, bytes] : ours) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(now.count(name));
      EXPECT_EQ(now.at(name).substr(kTextStart), bytes);
    }
    EXPECT_EQ(now.size(), 10 + theirs.size() + ours.size());  // nothing else, no scratch
    fault_.ClearFaults();
  }
}

// Numbers are 16 bits and never wrap: once 65535 is given, whether by the
// run or by another program, the run's writes are refused and leave no
// file, no scratch file either.
TEST_F(WriteTest, RunNumberingStopsAtTheLastNumber) {
  struct Case {
    const char* name;
    const char* existing;
    const char* theirs;  // dropped after the first write
    int32_t first;
  } cases[] = {
      {"the run gives 65535", "65534.MSG", "", 65535},
      {"another program takes 65535", "65533.MSG", "65535.MSG", 65534},
  };
  for (const RenameMode& mode : kRenameModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
      TempDir dir;
      dir.WriteFile(c.existing, "theirs");
      if (mode.rename_refused) fault_.FailNext(FaultEnv::Op::kRename, kInvalidFunction, -1);
      NetmailNumbering numbering;
      int32_t number = 0;
      ASSERT_EQ(WriteOne(dir.path(), &numbering, "first", &number), 0);
      EXPECT_EQ(number, c.first);
      if (*c.theirs != '\0') dir.WriteFile(c.theirs, "theirs too");
      const auto before = Contents(dir);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(WriteOne(dir.path(), &numbering, "refused"), kNoFreeNumber);
        EXPECT_EQ(Contents(dir), before);
      }
      fault_.ClearFaults();
    }
  }
}

// When no other program writes, the run's numbering gives exactly the
// numbers and files that a search before every message gives.
TEST_F(WriteTest, RunNumberingGivesTheNumbersOfASearchPerMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::vector<std::string> read_only;
    std::vector<std::string> directories;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"gaps", {"1.MSG", "3.msg", "7.Msg"}, {}, {}},
      {"names that are no numbers", {"README.MSG", "ABC.MSG", "12X.MSG", "4.MSG"}, {}, {}},
      {"a read-only message is the highest", {"3.MSG"}, {"9.MSG"}, {}},
      {"a hex name", {"$1F.MSG", "5.MSG"}, {}, {}},
      {"numbers are 16 bits", {"70000.MSG"}, {}, {}},
      {"a directory named like the next number", {"11.MSG"}, {}, {"12.MSG"}},
      {"the top of the range", {"65532.MSG"}, {}, {}},
  };
  constexpr int kWrites = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::vector<std::pair<Status, int32_t>> writes;
      std::map<std::string, std::string> files;
      std::vector<std::string> names;
    };
    auto run = [&](bool numbered) {
      TempDir dir;
      for (const auto& name : c.existing) dir.WriteFile(name, "theirs " + name);
      for (const auto& name : c.read_only) {
        dir.WriteFile(name, "read-only " + name);
        EXPECT_EQ(::chmod(dir.Sub(name).c_str(), 0444), 0);
      }
      for (const auto& name : c.directories) dir.MakeDir(name);
      NetmailNumbering numbering;
      Outcome out;
      for (int i = 0; i < kWrites; ++i) {
        int32_t number = 0;
        const Status s =
            WriteOne(dir.path(), numbered ? &numbering : nullptr, "message " + std::to_string(i), &number);
        out.writes.push_back({s, s == kOk ? number : 0});
      }
      out.files = Contents(dir);
      out.names = dir.Names();
      return out;
    };
    const Outcome searched = run(false);
    const Outcome numbered = run(true);
    EXPECT_EQ(numbered.writes, searched.writes);
    EXPECT_EQ(numbered.names, searched.names);
    EXPECT_TRUE(numbered.files == searched.files);
  }
}

// The halves of a write: after the stage only the scratch file is there,
// under a name no mailer takes for a message; after the publish only the
// numbered message, holding what the scratch file held.
TEST_F(WriteTest, StageLeavesOnlyTheScratchFilePublishOnlyTheMessage) {
  struct Case {
    const char* name;
    bool numbered;
    const char* scratch_stem;  // the installation's, or "" for the process's
  } cases[] = {
      {"no run numbering", false, ""},
      {"run numbering", true, ""},
      {"run numbering with the installation's scratch stem", true, "vt0a1b2c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("1.MSG", "theirs");
    NetmailNumbering numbering;
    numbering.scratchStem = c.scratch_stem;
    for (int32_t number : {2, 3}) {
      SCOPED_TRACE(number);
      const auto before = Contents(dir);
      FidoMsgDir store;
      store.SetDirectory(dir.path());
      if (c.numbered) store.UseNumbering(&numbering);
      store.StartNewMessage();
      store.AppendLine("message " + std::to_string(number));
      StagedMessage staged;
      ASSERT_EQ(store.StageNewMessage(&staged), 0);
      const std::string scratch = staged.scratch.substr(staged.scratch.rfind('\\') + 1);
      EXPECT_EQ(staged.scratch, dir.path() + "\\" + scratch);
      ASSERT_EQ(scratch.size(), 12u) << scratch;
      if (*c.scratch_stem != '\0') {
        EXPECT_EQ(scratch.substr(0, 8), c.scratch_stem);
      }
      EXPECT_EQ(scratch.substr(0, 2), "vt");
      // The first slot's name: 8.3, never *.MSG.
      EXPECT_EQ(scratch.substr(8), ".t00");
      EXPECT_EQ(staged.number, number);
      EXPECT_EQ(staged.name, dir.path() + "\\" + std::to_string(number) + ".msg");
      // New files get lower-case names on the disk.
      const std::string on_disk = LowerCopy(scratch);
      ASSERT_TRUE(dir.Exists(on_disk));
      auto staged_files = before;
      const std::string bytes = dir.ReadFile(on_disk);
      staged_files[on_disk] = bytes;
      EXPECT_EQ(Contents(dir), staged_files);
      ASSERT_GT(bytes.size(), static_cast<size_t>(kTextStart));
      EXPECT_EQ(bytes.substr(kTextStart), BodyBytes("message " + std::to_string(number)));

      ASSERT_EQ(store.PublishStaged(&staged), 0);
      EXPECT_TRUE(staged.scratch.empty());
      auto published = before;
      published[std::to_string(number) + ".msg"] = bytes;
      EXPECT_EQ(Contents(dir), published);
      EXPECT_EQ(store.GetMessageNumber(), number);
    }
  }
}

// A publish that fails leaves neither the scratch file nor the message,
// and the number it meant to give is the next write's.
TEST_F(WriteTest, AFailedPublishLeavesNeitherFile) {
  struct Case {
    const char* name;
    bool numbered;
    std::function<void(FaultEnv&)> arrange;
    Status expected;
  } cases[] = {
      {"rename refused", false,
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kRename, kAccessDenied); }, kAccessDenied},
      {"rename refused, run numbering", true,
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kRename, kAccessDenied); }, kAccessDenied},
      {"rename fails, run numbering", true,
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kRename, kWriteFault); }, kWriteFault},
      {"directory entry not made durable", false,
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kCommitDirectory, kWriteFault, -1); }, kWriteFault},
      {"directory entry not made durable, run numbering", true,
       [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kCommitDirectory, kWriteFault, -1); }, kWriteFault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("1.MSG", "theirs");
    NetmailNumbering numbering;
    // A first message makes the run's numbering what it is for the rest
    // of the run (the rename probed, the last number known).
    ASSERT_EQ(WriteOne(dir.path(), c.numbered ? &numbering : nullptr, "first"), 0);
    const auto before = Contents(dir);
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    if (c.numbered) store.UseNumbering(&numbering);
    store.StartNewMessage();
    store.AppendLine("failed");
    StagedMessage staged;
    ASSERT_EQ(store.StageNewMessage(&staged), 0);
    ASSERT_FALSE(staged.scratch.empty());
    c.arrange(fault_);
    EXPECT_EQ(store.PublishStaged(&staged), c.expected);
    EXPECT_EQ(Contents(dir), before);
    fault_.ClearFaults();

    int32_t number = 0;
    ASSERT_EQ(WriteOne(dir.path(), c.numbered ? &numbering : nullptr, "next", &number), 0);
    EXPECT_EQ(number, 3) << "the failed message's number is free again";
  }
}

// Where neither RenameNew nor LinkNew can give a name (kInvalidFunction),
// the message is created under its number directly, byte for byte the one
// the rename gives, and no scratch file stays. With the run's numbering the probe finds out once;
// later messages are never staged under a scratch name.
TEST_F(WriteTest, NoRenameWithoutReplacingWritesUnderTheNumber) {
  TempDir reference;
  reference.WriteFile("1.MSG", "theirs");
  ASSERT_EQ(WriteOne(reference.path(), nullptr, "message"), 0);
  const std::string expected = reference.ReadFile("2.msg");

  struct Case {
    const char* name;
    bool numbered;
    bool atomic_first;  // one message renamed before the rename fails
  } cases[] = {
      {"no run numbering", false, false},
      {"run numbering: the probe finds it out", true, false},
      {"run numbering: the file system changes its mind", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("1.MSG", "theirs");
    NetmailNumbering numbering;
    int32_t first = 2;
    if (c.atomic_first) {
      ASSERT_EQ(WriteOne(dir.path(), &numbering, "renamed"), 0);
      ASSERT_EQ(numbering.rename, NetmailNumbering::Rename::kAtomic);
      first = 3;
    }
    fault_.FailNext(FaultEnv::Op::kRename, kInvalidFunction, -1);
    fault_.FailNext(FaultEnv::Op::kLink, kInvalidFunction, -1);
    const auto before = Contents(dir);
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    if (c.numbered) store.UseNumbering(&numbering);
    store.StartNewMessage();
    store.AppendLine("message");
    StagedMessage staged;
    ASSERT_EQ(store.StageNewMessage(&staged), 0);
    const std::string name = std::to_string(first) + ".msg";
    if (c.numbered && !c.atomic_first) {
      // Already under its number: only the directory is left to sync.
      EXPECT_TRUE(staged.scratch.empty());
      EXPECT_TRUE(dir.Exists(name));
    }
    ASSERT_EQ(store.PublishStaged(&staged), 0);
    EXPECT_EQ(store.GetMessageNumber(), first);
    auto after = before;
    after[name] = dir.ReadFile(name);
    EXPECT_EQ(Contents(dir), after);
    EXPECT_EQ(dir.ReadFile(name).substr(kTextStart), expected.substr(kTextStart));
    if (c.numbered) {
      EXPECT_EQ(numbering.rename, NetmailNumbering::Rename::kNone);
      const int creates = fault_.Calls(FaultEnv::Op::kCreate);
      const int exclusive = fault_.Calls(FaultEnv::Op::kCreateNew);
      int32_t number = 0;
      ASSERT_EQ(WriteOne(dir.path(), &numbering, "later", &number), 0);
      EXPECT_EQ(number, first + 1);
      EXPECT_EQ(fault_.Calls(FaultEnv::Op::kCreate), creates) << "no scratch file made";
      EXPECT_EQ(fault_.Calls(FaultEnv::Op::kCreateNew), exclusive + 1);
    }
    fault_.ClearFaults();
  }
}

TEST_F(WriteTest, DeleteCurrent) {
  dir_.WriteFile("4.MSG", "x");
  FidoMsgDir store;
  store.SetDirectory(dir_.path());
  store.SetLocation(5);
  EXPECT_EQ(store.DeleteCurrent(), kFileNotFound);
  store.SetLocation(4);
  EXPECT_EQ(store.DeleteCurrent(), 0);
  EXPECT_FALSE(dir_.Exists("4.MSG"));
  EXPECT_EQ(store.GetMessageNumber(), 4);
}

class RewriteTest : public WriteTest {
 protected:
  void SetUp() override {
    original_ = Netmail("Alice", "Bob", "Old subject");
    original_.Line("first line").Line("second line");
    dir_.WriteMsg("5.MSG", original_);
    store_.SetDirectory(dir_.path());
    store_.SetLocation(5);
    store_.ReadCurrent();
    store_.SetSubject("New subject");
    AllText(store_);  // the text position is now at the end of the text
  }
  MsgFixture original_;
  FidoMsgDir store_;
};

TEST_F(RewriteTest, WritesTheBufferOverTheMessage) {
  store_.RewriteCurrent();
  MsgFixture changed = original_;
  changed.subject = "New subject";
  EXPECT_EQ(dir_.ReadFile("5.MSG"), changed.Encode());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

TEST_F(RewriteTest, AFailedRewriteKeepsTheOldMessage) {
  fault_.write_budget = 100;
  store_.RewriteCurrent();
  EXPECT_EQ(dir_.ReadFile("5.MSG"), original_.Encode());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

TEST_F(RewriteTest, AReadOnlyMessageIsNotReplaced) {
  ASSERT_EQ(::chmod(dir_.Sub("5.MSG").c_str(), 0444), 0);
  store_.RewriteCurrent();
  EXPECT_EQ(dir_.ReadFile("5.MSG"), original_.Encode());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

TEST_F(RewriteTest, NoCurrentMessageWritesNothing) {
  store_.SetLocation(0);
  store_.RewriteCurrent();
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

}  // namespace
}  // namespace vantor::msgstore
