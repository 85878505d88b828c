#include "util/packed_date.h"

#include "platform/dos_time.h"
#include "platform/env.h"

namespace vantor::util {

namespace {

// Two digits, a leading zero below 10. Every unpacked field is below 100,
// so the field never overflows.
std::string TwoDigits(int value) {
  const char text[2] = {static_cast<char>('0' + value / 10 % 10),
                        static_cast<char>('0' + value % 10)};
  return std::string(text, 2);
}

}  // namespace

PackedDateTime PackedNow() {
  // One reading for both: a date read before midnight and a time read
  // after it would make a stamp a day early.
  const platform::LocalTime now = platform::CurrentEnv()->GetLocalTime();
  platform::DosDateTime t;
  t.year = now.date.year;
  t.month = now.date.month;
  t.day = now.date.day;
  t.hour = now.time.hour;
  t.minute = now.time.minute;
  t.second = now.time.second;
  return platform::PackDosDateTime(t);
}

std::string PackedDateText(PackedDateTime packed) {
  const int month = static_cast<int>((packed >> 21) & 0x0F);
  const int day = static_cast<int>((packed >> 16) & 0x1F);
  const int year = static_cast<int>((packed >> 25) & 0x7F) + 1980;
  return TwoDigits(month) + "-" + TwoDigits(day) + "-" + TwoDigits(year % 100);
}

std::string PackedTimeText(PackedDateTime packed) {
  const int hour = static_cast<int>((packed >> 11) & 0x1F);
  const int minute = static_cast<int>((packed >> 5) & 0x3F);
  const int second = static_cast<int>(packed & 0x1F) * 2;
  return TwoDigits(hour) + ":" + TwoDigits(minute) + ":" + TwoDigits(second);
}

}  // namespace vantor::util
