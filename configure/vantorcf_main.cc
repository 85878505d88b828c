// vantorcf: asks the sysop for the exporter's settings and writes
// VANTOR.CFG in the current directory (or the file given with --config).
// With --set or --from the answers are given as key=value settings
// instead, and nothing is asked.
//
// Every parameter that begins with "--" is an option of ours, wherever it
// stands: --help and --version answer on standard output and end at once,
// an unknown one is a usage error (exit status 64). Either way no question
// is asked and no file touched. Without --set the dialogue takes no
// parameters, and other parameters are ignored; with --set each of them is
// a setting.
#include <string>

#include <vector>

#include "configure/dialogue.h"
#include "configure/settings.h"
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
    "       vantorcf [--config FILE] --set KEY=VALUE...\n"
    "       vantorcf [--config FILE] --from FILE\n"
    "       vantorcf --help | --version\n"
    "Asks for the settings of the vantor exporter (the BBS directory, the\n"
    "netmail directory, the Internet domain, the FidoNet addresses of the\n"
    "BBS and of the gateway, attachments and the UUENCODE directory) and\n"
    "writes them to VANTOR.CFG in the current directory. The new file\n"
    "replaces the old one only once it is complete.\n"
    "\n"
    "  --config FILE  write FILE (a host path) instead of VANTOR.CFG\n"
    "  --set KEY=VALUE...\n"
    "                 ask nothing: each parameter that is no option is a\n"
    "                 setting\n"
    "  --from FILE    ask nothing: the settings are the lines of FILE (a\n"
    "                 host path, a regular file; - for standard input),\n"
    "                 # comments and blank lines allowed\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Settings (each key once; the record is the dialogue's for the same\n"
    "answers, and texts are taken as they stand after the =):\n"
    "  bbs=DIR                the directory of the BBS's CONFIG.SL2\n"
    "  netmail=DIR            the netmail directory\n"
    "  domain=DOMAIN          the Internet domain, @bbs.example.org\n"
    "  own=ZONE:NET/NODE      the BBS's FidoNet address (a point must be 0)\n"
    "  gateway=ZONE:NET/NODE  the gateway's FidoNet address\n"
    "  attach=yes|no          send attachments; no when not given\n"
    "  uuencode=DIR           the directory of UUENCODE, with attach=yes only\n"
    "Example:\n"
    "  vantorcf --set bbs=/srv/bbs netmail=/var/spool/ftn/netmail \\\n"
    "    domain=@bbs.example.org own=2:250/7 gateway=1:1/31 attach=no\n"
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
    "  64     usage error (an unknown option, key or form, a key given\n"
    "         twice): nothing was asked or written\n"
    "  65     the input ended before the last question, or a setting that\n"
    "         must be given is missing: nothing was written\n"
    "  106    an answer to a number question, a part of an address or the\n"
    "         attach setting is not a number: nothing was written\n"
    "  other  the DOS code of the failed write (101 disk full, 5 access\n"
    "         denied, ...) or of the --from file that cannot be read (2 not\n"
    "         found, ...): the old file is as it was\n"
    "\n"
    "See vantorcf(1).\n";

[[noreturn]] void UsageError(const std::string& text) { vantor::configure::UsageStop(text); }

// A path given here is a host path, also when it looks like a drive.
std::string HostPath(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' ? "./" + path : path;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramName("vantorcf");
  platform::InstallHeapStop();
  platform::Env* env = platform::CurrentEnv();
  std::string first_option;
  std::string config;
  bool set = false;
  bool from_given = false;
  std::string from;
  std::vector<vantor::configure::Setting> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      settings.push_back({arg, ""});
      continue;
    }
    if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
      if (arg.size() > 8) {
        config = arg.substr(9);
      } else if (i + 1 < argc) {
        config = argv[++i];
      }
      if (config.empty()) UsageError("--config needs a file name");
      continue;
    }
    if (arg == "--from" || arg.rfind("--from=", 0) == 0) {
      if (from_given) UsageError("--from is given twice");
      from_given = true;
      if (arg.size() > 6) {
        from = arg.substr(7);
      } else if (i + 1 < argc) {
        from = argv[++i];
      }
      if (from.empty()) UsageError("--from needs a file name, or - for standard input");
      continue;
    }
    if (arg == "--set") {
      set = true;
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
  config = HostPath(config);
  if (set && from_given) UsageError("--set and --from do not go together");
  if (set) {
    if (settings.empty()) UsageError("--set needs key=value settings");
    vantor::configure::RunSettings(settings, config);
  } else if (from_given) {
    // Settings on the command line as well would be either ignored or a
    // second source; both would surprise.
    if (!settings.empty()) {
      UsageError("the parameter \"" + vantor::util::PrintableName(settings.front().text) +
                 "\" beside --from: the settings come from " + vantor::util::PrintableName(from));
    }
    vantor::configure::RunSettingsFile(from == "-" ? from : HostPath(from), config);
  } else {
    vantor::configure::RunConfiguration(config);
  }
  platform::Terminate(vantor::kExitNormal);
}
