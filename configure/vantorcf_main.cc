// vantorcf: asks the sysop for the exporter's settings and writes
// VANTOR.CFG in the current directory (or the file given with --config).
//
// The dialogue takes no parameters, and other parameters are ignored. Every
// parameter that begins with "--" is an option of ours, wherever it
// stands: --help and --version answer on standard output and end at once,
// an unknown one is a usage error (exit status 64). Either way no question
// is asked and no file touched.
#include <string>

#include "configure/dialogue.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/heap_stop.h"
#include "platform/status.h"
#include "util/names.h"
#include "util/version.h"

namespace {

namespace platform = vantor::platform;

constexpr const char* kHelp =
    "Usage: vantorcf [--config FILE]\n"
    "       vantorcf --help | --version\n"
    "Asks for the settings of the vantor exporter (the BBS directory, the\n"
    "netmail directory, the Internet domain, the FidoNet addresses of the\n"
    "BBS and of the gateway, attachments and the UUENCODE directory) and\n"
    "writes them to VANTOR.CFG in the current directory. The new file\n"
    "replaces the old one only once it is complete.\n"
    "\n"
    "  --config FILE  write FILE (a host path) instead of VANTOR.CFG\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Environment:\n"
    "  VANTOR_DRIVE_x  the directory that stands for DOS drive x: in the\n"
    "                  answers; vantorcf stores the answers as typed\n"
    "  SLBBS           read by vantor, not here: the BBS's directory when\n"
    "                  VANTOR.CFG names none\n"
    "\n"
    "Files:\n"
    "  VANTOR.CFG     the configuration, one 1042-byte record\n"
    "  VANTORCF.$$$   the new record while it is written, beside VANTOR.CFG\n"
    "  VANTOR.TMP, VANTOR.JNL: vantor's, not touched here (see vantor(1))\n"
    "\n"
    "Exit status:\n"
    "  0      the file was written\n"
    "  64     usage error: nothing was asked or written\n"
    "  65     the input ended before the last question: nothing was written\n"
    "  106    an answer to a number question is not a number: nothing was\n"
    "         written\n"
    "  other  the DOS code of the failed write (101 disk full, 5 access\n"
    "         denied, ...): the old file is as it was\n"
    "\n"
    "See vantorcf(1).\n";

[[noreturn]] void UsageError(const std::string& text) {
  platform::CurrentEnv()->ErrorLine("vantorcf: " + text + " (vantorcf --help tells the usage)");
  platform::Terminate(vantor::kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramName("vantorcf");
  platform::InstallHeapStop();
  platform::Env* env = platform::CurrentEnv();
  std::string first_option;
  std::string config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) continue;
    if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
      if (arg.size() > 8) {
        config = arg.substr(9);
      } else if (i + 1 < argc) {
        config = argv[++i];
      }
      if (config.empty()) UsageError("--config needs a file name");
      continue;
    }
    if (arg != "--help" && arg != "--version") {
      UsageError("unknown option " + vantor::util::PrintableName(arg));
    }
    if (first_option.empty()) first_option = arg;
  }
  if (first_option == "--help") {
    env->ConsoleWrite(kHelp);
    platform::Terminate(vantor::kExitNormal);
  }
  if (first_option == "--version") {
    env->ConsoleWrite(std::string("vantorcf ") + vantor::util::kVersion + "\n");
    platform::Terminate(vantor::kExitNormal);
  }
  // A path given here is a host path, also when it looks like a drive.
  if (config.size() >= 2 && config[1] == ':') config = "./" + config;
  vantor::configure::RunConfiguration(config);
  platform::Terminate(vantor::kExitNormal);
}
