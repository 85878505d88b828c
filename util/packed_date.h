// Date and time texts from DOS packed date and time values.
#ifndef VANTOR_UTIL_PACKED_DATE_H_
#define VANTOR_UTIL_PACKED_DATE_H_

#include <cstdint>
#include <string>

namespace vantor::util {

using PackedDateTime = uint32_t;

// The current system date and time (through the platform layer), packed,
// both of one clock reading. Whoever needs a date and a time of the same
// moment takes both from one PackedNow value.
PackedDateTime PackedNow();

// MM-DD-YY.
std::string PackedDateText(PackedDateTime packed);
// HH:MM:SS; the seconds are always even.
std::string PackedTimeText(PackedDateTime packed);

}  // namespace vantor::util

#endif  // VANTOR_UTIL_PACKED_DATE_H_
