/*
 * Checks the line decoder from outside, by giving it stored bytes and comparing the string it
 * leaves behind. Tables of cases cover the mode byte, each decoding step and the order of the
 * steps; further tests go through the expansion table code by code, the cut at 255 characters and
 * runs that keep producing new run markers. Each case works on its own copy, since decoding
 * overwrites its input.
 */
#include "host/text_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::host {
namespace {

// Takes numbers so that a case can hold zero bytes, which would end a string literal, and values
// above 127, which are narrowed to char here.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

struct DecodeCase {
  const char* name;
  std::string stored;
  std::string decoded;
};

TEST(DecodeLineTest, DecodesEachStepAsStored) {
  // Several cases fix the order of the steps. In {4, 1, 3, 8} the run first gives 8, 8, 8 and each
  // 8 then becomes "an"; in {4, 31, 3} the codes become "ing" and "th" in a single pass over the
  // line.
  const DecodeCase cases[] = {
      {"plain line unchanged", "Hello, world", "Hello, world"},
      {"empty line", "", ""},
      {"mode 6 with run of count 0 is thirteen", Bytes({6, 'x', 1, 0, '-'}),
       "x" + std::string(13, '-')},
      {"mode 4 expands code 28", Bytes({4, 28, ' ', 'e', 'n', 'd'}), "the end"},
      {"mode 2 space mark", Bytes({2, 'a' + 128, 'b'}), "a b"},
      {"mode 3 acts as space mode", Bytes({3, 'a' + 128, 'b'}), "a b"},
      {"mode 5 acts as expansion mode", Bytes({5, 3, 'e'}), "the"},
      {"mode 6 does both", Bytes({6, 'I' + 128, 3, 'e'}), "I the"},
      {"code without a mode byte stays", Bytes({'a', 5, 'b'}), Bytes({'a', 5, 'b'})},
      {"high byte without space mode stays", Bytes({'a', 0xE9}), Bytes({'a', 0xE9})},
      {"run without mode byte", Bytes({'=', 1, 5, '*'}), "=*****"},
      {"run of one shrinks the line", Bytes({1, 1, 'z', 'y'}), "zy"},
      {"two runs", Bytes({1, 3, 'a', 1, 2, 'b'}), "aaabb"},
      {"marker in last two places kept", Bytes({'a', 1, 7}), Bytes({'a', 1, 7})},
      {"marker at the very end kept", Bytes({'a', 'b', 1}), Bytes({'a', 'b', 1})},
      {"code 13 is itself, 15 is CR", Bytes({4, 13, 15}), Bytes({13, 'C', 'R'})},
      {"code 26 is itself", Bytes({4, 26}), Bytes({26})},
      {"codes 0 to 2 kept in expansion mode", Bytes({4, 0, 'a', 2, 'b'}),
       Bytes({0, 'a', 2, 'b'})},
      {"expanded text is not expanded again", Bytes({4, 31, 3}), "ingth"},
      {"space step before the run step", Bytes({2, 1, 4, 'o' + 128}), "oooo "},
      {"run before expansion step", Bytes({4, 1, 3, 8}), "ananan"},
      {"mode byte only", Bytes({4}), ""},
      {"byte 7 first is no mode byte", Bytes({7, 'a'}), Bytes({7, 'a'})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.stored;
    DecodeLine(line);
    EXPECT_EQ(line, c.decoded);
  }
}

TEST(DecodeLineTest, EveryTableEntry) {
  const char* expected[32] = {nullptr, nullptr, nullptr, "th", "he", "in", "es", "re",
                              "an",    "te",    "er",    "or", "to", "\r", "le", "CR",
                              "se",    "ou",    "at",    "is", "nd", "il", "en", "co",
                              "ed",    "ti",    "\x1a",  "it", "the", "you", "and", "ing"};
  // Starts at 3 because codes 0 to 2 have no text; their null entries only keep the index equal to
  // the code.
  for (int code = 3; code < 32; ++code) {
    SCOPED_TRACE(code);
    std::string line = Bytes({4, code});
    DecodeLine(line);
    EXPECT_EQ(line, expected[code]);
  }
}

TEST(DecodeLineTest, OverlongLinesAreCutAt255) {
  struct Case {
    const char* name;
    std::string stored;
    std::string decoded;
  };
  const Case cases[] = {
      // 200 space-marked letters would give 400 characters.
      {"space marks", std::string(1, 2) + std::string(200, static_cast<char>('a' + 128)),
       [] {
         // Stops at 256 characters, so the cut leaves an "a" without its space at the end.
         std::string s;
         while (s.size() < 255) s += "a ";
         return s.substr(0, 255);
       }()},
      // 100 codes of "the" would give 300 characters.
      {"expansion", std::string(1, 4) + std::string(100, static_cast<char>(28)),
       [] {
         // 85 times "the" is exactly 255, so here the limit falls between two codes.
         std::string s;
         while (s.size() < 255) s += "the";
         return s.substr(0, 255);
       }()},
      // A run takes only the room left, counted with its own three bytes;
      // on a full line it vanishes.
      {"run limited by room", std::string(250, 'x') + Bytes({1, 20, '-'}),
       std::string(250, 'x') + "--"},
      {"run on a full line", std::string(252, 'x') + Bytes({1, 20, '-'}),
       std::string(252, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.stored;
    DecodeLine(line);
    EXPECT_EQ(line.size(), c.decoded.size());
    EXPECT_EQ(line, c.decoded);
  }
}

TEST(DecodeLineTest, RunsOfTheMarkerItselfEnd) {
  // The repeated character is the marker: every pass makes new runs. The
  // decoder must still finish with a line of at most 255 characters.
  for (int count : {0, 1, 2, 3, 4, 200, 255}) {
    SCOPED_TRACE(count);
    // The final 1, 255, 1 can fill the line with markers up to the limit. In a line of nothing but
    // markers each pass reads a count of 1 and turns three bytes into one, so the line shrinks by
    // two until fewer than three are left.
    std::string line = Bytes({1, count, 1, 1, count, 1, 1, 255, 1});
    DecodeLine(line);
    EXPECT_LE(line.size(), 255u);
  }
}

}  // namespace
}  // namespace vantor::host
