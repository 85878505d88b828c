// The BBS's text coder, undone one stored line at a time.
#ifndef VANTOR_HOST_TEXT_DECODE_H_
#define VANTOR_HOST_TEXT_DECODE_H_

#include <array>
#include <cstdint>
#include <string>

namespace vantor::host {

// Code c (3 to 31) of an expansion-mode line stands for this text. Codes 0
// to 2 have no entry (length 0): they are kept as they stand.
struct ExpansionEntry {
  uint8_t length;
  char text[3];
};
extern const std::array<ExpansionEntry, 32> TextExpansionTable;

// Decodes one stored line (without its carriage return) in place: the mode
// byte, the space marks, the runs and the expansion codes. The result
// holds at most 255 characters.
void DecodeLine(std::string& line);

}  // namespace vantor::host

#endif  // VANTOR_HOST_TEXT_DECODE_H_
