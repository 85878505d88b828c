#include "sharedio/io_report.h"

#include <string>

#include "platform/env.h"
#include "platform/exit_actions.h"
#include "sharedio/multitasker.h"
#include "util/names.h"

namespace vantor::sharedio {

// A code outlives the operation that set it: a failed open the caller tolerated is still reported
// at the end unless something resets this to 0.
uint16_t LastIoResult = 0;

namespace {

constexpr int16_t kReportPauseTicks = 4;

// The result that stood when the program began to stop with a status
// other than 0: the exit actions read and write after it (the host layer's
// closes), and the report must still name the error the run stopped on.
uint16_t stop_result = 0;

void TakeStopResult(int code) {
  if (code != 0 && stop_result == 0) stop_result = LastIoResult;
}

void WriteLine(const std::string& text) {
  platform::CurrentEnv()->ConsoleWrite(text + "\n");
}

}  // namespace

void ReportFileError(const FileHandle& file, FileErrorKind kind,
                     uint16_t code) {
  std::string line;
  switch (kind) {
    case kLock: line = "LOCK"; break;
    case kUnlock: line = "UNLOCK"; break;
    case kRead: line = "READ"; break;
    case kWrite: line = "WRITE"; break;
  }
  // A path from a configuration file may hold control characters, which
  // are shown, never sent to the terminal as they are.
  line += " Error " + std::to_string(code) + " on file " + util::PrintableName(FileNameOf(file));
  WriteLine(line);
  if (kind == kRead || kind == kWrite) platform::TerminateOnError(kExitSharedFile);
}

void ReportShareFailure(uint16_t code) {
  const char* text = nullptr;
  switch (code) {
    case kInvalidFunction:
      text = "Share not detected.  Load SHARE.EXE or equivalent.";
      break;
    case kInvalidHandle: text = "Invalid file handle"; break;
    case kSharingBufferExceeded: text = "SHARE buffer overflow"; break;
    default: return;
  }
  WriteLine("");
  WriteLine(text);
  platform::TerminateOnError(kExitSharedFile);
}

void RequireDos33() {
  WriteLine("DOS 3.3 or higher is required for running multinode systems.");
  platform::TerminateOnError(kExitSharedFile);
}

void InstallIoExitReport() {
  LastIoResult = 0;
  stop_result = 0;
  platform::SetEndNotice(TakeStopResult);
  DosVersion = platform::CurrentEnv()->GetDosVersion();
  MultinodeLocking = false;
  // Actions installed later (the host layer's, which close its files and
  // so write back cached records) run before this one.
  platform::InstallExitAction(IoExitReport);
}

void IoExitReport() {
  const uint16_t code = stop_result != 0 ? stop_result : LastIoResult;
  if (code == 0) return;
  WriteLine("I/O Error Code = " + std::to_string(static_cast<int16_t>(code)));
  if (code == kTooManyOpenFiles) {
    WriteLine("This error may be due to lack of file handles. Increase the "
              "FILES= statement");
    WriteLine("in your CONFIG.SYS file, reboot your system and try again.");
    WriteLine("");
  }
  if (code == kReadPastEnd) {
    WriteLine("This error usually indicates that a data file is corrupt. If "
              "the error occured");
    WriteLine("on a message subboard or file area, use the CONFIG program to "
              "repair the area.");
    WriteLine("If it occured on the User or Alias file, run User/Balance. If "
              "you cannot");
    WriteLine("resolve the problem, try restoring the affected files from "
              "your last backup.");
    WriteLine("");
  }
  DelayTicks(kReportPauseTicks);
}

}  // namespace vantor::sharedio
