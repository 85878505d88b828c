#include "exporter/run_report.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "exporter/exporter_run.h"
#include "host/damage_report.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/held_console.h"
#include "platform/path_map.h"
#include "util/names.h"
#include "util/version.h"

namespace vantor::exporter {

namespace {

using platform::HeldConsole;

ReportOptions options;
HeldConsole* seam = nullptr;
std::array<bool, 4> troubles{};
bool base_held = false;
int32_t stayed = 0;

// The log: one handle for the run, written a line at a time.
platform::Handle log_handle = platform::kNoHandle;
std::string log_name;
bool log_failed = false;
bool in_log_write = false;
bool log_this_line = true;

// "2026-12-24T20:09:14+01:00 vantor[1234]: "
std::string LogPrefix() {
  const platform::LocalTime t = seam->GetLocalTime();
  const int32_t offset = t.utc_offset_seconds;
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.date.year,
                t.date.month, t.date.day, t.time.hour, t.time.minute, t.time.second,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(buf) + " vantor[" + std::to_string(seam->ProcessId()) + "]: ";
}

// How much a line of the log matters, written after the prefix, so that a
// reader can pick the warnings and errors out ("grep ': error: '").
enum class Level { kInfo, kWarning, kError };

const char* LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "info";
}

void LogLine(const std::string& text, Level level = Level::kInfo) {
  if (log_handle == platform::kNoHandle || log_failed || in_log_write) return;
  in_log_write = true;
  // One write a line, so that lines of runs in other directories that
  // share the log never mix within a line.
  const std::string line =
      LogPrefix() + LevelName(level) + ": " + util::PrintableName(text) + "\n";
  const Status s =
      platform::WriteExact(seam, log_handle, line.data(), static_cast<uint32_t>(line.size()));
  if (s != kOk) {
    log_failed = true;
    seam->ErrorLine("vantor: the log " + util::PrintableName(log_name) + " could not be written (" +
                    std::string(DescribeStatus(s)) +
                    "); this run's other lines are not in it, the export goes on");
  }
  in_log_write = false;
}

// The console's own error lines (the shared files' stops, the exit
// report) are errors; a message left in the base is a warning.
Level LevelOfNews(const std::string& text) {
  static const char* const kErrors[] = {"READ Error ",  "WRITE Error ", "LOCK Error ",
                                        "UNLOCK Error ", "I/O Error Code", "Share not detected",
                                        "DOS 3.3 or higher", "Version mismatch", "Invalid file handle",
                                        "SHARE buffer overflow"};
  for (const char* e : kErrors) {
    if (text.rfind(e, 0) == 0) return Level::kError;
  }
  if (text.rfind("Message ", 0) == 0 && text.find(" left in the base: ") != std::string::npos) {
    return Level::kWarning;
  }
  return Level::kInfo;
}

// 0 went well; the statuses of an orderly end that left something for the
// sysop, or of a request to stop, are warnings; the rest are errors.
Level LevelOfStatus(int status) {
  if (status == kExitNormal) return Level::kInfo;
  if (status == kExitUsage || status == kExitNeedsSysop || status == kExitBaseHeld ||
      status == kExitBusy || status > 128) {
    return Level::kWarning;
  }
  return Level::kError;
}

// What the console shows, as the log keeps it: the news of standard
// output without the indent, and standard error without our name.
void Observe(const std::string& line, HeldConsole::Stream stream) {
  if (stream == HeldConsole::Stream::kRoutine || !log_this_line) return;
  std::string text = line;
  Level level = Level::kWarning;
  if (stream == HeldConsole::Stream::kError) {
    const std::string own = platform::ProgramName() + ": ";
    if (text.rfind(own, 0) == 0) text.erase(0, own.size());
  } else {
    text.erase(0, text.find_first_not_of(' '));
    level = LevelOfNews(text);
  }
  if (!text.empty()) LogLine(text, level);
}

void EndReport() {
  seam->EndHold(options.quiet && !seam->news() && platform::FinalStatus() == kExitNormal);
  if (log_handle != platform::kNoHandle) {
    std::string counts;
    if (options.dry_run) {
      counts = "dry run, nothing was changed";
    } else {
      counts = std::to_string(ExportCount) + (ExportCount == 1 ? " message" : " messages") +
               " exported, " + std::to_string(stayed) + " stayed in the base";
    }
    // After the held lines went out: a console that failed on them changes
    // the status. A run-time error's lines come after the exit actions, so
    // the log takes them here.
    for (const std::string& text : platform::PendingErrorLines()) LogLine(text, Level::kError);
    const int status = platform::FinalStatus();
    LogLine("end: " + counts + "; exit status " + std::to_string(status), LevelOfStatus(status));
    seam->Close(log_handle);
    log_handle = platform::kNoHandle;
  }
}

void Write(const std::string& text, bool routine) {
  platform::Env* env = platform::CurrentEnv();
  if (seam != nullptr) seam->SetRoutine(routine);
  env->ConsoleWrite(text + "\n");
  if (seam != nullptr) seam->SetRoutine(false);
}

}  // namespace

