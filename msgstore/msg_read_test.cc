// Reading netmail: seeks over a directory with gaps and other names,
// ReadCurrent against files written from the format, and the addressee
// search.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/msgstore/store_test_util.h"
#include "testing/platform/fault_env.h"

namespace vantor::msgstore {
namespace {

using platform::FaultEnv;
using testing::AllText;
using testing::LoadMessage;
using testing::MsgFixture;
using testing::Netmail;
using testing::TempDir;

// Messages 3, 5 and 9 among files and a directory that are not messages.
class SeekTest : public ::testing::Test {
 protected:
  // Each extra file tests one rule: NOTES.MSG matches the search pattern but has no number, 7.TXT
  // has a number but the wrong extension, and 11.MSG is a directory that must not turn up as
  // message 11. The mixed case of the real ones shows that case does not matter.
  SeekTest() {
    dir_.WriteFile("3.MSG", "x");
    dir_.WriteFile("5.msg", "x");
    dir_.WriteFile("9.Msg", "x");
    dir_.WriteFile("NOTES.MSG", "x");
    dir_.WriteFile("7.TXT", "x");
    dir_.WriteFile("README", "x");
    ::mkdir(dir_.Sub("11.MSG").c_str(), 0755);
    store_.SetDirectory(dir_.path());
  }
  TempDir dir_;
  FidoMsgDir store_;
};

// The argument counts only for "from" and "set"; "next" and "prev" start from the current number.
struct SeekStep {
  const char* op;
  int32_t arg;
  int32_t current;  // expected afterwards
};

// The steps share one store, so each starts where the one before ended and their order matters.
// SeekFrom includes its own argument: from 5 stays at 5, from 4 goes to 5. A seek past either end
// gives 0. The step after INT32_MAX relies on SeekNext adding 1 in 64 bits, where 32 would
// overflow.
TEST_F(SeekTest, SeeksVisitMessagesInNumberOrder) {
  const SeekStep steps[] = {
      {"from", 1, 3},  {"next", 0, 5},  {"next", 0, 9},  {"next", 0, 0},
      {"set", 9, 9},   {"prev", 0, 5},  {"prev", 0, 3},  {"prev", 0, 0},
      {"from", 6, 9},  {"from", 10, 0}, {"from", 4, 5},  {"from", 5, 5},
      {"set", 100, 100}, {"prev", 0, 9}, {"from", -50, 3},
      {"set", INT32_MAX, INT32_MAX}, {"next", 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.arg));
    const std::string op = s.op;
    if (op == "from") store_.SeekFrom(s.arg);
    if (op == "next") store_.SeekNext();
    if (op == "prev") store_.SeekPrevious();
    if (op == "set") store_.SetLocation(s.arg);
    EXPECT_EQ(store_.GetMessageNumber(), s.current);
    EXPECT_EQ(store_.GetLocation(), s.current);
    EXPECT_EQ(store_.GetAltNumber(), s.current);
    EXPECT_EQ(store_.HasCurrent(), s.current != 0);
  }
}

TEST_F(SeekTest, CountAndMissing) {
  EXPECT_EQ(store_.CountMessages(), 3);
  store_.SetLocation(5);
  EXPECT_FALSE(store_.MessageMissing());
  store_.SetLocation(7);
  // 7.TXT exists, but the test is for 7.MSG.
  EXPECT_TRUE(store_.MessageMissing());
}

// FindFirst fails, so no number is visited and the seek ends at 0 as in an empty directory.
// HighestNumber still answers 1, so its result alone does not tell whether there is a message;
// CountMessages does.
TEST(SeekNoDirectory, FindsNothing) {
  TempDir dir;
  FidoMsgDir store;
  store.SetDirectory(dir.Sub("absent"));
  store.SeekFrom(1);
  EXPECT_FALSE(store.HasCurrent());
  EXPECT_EQ(store.CountMessages(), 0);
  EXPECT_EQ(store.HighestNumber(), 1);
}

TEST(ReadCurrent, TakesEveryFieldFromTheFile) {
  TempDir dir;
  FidoMsgDir store;
  MsgFixture msg = Netmail("Alice Smith", "Bob Jones", "About the meeting");
  msg.cost = 12;
  msg.reply_to = 40000;
  msg.next_reply = 7;
  msg.times_read = 3;
  // 0x0181 is Private, Kill/Sent and Local; 0x0004 adds Received.
  msg.attribute = 0x0181 | 0x0004;
  msg.Kludge("MSGID: 2:250/7 1234abcd").Kludge("FMPT 3");
  msg.Kludge("INTL 1:1/31 2:250/7").Kludge("TOPT 5");
  msg.Line("Hello Bob,").Line("").Line("see you.");
  LoadMessage(store, dir, msg, 12);
  EXPECT_EQ(store.GetMessageNumber(), 12);
  EXPECT_EQ(store.GetFromName(), "Alice Smith");
  EXPECT_EQ(store.GetToName(), "Bob Jones");
  EXPECT_EQ(store.GetSubject(), "About the meeting");
  EXPECT_EQ(store.GetCost(), 12);
  EXPECT_EQ(store.GetReplyTo(), 40000);
  EXPECT_EQ(store.GetNextReply(), 7);
  EXPECT_EQ(store.GetDateText(), "12-25-95");
  EXPECT_EQ(store.GetTimeText(), "08:05");
  // INTL names the destination first and only its zones are used: 1 for the destination and 2 for
  // the origin. Net and node stay those of the header, so the destination is 250/1 and not the
  // 1/31 of the line. FMPT gives the origin point 3, TOPT the destination point 5.
  EXPECT_EQ(store.GetOrigAddress(), (FidoAddress{2, 250, 7, 3}));
  EXPECT_EQ(store.GetDestAddress(), (FidoAddress{1, 250, 1, 5}));
  EXPECT_TRUE(store.IsPrivate());
  EXPECT_TRUE(store.IsKillSent());
  EXPECT_TRUE(store.IsLocal());
  EXPECT_TRUE(store.IsReceived());
  EXPECT_FALSE(store.IsCrash());
  EXPECT_EQ(store.GetTextPosition(), 190);
  EXPECT_FALSE(store.TextExhausted());
  // The control lines are parsed but stay in the text, and ReadCurrent goes back to the start of
  // the text after its scan. The literal is split before FMPT because the F would otherwise be
  // read as another hex digit of the escape.
  EXPECT_EQ(AllText(store),
            "\x01MSGID: 2:250/7 1234abcd|\x01" "FMPT 3|\x01INTL 1:1/31 2:250/7|"
            "\x01TOPT 5|Hello Bob,||see you.|");
}

TEST(ReadCurrent, WithoutIntlBothZonesAreTheDefault) {
  TempDir dir;
  FidoMsgDir store;
  store.SetDefaultZone(3);
  LoadMessage(store, dir, Netmail("A", "B", "S").Line("text"));
  EXPECT_EQ(store.GetOrigAddress(), (FidoAddress{3, 250, 7, 0}));
  EXPECT_EQ(store.GetDestAddress(), (FidoAddress{3, 250, 1, 0}));
}

// ReadCurrent clears the buffer and sets the addresses before it looks at the error, so zones come
// from the default and the rest is zero. It returns before the date is parsed, which is why the
// old date survives.
TEST(ReadCurrent, AMissingMessageReadsAsEmpty) {
  TempDir dir;
  FidoMsgDir store;
  store.SetDefaultZone(4);
  LoadMessage(store, dir, Netmail("A", "B", "S").Line("text"), 1);
  store.SetLocation(2);
  store.ReadCurrent();
  EXPECT_EQ(store.GetFromName(), "");
  EXPECT_EQ(store.GetToName(), "");
  EXPECT_EQ(store.GetSubject(), "");
  EXPECT_EQ(store.GetOrigAddress(), (FidoAddress{4, 0, 0, 0}));
  EXPECT_EQ(store.GetDestAddress(), (FidoAddress{4, 0, 0, 0}));
  // The date and time of the message read before stay.
  EXPECT_EQ(store.GetDateText(), "12-25-95");
  EXPECT_EQ(store.NextTextChar(), '\0');
  EXPECT_TRUE(store.TextExhausted());
}

struct TextEndCase {
  const char* name;
  std::string bytes;  // the file's text part, as stored
  std::string text;   // what NextTextChar delivers
};

TEST(ReadCurrent, TextEndsAtTheFirstNulOrTheFileEnd) {
  const TextEndCase cases[] = {
      {"abc, then the NUL", std::string("abc\0", 4), "abc"},
      {"no NUL at all", "abc", "abc"},
      {"bytes after the NUL", std::string("abc\0junk\r", 9), "abc"},
      {"empty text", std::string(1, '\0'), ""},
      {"longer than the buffer", std::string(40000, 'y'), std::string(32811, 'y')},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FidoMsgDir store;
    MsgFixture msg = Netmail("A", "B", "S");
    msg.text = c.bytes;
    // The bytes of the case must reach the file as they are, with a NUL only where the case has
    // one.
    msg.terminated = false;
    LoadMessage(store, dir, msg);
    std::string text;
    // The end shows only after a read has run into it, so TextExhausted is asked after each
    // NextTextChar and before the character is used. The longest case delivers 33001 - 190 = 32811
    // characters, the buffer less the header.
    for (char ch = store.NextTextChar(); !store.TextExhausted();
         ch = store.NextTextChar()) {
      text.push_back(ch);
    }
    EXPECT_EQ(text, c.text);
  }
}

// Only 5 bytes are read into a buffer cleared beforehand, so the name ends with a NUL and later
// fields are zero. The text would start at 190, beyond those 5 bytes, and is therefore empty.
TEST(ReadCurrent, AFileShorterThanTheHeaderHasNoText) {
  TempDir dir;
  dir.WriteFile("1.MSG", "Alice");
  FidoMsgDir store;
  store.SetDirectory(dir.path());
  store.SetLocation(1);
  store.ReadCurrent();
  EXPECT_EQ(store.GetFromName(), "Alice");
  EXPECT_EQ(store.NextTextChar(), '\0');
  EXPECT_TRUE(store.TextExhausted());
}

// A fault to set up on a fresh environment, and whether the message must still be read in full.
struct FaultCase {
  const char* name;
  std::function<void(FaultEnv&)> arrange;
  bool readable;
};

// Conflicts that pass are retried, and short reads are joined until the message is whole. A
// lasting conflict or another read error empties the buffer, so no part of a message is shown. A
// failed close is ignored, as the bytes are already in memory.
TEST(ReadCurrent, SharingConflictsAreRiddenOutOtherFaultsReadAsEmpty) {
  const FaultCase cases[] = {
      {"open denied 3 times", [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kOpen, kAccessDenied, 3); }, true},
      {"read locked twice", [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kRead, kLockViolation, 2); }, true},
      {"short reads", [](FaultEnv& f) { f.read_limit = 7; }, true},
      {"open denied for good", [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kOpen, kAccessDenied, -1); }, false},
      {"read fault", [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kRead, kReadFault, 1, 1); }, false},
      {"close fails", [](FaultEnv& f) { f.FailNext(FaultEnv::Op::kClose, kWriteFault); }, true},
  };
  TempDir dir;
  MsgFixture msg = Netmail("Alice", "Bob", "S").Line("text line");
  // The message is written before a faulty environment is installed, so the faults meet only the
  // store's own calls.
  dir.WriteMsg("1.MSG", msg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    c.arrange(env);
    platform::ScopedEnv scoped(&env);
    FidoMsgDir store;
    store.SetDirectory(dir.path());
    store.SetLocation(1);
    store.ReadCurrent();
    EXPECT_EQ(store.GetFromName(), c.readable ? "Alice" : "");
    EXPECT_EQ(AllText(store), c.readable ? "text line|" : "");
  }
}

