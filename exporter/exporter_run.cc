#include "exporter/exporter_run.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "exporter/dry_run.h"
#include "exporter/export_message.h"
#include "exporter/export_step.h"
#include "host/header_index.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/message_text.h"
#include "host/record_io.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/heap_stop.h"
#include "platform/interrupts.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"

namespace vantor::exporter {

using platform::CurrentEnv;

ExporterConfig LoadedConfig;
util::FidoAddress GatewayAddress;
util::FidoAddress OwnAddress;
int32_t ExportCount = 0;

namespace {

std::string Describe(Status s) { return DescribeStatus(s); }

// Cache slots of the hold that covers one message's write and deletion.
constexpr int16_t kExportSlots = 15;

// Every line about one message begins "   Message N"; a quiet run that
// printed one has something to read.
void Line(const std::string& text) {
  CurrentEnv()->ConsoleWrite(text + "\n");
  if (text.rfind("   Message ", 0) == 0) NoteMessageReport();
}

void Warn(const std::string& text) { CurrentEnv()->ErrorLine("vantor: " + text); }

const char kUsage[] =
    "Usage: vantor [-T:NAME] [--dry-run] [--quiet] [--help] [--version]\n"
    "Exports the outbound Internet mail of a Searchlight BBS's \"MAIL\" subboard\n"
    "as FidoNet netmail for a FidoNet-to-UUCP gateway, and removes each exported\n"
    "message from the BBS. Run it in the directory that holds VANTOR.CFG\n"
    "(written by vantorcf).\n"
    "\n"
    "  -T:NAME    address the netmail to NAME at the gateway instead of UUCP\n"
    "  --dry-run  list what a run would do and change nothing: no netmail, no\n"
    "             deletion, no VANTOR.TMP (UUENCODE is not run), no index\n"
    "             rewritten. One line for each outbound message:\n"
    "               Message N would be exported: from SENDER to ADDRESS,\n"
    "               subject \"SUBJECT\"[, attachment NAME (SIZE bytes)].\n"
    "               Message N would stay in the base: ...; REASON.\n"
    "             one line for each file that an interrupted run left, which is\n"
    "             left as it is (the journal VANTOR.JNL beside the MAIL base,\n"
    "             netmail files VT*.TMP not yet numbered, VANTOR.TMP):\n"
    "               Left by an interrupted run: FILE; WHAT THE NEXT RUN DOES.\n"
    "             and last:\n"
    "               Dry run: N messages would be exported, M would stay;\n"
    "               nothing was changed.\n"
    "  --quiet    print nothing unless a message was exported or stays in the\n"
    "             base (then the whole normal output), so that cron mails the\n"
    "             sysop only when there is something to read. A run that fails\n"
    "             (any exit status but 0, 75 and 128+N) prints what it held\n"
    "             back on standard error. Diagnostics go to standard error as\n"
    "             always.\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 done; 1 the BBS configuration has the wrong version; 2 a BBS\n"
    "file failed; 75 another run is busy with this installation; 128+N stopped by\n"
    "signal N after finishing its current message; any other: the I/O error code\n"
    "of a file operation that failed.\n";

// Our own parameters begin with "--", wherever they stand; the others are
// left for the conversion in their order. An unknown option of ours is a
// usage error even beside a known one, so no run starts from a typing
// mistake.
void TakeCommandLine(int argc, char** argv) {
  ExportParameters.clear();
  DryRun = false;
  Quiet = false;
  std::string first_option;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      ExportParameters.push_back(arg);
      continue;
    }
    if (arg == kDryRunOption || arg == kQuietOption) {
      (arg == kDryRunOption ? DryRun : Quiet) = true;
      continue;
    }
    if (arg != "--help" && arg != "--version") {
      Warn("unknown option " + arg + " (vantor --help tells the usage)");
      std::exit(kExitUsage);
    }
    if (first_option.empty()) first_option = arg;
  }
  if (first_option == "--help") {
    CurrentEnv()->ConsoleWrite(kUsage);
    std::exit(kExitNormal);
  }
  if (first_option == "--version") {
    CurrentEnv()->ConsoleWrite(std::string("vantor ") + kVersion + "\n");
    std::exit(kExitNormal);
  }
}

