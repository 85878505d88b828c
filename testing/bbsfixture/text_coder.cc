// The BBS's line coder, both ways. The decoder follows the BBS's order of
// steps (mode byte, space marks, runs, expansion codes); the encoder applies
// them in reverse and then proves its output by decoding it, so a fixture
// never holds a line that reads back differently from what the test meant.
#include <algorithm>
#include <string>

#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::bbsfixture {
namespace {

// Limits both forms of a line: the decoder reads at most 255 stored bytes and returns at most 255
// characters, and the encoder refuses anything longer.
constexpr size_t kMaxLine = 255;
constexpr uint8_t kRunMarker = 1;
constexpr uint8_t kLineEnd = 13;

// Entries 3..31; codes 13 and 26 stand for themselves.
const char* const kExpansionTable[32] = {
    "",   "",   "",     "th",  "he",  "in",  "es", "re",
    "an", "te", "er",   "or",  "to",  "\r",  "le", "CR",
    "se", "ou", "at",   "is",  "nd",  "il",  "en", "co",
    "ed", "ti", "\x1a", "it",  "the", "you", "and", "ing"};

// Bit 2 turns on space marks and bit 4 expansion codes, so 3 decodes like 2, 5 like 4, and 6 does
// both.
bool IsModeValue(uint8_t c) { return c >= 2 && c <= 6; }

// Greedy: the longest entry that matches at the current position wins. "the thing" becomes code 28
// for "the", the space, code 3 for "th" and code 31 for "ing". Bytes that start no entry are
// copied.
std::string ExpandCodes(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    int best = 0;
    size_t best_len = 0;
    for (int code = 3; code < 32; ++code) {
      if (code == 13 || code == 26) continue;
      const char* entry = kExpansionTable[code];
      if (entry[0] != text[i]) continue;
      size_t len = std::char_traits<char>::length(entry);
      if (len > best_len && text.compare(i, len, entry, len) == 0) {
        best = code;
        best_len = len;
      }
    }
    if (best != 0) {
      out.push_back(static_cast<char>(best));
      i += best_len;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

// A run takes three bytes (marker, count, byte), so only four or more equal bytes get shorter.
// With space marks on, 130 stars become one run of 127 and three plain stars.
std::string EncodeRuns(const std::string& s, bool space_mode) {
  // A count byte of 128 or more would be taken for a space mark.
  const size_t max_run = space_mode ? 127 : 255;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    size_t n = j - i;
    while (n >= 4) {
      size_t c = std::min(n, max_run);
      out.push_back(static_cast<char>(kRunMarker));
      // 13 would end the stored line; 0 stands for it.
      out.push_back(static_cast<char>(c == 13 ? 0 : c));
      out.push_back(s[i]);
      n -= c;
    }
    out.append(n, s[i]);
    i = j;
  }
  return out;
}

// Merges a byte and the space after it into one byte with the high bit set. "a  b" gives a marked
// 'a', a plain space and 'b', because the second space has no space behind it. Count bytes inside
// runs can be marked too, which works because the decoder undoes marks before runs.
std::string MarkSpaces(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 128 && i + 1 < s.size() && s[i + 1] == ' ') {
      out.push_back(static_cast<char>(c + 128));
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Writes *stored only on success and *why only on failure. The steps must stay the mirror of the
// decoder's: runs are counted over expansion codes, so "thththth" becomes a run of four code 3
// bytes.
bool EncodeWith(const TextLine& line, bool runs, std::string* stored,
                std::string* why) {
  const std::string& text = line.text;
  const uint8_t mode = line.coding & 6;
  std::string s = text;
  if (mode & 4) s = ExpandCodes(s);
  if (runs) s = EncodeRuns(s, (mode & 2) != 0);
  if (mode & 2) s = MarkSpaces(s);
  if (mode != 0) {
    uint8_t mb = line.mode_byte != 0 ? line.mode_byte : mode;
    s.insert(s.begin(), static_cast<char>(mb));
  } else if (!s.empty() && IsModeValue(static_cast<uint8_t>(s[0]))) {
    *why = "the line starts with a byte 2..6, which reads as a mode byte";
    return false;
  }
  // The decoder looks at 255 bytes only, so a longer line would lose its tail when read.
  if (s.size() > kMaxLine) {
    *why = "the stored line is longer than 255 bytes";
    return false;
  }
  // Catches what the steps above cannot see, such as a run that the decoder cuts short for lack of
  // room.
  if (DecodeStoredLine(s) != text) {
    *why = "the coding does not decode back to the text";
    return false;
  }
  *stored = s;
  return true;
}

}  // namespace

// Codes 0 to 2 give an empty string here, although the decoder keeps those bytes as they are.
std::string ExpansionOf(uint8_t code) {
  if (code >= 32) return "";
  return kExpansionTable[code];
}

TextLine Line(std::string text, uint8_t coding) {
  TextLine line;
  line.text = std::move(text);
  line.coding = coding;
  return line;
}

TextLine RawLine(std::string stored) {
  TextLine line;
  line.coding = kRaw;
  // Decoded before the move below, which leaves the parameter's content unspecified.
  line.text = DecodeStoredLine(stored);
  line.stored = std::move(stored);
  return line;
}

// Accepts any bytes and never fails: incomplete runs are kept and excess length is cut.
std::string DecodeStoredLine(const std::string& stored) {
  std::string s = stored.substr(0, kMaxLine);
  uint8_t m = 0;
  if (!s.empty() && IsModeValue(static_cast<uint8_t>(s[0]))) {
    m = static_cast<uint8_t>(s[0]);
    s.erase(0, 1);
  }
  if (m & 2) {
    std::string t;
    for (char ch : s) {
      uint8_t c = static_cast<uint8_t>(ch);
      if (c >= 128) {
        t.push_back(static_cast<char>(c - 128));
        t.push_back(' ');
      } else {
        t.push_back(ch);
      }
    }
    // Marks can nearly double the line, so it is cut again before runs are measured against the
    // limit.
    s = t.substr(0, kMaxLine);
  }
  // Runs of the marker byte itself are decoded again; the bound keeps a
  // damaged line from costing more than a fixed number of steps.
  for (int guard = 0; guard < 4096; ++guard) {
    size_t p = s.find(static_cast<char>(kRunMarker));
    if (p == std::string::npos || s.size() < p + 3) break;
    size_t c = static_cast<uint8_t>(s[p + 1]);
    if (c == 0) c = 13;
    // The three bytes of the run still count as used here. A run alone on its line therefore
    // yields at most 255 - 3 = 252 characters.
    size_t room = kMaxLine - std::min(kMaxLine, s.size());
    c = std::min(c, room);
    char ch = s[p + 2];
    s.replace(p, 3, std::string(c, ch));
  }
  if (m & 4) {
    std::string t;
    for (char ch : s) {
      uint8_t c = static_cast<uint8_t>(ch);
      if (c < 32 && c > 2) {
        t += kExpansionTable[c];
      } else {
        t.push_back(ch);
      }
    }
    s = t;
  }
  if (s.size() > kMaxLine) s.resize(kMaxLine);
  return s;
}

// Checks the request first, then tries the coding. A null why is allowed; stored must point to a
// string.
bool EncodeLine(const TextLine& line, std::string* stored, std::string* why) {
  std::string dummy;
  if (why == nullptr) why = &dummy;
  if (line.coding == kRaw) {
    if (line.stored.find(static_cast<char>(kLineEnd)) != std::string::npos) {
      *why = "a raw line holds a carriage return";
      return false;
    }
    *stored = line.stored;
    return true;
  }
  if (line.coding & ~7) {
    *why = "unknown coding bits";
    return false;
  }
  const std::string& text = line.text;
  const uint8_t mode = line.coding & 6;
  if (text.size() > kMaxLine) {
    *why = "the line is longer than 255 characters";
    return false;
  }
  // Mode byte 5 fits expansion because 5 & 6 is 4. A line without marks or expansion can have no
  // mode byte at all, since each value 2..6 has one of those bits set.
  if (line.mode_byte != 0 &&
      (!IsModeValue(line.mode_byte) || (line.mode_byte & 6) != mode)) {
    *why = "the mode byte does not match the coding";
    return false;
  }
  for (char ch : text) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c == kLineEnd || c == kRunMarker) {
      *why = "the line holds a byte 1 or 13";
      return false;
    }
    if ((mode & 2) && c >= 128) {
      *why = "space marks cannot carry bytes of 128 and up";
      return false;
    }
    if ((mode & 4) && c < 32) {
      *why = "expansion codes cannot carry control bytes";
      return false;
    }
  }
  // Runs are dropped when they do not survive decoding: 255 equal letters would come back as 252,
  // but fit as plain bytes when there is no mode byte.
  if ((line.coding & kRuns) && EncodeWith(line, true, stored, why)) return true;
  return EncodeWith(line, false, stored, why);
}

}  // namespace vantor::bbsfixture
