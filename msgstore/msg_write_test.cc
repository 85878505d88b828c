// Writing netmail: the exporter's message byte for byte, numbering, the
// buffer limits, failures that must leave no file behind, durability
// before success, an exclusive create against another process, and
// rewriting and deleting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/msg_fixture.h"
#include "msgstore/recording_env.h"
#include "msgstore/store_test_util.h"
#include "platform/fault_env.h"
#include "platform/test_peer.h"

namespace vantor::msgstore {
namespace {

using platform::FaultEnv;
using testing::AllText;
using testing::LoadMessage;
using testing::MsgFixture;
using testing::Netmail;
using testing::RecordingEnv;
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
  RecordingEnv recording_;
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
  EXPECT_EQ(dir_.Read("2.msg"), expected.Encode());
  EXPECT_EQ(store.GetMessageNumber(), 2);
}

TEST_F(WriteTest, BufferLimitsGiveTheirSizes) {
  FidoMsgDir store;
  store.SetDirectory(dir_.path());
  store.StartNewMessage();
  ASSERT_EQ(store.WriteNewMessage(), 0);
  const std::string empty = dir_.Read("2.msg");
  EXPECT_EQ(empty.size(), 191u);
  EXPECT_EQ(empty.back(), '\0');

  store.StartNewMessage();
  for (int i = 0; i < 40000; ++i) store.AppendChar('x');
  ASSERT_EQ(store.WriteNewMessage(), 0);
  const std::string full = dir_.Read("3.msg");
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
    for (const auto& name : c.existing) dir.Write(name, "x");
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
  std::function<void(FaultEnv&, RecordingEnv&)> arrange;
  Status expected;
};

TEST_F(WriteTest, FailuresLeaveNoFileAndAnswerTheCode) {
  const FailureCase cases[] = {
      {"create refused",
       [](FaultEnv& f, RecordingEnv&) { f.FailNext(FaultEnv::Op::kCreate, kAccessDenied); },
       kAccessDenied},
      {"numbering rename refused",
       [](FaultEnv&, RecordingEnv& r) { r.rename_new_result = kAccessDenied; }, kAccessDenied},
      {"disk full in the header",
       [](FaultEnv& f, RecordingEnv&) { f.write_budget = 100; }, kDiskFull},
      {"disk full at the closing NUL",
       [](FaultEnv& f, RecordingEnv&) { f.write_budget = 190 + 2 * 8 + 2 * 10; }, kDiskFull},
      {"write fault",
       [](FaultEnv& f, RecordingEnv&) { f.FailNext(FaultEnv::Op::kWrite, kWriteFault); },
       kWriteFault},
      {"commit fails",
       [](FaultEnv& f, RecordingEnv&) { f.FailNext(FaultEnv::Op::kCommit, kWriteFault); },
       kWriteFault},
      {"close fails",
       [](FaultEnv& f, RecordingEnv&) { f.FailNext(FaultEnv::Op::kClose, kWriteFault); },
       kWriteFault},
      {"directory entry not made durable",
       [](FaultEnv&, RecordingEnv& r) { r.commit_directory_result = kWriteFault; },
       kWriteFault},
      {"directory not opened for its sync",
       [](FaultEnv&, RecordingEnv& r) { r.commit_directory_result = kAccessDenied; },
       kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("1.MSG", "x");
    c.arrange(fault_, recording_);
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
    recording_.commit_directory_result = kOk;
    recording_.rename_new_result = kOk;
  }
}

TEST_F(WriteTest, MissingDirectoryCreatesNothing) {
  FidoMsgDir store;
  store.SetDirectory(dir_.File("nowhere"));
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
  const std::string name = dir_.path() + "\\2.Msg";
  // Written and flushed under a name no mailer reads, then numbered.
  ASSERT_FALSE(recording_.log.empty());
  const std::string create = recording_.log.front();
  ASSERT_EQ(create.rfind("Create ", 0), 0u) << create;
  const std::string scratch = create.substr(7);
  EXPECT_EQ(scratch.substr(scratch.size() - 12, 2), "VT");
  EXPECT_EQ(scratch.substr(scratch.size() - 4), ".TMP");
  const std::vector<std::string> expected = {
      "Create " + scratch, "Write 194", "Write 1", "Commit", "Close",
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
    dir.Write("1.MSG", "one");
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    store.StartNewMessage();
    store.AppendLine("abc");
    recording_.rename_new_result = kInvalidFunction;
    recording_.log.clear();
    ASSERT_EQ(store.WriteNewMessage(), 0);
    recording_.rename_new_result = kOk;
    EXPECT_EQ(store.GetMessageNumber(), 2);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"1.MSG", "2.msg"}));
    EXPECT_NE(std::find(recording_.log.begin(), recording_.log.end(),
                        "CreateNew " + dir.path() + "\\2.Msg"),
              recording_.log.end());
    EXPECT_EQ(dir.Read("1.MSG"), "one");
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

  recording_.commit_directory_result = kInvalidFunction;
  recording_.log.clear();
  FidoMsgDir store;
  EXPECT_EQ(Export(store, dir_.path(), body), 0);
  EXPECT_EQ(store.GetMessageNumber(), 2);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"2.msg"});
  EXPECT_EQ(dir_.Read("2.msg"), synced.Read("2.msg"));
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
  dir_.Write("1.MSG", "x");
  // Between our directory search and our numbering, another program drops
  // 2.MSG (in upper case) into the directory.
  int runs = 0;
  recording_.before_rename_new = [&](const std::string&) {
    if (runs++ > 0) return;
    ASSERT_TRUE(platform::PeerCreateFile(dir_.File("2.MSG"), "their message"));
  };
  FidoMsgDir store;
  store.SetDirectory(dir_.path());
  store.StartNewMessage();
  store.AppendLine("our message");
  ASSERT_EQ(store.WriteNewMessage(), 0);
  EXPECT_EQ(store.GetMessageNumber(), 3);
  EXPECT_EQ(dir_.Read("2.MSG"), "their message");
  EXPECT_EQ(dir_.Read("3.msg").substr(190), "our message\r" + std::string(1, '\0'));
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.msg"}));
}

TEST_F(WriteTest, DeleteCurrent) {
  dir_.Write("4.MSG", "x");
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
  EXPECT_EQ(dir_.Read("5.MSG"), changed.Encode());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

TEST_F(RewriteTest, AFailedRewriteKeepsTheOldMessage) {
  fault_.write_budget = 100;
  store_.RewriteCurrent();
  EXPECT_EQ(dir_.Read("5.MSG"), original_.Encode());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

TEST_F(RewriteTest, AReadOnlyMessageIsNotReplaced) {
  ASSERT_EQ(::chmod(dir_.File("5.MSG").c_str(), 0444), 0);
  store_.RewriteCurrent();
  EXPECT_EQ(dir_.Read("5.MSG"), original_.Encode());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

TEST_F(RewriteTest, NoCurrentMessageWritesNothing) {
  store_.SetLocation(0);
  store_.RewriteCurrent();
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"5.MSG"});
}

}  // namespace
}  // namespace vantor::msgstore
