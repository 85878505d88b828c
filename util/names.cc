/*
 * Tests and escapes names byte by byte; a path goes through platform::ShownPath first and then
 * gets the same escaping.
 */
#include "util/names.h"

#include "platform/path_map.h"

namespace vantor::util {

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

std::string PrintableName(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not count as below 0x20: 0xE9 passes unchanged, 0x1B
  // becomes \x1B.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PrintablePath(const std::string& path) { return PrintableName(platform::ShownPath(path)); }

}  // namespace vantor::util
