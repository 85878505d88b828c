#include "exporter/exporter_run.h"

#include "platform/env.h"
#include "platform/exit_actions.h"

namespace vantor::exporter {

using platform::CurrentEnv;

ExporterConfig LoadedConfig;
util::FidoAddress GatewayAddress;
util::FidoAddress OwnAddress;
int16_t ExportCount = 0;

namespace {

// The BBS home directory handed on to the host layer: at most 60
// characters.
constexpr size_t kBbsHomeLimit = 60;
std::string bbs_home;

void Line(const std::string& text) { CurrentEnv()->ConsoleWrite(text + "\n"); }

}  // namespace

void LoadExporterConfig() {
  platform::Env* env = CurrentEnv();
  platform::Handle h;
  // Opened read/write like every file of the run, so a file marked
  // read-only counts as not there.
  if (env->Open(kExporterConfigFile, platform::kModeReadWriteDenyNone, &h) != kOk) return;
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
  CurrentEnv()->ConsoleClear();
  LoadExporterConfig();
  bbs_home = LoadedConfig.BbsPath.substr(0, kBbsHomeLimit);
  GatewayAddress = util::FidoAddress{};
  GatewayAddress = LoadedConfig.GatewayAddr;
  OwnAddress = util::FidoAddress{};
  OwnAddress = LoadedConfig.OwnAddr;
  ScanMailSubboard();
  platform::Terminate(kExitNormal);
}

}  // namespace vantor::exporter
