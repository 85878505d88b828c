// The fixture's line coder: the decoder against the BBS's documented
// examples, and the encoder by round trip through an independent decoder,
// in every coding, with proof that each coding really is used.
#include <string>

#include <gtest/gtest.h>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/test_reader.h"

namespace vantor::bbsfixture {
namespace {

using testing::DecodeForTest;

// Literals that hold a zero byte are built with an explicit length, since the plain constructor
// would stop at the zero.
TEST(FixtureDecodeTest, DocumentedExamplesAndLimits) {
  struct Case {
    const char* name;
    std::string stored;
    std::string decoded;
  } cases[] = {
      {"no mode byte keeps an expansion code", "abc\x05z", "abc\x05z"},
      {"mode 6, run with count 0 means 13",
       std::string("\x06x\x01\x00-", 5), "x-------------"},
      {"mode 4, code 28 is the", "\x04\x1c end", "the end"},
      {"mode 2, a space mark", std::string("\x02") + char('a' + 128) + "b", "a b"},
      {"mode 5 expands like 4", "\x05\x03\x1f", "thing"},
      {"mode 3 marks like 2", std::string("\x03") + char('x' + 128) + "y", "x y"},
      {"a run marker at the end is kept", "ab\x01\x05", "ab\x01\x05"},
      {"a run marker second to last is kept", "ab\x01", "ab\x01"},
      {"a run in plain text", "a\x01\x04zb", "azzzzb"},
      {"codes 0 to 2 stay in expansion mode", std::string("\x04\x02q\x00", 4),
       std::string("\x02q\x00", 3)},
      {"codes 13 and 26 expand to themselves", "\x04\x0d\x1a", "\x0d\x1a"},
      {"code 15 is the two letters CR", "\x04\x0f", "CR"},
      {"an empty line", "", ""},
      {"a run cut at 255", "a\x01\xff" "b" + std::string(10, 'c'),
       "a" + std::string(241, 'b') + std::string(10, 'c')},
      {"expansion beyond 255 is cut",
       "\x04" + std::string(100, '\x1f'), std::string(255, '?')},
      {"a run of the marker byte is decoded again", "\x01\x03\x01\x04z",
       "zzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = DecodeStoredLine(c.stored);
    // An expected value of 255 question marks selects this check of length and beginning. The
    // input is a hundred codes of three letters each, 300 characters before the cut.
    if (c.decoded == std::string(255, '?')) {
      EXPECT_EQ(255u, got.size());
      EXPECT_EQ("inging", got.substr(0, 6));
    } else {
      EXPECT_EQ(c.decoded, got);
      // Both decoders must agree on the whole table, because the round trips below rely on the
      // second one.
      EXPECT_EQ(DecodeForTest(c.stored), got);
    }
  }
}

// Coding values 0 to 7 cover each combination of runs, space marks and expansion. The texts aim at
// the edges: empty, 13 equal bytes, repeated and trailing spaces, and lines near the limit.
TEST(FixtureEncodeTest, EveryCodingRoundTripsAndIsUsed) {
  const std::string texts[] = {
      "",
      "Hello there, and you are reading the thing",
      "----------------------------------------",
      "a  b   c    d     e      f",
      "x" + std::string(13, '-') + "y" + std::string(300 - 290, '='),
      std::string(250, '*'),
      "the end of the line is nigh, and so is the other thing  ",
      "CR and LF and the rest",
      std::string(255, 'q'),
      "   leading spaces and trailing   ",
  };
  for (uint8_t coding = 0; coding < 8; ++coding) {
    for (const std::string& text : texts) {
      SCOPED_TRACE("coding " + std::to_string(coding) + ": " + text.substr(0, 30));
      TextLine line = Line(text, coding);
      std::string stored, why;
      // Only the codings with a mode byte refuse this text. With runs alone, the encoder falls
      // back to the 255 plain bytes.
      if (text == std::string(255, 'q') && (coding & 6)) {
        // With a mode byte it takes 256 bytes, and a run can only end a
        // line at 252 characters: refused, not cut.
        EXPECT_FALSE(EncodeLine(line, &stored, &why));
        continue;
      }
      ASSERT_TRUE(EncodeLine(line, &stored, &why)) << why;
      // EncodeLine has already checked itself with DecodeStoredLine, so the other decoder is used
      // here; a mistake shared by the encoder and its own decoder would otherwise pass.
      EXPECT_EQ(text, DecodeForTest(stored));
      // A chain's text is split at carriage returns, so one inside a stored line would break it in
      // two. The run of 13 dashes is the text that puts this to the test.
      EXPECT_EQ(std::string::npos, stored.find('\r'));
      EXPECT_LE(stored.size(), 255u);
      uint8_t mode = coding & 6;
      if (mode != 0) {
        // Holds for the empty text as well, which is stored as the mode byte alone.
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(mode, stored[0]);
      }
    }
  }
  // Each coding changes the bytes where the text allows it.
  std::string stored;
  // The round trips would also pass if the encoder stored plain text, so the exact bytes are
  // compared here. The null argument also covers a caller that wants no reason.
  ASSERT_TRUE(EncodeLine(Line("--------", kRuns), &stored, nullptr));
  EXPECT_EQ(std::string("\x01\x08-"), stored);
  ASSERT_TRUE(EncodeLine(Line(std::string(13, '='), kRuns), &stored, nullptr));
  // The count 13 is stored as 0; the length 3 keeps that zero in the expected string.
  EXPECT_EQ(std::string("\x01\x00=", 3), stored);
  ASSERT_TRUE(EncodeLine(Line("a b", kSpaceMarks), &stored, nullptr));
  EXPECT_EQ(std::string("\x02") + char('a' + 128) + "b", stored);
  ASSERT_TRUE(EncodeLine(Line("the thing", kExpansion), &stored, nullptr));
  // "the" takes code 28 rather than code 3 plus 'e', because the longest entry wins. The space
  // stays plain, as marks are off.
  EXPECT_EQ(std::string("\x04\x1c \x03\x1f"), stored);
}

TEST(FixtureEncodeTest, ModeByteOverrideAndRawLines) {
  TextLine line = Line("an ox", kSpaceMarks | kExpansion);
  // The same value the encoder would choose by itself; the line below with 5 is the one that
  // departs from the default.
  line.mode_byte = 6;
  std::string stored, why;
  ASSERT_TRUE(EncodeLine(line, &stored, &why)) << why;
  EXPECT_EQ(6, stored[0]);
  TextLine five = Line("and then", kExpansion);
  five.mode_byte = 5;
  ASSERT_TRUE(EncodeLine(five, &stored, &why)) << why;
  // Bit 1 of the mode byte changes nothing in decoding, but it must reach the stored line as
  // given.
  EXPECT_EQ(5, stored[0]);
  EXPECT_EQ("and then", DecodeForTest(stored));

  // A raw line keeps its bytes and gets its text by decoding: mode 4, then code 28 "the" and code
  // 5 "in". Encoding it again must return the same bytes, not a shorter or different coding.
  TextLine raw = RawLine("\x04\x1c\x05");
  EXPECT_EQ("thein", raw.text);
  ASSERT_TRUE(EncodeLine(raw, &stored, &why));
  EXPECT_EQ("\x04\x1c\x05", stored);
}

// Each row breaks one rule, and the refusal must come with a reason, so that a test author learns
// which rule it was.
TEST(FixtureEncodeTest, RefusesWhatTheCodingCannotCarry) {
  struct Case {
    const char* name;
    TextLine line;
  } cases[] = {
      {"carriage return", Line("a\rb")},
      {"run marker", Line("a\x01z")},
      {"leading mode value without mode byte", Line("\x03" "abc")},
      {"high byte with space marks", Line("caf\xe9", kSpaceMarks)},
      {"control byte with expansion", Line("tab\there", kExpansion)},
      {"too long", Line(std::string(256, 'a'))},
      {"mode byte that does not fit the coding",
       [] { TextLine l = Line("x", kSpaceMarks); l.mode_byte = 4; return l; }()},
      {"raw line with a CR", RawLine("a\rb")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored, why;
    EXPECT_FALSE(EncodeLine(c.line, &stored, &why));
    EXPECT_FALSE(why.empty());
  }
  // High bytes are fine without space marks, and a plain text with mode
  // 4 codes in it is fine without a mode byte.
  std::string stored;
  // These two mark where the refusals end: byte 0xE9 is barred only by space marks. The tab is
  // barred only by expansion, and it is not the first byte, so it cannot be read as a mode byte.
  EXPECT_TRUE(EncodeLine(Line("caf\xe9", kRuns | kExpansion), &stored, nullptr));
  EXPECT_TRUE(EncodeLine(Line("tab\there"), &stored, nullptr));
}

}  // namespace
}  // namespace vantor::bbsfixture
