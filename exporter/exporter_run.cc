#include "exporter/exporter_run.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "exporter/attachment.h"
#include "exporter/batch_size.h"
#include "exporter/bbs_diagnosis.h"
#include "exporter/dry_run.h"
#include "exporter/export_journal.h"
#include "exporter/export_message.h"
#include "exporter/exit_statuses.h"
#include "exporter/export_step.h"
#include "exporter/held_messages.h"
#include "exporter/interrupted_step.h"
#include "exporter/netmail_access.h"
#include "exporter/run_report.h"
#include "exporter/settings_view.h"
#include "host/header_chains.h"
#include "host/header_index.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/message_text.h"
#include "host/record_io.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "msgstore/scratch_names.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/heap_stop.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"
#include "util/names.h"
#include "util/version.h"

namespace vantor::exporter {

using platform::CurrentEnv;

ExporterConfig LoadedConfig;
std::string LoadedConfigName;
util::FidoAddress GatewayAddress;
util::FidoAddress OwnAddress;
int32_t ExportCount = 0;
int FirstBatchLimit = 1;
int MostBatchLimit = msgstore::kScratchSlots;

namespace {

std::string Describe(Status s) { return DescribeStatus(s); }

const char kUsageHead[] =
    "Usage: vantor [-T:NAME] [--dry-run] [--quiet] [--verbose] [--log FILE]\n"
    "              [--config FILE]\n"
    "       vantor --show-config [-T:NAME] [--config FILE]\n"
    "       vantor --help | --version\n"
    "Exports the outbound Internet mail of a Searchlight BBS's \"MAIL\" subboard\n"
    "as FidoNet netmail for a FidoNet-to-UUCP gateway, and removes each exported\n"
    "message from the BBS. Run it in the directory that holds VANTOR.CFG\n"
    "(written by vantorcf).\n"
    "\n"
    "  -T:NAME        address the netmail to NAME at the gateway instead of UUCP\n"
    "                 (the character after -T is a separator). The only parameter\n"
    "                 vantor takes; any other first parameter is a usage error,\n"
    "                 and further ones are ignored with a warning.\n"
    "  --dry-run      list what a run would do and change nothing: no netmail, no\n"
    "                 deletion, no VANTOR.TMP (UUENCODE is not run), no index\n"
    "                 rewritten. A line for each outbound message (would be\n"
    "                 exported, or would stay and why), one for each file an\n"
    "                 interrupted run left, then a summary; the exit status is\n"
    "                 the one the real run would have.\n"
    "  --quiet        print nothing when the run ends with status 0 and has no\n"
    "                 news (nothing exported, nothing stayed, no warning), so that\n"
    "                 cron mails only when there is something to read. Otherwise\n"
    "                 the whole output is printed, in order. Diagnostics go to\n"
    "                 standard error at once, always.\n"
    "  --verbose      a line for each exported message: its number, the netmail\n"
    "                 file, the sender, the address and the attached file\n"
    "  --log FILE     append a record of the run to FILE (a host path): its start,\n"
    "                 a line for each outbound message, the warnings, its end\n"
    "  --config FILE  read the configuration from FILE (a host path) instead of\n"
    "                 VANTOR.CFG in the current directory\n"
    "  --show-config  print every setting of VANTOR.CFG as a run would use it\n"
    "                 (paths in DOS form and as host paths, the domain and the\n"
    "                 reply address it gives, the addresses, attachments and\n"
    "                 UUENCODE, the -T name) and exit; a dry run begins with them\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Environment:\n"
    "  VANTOR_DRIVE_x  the directory that stands for DOS drive x: in the BBS's\n"
    "                  paths and VANTOR.CFG (VANTOR_DRIVE_C=/srv/dos/c)\n"
    "  SLBBS           the BBS's directory, when VANTOR.CFG names none\n"
    "  NO_COLOR        no colours, even on a terminal\n"
    "\n"
    "Files:\n"
    "  VANTOR.CFG  the configuration, in the current directory\n"
    "  VANTOR.TMP  the uuencoded attachment while it is made, in the run's own\n"
    "              directory under $TMPDIR (or /tmp), removed at the end\n"
    "  VANTOR.JNL  the journal of the step under way, beside the MAIL base\n"
    "  VANTOR.HLD  beside it: messages held for the sysop (see the README)\n"
    "  VT??????.T??\n"
    "              a netmail not yet numbered, in the netmail directory\n"
    "\n";

[[noreturn]] void UsageError(const std::string& text) {
  WarnLine(text + " (vantor --help tells the usage)");
  platform::Terminate(kExitUsage);
}

// A path the sysop gave on the command line is a host path, also when it
// looks like a drive ("C:x").
std::string HostArgument(const std::string& arg) {
  return arg.size() >= 2 && arg[1] == ':' ? "./" + arg : arg;
}

struct CommandLine {
  bool quiet = false;
  bool verbose = false;
  bool show_config = false;
  std::string log;
  std::string config;
};

// Our own parameters begin with "--", wherever they stand; the others are
// left for the conversion in their order. An unknown option of ours, or a
// first parameter that is no -T option, is a usage error even beside a
// known option, so no run starts from a typing mistake.
CommandLine TakeCommandLine(int argc, char** argv) {
  CommandLine line;
  ExportParameters.clear();
  DryRun = false;
  std::string first_option;
  auto value = [&](int* i, const std::string& arg, const std::string& name,
                   std::string* out) {
    if (arg.size() > name.size() && arg[name.size()] == '=') {
      *out = arg.substr(name.size() + 1);
    } else if (*i + 1 < argc) {
      *out = argv[++*i];
    } else {
      UsageError(name + " needs a file name");
    }
    if (out->empty()) UsageError(name + " needs a file name");
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool ours = arg.rfind("--", 0) == 0;
    if (!ours && ExportParameters.empty() && (arg == "-h" || arg == "-?" || arg == "/?")) {
      if (first_option.empty()) first_option = "--help";
      continue;
    }
    if (!ours) {
      ExportParameters.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(0, arg.find('='));
    if (arg == kDryRunOption) {
      DryRun = true;
    } else if (arg == "--quiet") {
      line.quiet = true;
    } else if (arg == "--verbose") {
      line.verbose = true;
    } else if (arg == "--show-config") {
      line.show_config = true;
    } else if (name == "--log") {
      value(&i, arg, name, &line.log);
    } else if (name == "--config") {
      value(&i, arg, name, &line.config);
    } else if (arg == "--help" || arg == "--version") {
      if (first_option.empty()) first_option = arg;
    } else {
      UsageError("unknown option " + util::PrintableName(arg));
    }
  }
  if (first_option == "--help") {
    CurrentEnv()->ConsoleWrite(std::string(kUsageHead) + ExitStatusHelp() +
                               "Statuses 65, 69 and 73 may follow a run that exported other "
                               "messages.\n\nSee vantor(1).\n");
    platform::Terminate(kExitNormal);
  }
  if (first_option == "--version") {
    CurrentEnv()->ConsoleWrite(std::string("vantor ") + util::kVersion + "\n");
    platform::Terminate(kExitNormal);
  }
  bool unknown = false;
  RecipientName(&unknown);
  if (unknown) {
    UsageError(util::PrintableName(ExportParameters.front()) +
               " is no parameter of vantor; the only one is -T:NAME, the gateway's user");
  }
  for (size_t i = 1; i < ExportParameters.size(); ++i) {
    WarnLine("the parameter " + util::PrintableName(ExportParameters[i]) +
             " is ignored; only the first parameter (-T:NAME) is read");
  }
  return line;
}

// --show-config: the settings as a run would use them, then the end, with
// the status a run would give for a configuration it cannot use. No lock:
// it changes nothing, and a run may be busy meanwhile.
[[noreturn]] void ShowSettings(const std::string& config) {
  LoadExporterConfig(config);
  for (const std::string& text : SettingsLines()) CurrentEnv()->ConsoleWrite(text + "\n");
  for (const std::string& warning : SettingsWarnings()) WarnLine(warning);
  platform::Terminate(kExitNormal);
}

// Two runs on one installation would export the same messages twice. A
// lock on the directory itself leaves no lock file.
void HoldRunLock(const std::string& path, const std::string& what) {
  platform::Handle h;
  const Status s = CurrentEnv()->HoldExclusive(path, &h);
  if (s == kOk) return;  // held until the program ends
  if (s == kLockViolation) {
    WarnLine("another vantor run is busy with " + what + "; nothing was done");
    platform::Terminate(kExitBusy);
  }
  WarnLine("cannot lock " + what + " (" + Describe(s) +
           "); two runs at the same time cannot be told apart here");
}

// Messages whose netmail went out but which a node changed before their
// removal was finished: the sysop's, and the scan must not export them.
std::vector<HeldMessage> held_messages;

// What the scan found, in message order: a message prepared for the next
// batch, or one that stays for a reason found before it (its line waits
// for the batch before it, so the lines keep the order of the messages).
struct Found {
  bool prepared = false;
  int32_t number = 0;
  std::string why;
  Trouble trouble = Trouble::kNeedsSysop;
};

void Report(const BatchMessage& m) {
  const int32_t n = m.scanned.MsgNumber();
  switch (m.outcome) {
    case BatchMessage::Outcome::kExported:
      ++ExportCount;
      ReportExported(m.record);
      break;
    case BatchMessage::Outcome::kGone:
      break;  // deleted by a node meanwhile: nothing to export
    case BatchMessage::Outcome::kChanged:
      ReportChangedMeanwhile(n, m.why);
      break;
    case BatchMessage::Outcome::kStayed:
      ReportStayed(n, m.why, m.trouble);
      break;
  }
}

// The scan: each message is prepared (the work that takes time and changes
// nothing in the base), and prepared messages are committed in batches,
// each under one hold of the base. The first batch holds one message;
// later ones grow and shrink by the holds' cost (NextBatchLimit), up to
// as many as there are scratch names. A request to end stops the preparing;
// what is prepared is committed.
void ScanBase() {
  int most = std::clamp(MostBatchLimit, 1, msgstore::kScratchSlots);
  int limit = std::clamp(FirstBatchLimit, 1, most);
  std::vector<Found> found;
  std::vector<BatchMessage> batch;
  bool go_on = true;
  auto commit = [&] {
    BatchResult result;
    const int size = static_cast<int>(batch.size());
    if (size > 0) {
      result = CommitBatch(&batch);
      ReportBatch(size, result.held_micros);
    }
    size_t next = 0;
    for (const Found& f : found) {
      if (f.prepared) {
        Report(batch[next++]);
      } else {
        ReportStayed(f.number, f.why, f.trouble);
      }
    }
    found.clear();
    batch.clear();
    if (!result.go_on) go_on = false;
    // Without a rename that keeps names, each message is a step of its own
    // (the first batch's write found that out).
    if (RunNumbering.rename == msgstore::NetmailNumbering::Rename::kNone) most = 1;
    limit = NextBatchLimit(limit, size, result.held_micros, most);
  };
  ForEachOutbound([&](const host::MessageHeader& scanned) {
    const int32_t n = scanned.MsgNumber();
    // Memory that runs out while the message is worked on is named with it.
    platform::ErrorSubject subject("while exporting message " + std::to_string(n) + " of " +
                                   util::PrintablePath(host::CurrentBase.HeaderFile.File.path));
    Found f;
    f.number = n;
    if (IsHeld(held_messages, scanned)) {
      f.why = "its netmail went out before, and a node changed it before its removal was finished; it is "
              "not exported again until the sysop has seen to it (" + std::string(kHeldName) + ")";
      found.push_back(f);
      return true;
    }
    // A node that kept the base past the retries is likely to keep it: each
    // further wait would cost about 23 s of the timer's slot.
    if (BaseHeldByNode()) {
      f.why = "the message base could not be locked";
      f.trouble = Trouble::kBaseHeld;
      found.push_back(f);
      return true;
    }
    BatchMessage m;
    m.scanned = scanned;
    const Status end = PrepareExport(scanned, &m.prepared, &f.why);
    if (end != kOk) {
      f.trouble = end == kEncodingFailed ? Trouble::kNoOutput : Trouble::kNeedsSysop;
      found.push_back(f);
      if (end == kInterrupted) {
        commit();
        return false;
      }
      return true;
    }
    f.prepared = true;
    found.push_back(f);
    batch.push_back(std::move(m));
    if (static_cast<int>(batch.size()) >= limit) commit();
    return go_on;
  });
  commit();
}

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
    // A console that cannot be written ends the run as a run-time error
    // does, but here, between two messages (see EndProcess).
    if (platform::TerminationSignal() != 0 || CurrentEnv()->ConsoleFailure() != kOk) return;
    host::MessageHeader h;
    if (host::FindHeader(h, host::ByNumber, n, rec) == 0) continue;
    if (h.MailKind() != 4) continue;
    if (!visit(h)) return;
  }
}

void LoadExporterConfig(const std::string& path) {
  platform::Env* env = CurrentEnv();
  const std::string file = path.empty() ? kExporterConfigFile : HostArgument(path);
  const std::string named = util::PrintableName(platform::NamePath(env, file));
  platform::Handle h;
  // The file is only ever read: one that the BBS user may read but not
  // write (owned by root, say) is still the configuration.
  const Status opened = env->Open(file, platform::kModeReadDenyNone, &h);
  if (opened != kOk) {
    // Without its configuration a run would send the mail nowhere.
    const std::string hint = path.empty()
                                 ? "; run vantorcf here to write one, or give --config FILE"
                                 : "; run vantorcf --config FILE to write one";
    const std::string what = opened == kFileNotFound || opened == kPathNotFound
                                 ? " does not exist"
                                 : " cannot be read: " + OpenFailureCause(file, opened);
    WarnLine("no configuration: " + named + what + hint + "; nothing was done");
    platform::Terminate(kExitNoConfig);
  }
  uint8_t record[kExporterConfigSize];
  Status s = platform::ReadExact(env, h, record, kExporterConfigSize);
  int64_t size = -1;
  env->FileSize(h, &size);
  Status closed = env->Close(h);
  if (s == kReadPastEnd) {
    platform::RunTimeError(s, named + " holds " + std::to_string(size) + " bytes, not the " +
                                  std::to_string(kExporterConfigSize) +
                                  " of a whole record; run vantorcf to write it again");
  }
  if (s != kOk) platform::RunTimeError(s, "on file " + named);
  if (closed != kOk) platform::RunTimeError(closed, "on file " + named);
  LoadedConfig = DecodeExporterConfig(record);
  LoadedConfigName = named;
  // Whoever may write it chooses where the mail goes, and what runs.
  platform::FileInfo info;
  if (env->Stat(file, true, &info) == kOk && info.owners_kept && (info.mode & 002) != 0) {
    WarnLine("the configuration " + named +
             " may be written by any user, who could then choose where the mail goes and what "
             "program runs; chmod o-w it");
  }
}

void ShowBanner() {
  platform::Env* env = CurrentEnv();
  env->ConsoleSetColor(platform::kYellow);
  RoutineLine(std::string(kProgramTitle) + "  Searchlight BBS Internet E-Mail Export Utility ");
  env->ConsoleSetColor(platform::kCyan);
  RoutineLine(kMakersNotice);
  RoutineLine("");
  RoutineLine("");
  env->ConsoleSetColor(platform::kLightGrey);
}

int ScanMailSubboard() {
  platform::Env* env = CurrentEnv();
  ShowBanner();
  env->ConsoleSetColor(platform::kWhite);
  RoutineLine("   Scanning For Outbound UUCP Mail..... ");
  env->ConsoleSetColor(platform::kLightGrey);
  ExportCount = 0;

  const bool config_opened = host::OpenHostConfig(host::kConfigPart);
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
    // Attachments are encoded in a directory of the run's own; what a
    // killed run left of one goes. A dry run reports it instead.
    if (!DryRun) StartAttachmentEncoding(ScratchStem());
    // A dry run reports an interrupted step rather than finishing it.
    held_messages.clear();
    if (DryRun) {
      DryRunScan();
    } else if (FinishInterruptedStep(&held_messages)) {
      ScanBase();
    }
    EndSteps();
    host::CloseBase(host::CurrentBase);
  } else {
    ReportUnopenedBbs(LoadedConfig.BbsPath, config_opened);
  }

