// The text, number, date and address helpers, all in one table: each case
// runs one call and compares its result, shown as text, with the expected
// text.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "util/fido_address.h"
#include "util/numbers.h"
#include "util/packed_date.h"
#include "util/text.h"

namespace vantor::util {
namespace {

// A DOS packed date and time built from its bit layout, independently of
// the platform's packing.
PackedDateTime Packed(int year, int month, int day, int hour, int minute,
                      int second) {
  // The shifts give the year 7 bits, the month 4, the day 5, the hour 5, the minute 6 and the
  // second 5. For 2 March 2001, 09:05:07, the fields are 21, 3, 2, 9, 5 and 3: the odd second is
  // lost in the halving and reads back as 6. Nothing is masked, so arguments must fit their
  // fields, with years from 1980 to 2107; a larger value would spill into the field above it.
  return static_cast<uint32_t>(year - 1980) << 25 |
         static_cast<uint32_t>(month) << 21 |
         static_cast<uint32_t>(day) << 16 | static_cast<uint32_t>(hour) << 11 |
         static_cast<uint32_t>(minute) << 5 |
         static_cast<uint32_t>(second / 2);
}

// AddBackslash changes its argument and returns nothing. Taking the text by value gives this
// wrapper a copy of its own to change and return, so a table row can stay a single expression.
std::string Backslashed(std::string text) {
  AddBackslash(text);
  return text;
}
// Calls the in-place form directly; the "upper copy" row reaches the same loop through UpperCopy.
std::string UpperedInPlace(std::string text) {
  UpperInPlace(text);
  return text;
}
// TrimBlanks removes character 32 alone, so a TAB stops it: " \t a \t " loses its outer blanks and
// becomes "\t a \t".
std::string Trimmed(std::string text) {
  TrimBlanks(text);
  return text;
}
// The parameters are signed like the fields of FidoAddress, so a row writes -1 for the pattern
// 0xFFFF, which is formatted as 65535, and -32768 for 0x8000, formatted as 32768.
std::string Address(int16_t zone, int16_t net, int16_t node, int16_t point) {
  return FormatFidoAddress(FidoAddress{zone, net, node, point});
}
// The result goes back to decimal text to fit the table. A "0" here may mean a written zero or
// refused text; the ParseLong test below tells the two apart.
std::string Long(const std::string& text) {
  return std::to_string(TextToLong(text));
}

struct Case {
  const char* name;
  // Holds the call instead of its result, so the helper runs inside the loop, under the trace of
  // its own row, and not while the table is being built.
  std::function<std::string()> run;
  // Numeric results are compared as decimal text too, so a length of 255 is expected as "255".
  std::string want;
};

// Each row builds its own input and shares no state with the others, so rows can be added, removed
// or moved freely.
TEST(HelpersTest, EveryHelperAndItsEdges) {
  // Some rows need care when edited. In "\xe4 19" the blank ends the hex escape; without it the
  // digits would be taken into the escape. "$000000001F" has ten digits but is accepted, because
  // the limit is on the value and not on the digit count. The time with all bits set gives
  // 31:63:62, as 5, 6 and 5 bits hold 31, 63 and 31, and the last is doubled: the formatter does
  // not check that a time is possible.
  const Case cases[] = {
      {"address without point", [] { return Address(2, 250, 7, 0); }, "2:250/7"},
      {"address with point", [] { return Address(2, 250, 7, 5); }, "2:250/7.5"},
      {"net with all bits set is unsigned",
       [] { return Address(1, -1, 1, 0); }, "1:65535/1"},
      {"every field unsigned",
       [] { return Address(-32768, -2, 32767, -1); },
       "32768:65534/32767.65535"},
      {"zero address", [] { return Address(0, 0, 0, 0); }, "0:0/0"},

      {"backslash: empty stays empty", [] { return Backslashed(""); }, ""},
      {"backslash: already there",
       [] { return Backslashed("C:\\MSGS\\"); }, "C:\\MSGS\\"},
      {"backslash: appended", [] { return Backslashed("C:\\MSGS"); },
       "C:\\MSGS\\"},
      {"backslash: slash is not a backslash", [] { return Backslashed("a/"); },
       "a/\\"},

      {"number with blanks around", [] { return Long("  42 "); }, "42"},
      {"number with trailing junk", [] { return Long("4x"); }, "0"},
      {"hex", [] { return Long("$1F"); }, "31"},
      {"hex lower case", [] { return Long("$1f"); }, "31"},
      {"hex with leading zeros", [] { return Long("$000000001F"); }, "31"},
      {"hex all bits is -1", [] { return Long("$FFFFFFFF"); }, "-1"},
      {"hex past 32 bits", [] { return Long("$100000000"); }, "0"},
      {"dollar alone", [] { return Long("$"); }, "0"},
      {"negative", [] { return Long("-7"); }, "-7"},
      {"plus sign", [] { return Long("+7"); }, "7"},
      {"sign alone", [] { return Long("-"); }, "0"},
      {"blank after sign", [] { return Long("- 7"); }, "0"},
      {"sign before hex", [] { return Long("-$1F"); }, "0"},
      {"blank inside", [] { return Long("4 2"); }, "0"},
      {"leading zeros", [] { return Long("0042"); }, "42"},
      {"empty", [] { return Long(""); }, "0"},
      {"only blanks", [] { return Long("   "); }, "0"},
      {"TAB is not trimmed", [] { return Long("\t42"); }, "0"},
      {"largest", [] { return Long("2147483647"); }, "2147483647"},
      {"smallest", [] { return Long("-2147483648"); }, "-2147483648"},
      {"one past largest", [] { return Long("2147483648"); }, "0"},
      {"2^32", [] { return Long("4294967296"); }, "0"},
      {"many digits", [] { return Long("99999999999999999999999"); }, "0"},

      {"long to text zero", [] { return LongToText(0); }, "0"},
      {"long to text negative", [] { return LongToText(-7); }, "-7"},
      {"long to text smallest", [] { return LongToText(INT32_MIN); },
       "-2147483648"},
      {"long to text largest", [] { return LongToText(INT32_MAX); },
       "2147483647"},

      {"date 2 March 2001",
       [] { return PackedDateText(Packed(2001, 3, 2, 0, 0, 0)); }, "03-02-01"},
      {"date first day",
       [] { return PackedDateText(Packed(1980, 1, 1, 0, 0, 0)); }, "01-01-80"},
      {"date year 2000",
       [] { return PackedDateText(Packed(2000, 12, 31, 0, 0, 0)); },
       "12-31-00"},
      {"date last year packable",
       [] { return PackedDateText(Packed(2107, 10, 9, 0, 0, 0)); }, "10-09-07"},
      {"date of all-zero value", [] { return PackedDateText(0); }, "00-00-80"},
      {"time seconds rounded down to even",
       [] { return PackedTimeText(Packed(2001, 3, 2, 9, 5, 7)); }, "09:05:06"},
      {"time late",
       [] { return PackedTimeText(Packed(2001, 3, 2, 23, 59, 58)); },
       "23:59:58"},
      {"time midnight", [] { return PackedTimeText(0); }, "00:00:00"},
      {"time of all bits set", [] { return PackedTimeText(0xFFFFFFFFu); },
       "31:63:62"},

      {"word 2 of INTL line",
       [] { return ExtractWord("INTL 1:1/31 2:250/7", 2); }, "1:1/31"},
      {"word 3 of INTL line",
       [] { return ExtractWord("INTL 1:1/31 2:250/7", 3); }, "2:250/7"},
      {"word past the end", [] { return ExtractWord("INTL 1:1/31 2:250/7", 4); },
       ""},
      {"semicolon joins the word", [] { return ExtractWord("a;b", 2); }, ";b"},
      {"first word before semicolon", [] { return ExtractWord("a;b", 1); }, "a"},
      {"blank after semicolon", [] { return ExtractWord("a; b", 2); }, "b"},
      {"leading semicolon", [] { return ExtractWord(";a", 1); }, ";a"},
      {"TAB separates", [] { return ExtractWord("a\tb\tc", 2); }, "b"},
      {"runs of separators",
       [] { return ExtractWord(" \t a  ;;b ", 2); }, ";b"},
      {"control characters belong to words",
       [] { return ExtractWord("\x01INTL 1:1/31", 1); }, "\x01INTL"},
      {"word of empty text", [] { return ExtractWord("", 1); }, ""},
      {"word 0", [] { return ExtractWord("a b", 0); }, ""},
      {"negative word", [] { return ExtractWord("a b", -1); }, ""},

      {"pad", [] { return PadToWidth("abc", '*', 5); }, "abc**"},
      {"pad cuts", [] { return PadToWidth("abcdef", '*', 4); }, "abcd"},
      {"pad to 0", [] { return PadToWidth("abc", '*', 0); }, ""},
      {"pad exact", [] { return PadToWidth("abc", '*', 3); }, "abc"},
      {"pad empty", [] { return PadToWidth("", '-', 3); }, "---"},
      {"pad negative width", [] { return PadToWidth("abc", '*', -1); }, ""},
      {"pad to 255",
       [] { return std::to_string(PadToWidth("a", ' ', 255).size()); }, "255"},
      {"pad beyond 255 holds to 255",
       [] { return std::to_string(PadToWidth("a", ' ', 1000).size()); },
       "255"},

      {"upper copy",
       [] { return UpperCopy("abc xyz `{@[ \x84\xe4 19"); },
       "ABC XYZ `{@[ \x84\xe4 19"},
      {"upper in place", [] { return UpperedInPlace("Mail.Msg"); }, "MAIL.MSG"},
      {"lower copy", [] { return LowerCopy("ABC XYZ @[`{ \x8e\x99"); },
       "abc xyz @[`{ \x8e\x99"},

      {"trim leading", [] { return TrimLeading("  a  ", ' '); }, "a  "},
      {"trim trailing", [] { return TrimTrailing("  a  ", ' '); }, "  a"},
      {"trim both of blanks only", [] { return TrimBoth("   ", ' '); }, ""},
      {"trim both other char", [] { return TrimBoth("xxaxbxx", 'x'); }, "axb"},
      {"trim leading keeps TAB", [] { return TrimLeading("\t a", ' '); },
       "\t a"},
      {"trim blanks keeps TAB", [] { return Trimmed(" \t a \t "); }, "\t a \t"},
      {"trim blanks", [] { return Trimmed("  a b  "); }, "a b"},
      {"trim blanks of empty", [] { return Trimmed(""); }, ""},

      {"min", [] { return std::to_string(MinOf(3, -2)); }, "-2"},
      {"max", [] { return std::to_string(MaxOf(3, -2)); }, "3"},
      {"min extremes", [] { return std::to_string(MinOf(32767, -32768)); },
       "-32768"},
      {"max extremes", [] { return std::to_string(MaxOf(-32768, 32767)); },
       "32767"},
      {"min equal", [] { return std::to_string(MinOf(5, 5)); }, "5"},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the name is what tells which one it was.
    SCOPED_TRACE(c.name);
    // A failed expectation does not end the test, so one run reports all the wrong rows.
    EXPECT_EQ(c.run(), c.want);
  }
}

// ParseLong tells a written 0 from text that is no number.
TEST(HelpersTest, ParseLongTellsNumberFromNonNumber) {
  const struct {
    // Serves as both the input and the trace label, so the row with empty text fails under an
    // empty label.
    const char* text;
    bool ok;
    // Compared just for rows that parse; the 0 in the other rows is a filler.
    int32_t value;
  } cases[] = {
      {"0", true, 0},      {"-0", true, 0},   {"$0", true, 0},
      {"abc", false, 0},   {"", false, 0},    {" 70000 ", true, 70000},
      {"1 2", false, 0},   {"$ff", true, 255}, {"2147483648", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a ParseLong that returned true without storing a result would be
    // caught, even in the rows that expect 0. It is set afresh for each row so that no result
    // carries over.
    int32_t value = 12345;
    EXPECT_EQ(ParseLong(c.text, &value), c.ok);
    // The header does not say what a failed parse leaves in the output, so the test makes no
    // demand on it.
    if (c.ok) {
      // The row with 70000 needs more than 16 bits: a result cut to 16 bits would come out as
      // 4464. "$ff" is 15 * 16 + 15 = 255.
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
}  // namespace vantor::util
