// FidoNet addresses.
#ifndef VANTOR_UTIL_FIDO_ADDRESS_H_
#define VANTOR_UTIL_FIDO_ADDRESS_H_

#include <cstdint>
#include <string>

namespace vantor::util {

struct FidoAddress {
  int16_t zone = 0;
  int16_t net = 0;
  int16_t node = 0;
  int16_t point = 0;
  bool operator==(const FidoAddress&) const = default;
};

// zone:net/node, then .point when the point is not 0; each field's 16 bits
// read as unsigned.
std::string FormatFidoAddress(const FidoAddress& address);

}  // namespace vantor::util

#endif  // VANTOR_UTIL_FIDO_ADDRESS_H_
