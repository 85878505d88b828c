// vantorcf: asks the sysop for the exporter's settings and writes
// VANTOR.CFG in the current directory.
//
// The dialogue takes no parameters, and other parameters are ignored. Every
// parameter that begins with "--" is an option of ours, wherever it
// stands: --help and --version answer on standard output and end at once,
// an unknown one is a usage error (exit status 64). Either way no question
// is asked and no file touched.
#include <string>

#include "configure/dialogue.h"
#include "configure/version.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/heap_stop.h"
#include "platform/status.h"

namespace {

namespace platform = vantor::platform;

constexpr int kExitUsage = 64;  // as sysexits has it

constexpr const char* kHelp =
    "usage: vantorcf [--help | --version]\n"
    "Asks for the settings of the vantor exporter (the BBS directory, the\n"
    "netmail directory, the Internet domain, the FidoNet addresses of the\n"
    "BBS and of the gateway, attachments and the UUENCODE directory) and\n"
    "writes them to VANTOR.CFG in the current directory.\n";

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramName("vantorcf");
  platform::InstallHeapStop();
  platform::Env* env = platform::CurrentEnv();
  std::string first_option;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) continue;
    if (arg != "--help" && arg != "--version") {
      env->ErrorLine("vantorcf: unknown option " + arg +
                     " (vantorcf --help tells the usage)");
      platform::Terminate(kExitUsage);
    }
    if (first_option.empty()) first_option = arg;
  }
  if (first_option == "--help") {
    env->ConsoleWrite(kHelp);
    platform::Terminate(vantor::kExitNormal);
  }
  if (first_option == "--version") {
    env->ConsoleWrite(std::string("vantorcf ") + vantor::configure::kVersion + "\n");
    platform::Terminate(vantor::kExitNormal);
  }
  vantor::configure::RunConfiguration();
  platform::Terminate(vantor::kExitNormal);
}
