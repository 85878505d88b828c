// mkbbs: writes a reproducible BBS installation for the demo and the
// benchmarks, or checks an installation's consistency.
//
//   mkbbs DIR --messages N --outbound M [--seed S] [--drive X]
//   mkbbs --check DIR [--drive X=HOSTDIR]... [--expect N] [--no-filler]
//
// Exit status: 0 written / consistent, 1 bad usage or a failed write,
// 3 when the check found problems (one line each on standard output).
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/file_io.h"
#include "tools/vantorck/check_command.h"

namespace {

using namespace vantor::bbsfixture;
namespace checktool = vantor::checktool;

constexpr const char* kUsage =
    "usage: mkbbs DIR --messages N --outbound M [--seed S] [--drive X]\n"
    "       mkbbs --check DIR [--drive X=HOSTDIR]... [--expect N] [--no-filler]\n";

// Returns the exit status, so a caller can print the reason and leave with a single return
// statement.
int Usage(const std::string& why) {
  std::fprintf(stderr, "mkbbs: %s\n%s", why.c_str(), kUsage);
  return 1;
}

// realpath resolves only a path that exists, so Build calls this after MakeDirs. A failure comes
// back as an empty string.
std::string Absolute(const std::string& dir) {
  char buf[PATH_MAX];
  if (realpath(dir.c_str(), buf) == nullptr) return "";
  return buf;
}

// Options and the directory may come in either order. The value-taking options must be tested
// before the leading-dash branch, which would otherwise reject them as unknown.
int Check(const std::vector<std::string>& args) {
  std::string dir;
  CheckOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-filler") {
      options.verify_filler = false;
    } else if (checktool::IsCheckOption(a)) {
      if (i + 1 >= args.size()) return Usage(a + " needs a value");
      std::string why;
      // The increment consumes the value, so a value that starts with a dash is never read as an
      // option itself.
      if (!checktool::TakeCheckOption(a, args[++i], &options, &why)) return Usage(why);
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return Usage("more than one directory given");
    }
  }
  if (dir.empty()) return Usage("--check needs the directory of CONFIG.SL2");
  return checktool::PrintCheckReport(CheckInstallation(dir, options));
}

// Settles the whole command line before touching the disk, so a usage error found while parsing
// leaves no directory behind. The builder then has to be told about drive paths before it is
// filled and written.
int Build(const std::vector<std::string>& args) {
  std::string dir;
  DemoSpec wanted;
  // Zero is a valid count, so these flags, not the values, tell whether the two required options
  // were given.
  bool have_messages = false, have_outbound = false;
  char drive = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--messages" || a == "--outbound" || a == "--seed" || a == "--drive") {
      if (i + 1 >= args.size()) return Usage(a + " needs a value");
      const std::string& v = args[++i];
      int64_t n = 0;
      if (a == "--drive") {
        // Exactly one letter is accepted: "c" becomes 'C' below, while "CD" and "C:" are refused.
        if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0])))
          return Usage("--drive needs a drive letter, not \"" + v + "\"");
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
      } else if (!checktool::ParseCount(v, a == "--seed" ? (1LL << 62) : 2000000, &n)) {
        // The range is named only for the counts, because --seed has a different limit, 2^62.
        return Usage(a + " needs a number" +
                     (a == "--seed" ? "" : " from 0 to 2000000") + ", not \"" +
                     v + "\"");
      } else if (a == "--messages") {
        wanted.messages = n;
        have_messages = true;
      } else if (a == "--outbound") {
        wanted.outbound = n;
        have_outbound = true;
      } else {
        wanted.seed = static_cast<uint64_t>(n);
      }
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return Usage("more than one directory given");
    }
  }
  if (dir.empty()) return Usage("no directory given");
  if (!have_messages || !have_outbound)
    return Usage("--messages and --outbound are required");
  // Outbound messages are part of the total, so equal numbers pass, while 6 outbound of 5 is
  // refused.
  if (wanted.outbound > wanted.messages)
    return Usage("--outbound (" + std::to_string(wanted.outbound) +
                 ") is more than --messages (" + std::to_string(wanted.messages) + ")");
  if (!MakeDirs(dir)) {
    std::fprintf(stderr, "mkbbs: cannot create the directory %s\n", dir.c_str());
    return 1;
  }
  std::string root = Absolute(dir);
  BbsBuilder b(root);
  // Zero means that no --drive was given, since a parsed letter is never zero. Without this call
  // the builder keeps its default paths.
  if (drive != 0) b.UseDrivePaths(drive, "\\");
  std::string why;
  if (FillDemoInstallation(&b, wanted, &why) != vantor::kOk) return Usage(why);
  if (b.Write() != vantor::kOk) {
    std::fprintf(stderr, "mkbbs: %s\n", b.error().c_str());
    // The hint makes sense only without --drive, since a run that already uses drive paths would
    // gain nothing from it.
    if (drive == 0)
      std::fprintf(stderr, "mkbbs: a shorter DIR, or --drive C, makes the paths fit\n");
    return 1;
  }
  // These are the requested counts, printed only once the write has succeeded; nothing is read
  // back here.
  std::printf("mkbbs: wrote %s: MAIL holds %lld messages, %lld of them outbound\n",
              root.c_str(), static_cast<long long>(wanted.messages),
              static_cast<long long>(wanted.outbound));
  std::printf("BBS home: %s\n", b.BbsHome().c_str());
  // Prints the settings the installation goes with; with --drive C they include VANTOR_DRIVE_C.
  for (const auto& [name, value] : b.Environment())
    std::printf("set %s=%s\n", name.c_str(), value.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no arguments");
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Recognised only as the first argument. Further along, Build reports it as an unknown option.
  if (args[0] == "--check") return Check({args.begin() + 1, args.end()});
  return Build(args);
}
