/*
 * Converts between text and 32-bit integers. ParseLong does the reading and stores a result just
 * before it returns true, so failure leaves the caller's variable as it was. TextToLong builds on
 * that by starting from 0, which makes bad text and a written zero look the same.
 */
#include "util/numbers.h"

#include "util/text.h"

namespace vantor::util {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseLong(const std::string& text, int32_t* value) {
  const std::string t = TrimBoth(text, ' ');
  size_t pos = 0;
  if (!t.empty() && t[0] == '$') {
    // Hexadecimal is a 32-bit pattern: $FFFFFFFF is -1.
    if (t.size() == 1) return false;
    uint64_t v = 0;
    for (pos = 1; pos < t.size(); ++pos) {
      const int d = HexDigit(t[pos]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Tested after each digit, so v never grows far enough to overflow 64 bits, however long the
      // text is.
      if (v > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    pos = 1;
  }
  // Catches empty text, blanks alone and a sign with nothing after it.
  if (pos >= t.size()) return false;
  // Decimal must fit the signed range, -2147483648 included.
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t v = 0;
  for (; pos < t.size(); ++pos) {
    const char c = t[pos];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
  }
  // Negated in 64 bits because 2147483648, the magnitude of the smallest value, does not fit in
  // int32_t.
  const int64_t signed_value =
      negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  *value = static_cast<int32_t>(signed_value);
  return true;
}

int32_t TextToLong(const std::string& text) {
  int32_t value = 0;
  return ParseLong(text, &value) ? value : 0;
}

std::string LongToText(int32_t value) { return std::to_string(value); }

int16_t MinOf(int16_t a, int16_t b) { return a < b ? a : b; }
int16_t MaxOf(int16_t a, int16_t b) { return a > b ? a : b; }

}  // namespace vantor::util