  RoutineLine("");
  const std::string summary = "   Processed " + std::to_string(ExportCount) + " Messages.";
  if (ExportCount == 0) {
    RoutineLine(summary);
  } else {
    NewsLine(summary, false);
  }
  RoutineLine("");
  return platform::TerminationSignal();
}

void RunExporter(int argc, char** argv) {
  platform::SetProgramName("vantor");
  // Memory that cannot be had stops the run with the exit actions, which
  // write back what is cached under a lock.
  platform::InstallHeapStop();
  const CommandLine line = TakeCommandLine(argc, argv);
  // Before any exit action: the report's own must run last, to take what
  // the others print.
  StartReport({line.quiet, line.verbose, DryRun});
  if (line.show_config) ShowSettings(line.config);
  // The log before anything that can fail: every run leaves its record,
  // one that finds another run busy or no configuration included.
  if (!line.log.empty()) {
    std::string why;
    if (OpenRunLog(line.log, &why) != kOk) {
      WarnLine(why + "; nothing was done");
      platform::Terminate(kExitNoOutput);
    }
  }
  if (DryRun) StartDryRun();
  HoldRunLock(".", "this directory");
  // A request to end lets the current message finish first; so does a
  // console that can no longer be written.
  platform::CatchTerminationSignals();
  platform::IgnoreBrokenPipes();

  // The layers' exit actions run in the reverse order: the subboard list
  // (installed at its first open), the message base, the user files, then
  // the I/O report, so cached records are written back and locks released
  // before the report is printed.
  sharedio::DetectMultitasker();
  host::InitHostConfig();
  sharedio::InstallIoExitReport();
  host::InitUserFiles();
  host::InitMessageBase();

  CurrentEnv()->ConsoleClear();
  LoadExporterConfig(line.config);
  // A dry run shows first what it will use.
  if (DryRun) {
    for (const std::string& text : SettingsLines()) RoutineLine(text);
    RoutineLine("");
    for (const std::string& warning : SettingsWarnings()) WarnLine(warning);
  }
  host::SetBbsHome(LoadedConfig.BbsPath);
  WarnIfTheMailerCannotMarkNetmail();
  // All four fields, the point included.
  GatewayAddress = LoadedConfig.GatewayAddr;
  OwnAddress = LoadedConfig.OwnAddr;
  const int signal = ScanMailSubboard();
  if (DryRun) ShowDryRunSummary();
  if (signal != 0) {
    NewsLine(std::string("   Interrupted by ") + platform::SignalName(signal) +
             ": the run stopped after its current message.");
  }
  platform::Terminate(RunStatus(signal));
}

}  // namespace vantor::exporter
