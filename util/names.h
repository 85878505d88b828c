// Names and texts that come from outside (a message header, a
// configuration file): whether a name can only mean a file inside one
// directory, and a text as an error line may show it.
#ifndef VANTOR_UTIL_NAMES_H_
#define VANTOR_UTIL_NAMES_H_

#include <string>

namespace vantor::util {

// True for a name that can only mean a file inside one directory: not
// empty, no "\", "/" or ":", not "." or "..", and no control characters.
bool IsPlainFileName(const std::string& name);

// The text with each control character (0x00-0x1F, 0x7F) written as \xNN,
// so that it cannot move a terminal's cursor or hide the rest of the line.
std::string PrintableName(const std::string& text);

// A path the program holds, as a line shows it: PrintableName of
// platform::ShownPath (a host path with "/" throughout).
std::string PrintablePath(const std::string& path);

}  // namespace vantor::util

#endif  // VANTOR_UTIL_NAMES_H_
