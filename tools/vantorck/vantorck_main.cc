// vantorck: the sysop's check of a BBS installation, read-only.
//   vantorck [--config FILE] [--drive X=HOSTDIR]... [--expect N] [BBS-DIR]
//   vantorck --base PATH [--aliases FILE] [--drive X=HOSTDIR]... [--expect N]
// Without BBS-DIR it checks the installation that VANTOR.CFG in the current
// directory names, as vantor finds it. The check is the one the tests run
// after every export (testing/bbsfixture): it reads every file on its own,
// shares no code with the exporter's readers, writes nothing and takes no
// lock.
// Exit status 0 consistent, 1 bad usage or nothing to check, 3 problems
// (one line each on standard output).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exporter/exporter_config.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/file_io.h"
#include "tools/vantorck/check_command.h"
#include "util/version.h"

namespace {

namespace bbsfixture = vantor::bbsfixture;
namespace checktool = vantor::checktool;
namespace exporter = vantor::exporter;
namespace platform = vantor::platform;

constexpr const char* kUsage =
    "usage: vantorck [--config FILE] [--drive X=HOSTDIR]... [--expect N] [BBS-DIR]\n"
    "       vantorck --base PATH [--aliases FILE] [--drive X=HOSTDIR]... [--expect N]\n";

const char kHelp[] =
    "Usage: vantorck [--config FILE] [--drive X=HOSTDIR]... [--expect N] [BBS-DIR]\n"
    "       vantorck --base PATH [--aliases FILE] [--drive X=HOSTDIR]... [--expect N]\n"
    "       vantorck --help | --version\n"
    "Checks a Searchlight BBS installation: its configuration, user, alias and\n"
    "subboard files and the message base of every subboard, \"MAIL\" among them\n"
    "(hash chains, thread order, mailboxes, text chains, reference counts, free\n"
    "records). It reads only: it writes nothing and takes no lock.\n"
    "Without BBS-DIR it checks the BBS that VANTOR.CFG in the current directory\n"
    "names (or $SLBBS when it names none), as vantor finds it.\n"
    "  --config FILE     read the BBS directory from FILE instead of VANTOR.CFG\n"
    "  --drive X=HOSTDIR the Linux directory of drive X: (else VANTOR_DRIVE_X)\n"
    "  --expect N        also require N live messages in \"MAIL\" (or the base)\n"
    "  --base PATH       check only the message base PATH (DIR/NAME, with or\n"
    "                    without .HDR)\n"
    "  --aliases FILE    with --base: the BBS's ALIAS.SL2, for mail to aliases\n"
    "Paths may be DOS paths with a drive letter (C:\\SLBBS). What was walked and\n"
    "each problem go to standard output, then \"consistent\" or \"N problem(s)\".\n"
    "Exit status 0 consistent, 1 bad usage or nothing to check, 3 problems.\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "vantorck: %s\n%s", why.c_str(), kUsage);
  return checktool::kCheckUsage;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "vantorck: %s\n", why.c_str());
  return checktool::kCheckUsage;
}

// A path as vantor maps it: a leading "X:" stands for the drive's Linux
// directory, both separators count, and each component that is missing
// under its own name is matched ignoring case. A path that does not exist
// stays as mapped, so that the check names what is missing.
bool MapToHost(const std::string& path, const bbsfixture::CheckOptions& options,
               std::string* host, std::string* why) {
  std::string base;
  std::string rest = path;
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    auto it = options.drives.find(d);
    if (it != options.drives.end()) {
      base = it->second;
    } else {
      const char* env = std::getenv((std::string("VANTOR_DRIVE_") + d).c_str());
      if (env != nullptr) base = env;
    }
    if (base.empty()) {
      *why = std::string("the drive ") + d + ": of \"" + path +
             "\" is not mapped: set VANTOR_DRIVE_" + d + " or give --drive " + d +
             "=HOSTDIR";
      return false;
    }
    rest = path.substr(2);
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (!base.empty()) {
    if (base.back() != '/') base.push_back('/');
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  }
  *host = base + rest;
  if (host->empty()) *host = ".";
  const std::string found = bbsfixture::ResolveIgnoringCase(*host);
  if (!found.empty()) *host = found;
  return true;
}

// "C:\SLBBS (/srv/dos/c/SLBBS)", or the path alone when it is the host path.
std::string Shown(const std::string& path, const std::string& host) {
  return path == host ? path : path + " (" + host + ")";
}

