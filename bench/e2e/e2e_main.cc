// vantor_e2e: whole runs of the exporter, timed against the floor of the
// disk they write to.
//
//   vantor_e2e [--build DIR] [--rounds N] [--budget SECONDS] [--keep]
//
// Each case is a fresh copy of an installation that mkbbs wrote (its
// "MAIL" base, its VANTOR.CFG from vantorcf with attachments off, and a
// netmail directory, empty or holding 1.msg..K.msg). One vantor run is
// timed from fork to wait4, its peak RSS taken from wait4, its exit status
// and its netmail files checked. Then vantor_floor writes the same files
// (the names and sizes that run wrote, in number order) into a netmail
// directory filled the same way. Rounds alternate vantor and floor; the
// figures are medians over the rounds.
//
// Exit status 0 when every run did what it should (missed targets are
// marked, not failed), 1 when a run failed or the setup did.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/run_process.h"
#include "util/coding.h"

namespace vantor::bench {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* key;    // directory names
  const char* label;  // the report's
  int messages;       // in the "MAIL" base
  int outbound;       // of them exported
  int prefill;        // netmail files there before the run
};

// The figures compare cases by their index in this table.
enum CaseIndex { kSmall, kLarge, kFullDir };
constexpr Case kCases[] = {
    {"small", "500 of 2,000", 2000, 500, 0},
    {"large", "5,000 of 20,000", 20000, 5000, 0},
    {"fulldir", "500 of 2,000, full dir", 2000, 500, 5000},
};
constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];

// vantorcf's questions, answered as in the demo but with attachments off
// (2), so the external uuencode does not decide the figures.
constexpr const char* kConfigAnswers[] = {
    "C:\\", "C:\\NETMAIL", "@bbs.example.org", "1", "100", "7", "1", "1", "31", "2", ""};

struct Options {
  std::string build = VANTOR_BUILD_DIR;
  int rounds = 3;
  double budget = 180;
  bool keep = false;
};

struct Sample {
  double vantor_s = 0, floor_s = 0, rss_mb = 0;
};

struct Bench {
  Options options;
  std::string scratch;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<Sample> samples[kCaseCount];
  std::string failure;  // the first failure; the run stops there

  std::string Program(const std::string& name) const { return options.build + "/" + name; }
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool Fail(const std::string& why) {
    if (failure.empty()) failure = why;
    return false;
  }
};

