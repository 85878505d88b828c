#include "util/fido_address.h"

namespace vantor::util {

namespace {

// A field is its 16 bits read as unsigned: a net of -1 is written 65535.
std::string FieldText(int16_t field) {
  return std::to_string(static_cast<uint16_t>(field));
}

}  // namespace

std::string FormatFidoAddress(const FidoAddress& address) {
  std::string text = FieldText(address.zone) + ":" + FieldText(address.net) +
                     "/" + FieldText(address.node);
  if (address.point != 0) text += "." + FieldText(address.point);
  return text;
}

}  // namespace vantor::util