// Two runs on one installation would export the same messages twice and
// share VANTOR.TMP. A lock on the directory itself leaves no lock file.
void HoldRunLock(const std::string& path, const std::string& what) {
  platform::Handle h;
  const Status s = CurrentEnv()->HoldExclusive(path, &h);
  if (s == kOk) return;  // held until the program ends
  if (s == kLockViolation) {
    Warn("another vantor run is busy with " + what + "; nothing was done");
    platform::Terminate(kExitBusy);
  }
  Warn("cannot lock " + what + " (" + Describe(s) +
       "); two runs at the same time cannot be told apart here");
}

void ReportNotExported(int32_t number, const std::string& why) {
  Line("   Message " + std::to_string(number) + " left in the base: " + why + ".");
}

// The fields the conversion took from the header.
bool SameForExport(const host::MessageHeader& a, const host::MessageHeader& b) {
  return a.MsgNumber() == b.MsgNumber() && a.MailKind() == b.MailKind() &&
         a.FromName() == b.FromName() && a.Subject() == b.Subject() &&
         a.FirstTextBlock() == b.FirstTextBlock() && a.AttachName() == b.AttachName();
}

// One message, found by the scan. The work that takes time and changes
// nothing in the base comes first; then the base is held from before the
// header is read again until the netmail is written and the message
// deleted, so that no node can change the message in between and a
// deletion cannot fail after its netmail was written. False when a
// termination request ended a wait and the scan must stop.
bool ExportOne(const host::MessageHeader& scanned) {
  const int32_t n = scanned.MsgNumber();
  PreparedExport prepared;
  std::string why;
  const PrepareEnd end = PrepareExport(scanned, &prepared, &why);
  if (end != PrepareEnd::kReady) {
    ReportNotExported(n, why);
    return end != PrepareEnd::kInterrupted;
  }

  // The bucket tables stay in memory for the hold and go back with the
  // cached records at its release, so a kill leaves a far shorter window in
  // which the chains on disk and the records disagree.
  if (!host::LockAll(kExportSlots, true)) {
    if (platform::TerminationSignal() != 0) {
      ReportNotExported(n, "the run was asked to stop while it waited for the message base");
      return false;
    }
    ReportNotExported(n, "the message base could not be locked");
    return true;
  }
  host::MessageHeader now;
  if (host::FindHeader(now, host::ByNumber, n, 0) == 0) {
    host::UnlockAll();  // deleted by a node meanwhile: nothing to export
    return true;
  }
  bool same = SameForExport(now, scanned);
  if (same) {
    std::unique_ptr<host::LineList> lines;
    host::ReadMessageLines(now.FirstTextBlock(), lines, true, now.MsgNumber());
    same = lines->lines == prepared.lines;
  }
  if (!same) {
    host::UnlockAll();
    ReportNotExported(n, "the BBS changed it while it was being exported; the next run takes it");
    return true;
  }
  if (!ExportAndDelete(n, &prepared, &why)) {
    host::UnlockAll();
    ReportNotExported(n, why);
    return true;
  }
  ++ExportCount;
  host::UnlockAll();
  return true;
}

void ScanBase() { ForEachOutbound(ExportOne); }

}  // namespace

// Every number from FirstMsg to LastMsg that a header holds, ascending. The
// header file is read once, in large pieces, into the run's index: what a
// lookup of each number in the range would find, at a cost bounded by the
// records of the file rather than by the range (which a damaged header can
// make as wide as two thousand million numbers) or by the bucket chains.
void ForEachOutbound(const std::function<bool(const host::MessageHeader&)>& visit) {
  const int32_t first = host::CurrentBase.header.FirstMsg();
  const int32_t last = host::CurrentBase.header.LastMsg();
  if (first > last) return;
  host::BuildHeaderIndex();
  for (const auto& [n, rec] : host::IndexedNumbers(first, last)) {
    if (platform::TerminationSignal() != 0) return;
    host::MessageHeader h;
    if (host::FindHeader(h, host::ByNumber, n, rec) == 0) continue;
    if (h.MailKind() != 4) continue;
    if (!visit(h)) return;
  }
}

void LoadExporterConfig() {
  platform::Env* env = CurrentEnv();
  platform::Handle h;
  // The file is only ever read: one that the BBS user may read but not
  // write (owned by root, say) is still the configuration.
  const Status opened = env->Open(kExporterConfigFile, platform::kModeReadDenyNone, &h);
  if (opened != kOk) {
    Warn(std::string("no usable ") + kExporterConfigFile + " in the current directory (" +
         Describe(opened) +
         "); running unconfigured: netmail goes to the current directory, addressed 0:0/0.0");
    return;
  }
  uint8_t record[kExporterConfigSize];
  Status s = platform::ReadExact(env, h, record, kExporterConfigSize);
  Status closed = env->Close(h);
  if (s != kOk) platform::RunTimeError(s);
  if (closed != kOk) platform::RunTimeError(closed);
  LoadedConfig = DecodeExporterConfig(record);
}