std::string WithCommas(long long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies and prefills leave dirty pages behind, and removals freed blocks
// (which a disk mounted with discard discards as the journal commits):
// written out, and given a moment to settle, before the clock starts, so
// that neither lands inside the next timed run, whether it is vantor's or
// the floor's.
void SyncScratch(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

// A stored netmail message of a few hundred bytes, as a mailer leaves them
// lying about: the 190-byte header, a few body lines, the closing NUL.
std::string PrefillMessage(int number) {
  constexpr size_t kFrom = 0, kTo = 36, kSubject = 72, kDateTime = 144, kDestNode = 166,
                   kOrigNode = 168, kOrigNet = 172, kDestNet = 174, kAttribute = 186,
                   kHeaderSize = 190;
  std::string bytes(kHeaderSize, '\0');
  uint8_t* h = reinterpret_cast<uint8_t*>(bytes.data());
  const std::string subject = "Earlier mail " + std::to_string(number);
  std::memcpy(h + kFrom, "Some Sysop", 10);
  std::memcpy(h + kTo, "UUCP", 4);
  std::memcpy(h + kSubject, subject.data(), subject.size());
  std::memcpy(h + kDateTime, "23 Dec 26  12:00:00", 19);
  util::EncodeU16(h + kDestNode, 31);
  util::EncodeU16(h + kOrigNode, 7);
  util::EncodeU16(h + kOrigNet, 100);
  util::EncodeU16(h + kDestNet, 1);
  util::EncodeU16(h + kAttribute, 0x0181);  // Private, Kill/Sent, Local
  bytes += "\x01INTL 1:1/31 1:100/7\r";
  bytes += "To: someone" + std::to_string(number) + "@example.com\r";
  for (int line = 0; line < 2 + number % 6; ++line)
    bytes += "A line of mail that the mailer has not sent yet.\r";
  bytes += "Reply to: some.sysop@bbs.example.org\r";
  bytes += '\0';
  return bytes;
}

// The netmail files of a directory numbered above `above`, by number.
struct NetmailFile {
  int number;
  std::string name;
  uintmax_t size;
};
std::vector<NetmailFile> NewNetmail(const std::string& dir, int above) {
  std::vector<NetmailFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 5) continue;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string stem = name.substr(0, name.size() - 4);
    if (ext != ".msg" || stem.empty() || stem.size() > 5 ||
        !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int number = std::stoi(stem);
    if (number <= above) continue;
    files.push_back({number, name, entry.file_size(ec)});
  }
  std::sort(files.begin(), files.end(),
            [](const NetmailFile& a, const NetmailFile& b) { return a.number < b.number; });
  return files;
}

std::string TemplateDir(const Bench& b, const Case& c) {
  return b.scratch + "/tpl-" + std::to_string(c.messages) + "-" + std::to_string(c.outbound);
}
std::string PrefillDir(const Bench& b, int count) {
  return b.scratch + "/prefill-" + std::to_string(count);
}

// An installation is written once per size; every run gets a copy.
bool BuildTemplate(Bench& b, const Case& c) {
  const std::string dir = TemplateDir(b, c);
  if (fs::exists(dir)) return true;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string why;
  ProcessSpec mkbbs;
  mkbbs.argv = {b.Program("mkbbs"), dir + "/c", "--messages", std::to_string(c.messages),
                "--outbound", std::to_string(c.outbound), "--seed", "1", "--drive", "C"};
  mkbbs.stdout_path = dir + "/mkbbs.out";
  mkbbs.stderr_path = dir + "/mkbbs.err";
  int status = RunProcess(mkbbs, &why);
  if (status != 0)
    return b.Fail("mkbbs for " + std::string(c.label) + " ended with status " +
                  std::to_string(status) + " " + why + ReadText(mkbbs.stderr_path));
  fs::create_directories(dir + "/c/NETMAIL", ec);

  std::string answers;
  for (const char* a : kConfigAnswers) answers += std::string(a) + "\n";
  WriteText(dir + "/answers", answers);
  ProcessSpec cf;
  cf.argv = {b.Program("vantorcf")};
  cf.cwd = dir;
  cf.env = {{"NO_COLOR", "1"}};
  cf.stdin_path = dir + "/answers";
  cf.stdout_path = dir + "/vantorcf.out";
  cf.stderr_path = dir + "/vantorcf.err";
  status = RunProcess(cf, &why);
  if (status != 0)
    return b.Fail("vantorcf ended with status " + std::to_string(status) + " " + why +
                  ReadText(cf.stderr_path));
  fs::remove(dir + "/answers", ec);
  return true;
}

bool BuildPrefill(Bench& b, int count) {
  const std::string dir = PrefillDir(b, count);
  if (count == 0 || fs::exists(dir)) return true;
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int n = 1; n <= count; ++n) {
    if (!WriteText(dir + "/" + std::to_string(n) + ".msg", PrefillMessage(n)))
      return b.Fail("cannot write the prefill in " + dir);
  }
  return true;
}

bool CopyTree(Bench& b, const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return b.Fail("cannot copy " + from + " to " + to + ": " + ec.message());
  return true;
}

