// Message text: appending, the control lines of the address setters,
// reading by character and wrapped line, control-line recognition, and
// the virtual dispatch between the operations.
#include <gtest/gtest.h>

#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/msgstore/store_test_util.h"

namespace vantor::msgstore {
namespace {

using testing::BufferBytes;
using testing::LoadMessage;
using testing::MsgFixture;
using testing::Netmail;
using testing::TempDir;

// Checks FidoMsgDir's text handling in two ways: on text built in memory after StartNewMessage,
// and on fixture messages that LoadMessage brings in from a temporary directory. Tables of cases
// use a fresh store for each row, so no position, flag or address carries over. Text returns what
// was appended, from the text start at 190 up to the current position, so it must be called before
// anything moves that position back.
std::string Text(FidoMsgDir& store) {
  return BufferBytes(store, 190, static_cast<uint16_t>(store.GetTextPosition() - 190));
}

// Addresses are listed as zone, net, node, point. The expected text includes what was appended
// before the setters ran.
struct AddressCase {
  const char* name;
  std::string before;  // text appended first
  FidoAddress dest;
  FidoAddress orig;
  std::string text;
};

TEST(ControlLines, AddressSettersWriteTheirLines) {
  // Literals such as "\x01" "FMPT" are split because a hex escape swallows every hex digit after
  // it, and F is one.
  const AddressCase cases[] = {
      {"origin point, both zones", "", {2, 250, 1, 0}, {2, 250, 7, 3},
       "\x01" "FMPT 3\r\x01INTL 2:250/1 2:250/7.3\r"},
      {"destination point, no zones", "", {0, 1, 2, 5}, {0, 3, 4, 0},
       "\x01TOPT 5\r"},
      {"open line is ended first", "abc", {0, 0, 0, 0}, {0, 1, 1, 9},
       "abc\r\x01" "FMPT 9\r"},
      {"ended line gets no second CR", "abc\r", {0, 0, 0, 0}, {0, 1, 1, 9},
       "abc\r\x01" "FMPT 9\r"},
      {"all three", "", {1, 1, 1, 2}, {2, 2, 2, 3},
       "\x01TOPT 2\r\x01" "FMPT 3\r\x01INTL 1:1/1.2 2:2/2.3\r"},
      {"no zones, no points", "", {0, 5, 6, 0}, {0, 7, 8, 0}, ""},
      {"points written unsigned", "", {0, 1, 1, -1}, {0, 1, 1, 0},
       "\x01TOPT 65535\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FidoMsgDir store;
    store.StartNewMessage();
    store.AppendText(c.before);
    // The destination goes first, while the origin's zone is still 0, so an INTL line can only
    // come from SetOrigAddress.
    store.SetDestAddress(c.dest);
    store.SetOrigAddress(c.orig);
    EXPECT_EQ(Text(store), c.text);
    EXPECT_EQ(store.GetDestAddress(), c.dest);
    EXPECT_EQ(store.GetOrigAddress(), c.orig);
  }
}

TEST(ControlLines, CallingTheSettersAgainAddsLines) {
  FidoMsgDir store;
  store.StartNewMessage();
  for (int i = 0; i < 2; ++i) {
    // In the first pass only the origin setter finds the other zone set, which gives one INTL
    // line; the second pass adds two more.
    store.SetDestAddress({2, 250, 1, 0});
    store.SetOrigAddress({2, 250, 7, 0});
  }
  // The second pair finds both zones set: each setter writes an INTL.
  EXPECT_EQ(Text(store),
            "\x01INTL 2:250/1 2:250/7\r\x01INTL 2:250/1 2:250/7\r"
            "\x01INTL 2:250/1 2:250/7\r");
}

TEST(Appending, TheBufferEndDropsCharacters) {
  FidoMsgDir store;
  store.StartNewMessage();
  // From 190 there is room for 32811 characters; the other 7189 are dropped.
  for (int i = 0; i < 40000; ++i) store.AppendChar('x');
  EXPECT_EQ(store.GetTextPosition(), 33001);
  EXPECT_EQ(store.HeaderByte(33000), 'x');
  store.AppendLine("lost");
  EXPECT_EQ(store.GetTextPosition(), 33001);
  // A position set outside the buffer is pulled to its end.
  store.SetTextPosition(50000);
  EXPECT_EQ(store.GetTextPosition(), 33001);
  // The lower bound is the start of the header, not the start of the text.
  store.SetTextPosition(-5);
  EXPECT_EQ(store.GetTextPosition(), 0);
}

// Replaces AppendChar only: every operation that appends must come here.
class RecordingStore : public FidoMsgDir {
 public:
  std::string appended;
  std::vector<std::string> offered;  // lines given to ParseControlLine
  // Records the character as it came in but stores 'a' as 'A'. Any operation that wrote to the
  // buffer directly would leave a lower-case 'a' there and nothing in the record.
  void AppendChar(char c) override {
    appended.push_back(c);
    // The qualified name runs the base version; a plain call would recurse without end.
    FidoMsgDir::AppendChar(c == 'a' ? 'A' : c);
  }
  void ParseControlLine(const std::string& line) override {
    offered.push_back(line);
    // Without this call the lines would be recorded but the zones and points never taken.
    FidoMsgDir::ParseControlLine(line);
  }
};

TEST(VirtualDispatch, ReplacingAppendCharChangesEverythingBuiltOnIt) {
  RecordingStore store;
  store.StartNewMessage();
  store.AppendLine("abc");
  // Runs from MsgStore's default body through AppendLine and AppendText to the replaced
  // AppendChar.
  store.AppendControlLine("\x01" "a");
  store.SetDestAddress({0, 1, 1, 7});
  // Appends nothing: the point is 0 and so is the destination's zone.
  store.SetOrigAddress({0, 2, 2, 0});
  EXPECT_EQ(store.appended, "abc\r\x01" "a\r\x01TOPT 7\r");
  EXPECT_EQ(Text(store), "Abc\r\x01" "A\r\x01TOPT 7\r");
}

TEST(VirtualDispatch, ReadCurrentOffersEveryLineToParseControlLine) {
  TempDir dir;
  RecordingStore store;
  MsgFixture msg = Netmail("A", "B", "S");
  msg.Kludge("TOPT 5").Kludge("FMPT 3").Line(std::string(200, 'w')).Line("");
  msg.Kludge("INTL 2:250/1 1:1/2");
  LoadMessage(store, dir, msg);
  ASSERT_EQ(store.offered.size(), 5u);
  EXPECT_EQ(store.offered[0], "\x01TOPT 5");
  EXPECT_EQ(store.offered[1], "\x01" "FMPT 3");
  EXPECT_EQ(store.offered[2], std::string(128, 'w'));  // first 128 only
  EXPECT_EQ(store.offered[3], "");
  EXPECT_EQ(store.offered[4], "\x01INTL 2:250/1 1:1/2");
  EXPECT_EQ(store.GetDestAddress(), (FidoAddress{2, 250, 1, 5}));
  // INTL names 1:1/2 as origin, but only its zone 1 is used. Net 250 and node 7 come from the
  // header, and point 3 from the FMPT line.
  EXPECT_EQ(store.GetOrigAddress(), (FidoAddress{1, 250, 7, 3}));
}

struct WrapCase {
  const char* name;
  std::string text;
  uint16_t maxLen;
  const char* lines;    // each line followed by "|"
  const char* wrapped;  // T or F for each line; nullptr: not checked
};

TEST(NextTextLine, WrapsAtBlanksAndLength) {
  // "abc  def" at 4 fills up with the first blank, and the next call drops the second. "abcd  ef"
  // has no blank to cut at, so both blanks fall to the next line, which loses one and keeps the
  // other. In "abcde" at 5 the CR is still unread when the line is full, so it yields an empty
  // line of its own.
  const WrapCase cases[] = {
      {"cut at the blank", "ab cd\r", 5, "ab |cd|", "TF"},
      {"no blank: cut at length", "abcdefgh\r", 5, "abcde|fgh|", "TF"},
      {"one leading blank dropped", "abc  def\r", 4, "abc |def|", "TF"},
      {"only one blank dropped", "abcd  ef\r", 4, "abcd| ef|", "TF"},
      {"empty line", "\r", 5, "|", "F"},
      {"full line, then its CR", "abcde\r", 5, "abcde||", "TF"},
      {"LF and soft CR skipped", "a\nb\x8D" "c\r", 10, "abc|", "F"},
      {"two lines", "one\rtwo\r", 79, "one|two|", "FF"},
      {"text without CR", "abc", 79, "abc|", nullptr},
      {"maxLen 0 reads as 1", "ab\r", 0, "a|b||", "TTF"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FidoMsgDir store;
    MsgFixture msg = Netmail("A", "B", "S");
    // Set directly, so the CR, LF and soft CR bytes are exactly those of the case.
    msg.text = c.text;
    LoadMessage(store, dir, msg);
    std::string lines, wrapped;
    // No case needs more than four calls, so a reader that never reaches the end fails the
    // comparison instead of hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
      std::string line = store.NextTextLine(c.maxLen);
      // Both conditions are needed: "abc" without a CR sets the end mark while still returning
      // text, and a lone CR returns an empty line before the end.
      if (store.TextExhausted() && line.empty()) break;
      lines += line + "|";
      wrapped += store.LastLineWrapped() ? "T" : "F";
    }
    EXPECT_EQ(lines, c.lines);
    if (c.wrapped != nullptr) {
      EXPECT_EQ(wrapped, c.wrapped);
    }
    // Past the end: empty lines and NUL characters.
    EXPECT_EQ(store.NextTextLine(c.maxLen), "");
    EXPECT_EQ(store.NextTextChar(), '\0');
    EXPECT_TRUE(store.TextExhausted());
  }
}

TEST(TextReading, CharactersComeUnchangedAndRewindStartsOver) {
  TempDir dir;
  FidoMsgDir store;
  MsgFixture msg = Netmail("A", "B", "S");
  // NextTextLine skips the line feed and the soft CR, but NextTextChar must hand them out.
  msg.text = "a\n\x8D";
  LoadMessage(store, dir, msg);
  EXPECT_EQ(store.NextTextChar(), 'a');
  EXPECT_EQ(store.NextTextChar(), '\n');
  EXPECT_EQ(store.NextTextChar(), '\x8D');
  // All three characters are taken, but no read has met the end yet.
  EXPECT_FALSE(store.TextExhausted());
  EXPECT_EQ(store.NextTextChar(), '\0');
  EXPECT_TRUE(store.TextExhausted());
  EXPECT_EQ(store.GetTextPosition(), 193);  // no move at the end
  store.RewindText();
  EXPECT_FALSE(store.TextExhausted());
  EXPECT_EQ(store.GetTextPosition(), 190);
  EXPECT_EQ(store.NextTextChar(), 'a');
}

TEST(TextReading, SkipLineStartStepsOverLineFeedThenCtrlA) {
  struct Case {
    std::string text;
    int32_t advance;
  } cases[] = {{"\n\x01X", 2}, {"\x01X", 1}, {"\nX", 1}, {"X", 0}, {"\x01\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FidoMsgDir store;
    store.StartNewMessage();
    store.AppendText(c.text);
    // Appending left the position behind the text, so it has to go back to the start first.
    store.SetTextPosition(190);
    store.SkipLineStart();
    EXPECT_EQ(store.GetTextPosition(), 190 + c.advance);
  }
}

struct ParseCase {
  const char* name;
  std::vector<std::string> lines;  // given to ParseControlLine in order
  FidoAddress dest;                // expected, from zones 9 and points 0
  FidoAddress orig;
};

TEST(ParseControlLine, TakesZonesAndPoints) {
  // Only the first four characters decide: INTERNAL gives INTE and is ignored, while TOPTX passes
  // as TOPT. A zone that is no number becomes 0, and $10 is read as hexadecimal 16. Point 65537
  // keeps its low 16 bits, which are 1.
  const ParseCase cases[] = {
      {"INTL", {"INTL 2:250/1 1:1/2"}, {2, 250, 1, 0}, {1, 250, 7, 0}},
      {"lower case", {"intl 3:1/1 4:1/1"}, {3, 250, 1, 0}, {4, 250, 7, 0}},
      {"no addresses", {"INTL 2"}, {0, 250, 1, 0}, {0, 250, 7, 0}},
      {"not INTL", {"INTERNAL 2:1/1 3:1/1"}, {9, 250, 1, 0}, {9, 250, 7, 0}},
      {"bad zone, hex zone", {"INTL x:1/1 $10:1/1"}, {0, 250, 1, 0}, {16, 250, 7, 0}},
      {"with ^A", {"\x01INTL 5:1/1 6:1/1"}, {5, 250, 1, 0}, {6, 250, 7, 0}},
      {"LF then ^A", {"\n\x01INTL 5:1/1 6:1/1"}, {5, 250, 1, 0}, {6, 250, 7, 0}},
      {"^A then LF", {"\x01\nINTL 5:1/1 6:1/1"}, {9, 250, 1, 0}, {9, 250, 7, 0}},
      {"TOPT", {"TOPT 7"}, {9, 250, 1, 7}, {9, 250, 7, 0}},
      {"TOPT not a number", {"TOPT 4", "TOPT x"}, {9, 250, 1, 4}, {9, 250, 7, 0}},
      {"FMPT low 16 bits", {"\x01" "fmpt 65537"}, {9, 250, 1, 0}, {9, 250, 7, 1}},
      {"four characters decide", {"TOPTX 5"}, {9, 250, 1, 5}, {9, 250, 7, 0}},
      {"later line wins", {"INTL 1:1/1 1:1/1", "INTL 3:1/1 4:1/1"},
       {3, 250, 1, 0}, {4, 250, 7, 0}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FidoMsgDir store;
    // Set before loading, so that zones no line has touched show as 9 and differ from the 0 of an
    // INTL address without a zone.
    store.SetDefaultZone(9);
    LoadMessage(store, dir, Netmail("A", "B", "S"));
    for (const auto& line : c.lines) store.ParseControlLine(line);
    EXPECT_EQ(store.GetDestAddress(), c.dest);
    EXPECT_EQ(store.GetOrigAddress(), c.orig);
  }
}

}  // namespace
}  // namespace vantor::msgstore