void StartReport(const ReportOptions& opts) {
  options = opts;
  troubles = {};
  base_held = false;
  stayed = 0;
  seam = new HeldConsole(platform::CurrentEnv(), options.quiet);
  seam->SetObserver(Observe);
  platform::UseForTheRun(seam);
  platform::InstallExitAction(EndReport);
}

Status OpenRunLog(const std::string& path, std::string* why) {
  // A path that looks like a drive ("C:x") is still a host path here.
  const std::string arg = path.size() >= 2 && path[1] == ':' ? "./" + path : path;
  platform::Handle h = platform::kNoHandle;
  const Status s = seam->OpenAppend(arg, &h);
  if (s != kOk) {
    *why = "the log " + util::PrintableName(path) + " cannot be opened (" + DescribeStatus(s) +
           (s == kAccessDenied ? ", or it is not a regular file" : "") + ")";
    return s;
  }
  log_handle = h;
  log_name = arg;
  std::string cwd = ".";
  platform::AbsoluteHostPath(seam, ".", &cwd);
  if (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  LogLine(std::string("start: vantor ") + util::kVersion + " in " + cwd +
          (options.dry_run ? ", a dry run" : ""));
  return kOk;
}

void RoutineLine(const std::string& text) { Write(text, true); }

void NewsLine(const std::string& text, bool log) {
  log_this_line = log;
  Write(text, false);
  log_this_line = true;
}

void WarnLine(const std::string& text) {
  platform::CurrentEnv()->ErrorLine(platform::ProgramName() + ": " + text);
}

void NoteTrouble(Trouble trouble) {
  troubles[static_cast<size_t>(trouble)] = true;
  if (trouble == Trouble::kBaseHeld) base_held = true;
}

bool BaseHeldByNode() { return base_held; }

void ReportStayed(int32_t number, const std::string& why, Trouble trouble) {
  ++stayed;
  NoteTrouble(trouble);
  NewsLine("   Message " + std::to_string(number) + " left in the base: " + why + ".");
}

void ReportChangedMeanwhile(int32_t number, const std::string& why) {
  ++stayed;
  NewsLine("   Message " + std::to_string(number) + " left in the base: " + why + ".");
}

void ReportExported(const ExportedMessage& m) {
  std::string line = "   Message " + std::to_string(m.number) + " exported as " +
                     util::PrintablePath(m.netmail) + ": from " + util::PrintableName(m.from) +
                     " to " + util::PrintableName(m.address);
  if (!m.attachment.empty()) {
    line += ", attachment " + util::PrintableName(m.attachment) + " (" +
            std::to_string(m.attachment_size) + " bytes)";
  }
  line += ".";
  if (options.verbose) {
    NewsLine(line);  // the observer logs it
  } else {
    LogLine(line.substr(3));
  }
}

void ReportBatch(int count, int64_t held_micros) {
  if (!options.verbose) return;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(held_micros) / 1000.0);
  // A figure for whoever tunes the run, not a record of what it did.
  log_this_line = false;
  WarnLine("a batch of " + std::to_string(count) + (count == 1 ? " message" : " messages") +
           " held the message base for " + ms + " ms");
  log_this_line = true;
}

int RunStatus(int signal) {
  if (signal != 0) return 128 + signal;
  if (host::DamageReports() > 0) troubles[static_cast<size_t>(Trouble::kNeedsSysop)] = true;
  auto noted = [](Trouble t) { return troubles[static_cast<size_t>(t)]; };
  if (noted(Trouble::kBbsUnopenable)) return kExitNoBbs;
  if (noted(Trouble::kNoOutput)) return kExitNoOutput;
  if (noted(Trouble::kBaseHeld)) return kExitBaseHeld;
  if (noted(Trouble::kNeedsSysop)) return kExitNeedsSysop;
  return kExitNormal;
}

}  // namespace vantor::exporter
