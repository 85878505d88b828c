/*
 * Turns one stored line back into text by rewriting the caller's string in place. A first byte of
 * 2 to 6 is taken off and its bits choose whether space marks and expansion codes are decoded;
 * runs are decoded in every line. Space marks come first, runs next and codes last, because each
 * step can produce bytes that the next one must read.
 */
#include "host/text_decode.h"

#include <cstddef>

#include "util/text.h"

namespace vantor::host {

const std::array<ExpansionEntry, 32> TextExpansionTable = {{
    {0, {}},          {0, {}},          {0, {}},          {2, {'t', 'h'}},
    {2, {'h', 'e'}},  {2, {'i', 'n'}},  {2, {'e', 's'}},  {2, {'r', 'e'}},
    {2, {'a', 'n'}},  {2, {'t', 'e'}},  {2, {'e', 'r'}},  {2, {'o', 'r'}},
    {2, {'t', 'o'}},  {1, {13}},        {2, {'l', 'e'}},  {2, {'C', 'R'}},
    {2, {'s', 'e'}},  {2, {'o', 'u'}},  {2, {'a', 't'}},  {2, {'i', 's'}},
    {2, {'n', 'd'}},  {2, {'i', 'l'}},  {2, {'e', 'n'}},  {2, {'c', 'o'}},
    {2, {'e', 'd'}},  {2, {'t', 'i'}},  {1, {26}},        {2, {'i', 't'}},
    {3, {'t', 'h', 'e'}}, {3, {'y', 'o', 'u'}}, {3, {'a', 'n', 'd'}},
    {3, {'i', 'n', 'g'}},
}};

namespace {

constexpr uint8_t kRunMarker = 1;
constexpr uint8_t kSpaceMode = 2;
constexpr uint8_t kExpansionMode = 4;

void CutToText(std::string& s) {
  if (s.size() > util::kMaxText) s.resize(util::kMaxText);
}

void ExpandSpaceMarks(std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 128) {
      out.push_back(static_cast<char>(c - 128));
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  s.swap(out);
}

void ExpandRuns(std::string& s) {
  // A run whose character is the marker itself can feed the loop with new
  // markers; no sound line needs more passes than this.
  constexpr int kMaxPasses = 4096;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const size_t p = s.find(static_cast<char>(kRunMarker));
    if (p == std::string::npos || s.size() < p + 3) return;
    size_t count = static_cast<uint8_t>(s[p + 1]);
    if (count == 0) count = 13;
    // Each run takes only the room left in a 255-character line, which is
    // none once the line is full: the run then vanishes.
    const size_t room = util::kMaxText > s.size() ? util::kMaxText - s.size() : 0;
    if (count > room) count = room;
    const char repeated = s[p + 2];
    s.replace(p, 3, count, repeated);
  }
}

void ExpandCodes(std::string& s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch);
    // Slot 0 has length 0, so a byte of 32 or more looks there without leaving the table and is
    // then copied as it stands.
    const ExpansionEntry& e = TextExpansionTable[c < 32 ? c : 0];
    if (c < 32 && e.length > 0) {
      out.append(e.text, e.length);
    } else {
      out.push_back(ch);
    }
    // At 254 characters a three-letter code makes 257; the last cut in DecodeLine takes off the
    // excess.
    if (out.size() >= util::kMaxText) break;
  }
  s.swap(out);
}

}  // namespace

void DecodeLine(std::string& line) {
  uint8_t mode = 0;
  if (!line.empty()) {
    const uint8_t first = static_cast<uint8_t>(line[0]);
    // The value is read as bits: 3 is 2 + 1 and acts as 2, 5 is 4 + 1 and acts as 4, and 6 sets
    // both. A first byte of 1 stays in the line, where it can start a run.
    if (first >= 2 && first <= 6) {
      mode = first;
      line.erase(0, 1);
    }
  }
  if (mode & kSpaceMode) ExpandSpaceMarks(line);
  CutToText(line);
  ExpandRuns(line);
  if (mode & kExpansionMode) ExpandCodes(line);
  CutToText(line);
}

}  // namespace vantor::host
