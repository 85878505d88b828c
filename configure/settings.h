// vantorcf without the dialogue: the answers given as key=value settings,
// on the command line (--set) or one a line in a file (--from), taken by
// the dialogue's own rules and written as the dialogue writes them.
//
//   bbs=TEXT       the directory of the BBS's CONFIG.SL2
//   netmail=TEXT   the netmail directory
//   domain=TEXT    the Internet domain ("@bbs.example.org")
//   own=ADDRESS    the BBS's FidoNet address, zone:net/node
//   gateway=ADDRESS  the gateway's, zone:net/node
//   attach=yes|no  whether attachments are sent (or the dialogue's number:
//                  1 yes, any other no); no when it is not given
//   uuencode=TEXT  the directory of UUENCODE; with attach=yes only, and
//                  then it must be given
//
// Every other key must be given, each key once. A text is taken exactly as
// it stands after the "=", as a typed line is.
#ifndef VANTOR_CONFIGURE_SETTINGS_H_
#define VANTOR_CONFIGURE_SETTINGS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "exporter/exporter_config.h"

namespace vantor::configure {

// One key=value setting, and where it was given, for the messages: empty
// on the command line, "line 3 of FILE" in a file.
struct Setting {
  std::string text;
  std::string place;
};

enum class SettingsFault {
  kNone,
  kUsage,        // not a setting, an unknown or repeated key, a bad form: 64
  kUnanswered,   // a key that must be given is missing, as input that
                 // ends before the last question: 65
  kNotANumber,   // a number that the dialogue would reject: 106
};

struct SettingsCheck {
  SettingsFault fault = SettingsFault::kNone;
  std::string message;  // the words after "vantorcf: "
};

// The longest settings file: a few lines are all it needs.
inline constexpr size_t kMaxSettingsText = 65536;

// Fills config, starting from an all-zero record, with the record the
// dialogue writes for the same answers. At the first fault config is left
// incomplete and the check tells what it is; faults are looked for in the
// order of the questions.
SettingsCheck ConfigFromSettings(const std::vector<Setting>& settings,
                                 exporter::ExporterConfig* config);

// The settings in the text of a settings file named name: one a line,
// lines ending as typed lines do (LF, CR LF or CR) and Ctrl-Z ending the
// text. Empty lines, lines of blanks and TABs, and lines whose first other
// character is "#" are passed over.
std::vector<Setting> SettingsFromText(const std::string& text, const std::string& name);

// The program with --set: the settings checked, the domain warned of, the
// file written (path; VANTOR.CFG when empty) and "Configuration Saved!"
// said. A fault stops the program with its status and one line on
// standard error, and nothing is written.
void RunSettings(const std::vector<Setting>& settings, const std::string& path);

// The program with --from: the settings read from the file from (a host
// path; "-" for standard input), then as RunSettings. A file that cannot
// be read stops the program with run-time error of its code; one longer
// than kMaxSettingsText is a usage error.
void RunSettingsFile(const std::string& from, const std::string& path);

// A usage error: one line on standard error, exit status 64.
[[noreturn]] void UsageStop(const std::string& text);

}  // namespace vantor::configure

#endif  // VANTOR_CONFIGURE_SETTINGS_H_
