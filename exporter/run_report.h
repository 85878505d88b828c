// What a run tells the sysop, and the exit status it ends with. Every line
// of the exporter goes through here: the console's standard output (held
// for --quiet at the console seam), the diagnostics on standard error, the
// --verbose lines and the --log file. The routine lines are the banner,
// the scanning line and a summary of 0; every other line is news, and a
// quiet run prints what it held whenever it has news or does not end
// with 0.
#ifndef VANTOR_EXPORTER_RUN_REPORT_H_
#define VANTOR_EXPORTER_RUN_REPORT_H_

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace vantor::exporter {

struct ReportOptions {
  bool quiet = false;    // standard output held, and dropped if uneventful
  bool verbose = false;  // a line for each exported message
  bool dry_run = false;
};

// Sets up the console seam and the exit action that ends the report (the
// log's last line, then the held output). Call it before any other exit
// action is installed, so that it runs last and sees what the others print.
void StartReport(const ReportOptions& options);

// Opens the log (a host path) for this run and writes its first line.
// Answers the open's failure; the run then must not export.
Status OpenRunLog(const std::string& path, std::string* why);

// Lines of standard output.
void RoutineLine(const std::string& text);
// A line of news; the log takes it too unless log is false (the summary,
// which the log's last line says in its own words).
void NewsLine(const std::string& text, bool log = true);
// One line on standard error, "vantor: " and text, and in the log.
void WarnLine(const std::string& text);

// Why the run cannot end with 0, from the mildest up; the worst decides
// the exit status (see RunStatus).
enum class Trouble : uint8_t {
  kNeedsSysop,     // 65: a message stayed for a reason of its own, or the base needs a repair
  kBaseHeld,       // 69: a node held the base past the retries
  kNoOutput,       // 73: netmail, journal or encoding could not be made
  kBbsUnopenable,  // 66: the BBS or its "MAIL" base could not be opened
};
void NoteTrouble(Trouble trouble);
// Whether a hold of the base has failed in this run: the run then tries
// no more holds.
bool BaseHeldByNode();

// A message that stays in the base: its line, in the log, and its trouble.
void ReportStayed(int32_t number, const std::string& why, Trouble trouble);
// A message that stays because a node changed it meanwhile: its line; the
// next run takes it, so the status is not touched.
void ReportChangedMeanwhile(int32_t number, const std::string& why);

// An exported message: on standard output with --verbose, in the log always.
struct ExportedMessage {
  int32_t number = 0;
  std::string netmail;     // its DOS name
  std::string from;
  std::string address;     // the first text line
  std::string attachment;  // the attached file's name; empty: none
  int64_t attachment_size = 0;
};
void ReportExported(const ExportedMessage& m);

// With --verbose, on standard error alone: how many messages one step
// took and how long it held the base.
void ReportBatch(int count, int64_t held_micros);

// The status of a run that got to its end: 128 + signal after a
// termination request, else the worst trouble noted (66, 73, 69, 65 in
// that order), else 0. Damage that the host layer reported counts as a
// base that needs a repair.
int RunStatus(int signal);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_RUN_REPORT_H_
