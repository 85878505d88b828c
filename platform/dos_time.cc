/*
 * Packs a date and time into 32 bits and unpacks them, date in the high half, so stamps of
 * in-range fields compare in time order.
 */
#include "platform/dos_time.h"

namespace vantor::platform {

uint32_t PackDosDateTime(const DosDateTime& t) {
  // A year out of range wraps: 2108 gives 128, masked to 0, and unpacks as 1980.
  uint32_t date = ((static_cast<uint32_t>(t.year - 1980) & 0x7F) << 9) |
                  ((static_cast<uint32_t>(t.month) & 0x0F) << 5) |
                  (static_cast<uint32_t>(t.day) & 0x1F);
  uint32_t time = ((static_cast<uint32_t>(t.hour) & 0x1F) << 11) |
                  ((static_cast<uint32_t>(t.minute) & 0x3F) << 5) |
                  ((static_cast<uint32_t>(t.second) / 2) & 0x1F);
  return (date << 16) | time;
}

DosDateTime UnpackDosDateTime(uint32_t packed) {
  DosDateTime t;
  t.year = 1980 + static_cast<int>((packed >> 25) & 0x7F);
  t.month = static_cast<int>((packed >> 21) & 0x0F);
  t.day = static_cast<int>((packed >> 16) & 0x1F);
  t.hour = static_cast<int>((packed >> 11) & 0x1F);
  t.minute = static_cast<int>((packed >> 5) & 0x3F);
  // An odd second is lost: 59 packs as 29 and returns as 58.
  t.second = static_cast<int>(packed & 0x1F) * 2;
  return t;
}

}  // namespace vantor::platform
