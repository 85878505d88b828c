#include "exporter/exporter_run.h"

#include "host/host_config.h"
#include "host/message_base.h"
#include "host/user_files.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"

namespace vantor::exporter {

using platform::CurrentEnv;

ExporterConfig LoadedConfig;
util::FidoAddress GatewayAddress;
util::FidoAddress OwnAddress;
int16_t ExportCount = 0;

namespace {

void Line(const std::string& text) { CurrentEnv()->ConsoleWrite(text + "\n"); }

}  // namespace

void LoadExporterConfig() {
  platform::Env* env = CurrentEnv();
  platform::Handle h;
  // Opened in the run's open mode (read/write, deny none), so a file marked
  // read-only counts as not there.
  if (env->Open(kExporterConfigFile, host::FileOpenMode(), &h) != kOk) return;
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

void ScanMailSubboard() {
  platform::Env* env = CurrentEnv();
  ShowBanner();
  env->ConsoleSetColor(platform::kWhite);
  Line("   Scanning For Outbound UUCP Mail..... ");
  env->ConsoleSetColor(platform::kLightGrey);
  ExportCount = 0;
  Line("");
  Line("   Processed " + std::to_string(ExportCount) + " Messages.");
  Line("");
}

void RunExporter(int /*argc*/, char** /*argv*/) {
  platform::SetProgramName("vantor");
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
  LoadExporterConfig();
  host::SetBbsHome(LoadedConfig.BbsPath);
  // All four fields, the point included.
  GatewayAddress = LoadedConfig.GatewayAddr;
  OwnAddress = LoadedConfig.OwnAddr;
  ScanMailSubboard();
  platform::Terminate(kExitNormal);
}

}  // namespace vantor::exporter
