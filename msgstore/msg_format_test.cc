// The stored-message header: setters, getters, attributes, the DateTime
// field and its parsing, and the packed message stamp.
#include <gtest/gtest.h>

#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/call_log_env.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/msgstore/store_test_util.h"

namespace vantor::msgstore {
namespace {

using testing::BufferBytes;
using testing::LoadMessage;
using testing::MsgFixture;
using testing::Netmail;
using testing::TempDir;

// The from name fills bytes 0 to 35, the to name starts at 36 and the subject ends at 143. The
// last byte of a field is kept for the NUL, so 40 characters are cut to 35 and 80 to 71.
TEST(HeaderSetters, NamesAreCutAndEndWithNul) {
  FidoMsgDir store;
  store.StartNewMessage();
  const std::string long_name(40, 'N');
  const std::string long_subject(80, 'S');
  store.SetFromName(long_name);
  store.SetToName("UUCP");
  store.SetSubject(long_subject);
  EXPECT_EQ(store.GetFromName(), std::string(35, 'N'));
  EXPECT_EQ(store.HeaderByte(35), 0);
  // Expected bytes with a NUL inside need an explicit length, since a string built from a bare
  // literal would stop at the NUL.
  EXPECT_EQ(BufferBytes(store, 36, 5), std::string("UUCP\0", 5));
  EXPECT_EQ(store.GetSubject(), std::string(71, 'S'));
  EXPECT_EQ(store.HeaderByte(143), 0);
  // A shorter name later leaves the bytes after its NUL as they were.
  store.SetFromName("Al");
  // "Al" and its NUL cover bytes 0 to 2; byte 3 is still an N of the first name.
  EXPECT_EQ(BufferBytes(store, 0, 4), std::string("Al\0N", 4));
}

// The setters take wider integers and drop the high bits, so 0x12345 is stored as 0x2345. The
// getters widen without a sign, which is why a next reply set to -1 comes back as 65535.
TEST(HeaderSetters, WordsTakeTheLow16Bits) {
  FidoMsgDir store;
  store.StartNewMessage();
  store.SetCost(0xBEEF);
  store.SetReplyTo(0x12345);
  store.SetNextReply(-1);
  EXPECT_EQ(BufferBytes(store, 170, 2), "\xEF\xBE");
  EXPECT_EQ(BufferBytes(store, 184, 2), std::string("\x45\x23"));
  EXPECT_EQ(store.HeaderWord(188), 0xFFFF);
  EXPECT_EQ(store.GetCost(), 0xBEEF);
  EXPECT_EQ(store.GetReplyTo(), 0x2345);
  EXPECT_EQ(store.GetNextReply(), 65535);
}

// The address members are zone, net, node and point. Here net and node are looked for in the
// header: net at 174 and node at 166 for the destination, net at 172 and node at 168 for the
// origin.
TEST(HeaderSetters, AddressesGoToNetAndNodeFields) {
  FidoMsgDir store;
  store.StartNewMessage();
  store.SetDestAddress({0, 250, 1, 0});
  store.SetOrigAddress({0, -1, 7, 0});  // 65535 as a 16-bit field
  EXPECT_EQ(store.HeaderWord(174), 250);
  EXPECT_EQ(store.HeaderWord(166), 1);
  EXPECT_EQ(store.HeaderWord(172), 65535);
  EXPECT_EQ(store.HeaderWord(168), 7);
}

TEST(HeaderDecoding, OffsetsOutsideTheBufferReadAsNothing) {
  FidoMsgDir store;
  store.StartNewMessage();
  EXPECT_EQ(store.HeaderByte(40000), 0);
  // A word at 33000 would take its second byte from 33001, just past the 33001 bytes that
  // ReadCurrent loads at most, so the whole word reads as zero.
  EXPECT_EQ(store.HeaderWord(33000), 0);
  EXPECT_EQ(store.HeaderText(65535, 255), "");
  // A text is at most 255 characters even when no NUL comes.
  for (int i = 0; i < 300; ++i) store.AppendChar('x');
  EXPECT_EQ(store.HeaderText(190, 1000).size(), 255u);
}

// One setter call for each text, in month-day-year and hour:minute order with optional seconds,
// beside the bytes that both calls together must leave in the header.
struct DateTimeCase {
  const char* date;
  const char* time;
  const char* field;  // the 20 bytes at 144
};

TEST(DateTimeField, SettersWriteTheStandardForm) {
  const DateTimeCase cases[] = {
      {"12-25-95", "08:05:09", "25 Dec 95  08:05:09\0"},
      {"12-25-95", "08:05", "25 Dec 95  08:05:00\0"},
      {"13-01-95", "10:00", "01 ??? 95  10:00:00\0"},
      {"xx-01-95", "10:00", "01 ??? 95  10:00:00\0"},
      {"01-02-03", "23:59:58", "02 Jan 03  23:59:58\0"},
      // Too short a date still fills its 11 characters.
      {"12-2", "08:05", "2 Dec      08:05:00\0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    FidoMsgDir store;
    store.StartNewMessage();
    store.SetDateText(c.date);
    store.SetTimeText(c.time);
    // The length of 20 takes in the NUL written at the end of each row.
    EXPECT_EQ(BufferBytes(store, 144, 20), std::string(c.field, 20));
    EXPECT_EQ(store.GetDateText(), std::string(c.date).substr(0, 8));
    // The getters answer with the texts as set, not with the field: a bad month such as "xx" comes
    // back unchanged, and "08:05:09" comes back as "08:05" although its seconds are in the field.
    EXPECT_EQ(store.GetTimeText(), std::string(c.time).substr(0, 5));
  }
}

// The date and time are what the getters give after loading; recognised is the result of
// ParseDateStamp on the same field.
struct ParseCase {
  const char* field;
  bool recognised;
  const char* date;
  const char* time;
};

// An unknown month name does not make a field unrecognised: "Xyz" gives month 00 and keeps the
// day, year and time. An empty field counts as recognised too and gives zeros, so the fixed texts
// of ReadCurrent are not used for it.
TEST(DateTimeField, ParseDateStampForms) {
  const ParseCase cases[] = {
      {"25 Dec 95  08:05:09", true, "12-25-95", "08:05"},
      {"Mon 25 Dec 95 08:05", true, "12-25-95", "08:05"},
      {"25 Dec 95 08:05", true, "12-25-95", "08:05"},
      {"25-12-1995 08:05", true, "12-25-95", "08:05"},
      {" 5 Jan 96  10:00:00", true, "01-05-96", "10:00"},
      {"25 dec 95  08:05:09", true, "12-25-95", "08:05"},
      {"25 Xyz 95  08:05:09", true, "00-25-95", "08:05"},
      {"", true, "00-00-00", "00000"},
      // Unrecognised: ReadCurrent falls back to the fixed texts.
      {"1995-12-25 08:05", false, "09-06-89", "19:76"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    FidoMsgDir store;
    MsgFixture msg = Netmail("A", "B", "S");
    msg.date_time = c.field;
    LoadMessage(store, dir, msg);
    EXPECT_EQ(store.GetDateText(), c.date);
    EXPECT_EQ(store.GetTimeText(), c.time);
    // ReadCurrent has already parsed the field once; this second call only brings out the result,
    // after the texts have been checked.
    EXPECT_EQ(store.ParseDateStamp(), c.recognised);
  }
}

// A failed parse must not touch either text. The date is still the fixed one from ReadCurrent, and
// the time is the one set just before the parse.
TEST(DateTimeField, UnrecognisedStampLeavesTextsAlone) {
  TempDir dir;
  FidoMsgDir store;
  MsgFixture msg = Netmail("A", "B", "S");
  msg.date_time = "1995-12-25 08:05";
  LoadMessage(store, dir, msg);
  // Only the time part of the field changes; the field stays unknown.
  store.SetTimeText("04:05");
  EXPECT_FALSE(store.ParseDateStamp());
  EXPECT_EQ(store.GetDateText(), "09-06-89");
  EXPECT_EQ(store.GetTimeText(), "04:05");
}

// The texts have the form the date and time getters return, so no seconds are given.
struct StampCase {
  const char* date;
  const char* time;
  uint32_t packed;
};

// From the top bit down the stamp holds 7 bits of year since 1980, 4 of month, 5 of day, 5 of hour
// and 6 of minute; the low 5 bits stay zero. For 12-25-95 08:05 that is 15, 12, 25, 8 and 5, or
// 0x1F9940A0. Years below 80 belong to the next century: 79 gives 99, 80 gives 0 and 01 gives 21.
TEST(MessageStamp, PacksDateAndTimeTexts) {
  const StampCase cases[] = {
      {"12-25-95", "08:05", 0x1F9940A0},
      {"01-01-79", "00:00", (99u << 25) | (1u << 21) | (1u << 16)},
      {"01-01-80", "00:00", (1u << 21) | (1u << 16)},
      {"03-02-01", "23:59", (21u << 25) | (3u << 21) | (2u << 16) |
                                (23u << 11) | (59u << 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    EXPECT_EQ(MessageStamp(c.date, c.time), c.packed);
  }
}

TEST(MonthNames, AbbrevAndNumber) {
  EXPECT_EQ(MonthAbbrev(1), "Jan");
  EXPECT_EQ(MonthAbbrev(12), "Dec");
  EXPECT_EQ(MonthAbbrev(0), "???");
  EXPECT_EQ(MonthAbbrev(13), "???");
  EXPECT_EQ(MonthNumber("sEp"), 9);
  EXPECT_EQ(MonthNumber("Sept"), 0);
  EXPECT_EQ(MonthNumber(""), 0);
}

// A setter and its test as member pointers of the base class, with the one bit of the attribute
// word at offset 186 that they share.
struct FlagCase {
  const char* name;
  void (MsgStore::*set)(bool);
  bool (MsgStore::*test)();
  uint16_t bit;
};

// Each pair runs first on an empty attribute word, where a setter that touches a wrong bit shows
// up at once, and then on a crowded one, where a setter that overwrites the word instead of
// masking it shows up.
TEST(Attributes, EachSetterOwnsOneBit) {
  const FlagCase cases[] = {
      {"Private", &MsgStore::SetPrivateFlag, &MsgStore::IsPrivate, 0x0001},
      {"Crash", &MsgStore::SetCrashFlag, &MsgStore::IsCrash, 0x0002},
      {"Received", &MsgStore::SetReceivedFlag, &MsgStore::IsReceived, 0x0004},
      {"Sent", &MsgStore::SetSentFlag, &MsgStore::IsSent, 0x0008},
      {"FileAttach", &MsgStore::SetFileAttachFlag, &MsgStore::IsFileAttach, 0x0010},
      {"KillSent", &MsgStore::SetKillSentFlag, &MsgStore::IsKillSent, 0x0080},
      {"Local", &MsgStore::SetLocalFlag, &MsgStore::IsLocal, 0x0100},
      {"FileRequest", &MsgStore::SetFileRequestFlag, &MsgStore::IsFileRequest, 0x0800},
      {"ReceiptRequest", &MsgStore::SetReceiptRequestFlag, &MsgStore::IsReceiptRequest, 0x1000},
      {"IsReceipt", &MsgStore::SetIsReceiptFlag, &MsgStore::IsReceipt, 0x2000},
      {"AuditRequest", &MsgStore::SetAuditRequestFlag, &MsgStore::IsAuditRequest, 0x4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FidoMsgDir store;
    MsgStore& s = store;
    store.StartNewMessage();
    (s.*c.set)(true);
    EXPECT_EQ(store.HeaderWord(186), c.bit);
    EXPECT_TRUE((s.*c.test)());
    (s.*c.set)(true);  // twice: no change
    EXPECT_EQ(store.HeaderWord(186), c.bit);
    (s.*c.set)(false);
    EXPECT_EQ(store.HeaderWord(186), 0);
    EXPECT_FALSE((s.*c.test)());
    // Against all other bits set, only this one moves.
    store.SetPrivateFlag(true);
    for (const auto& other : cases) (s.*other.set)(true);
    store.SetCrashFlag(true);
    // The bits of the table add up to 0x799F. In the Crash case, clearing 0x0002 must then leave
    // 0x799D.
    const uint16_t all = store.HeaderWord(186);
    (s.*c.set)(false);
    EXPECT_EQ(store.HeaderWord(186), all & ~c.bit);
    (s.*c.set)(false);  // clearing a clear bit
    EXPECT_EQ(store.HeaderWord(186), all & ~c.bit);
  }
}

TEST(Attributes, BitsWithoutSettersSurviveFromAFile) {
  TempDir dir;
  FidoMsgDir store;
  MsgFixture msg = Netmail("A", "B", "S");
  msg.attribute = 0x8260;  // File Update Request, Hold, Orphan, In Transit
  LoadMessage(store, dir, msg);
  store.SetPrivateFlag(true);
  store.SetLocalFlag(false);
  // Private adds 0x0001 to 0x8260, and Local was already clear. The setters must edit the loaded
  // word, not rebuild it from the flags they know, or the other four bits would be lost.
  EXPECT_EQ(store.HeaderWord(186), 0x8261);
}

struct DirectoryCase {
  std::string path;
  std::string pattern;
};

// A missing backslash is added and an existing one is not doubled. An empty path stays empty,
// since a lone backslash would mean the root directory. A path of 120 characters is cut to 110
// before its backslash is added.
TEST(Directory, SetDirectoryCompletesThePath) {
  const DirectoryCase cases[] = {
      {"", "*.MSG"},
      {"NET\\MAIL", "NET\\MAIL\\*.MSG"},
      {"NET\\MAIL\\", "NET\\MAIL\\*.MSG"},
      {std::string(120, 'd'), std::string(110, 'd') + "\\*.MSG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::CallLogEnv env(platform::Env::Default());
    platform::ScopedEnv scoped(&env);
    FidoMsgDir store;
    store.SetDirectory(c.path);
    // The number is of no interest here; the call is made for its directory search, whose pattern
    // the environment records.
    store.HighestNumber();
    ASSERT_EQ(env.patterns.size(), 1u);
    EXPECT_EQ(env.patterns[0], c.pattern);
  }
}

// Without a call to SetDirectory the pattern has no path in front, so the search runs in the
// current directory.
TEST(Directory, NewStoreUsesTheCurrentDirectory) {
  testing::CallLogEnv env(platform::Env::Default());
  platform::ScopedEnv scoped(&env);
  FidoMsgDir store;
  store.CountMessages();
  ASSERT_EQ(env.patterns.size(), 1u);
  EXPECT_EQ(env.patterns[0], "*.MSG");
}

// The spare operations must leave the message alone, both its subject and the text position, which
// stays at 190 where the text starts.
TEST(TrivialOperations, AnswerTheirFixedValues) {
  FidoMsgDir store;
  EXPECT_EQ(store.OpenStore(), 0);
  EXPECT_EQ(store.CloseStore(), 0);
  EXPECT_EQ(store.SpareSetup(1, 2), 0);
  EXPECT_EQ(store.SpareCount(), 0);
  EXPECT_TRUE(store.SpareTest());
  store.StartNewMessage();
  store.SetSubject("keep");
  store.SpareSetting1(2);
  store.SpareSetting2(0);
  EXPECT_EQ(store.GetSubject(), "keep");
  EXPECT_EQ(store.GetTextPosition(), 190);
  store.SetLocation(42);
  EXPECT_EQ(store.GetLocation(), 42);
  EXPECT_EQ(store.GetAltNumber(), 42);
  EXPECT_TRUE(store.HasCurrent());
  // Zero is the mark for no current message, the same value the seeks leave when they find
  // nothing.
  store.SetLocation(0);
  EXPECT_FALSE(store.HasCurrent());
}

}  // namespace
}  // namespace vantor::msgstore
