// DOS packed date and time: bits 0-4 seconds/2, 5-10 minutes, 11-15 hours,
// 16-20 day, 21-24 month, 25-31 year - 1980.
#ifndef VANTOR_PLATFORM_DOS_TIME_H_
#define VANTOR_PLATFORM_DOS_TIME_H_

#include <cstdint>

namespace vantor::platform {

struct DosDateTime {
  int year = 1980;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Packs the fields as they are, each masked to its bits; seconds keep
// 2-second precision.
uint32_t PackDosDateTime(const DosDateTime& t);
DosDateTime UnpackDosDateTime(uint32_t packed);

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_DOS_TIME_H_