void ShowBanner() {
  platform::Env* env = CurrentEnv();
  env->ConsoleSetColor(platform::kYellow);
  Line(std::string(kProgramTitle) + "  Searchlight BBS Internet E-Mail Export Utility ");
  env->ConsoleSetColor(platform::kCyan);
  Line(kMakersNotice);
  Line("");
  Line("");
  env->ConsoleSetColor(platform::kLightGrey);
}

int ScanMailSubboard() {
  platform::Env* env = CurrentEnv();
  ShowBanner();
  env->ConsoleSetColor(platform::kWhite);
  Line("   Scanning For Outbound UUCP Mail..... ");
  env->ConsoleSetColor(platform::kLightGrey);
  ExportCount = 0;

  host::OpenHostConfig(host::kConfigPart);
  host::OpenUserFiles();
  host::OpenDirectory(host::kSubboards, "");
  if (host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) {
    // Runs from two directories against one BBS meet here. A whole-file
    // lock does not touch the region locks the BBS's nodes use. A dry run
    // only reads, so it need not keep a real run away.
    if (!DryRun) HoldRunLock(host::CurrentBase.HeaderFile.File.path, "this BBS's mail base");
    // A file system that cannot lock stops the run here, as a missing
    // SHARE did, before anything is changed and whether or not there is
    // mail to export: the sysop learns it from the first run.
    sharedio::ProbeLocking(host::CurrentBase.HeaderFile);
    PrepareSteps();
    // A dry run reports an interrupted step rather than finishing it.
    if (DryRun) {
      DryRunScan();
    } else if (FinishInterruptedStep()) {
      ScanBase();
    }
    EndSteps();
    host::CloseBase(host::CurrentBase);
  }

  Line("");
  Line("   Processed " + std::to_string(ExportCount) + " Messages.");
  Line("");
  return platform::TerminationSignal();
}

void RunExporter(int argc, char** argv) {
  platform::SetProgramName("vantor");
  // Memory that cannot be had stops the run with the exit actions, which
  // write back what is cached under a lock.
  platform::InstallHeapStop();
  TakeCommandLine(argc, argv);
  // Before any exit action: the quiet run's own must run last, to take
  // what the others print.
  if (Quiet) StartQuiet();
  if (DryRun) StartDryRun();
  HoldRunLock(".", "this directory");
  // A VANTOR.TMP that a killed run left can never be taken for this run's.
  // A dry run reports it instead.
  if (!DryRun) CurrentEnv()->Erase(kUuencodeOutput);
  // A request to end lets the current message finish first.
  platform::CatchTerminationSignals();

  // The layers' exit actions run in the reverse order: the subboard list
  // (installed at its first open), the message base, the user files, then
  // the I/O report, so cached records are written back and locks released
  // before the report is printed.
  sharedio::DetectMultitasker();
  host::InitHostConfig();
  sharedio::InstallIoExitReport();
  // Whatever stops the run, it leaves no VANTOR.TMP behind.
  if (!DryRun) platform::InstallExitAction([] { CurrentEnv()->Erase(kUuencodeOutput); });
  host::InitUserFiles();
  host::InitMessageBase();

  CurrentEnv()->ConsoleClear();
  bool unknown = false;
  RecipientName(&unknown);
  if (unknown) {
    Warn("unknown option " + ExportParameters.front() + "; the netmail is addressed to UUCP");
  }
  LoadExporterConfig();
  host::SetBbsHome(LoadedConfig.BbsPath);
  // All four fields, the point included.
  GatewayAddress = LoadedConfig.GatewayAddr;
  OwnAddress = LoadedConfig.OwnAddr;
  const int signal = ScanMailSubboard();
  if (DryRun) ShowDryRunSummary();
  if (signal != 0) {
    Line(std::string("   Interrupted by ") + platform::SignalName(signal) +
         ": the run stopped after its current message.");
    platform::Terminate(128 + signal);
  }
  platform::Terminate(kExitNormal);
}

}  // namespace vantor::exporter
