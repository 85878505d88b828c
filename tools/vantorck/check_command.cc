/*
 * Turns check options into CheckOptions fields, and a finished report into output and an exit
 * status. Callers ask IsCheckOption first, because TakeCheckOption treats any option other than
 * --expect as --drive.
 */
#include "tools/vantorck/check_command.h"

#include <cctype>
#include <cstdio>

namespace vantor::checktool {

// Leaves *out untouched on failure. Signs and spaces are not digits, so "-3" fails at its first
// character.
bool ParseCount(const std::string& text, int64_t max, int64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool IsCheckOption(const std::string& arg) {
  return arg == "--drive" || arg == "--expect";
}

bool TakeCheckOption(const std::string& option, const std::string& value,
                     bbsfixture::CheckOptions* options, std::string* why) {
  if (option == "--expect") {
    if (ParseCount(value, int64_t{1} << 40, &options->expect_live)) return true;
    *why = "--expect needs a number, not \"" + value + "\"";
    return false;
  }
  if (value.size() < 3 || value[1] != '=' ||
      !std::isalpha(static_cast<unsigned char>(value[0]))) {
    *why = "--drive needs X=HOSTDIR, not \"" + value + "\"";
    return false;
  }
  const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
  // Keys are upper case, so "c=/a" followed by "C=/b" leaves only /b.
  options->drives[d] = value.substr(2);
  return true;
}

int PrintCheckReport(const bbsfixture::CheckReport& report) {
  for (const std::string& n : report.notes) std::printf("%s\n", n.c_str());
  std::fputs(report.ToString().c_str(), stdout);
  return report.ok() ? kCheckSound : kCheckFindings;
}

}  // namespace vantor::checktool