// Names are compared whole and without regard to case: "john doe" matches, "John Doe Jr" does not.
// Message 4 has the right name but is marked Received, so it is passed over.
TEST(AddresseeSearch, FindsUnreceivedMessagesToEitherName) {
  TempDir dir;
  auto to = [&](int n, const char* name, bool received = false) {
    MsgFixture m = Netmail("Sender", name, "S");
    if (received) m.attribute |= 0x0004;
    dir.WriteMsg(std::to_string(n) + ".MSG", m);
  };
  to(2, "Sysop");
  to(3, "john doe");
  to(4, "JOHN DOE", true);
  to(6, "Jane");
  to(7, "John Doe Jr");
  to(8, "John Doe");
  dir.WriteFile("NOTES.MSG", "x");
  FidoMsgDir store;
  store.SetDirectory(dir.path());
  std::vector<int32_t> found;
  store.StartAddresseeSearch("John Doe", "JANE");
  // The guard ends the loop should a search fail to move on, so that the test fails instead of
  // hanging.
  for (int guard = 0; store.AddresseeFound() && guard < 10; ++guard) {
    found.push_back(store.GetMessageNumber());
    EXPECT_NE(store.GetFromName(), "");  // the match is already read
    store.ContinueAddresseeSearch();
  }
  EXPECT_EQ(found, (std::vector<int32_t>{3, 6, 8}));
  EXPECT_FALSE(store.AddresseeFound());
  // After message 8 the search goes on from 9, finds no more and leaves the number at 0, which is
  // what AddresseeFound reports.
  EXPECT_EQ(store.GetMessageNumber(), 0);

  // A new search replaces both names and starts again from the lowest number.
  store.StartAddresseeSearch("nobody", "nobody");
  EXPECT_FALSE(store.AddresseeFound());
}

}  // namespace
}  // namespace vantor::msgstore
