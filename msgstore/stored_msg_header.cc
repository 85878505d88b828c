/*
 * Converts between month names and numbers, reads message numbers and DOS stamps out of texts, and
 * replaces the two bytes a message body cannot hold as text.
 */
#include "msgstore/stored_msg_header.h"

#include "platform/dos_time.h"
#include "util/numbers.h"
#include "util/text.h"

namespace vantor::msgstore {

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Characters from (1-based) position, as many as the text has.
std::string Chars(const std::string& s, size_t from, size_t count) {
  // substr throws when its start lies past the end, so a text too short gives an empty string
  // instead.
  return from - 1 < s.size() ? s.substr(from - 1, count) : std::string();
}

}  // namespace

std::string MonthAbbrev(int32_t n) {
  return n >= 1 && n <= 12 ? kMonths[n - 1] : "???";
}

int32_t MonthNumber(const std::string& s) {
  const std::string upper = util::UpperCopy(s);
  for (int32_t i = 0; i < 12; ++i) {
    if (upper == util::UpperCopy(kMonths[i])) return i + 1;
  }
  return 0;
}

std::string PlainText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == kCtrlA) {
      c = '@';
    } else if (c == '\0') {
      c = ' ';
    }
  }
  return out;
}

bool MessageNumberFromName(const std::string& name, int32_t* number) {
  // Without a dot, find gives npos and substr takes the whole name.
  return util::ParseLong(name.substr(0, name.find('.')), number);
}

uint32_t MessageStamp(const std::string& dateText,
                      const std::string& timeText) {
  platform::DosDateTime t;
  int32_t year = util::TextToLong(Chars(dateText, 7, 2));
  // Two digits land in 1980 to 2079, within the packed year's range: 80 becomes 1980, the earliest
  // it holds, and 79 becomes 2079.
  t.year = year <= 79 ? 2000 + year : 1900 + year;
  t.month = util::TextToLong(Chars(dateText, 1, 2));
  t.day = util::TextToLong(Chars(dateText, 4, 2));
  t.hour = util::TextToLong(Chars(timeText, 1, 2));
  t.minute = util::TextToLong(Chars(timeText, 4, 2));
  t.second = 0;
  return platform::PackDosDateTime(t);
}

}  // namespace vantor::msgstore
