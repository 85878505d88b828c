// CRC-32 (the polynomial of zip and Ethernet), to tell a whole file or
// record from one that was cut short or changed.
#ifndef VANTOR_UTIL_CRC32_H_
#define VANTOR_UTIL_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace vantor::util {

// The CRC of n bytes at p, continuing from crc (0 for a first piece).
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0);

}  // namespace vantor::util

#endif  // VANTOR_UTIL_CRC32_H_
