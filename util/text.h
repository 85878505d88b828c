// Text helpers. Texts are 8-bit strings of at most 255 characters; a blank
// is character 32 only, and case mapping touches the letters a-z and A-Z
// only.
#ifndef VANTOR_UTIL_TEXT_H_
#define VANTOR_UTIL_TEXT_H_

#include <cstdint>
#include <string>

namespace vantor::util {

inline constexpr size_t kMaxText = 255;

// Appends a backslash unless the text is empty or already ends in one.
void AddBackslash(std::string& text);

// Word n (from 1) of the text; separators are blank, TAB and ";". A ";"
// directly before the word becomes its first character.
std::string ExtractWord(const std::string& text, int16_t n);

// Exactly width characters: cut, or padded with pad.
std::string PadToWidth(const std::string& text, char pad, int16_t width);

std::string UpperCopy(const std::string& text);
void UpperInPlace(std::string& text);
std::string LowerCopy(const std::string& text);

std::string TrimLeading(const std::string& text, char ch);
std::string TrimTrailing(const std::string& text, char ch);
std::string TrimBoth(const std::string& text, char ch);
// Blanks at the start, then at the end; TAB stays.
void TrimBlanks(std::string& text);

}  // namespace vantor::util

#endif  // VANTOR_UTIL_TEXT_H_