// One round of one case: the vantor run, then the floor.
bool RunCase(Bench& b, int index, int round) {
  const Case& c = kCases[index];
  const std::string tag = std::string(c.key) + "-" + std::to_string(round + 1);
  const std::string run = b.scratch + "/run-" + tag;
  const std::string floor = b.scratch + "/floor-" + tag;
  if (!CopyTree(b, TemplateDir(b, c), run)) return false;
  if (c.prefill > 0 && !CopyTree(b, PrefillDir(b, c.prefill), run + "/c/NETMAIL")) return false;
  SyncScratch(b.scratch);

  Sample sample;
  std::string why;
  TimedResult vantor;
  ProcessSpec spec;
  spec.argv = {b.Program("vantor")};
  spec.cwd = run;
  spec.env = {{"VANTOR_DRIVE_C", run + "/c"}, {"NO_COLOR", "1"}};
  spec.stdout_path = run + "/vantor.out";
  spec.stderr_path = run + "/vantor.err";
  if (!RunTimed(b.Program("vantor_timed_run"), spec, b.scratch + "/result", &vantor, &why))
    return b.Fail("vantor (" + std::string(c.label) + "): " + why);
  if (vantor.exit_status != 0)
    return b.Fail("vantor (" + std::string(c.label) + ") ended with status " +
                  std::to_string(vantor.exit_status) + "; its output is in " + run + "\n" +
                  ReadText(spec.stderr_path));
  const std::vector<NetmailFile> written = NewNetmail(run + "/c/NETMAIL", c.prefill);
  if (static_cast<int>(written.size()) != c.outbound)
    return b.Fail("vantor (" + std::string(c.label) + ") wrote " +
                  std::to_string(written.size()) + " netmail files, not " +
                  std::to_string(c.outbound) + "; see " + run);
  sample.vantor_s = vantor.seconds;
  sample.rss_mb = vantor.peak_rss_mb;

  std::string list;
  for (const NetmailFile& f : written) list += f.name + " " + std::to_string(f.size) + "\n";
  const std::string list_path = b.scratch + "/list-" + tag;
  WriteText(list_path, list);
  if (c.prefill > 0) {
    if (!CopyTree(b, PrefillDir(b, c.prefill), floor)) return false;
  } else {
    std::error_code ec;
    fs::create_directories(floor, ec);
  }
  if (!b.options.keep) {
    std::error_code ec;
    fs::remove_all(run, ec);
  }
  SyncScratch(b.scratch);

  TimedResult floor_run;
  ProcessSpec floor_spec;
  floor_spec.argv = {b.Program("vantor_floor"), floor, list_path};
  floor_spec.stderr_path = b.scratch + "/floor.err";
  if (!RunTimed(b.Program("vantor_timed_run"), floor_spec, b.scratch + "/result", &floor_run,
                &why))
    return b.Fail("vantor_floor (" + std::string(c.label) + "): " + why);
  if (floor_run.exit_status != 0)
    return b.Fail("vantor_floor (" + std::string(c.label) + ") ended with status " +
                  std::to_string(floor_run.exit_status) + "\n" + ReadText(floor_spec.stderr_path));
  if (static_cast<int>(NewNetmail(floor, c.prefill).size()) != c.outbound)
    return b.Fail("vantor_floor (" + std::string(c.label) + ") left the wrong number of files");
  sample.floor_s = floor_run.seconds;
  if (!b.options.keep) {
    std::error_code ec;
    fs::remove_all(floor, ec);
    fs::remove(list_path, ec);
  }
  b.samples[index].push_back(sample);
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Figures {
  int runs = 0;
  double vantor_s = 0, floor_s = 0, rss_mb = 0;
};
Figures FiguresOf(const std::vector<Sample>& samples) {
  Figures f;
  std::vector<double> v, fl, r;
  for (const Sample& s : samples) {
    v.push_back(s.vantor_s);
    fl.push_back(s.floor_s);
    r.push_back(s.rss_mb);
  }
  f.runs = static_cast<int>(samples.size());
  f.vantor_s = Median(v);
  f.floor_s = Median(fl);
  f.rss_mb = Median(r);
  return f;
}

void Report(const Bench& b) {
  Figures fig[kCaseCount];
  for (int i = 0; i < kCaseCount; ++i) fig[i] = FiguresOf(b.samples[i]);

  std::printf("\n%-24s %7s %8s %12s %4s %9s %9s %9s %8s %8s\n", "case", "base", "exported",
              "netmail dir", "runs", "vantor s", "floor s", "run/floor", "msgs/s", "RSS MB");
  for (int i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    const Figures& f = fig[i];
    const std::string dir = c.prefill ? WithCommas(c.prefill) + " files" : "empty";
    std::printf("%-24s %7s %8s %12s %4d %9.3f %9.3f %8.2fx %8.0f %8.1f\n", c.label,
                WithCommas(c.messages).c_str(), WithCommas(c.outbound).c_str(), dir.c_str(), f.runs,
                f.vantor_s, f.floor_s, f.vantor_s / f.floor_s, c.outbound / f.vantor_s, f.rss_mb);
  }
  std::printf("\nEach run, in seconds (vantor / floor):\n");
  for (int i = 0; i < kCaseCount; ++i) {
    std::printf("  %-24s", kCases[i].label);
    for (const Sample& s : b.samples[i]) std::printf("  %.3f / %.3f", s.vantor_s, s.floor_s);
    std::printf("\n");
  }

  struct Line {
    std::string what, measured, target;
    int met;  // 1 met, 0 missed, -1 no target
  };
  std::vector<Line> lines;
  auto ratio = [](double a, double b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return std::string(buf);
  };
  auto limit = [](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "within %gx", x);
    return std::string(buf);
  };
  for (int i : {kSmall, kLarge}) {
    const double r = fig[i].vantor_s / fig[i].floor_s;
    lines.push_back({std::string("run / floor, ") + kCases[i].label,
                     ratio(fig[i].vantor_s, fig[i].floor_s), limit(1.3), r <= 1.3});
  }
  {
    const double r = fig[kLarge].vantor_s / fig[kSmall].vantor_s;
    lines.push_back({"10x the work: 5,000 of 20,000 / 500 of 2,000",
                     ratio(fig[kLarge].vantor_s, fig[kSmall].vantor_s), limit(11), r <= 11});
  }
  {
    const double r = fig[kFullDir].vantor_s / fig[kSmall].vantor_s;
    lines.push_back({"500 of 2,000: dir of 5,000 files / empty",
                     ratio(fig[kFullDir].vantor_s, fig[kSmall].vantor_s), limit(1.2), r <= 1.2});
  }
  lines.push_back({"peak RSS: 20,000 / 2,000", ratio(fig[kLarge].rss_mb, fig[kSmall].rss_mb),
                   "", -1});
  for (int i = 0; i < kCaseCount; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", fig[i].rss_mb);
    lines.push_back({std::string("peak RSS, ") + kCases[i].label, buf, "under 16 MB",
                     fig[i].rss_mb < 16});
  }

  std::printf("\n%-46s %10s  %-12s\n", "ratio", "measured", "target");
  int met = 0, targets = 0;
  for (const Line& l : lines) {
    const char* mark = l.met < 0 ? "" : l.met ? "ok" : "MISSED";
    std::printf("%-46s %10s  %-12s %s\n", l.what.c_str(), l.measured.c_str(), l.target.c_str(),
                mark);
    if (l.met >= 0) {
      ++targets;
      met += l.met;
    }
  }
  std::printf("\n%d of %d targets met.\n", met, targets);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--build" && has_value) {
      o->build = argv[++i];
    } else if (a == "--rounds" && has_value) {
      o->rounds = std::atoi(argv[++i]);
      if (o->rounds < 1) return false;
    } else if (a == "--budget" && has_value) {
      o->budget = std::atof(argv[++i]);
    } else if (a == "--keep") {
      o->keep = true;
    } else {
      return false;
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  Bench b;
  if (!ParseOptions(argc, argv, &b.options)) {
    std::fprintf(stderr,
                 "usage: vantor_e2e [--build DIR] [--rounds N] [--budget SECONDS] [--keep]\n");
    return 64;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vantor-e2e.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    return 1;
  }
  b.scratch = pattern;
  std::printf("vantor end to end: programs from %s, scratch in %s\n", b.options.build.c_str(),
              b.scratch.c_str());
  std::printf("%d round%s (vantor, then the floor, for each case), %.0f s budget; attachments off\n",
              b.options.rounds, b.options.rounds == 1 ? "" : "s", b.options.budget);
  std::fflush(stdout);

  bool ok = true;
  for (const Case& c : kCases) ok = ok && BuildTemplate(b, c) && BuildPrefill(b, c.prefill);

  // A case whose next round would overrun the budget runs no more rounds;
  // the table shows how many it had.
  double last[kCaseCount] = {};
  for (int round = 0; ok && round < b.options.rounds; ++round) {
    for (int i = 0; ok && i < kCaseCount; ++i) {
      if (round > 0 && b.Elapsed() + last[i] > b.options.budget) continue;
      const double before = b.Elapsed();
      ok = RunCase(b, i, round);
      last[i] = b.Elapsed() - before;
      if (ok) {
        const Sample& s = b.samples[i].back();
        std::printf("  round %d  %-24s vantor %8.3f s  floor %8.3f s  RSS %5.1f MB\n", round + 1,
                    kCases[i].label, s.vantor_s, s.floor_s, s.rss_mb);
        std::fflush(stdout);
      }
    }
  }
  if (!ok) {
    // The scratch stays, with the failed run's output in it.
    std::fprintf(stderr, "vantor_e2e: FAILED: %s\n", b.failure.c_str());
    return 1;
  }
  if (!b.options.keep) {
    std::error_code ec;
    fs::remove_all(b.scratch, ec);
  }
  for (int i = 0; i < kCaseCount; ++i) {
    if (static_cast<int>(b.samples[i].size()) < b.options.rounds)
      std::printf("%s: %zu of %d rounds, the rest would have overrun the time budget\n",
                  kCases[i].label, b.samples[i].size(), b.options.rounds);
  }
  Report(b);
  return 0;
}

}  // namespace
}  // namespace vantor::bench

int main(int argc, char** argv) { return vantor::bench::Main(argc, argv); }
