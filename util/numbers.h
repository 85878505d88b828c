// Number helpers.
#ifndef VANTOR_UTIL_NUMBERS_H_
#define VANTOR_UTIL_NUMBERS_H_

#include <cstdint>
#include <string>

namespace vantor::util {

// Blanks trimmed, then an optional sign and decimal digits, or "$" and hex
// digits. Anything else, or a value that does not fit in 32 bits, gives 0.
int32_t TextToLong(const std::string& text);

// Like TextToLong, but tells whether the text was a number at all.
bool ParseLong(const std::string& text, int32_t* value);

// Decimal, "-" before a negative value.
std::string LongToText(int32_t value);

// The smaller (larger) of a and b; b when they are equal.
int16_t MinOf(int16_t a, int16_t b);
int16_t MaxOf(int16_t a, int16_t b);

}  // namespace vantor::util

#endif  // VANTOR_UTIL_NUMBERS_H_