// The BBS directory of the exporter's configuration, as vantor takes it:
// the one VANTOR.CFG names, or $SLBBS when it names none.
bool HomeFromConfig(const std::string& config_path, std::string* home,
                    std::string* why) {
  std::string real = bbsfixture::ResolveIgnoringCase(config_path);
  std::string bytes;
  if (real.empty() || !platform::ReadBytes(real, &bytes)) {
    *why = config_path == exporter::kExporterConfigFile
               ? std::string("no ") + exporter::kExporterConfigFile +
                     " can be read in the current directory: run vantorck in the "
                     "exporter's directory, or name the BBS directory"
               : "cannot read " + config_path;
    return false;
  }
  if (bytes.size() < exporter::kExporterConfigSize) {
    *why = real + " is " + std::to_string(bytes.size()) + " bytes, not " +
           std::to_string(exporter::kExporterConfigSize) + ": not a configuration";
    return false;
  }
  const exporter::ExporterConfig config = exporter::DecodeExporterConfig(
      reinterpret_cast<const uint8_t*>(bytes.data()));
  *home = config.BbsPath;
  if (home->empty()) {
    const char* env = std::getenv("SLBBS");
    if (env != nullptr) *home = env;
  }
  if (home->empty()) {
    *why = real + " names no BBS directory and SLBBS is not set";
    return false;
  }
  return true;
}

// DIR/NAME.HDR or DIR/NAME: the directory and the base's name.
void SplitBase(const std::string& host, std::string* dir, std::string* name) {
  const size_t slash = host.rfind('/');
  *dir = slash == std::string::npos ? "." : host.substr(0, slash + 1);
  *name = slash == std::string::npos ? host : host.substr(slash + 1);
  if (name->size() > 4) {
    std::string ext = name->substr(name->size() - 4);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext == ".HDR") name->erase(name->size() - 4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bbsfixture::CheckOptions options;
  // Carried bytes are compared only in the test fixture's own files.
  options.verify_filler = false;
  std::string config, base, aliases, dir;
  bool have_config = false, have_base = false, have_aliases = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return checktool::kCheckSound;
    }
    if (a == "--version") {
      std::printf("vantorck %s\n", vantor::util::kVersion);
      return checktool::kCheckSound;
    }
    if (checktool::IsCheckOption(a) || a == "--config" || a == "--base" ||
        a == "--aliases") {
      if (i + 1 >= args.size()) return Usage(a + " needs a value");
      const std::string& v = args[++i];
      std::string why;
      if (a == "--config") {
        config = v;
        have_config = true;
      } else if (a == "--base") {
        base = v;
        have_base = true;
      } else if (a == "--aliases") {
        aliases = v;
        have_aliases = true;
      } else if (!checktool::TakeCheckOption(a, v, &options, &why)) {
        return Usage(why);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (dir.empty()) {
      if (a.empty()) return Usage("an empty BBS directory");
      dir = a;
    } else {
      return Usage("more than one BBS directory given");
    }
  }
  if (have_aliases && !have_base) return Usage("--aliases goes with --base");

  std::string why;
  if (have_base) {
    if (!dir.empty() || have_config)
      return Usage("--base checks one base: no BBS directory and no --config");
    if (base.empty()) return Usage("--base needs a path");
    std::string host, alias_host, base_dir, name;
    if (!MapToHost(base, options, &host, &why)) return Fail(why);
    if (have_aliases && !MapToHost(aliases, options, &alias_host, &why)) return Fail(why);
    SplitBase(host, &base_dir, &name);
    if (name.empty()) return Usage("--base needs DIR/NAME, not a directory");
    std::printf("Message base: %s\n", Shown(base, host).c_str());
    return checktool::PrintCheckReport(
        bbsfixture::CheckMessageBase(base_dir, name, alias_host, options));
  }

  std::string home = dir;
  if (home.empty()) {
    if (have_config && config.empty()) return Usage("--config needs a file");
    if (!HomeFromConfig(have_config ? config : exporter::kExporterConfigFile,
                        &home, &why))
      return Fail(why);
  } else if (have_config) {
    return Usage("give a BBS directory or --config, not both");
  }
  std::string host;
  if (!MapToHost(home, options, &host, &why)) return Fail(why);
  std::printf("BBS home: %s\n", Shown(home, host).c_str());
  return checktool::PrintCheckReport(bbsfixture::CheckInstallation(host, options));
}
