/*
 * Pads, trims, changes case and picks words by comparing plain character values, so the locale
 * plays no part. The copying and in-place forms share their work: UpperCopy calls UpperInPlace on
 * its copy, and TrimBlanks goes through TrimBoth to the two one-sided trims.
 */
#include "util/text.h"

namespace vantor::util {

namespace {

// Case mapping touches ASCII letters only; the PC code page's letters above
// 127 stay as they are.
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool IsWordSeparator(char c) { return c == ' ' || c == '\t' || c == ';'; }

}  // namespace

void AddBackslash(std::string& text) {
  // A forward slash does not count as an ending: "a/" becomes "a/\".
  if (!text.empty() && text.back() != '\\') text.push_back('\\');
}

std::string ExtractWord(const std::string& text, int16_t n) {
  const size_t size = text.size();
  size_t pos = 0;
  int count = 0;
  while (pos < size) {
    while (pos < size && IsWordSeparator(text[pos])) ++pos;
    if (pos >= size) break;
    const size_t start = pos;
    while (pos < size && !IsWordSeparator(text[pos])) ++pos;
    // The first word counts as 1, so an n of 0 or less never matches and the scan ends with the
    // empty result.
    if (++count == n) {
      std::string word = text.substr(start, pos - start);
      // Looks at one character only: in "a;;b" word 2 is ";b", and in "a; b" it is "b".
      if (start > 0 && text[start - 1] == ';') word.insert(word.begin(), ';');
      return word;
    }
  }
  return std::string();
}

std::string PadToWidth(const std::string& text, char pad, int16_t width) {
  // Widths outside 0..255 are held to that range: no text is longer.
  size_t w = width < 0 ? 0 : static_cast<size_t>(width);
  if (w > kMaxText) w = kMaxText;
  // Also covers an exact fit, so the subtraction below cannot wrap around.
  if (text.size() >= w) return text.substr(0, w);
  return text + std::string(w - text.size(), pad);
}

std::string UpperCopy(const std::string& text) {
  std::string out = text;
  UpperInPlace(out);
  return out;
}

void UpperInPlace(std::string& text) {
  for (char& c : text) c = UpperChar(c);
}

std::string LowerCopy(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string TrimLeading(const std::string& text, char ch) {
  size_t start = 0;
  while (start < text.size() && text[start] == ch) ++start;
  return text.substr(start);
}

std::string TrimTrailing(const std::string& text, char ch) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ch) --end;
  return text.substr(0, end);
}

std::string TrimBoth(const std::string& text, char ch) {
  return TrimTrailing(TrimLeading(text, ch), ch);
}

void TrimBlanks(std::string& text) { text = TrimBoth(text, ' '); }

}  // namespace vantor::util
