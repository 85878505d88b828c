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
// figures are medians over the rounds. The timed runs are --verbose, and
// their lines of one batch each give the holds of the base.
//
// After the rounds, each case runs twice more on fresh copies, untimed,
// under strace when it is there: once with -c for the system calls, once
// with -y for the flushes and the files they were of.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/run_process.h"
#include "msgstore/scratch_names.h"
#include "platform/path_map.h"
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
  int batches = 0;
  double longest_hold_ms = 0;
};

// What the untimed runs under strace counted for one case.
struct Counts {
  bool measured = false;
  std::string why;  // when not measured
  long long syscalls = 0, data_flushes = 0, other_flushes = 0;
  int count_batches = 0, flush_batches = 0;  // of the -c run and of the -y run
};

struct Bench {
  Options options;
  std::string scratch;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<Sample> samples[kCaseCount];
  Counts counts[kCaseCount];
  std::string strace;      // its path; empty when the counts are not measured
  std::string no_strace;   // why not
  double counting_s = 0;   // the runs under strace, all cases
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

// A fresh copy of a case's installation, written out to the disk.
bool FreshCopy(Bench& b, const Case& c, const std::string& run) {
  if (!CopyTree(b, TemplateDir(b, c), run)) return false;
  if (c.prefill > 0 && !CopyTree(b, PrefillDir(b, c.prefill), run + "/c/NETMAIL")) return false;
  SyncScratch(b.scratch);
  return true;
}

ProcessSpec VantorProcess(const Bench& b, const std::string& run) {
  ProcessSpec process;
  process.argv = {b.Program("vantor"), "--verbose"};
  process.cwd = run;
  process.env = {{"VANTOR_DRIVE_C", run + "/c"}, {"NO_COLOR", "1"}};
  process.stdout_path = run + "/vantor.out";
  process.stderr_path = run + "/vantor.err";
  return process;
}

// The batches of a --verbose run, from its standard error, where each has
// a line "vantor: a batch of 32 messages held the message base for 12.3 ms".
struct Holds {
  int batches = 0;
  double longest_ms = 0;
};
Holds HoldsOf(const std::string& text) {
  Holds h;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int count = 0, end = 0;
    char unit[16] = {};
    double ms = 0;
    if (std::sscanf(line.c_str(), "vantor: a batch of %d %15s held the message base for %lf ms%n",
                    &count, unit, &ms, &end) != 3 ||
        static_cast<size_t>(end) != line.size())
      continue;
    if (std::strcmp(unit, count == 1 ? "message" : "messages") != 0) continue;
    ++h.batches;
    h.longest_ms = std::max(h.longest_ms, ms);
  }
  return h;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// strace may be missing, or barred from tracing (no ptrace in a
// container): either way the counts go unmeasured, and the figures do not
// depend on them.
void FindStrace(Bench& b) {
  const std::string strace = FindOnPath("strace");
  if (strace.empty()) {
    b.no_strace = "no strace on PATH";
    return;
  }
  ProcessSpec probe;
  probe.argv = {strace, "-f", "-o", "/dev/null", strace, "-V"};
  probe.stderr_path = b.scratch + "/strace-probe.err";
  std::string why;
  const int status = RunProcess(probe, &why);
  if (status != 0) {
    std::string said = ReadText(probe.stderr_path);
    if (const size_t nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
    b.no_strace = "strace cannot trace here (" + (said.empty() ? why : said) + ")";
    return;
  }
  b.strace = strace;
}

// The calls of strace -c's "total" line: "% time, seconds, usecs/call,
// calls", then errors (blank when none) and the word.
bool SyscallTotal(const std::string& text, long long* calls) {
  std::istringstream in(text);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5 || f.back() != "total") continue;
    char* end = nullptr;
    const long long n = std::strtoll(f[3].c_str(), &end, 10);
    if (end == f[3].c_str() || *end != '\0') return false;
    *calls += n;  // a summary per personality, when there are several
    found = true;
  }
  return found;
}

// A netmail file's own name: a numbered *.msg or a scratch name, in any
// case.
bool IsNetmailFileName(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) return true;
  return platform::WildcardMatch(msgstore::kScratchPattern, name);
}

// Counts the flushes of a trace of strace -f -y: a line per call,
// "PID fdatasync(14</path/of/the/fd>) = 0", or its first half
// "... <unfinished ...>" when another process cut in (counted there, not
// at its "<... resumed>"). A data flush of netmail is one of a file in the
// netmail directory; everything else (that directory, the journal, the
// base, the BBS's other files) is another flush.
void CountFlushes(const std::string& text, const std::string& netmail_dir, Counts* counts) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = 0;
    if (line.compare(0, 5, "[pid ") == 0) {
      at = line.find("] ");
      if (at == std::string::npos) continue;
      at += 2;
    }
    while (at < line.size() &&
           (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == ' '))
      ++at;
    bool flush = false;
    for (const char* call : {"fsync(", "fdatasync(", "syncfs("}) {
      if (line.compare(at, std::strlen(call), call) == 0) flush = true;
    }
    if (!flush) continue;
    const size_t open = line.find('<', at);
    size_t close = line.find("> <unfinished", at);
    if (close == std::string::npos) close = line.rfind(">)");
    bool data = false;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      const fs::path file(line.substr(open + 1, close - open - 1));
      data = file.parent_path() == netmail_dir && IsNetmailFileName(file.filename().string());
    }
    ++(data ? counts->data_flushes : counts->other_flushes);
  }
}

// One case's untimed runs under strace: each on a fresh copy, with the
// same checks as a timed run.
bool CountCase(Bench& b, int index) {
  const Case& c = kCases[index];
  Counts& counts = b.counts[index];
  for (const bool syscalls : {true, false}) {
    const std::string run = b.scratch + "/count-" + c.key + (syscalls ? "-calls" : "-flushes");
    const std::string trace = run + ".strace";
    if (!FreshCopy(b, c, run)) return false;
    std::error_code ec;
    const std::string netmail = fs::canonical(run + "/c/NETMAIL", ec).string();
    ProcessSpec process = VantorProcess(b, run);
    if (syscalls) {
      process.argv.insert(process.argv.begin(), {b.strace, "-f", "-c", "-o", trace});
    } else {
      // The flushes alone stop the process (seccomp-bpf), so the run goes
      // at nearly its own pace and its batches grow as in a timed run.
      process.argv.insert(process.argv.begin(), {b.strace, "-f", "--seccomp-bpf", "-y", "-e",
                                                 "trace=fsync,fdatasync,syncfs", "-o", trace});
    }
    std::string why;
    const int status = RunProcess(process, &why);
    const std::string what = std::string("vantor under strace (") + c.label + ")";
    if (status != 0)
      return b.Fail(what + " ended with status " + std::to_string(status) + " " + why +
                    "; its output is in " + run + "\n" + ReadText(process.stderr_path));
    const size_t written = NewNetmail(run + "/c/NETMAIL", c.prefill).size();
    if (static_cast<int>(written) != c.outbound)
      return b.Fail(what + " wrote " + std::to_string(written) + " netmail files, not " +
                    std::to_string(c.outbound) + "; see " + run);
    const int batches = HoldsOf(ReadText(process.stderr_path)).batches;
    const std::string text = ReadText(trace);
    if (syscalls) {
      counts.count_batches = batches;
      if (!SyscallTotal(text, &counts.syscalls)) {
        counts.why = "no total in strace -c's summary " + trace;
        return true;
      }
    } else {
      counts.flush_batches = batches;
      // strace ends every trace with the process's exit; without it the
      // trace is not whole, and no count of it would mean anything.
      if (netmail.empty() || text.find("+++ exited with") == std::string::npos) {
        counts.why = "no whole trace in " + trace;
        return true;
      }
      CountFlushes(text, netmail, &counts);
    }
    if (!b.options.keep) {
      fs::remove_all(run, ec);
      fs::remove(trace, ec);
    }
  }
  counts.measured = true;
  return true;
}

// One round of one case: the vantor run, then the floor.
bool RunCase(Bench& b, int index, int round) {
  const Case& c = kCases[index];
  const std::string tag = std::string(c.key) + "-" + std::to_string(round + 1);
  const std::string run = b.scratch + "/run-" + tag;
  const std::string floor = b.scratch + "/floor-" + tag;
  if (!FreshCopy(b, c, run)) return false;

  Sample sample;
  std::string why;
  TimedResult vantor;
  const ProcessSpec process = VantorProcess(b, run);
  if (!RunTimed(b.Program("vantor_timed_run"), process, b.scratch + "/result", &vantor, &why))
    return b.Fail("vantor (" + std::string(c.label) + "): " + why);
  if (vantor.exit_status != 0)
    return b.Fail("vantor (" + std::string(c.label) + ") ended with status " +
                  std::to_string(vantor.exit_status) + "; its output is in " + run + "\n" +
                  ReadText(process.stderr_path));
  const std::vector<NetmailFile> written = NewNetmail(run + "/c/NETMAIL", c.prefill);
  if (static_cast<int>(written.size()) != c.outbound)
    return b.Fail("vantor (" + std::string(c.label) + ") wrote " +
                  std::to_string(written.size()) + " netmail files, not " +
                  std::to_string(c.outbound) + "; see " + run);
  sample.vantor_s = vantor.seconds;
  sample.rss_mb = vantor.peak_rss_mb;
  const Holds holds = HoldsOf(ReadText(process.stderr_path));
  sample.batches = holds.batches;
  sample.longest_hold_ms = holds.longest_ms;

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
  double batches = 0, longest_hold_ms = 0, longest_hold_max_ms = 0;
};
Figures FiguresOf(const std::vector<Sample>& samples) {
  Figures f;
  std::vector<double> v, fl, r, n, h;
  for (const Sample& s : samples) {
    v.push_back(s.vantor_s);
    fl.push_back(s.floor_s);
    r.push_back(s.rss_mb);
    n.push_back(s.batches);
    h.push_back(s.longest_hold_ms);
    f.longest_hold_max_ms = std::max(f.longest_hold_max_ms, s.longest_hold_ms);
  }
  f.runs = static_cast<int>(samples.size());
  f.vantor_s = Median(v);
  f.floor_s = Median(fl);
  f.rss_mb = Median(r);
  f.batches = Median(n);
  f.longest_hold_ms = Median(h);
  return f;
}

// The floor makes two fsyncs a file, the file's and the directory's; its
// time per fsync tells which of the disk's states a round met.
double FloorMsPerFlush(double floor_s, int files) { return floor_s * 1000.0 / (2.0 * files); }

void Report(const Bench& b) {
  Figures fig[kCaseCount];
  for (int i = 0; i < kCaseCount; ++i) fig[i] = FiguresOf(b.samples[i]);

  std::printf("\n%-24s %7s %8s %12s %4s %9s %9s %9s %8s %8s %8s\n", "case", "base", "exported",
              "netmail dir", "runs", "vantor s", "floor s", "run/floor", "ms/flush", "msgs/s",
              "RSS MB");
  for (int i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    const Figures& f = fig[i];
    const std::string dir = c.prefill ? WithCommas(c.prefill) + " files" : "empty";
    std::printf("%-24s %7s %8s %12s %4d %9.3f %9.3f %8.2fx %8.2f %8.0f %8.1f\n", c.label,
                WithCommas(c.messages).c_str(), WithCommas(c.outbound).c_str(), dir.c_str(), f.runs,
                f.vantor_s, f.floor_s, f.vantor_s / f.floor_s,
                FloorMsPerFlush(f.floor_s, c.outbound), c.outbound / f.vantor_s, f.rss_mb);
  }
  std::printf("ms/flush: the floor's time / its fsyncs (2 a file), in ms\n");
  std::printf("\nEach run, in seconds (vantor / floor, and the floor's ms a flush):\n");
  for (int i = 0; i < kCaseCount; ++i) {
    std::printf("  %-24s", kCases[i].label);
    for (const Sample& s : b.samples[i])
      std::printf("  %.3f / %.3f (%.2f)", s.vantor_s, s.floor_s,
                  FloorMsPerFlush(s.floor_s, kCases[i].outbound));
    std::printf("\n");
  }

  std::printf("\nHolds of the base by the timed runs (their --verbose lines), median over the "
              "rounds\nand the longest of all rounds:\n");
  std::printf("%-24s %8s %17s %17s   %s\n", "case", "batches", "longest hold ms",
              "of all rounds ms", "each run: batches, longest ms");
  for (int i = 0; i < kCaseCount; ++i) {
    const Figures& f = fig[i];
    std::printf("%-24s %8.0f %17.1f %17.1f  ", kCases[i].label, f.batches, f.longest_hold_ms,
                f.longest_hold_max_ms);
    for (const Sample& s : b.samples[i]) std::printf("  %d, %.1f", s.batches, s.longest_hold_ms);
    std::printf("\n");
  }

  if (b.strace.empty()) {
    std::printf("\nSystem calls and flushes: not measured, %s.\n", b.no_strace.c_str());
  } else {
    std::printf("\nCounted in untimed runs under strace, one of each kind a case, per exported\n"
                "message (system calls: strace -f -c; flushes: strace -f -y of fsync, fdatasync\n"
                "and syncfs; %.0f s in all):\n",
                b.counting_s);
    std::printf("%-24s %13s %13s %14s   %s\n", "case", "syscalls/msg", "data/netmail",
                "other flushes", "batches (-c run, -y run)");
    for (int i = 0; i < kCaseCount; ++i) {
      const Counts& n = b.counts[i];
      const double m = kCases[i].outbound;
      if (!n.measured) {
        std::printf("%-24s not measured: %s\n", kCases[i].label,
                    n.why.empty() ? "the run did not take place" : n.why.c_str());
        continue;
      }
      std::printf("%-24s %13.1f %13.2f %14.2f   %d, %d\n", kCases[i].label, n.syscalls / m,
                  n.data_flushes / m, n.other_flushes / m, n.count_batches, n.flush_batches);
    }
    std::printf("data: flushes of netmail files (vt??????.t?? or *.msg in the netmail "
                "directory);\nother: every other flush (directories, journal, base files)\n");
  }

  struct Line {
    std::string what, measured, target;
    int met;  // 1 met, 0 missed, -1 no target, -2 not measured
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
  auto fixed2 = [](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::string(buf);
  };
  for (int i : {kSmall, kLarge}) {
    const double r = fig[i].vantor_s / fig[i].floor_s;
    lines.push_back({std::string("run / floor, ") + kCases[i].label,
                     ratio(fig[i].vantor_s, fig[i].floor_s), limit(0.8), r <= 0.8});
  }
  for (int i = 0; i < kCaseCount; ++i) {
    const Counts& n = b.counts[i];
    const double m = kCases[i].outbound;
    if (!n.measured) {
      lines.push_back({std::string("data flushes a netmail, ") + kCases[i].label, "-",
                       "at most 1", -2});
      lines.push_back({std::string("other flushes a message, ") + kCases[i].label, "-",
                       "at most 0.35", -2});
      continue;
    }
    lines.push_back({std::string("data flushes a netmail, ") + kCases[i].label,
                     fixed2(n.data_flushes / m), "at most 1",
                     n.data_flushes <= kCases[i].outbound});
    lines.push_back({std::string("other flushes a message, ") + kCases[i].label,
                     fixed2(n.other_flushes / m), "at most 0.35", n.other_flushes / m <= 0.35});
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

  std::printf("\n%-50s %10s  %-12s\n", "ratio", "measured", "target");
  int met = 0, targets = 0, unmeasured = 0;
  for (const Line& l : lines) {
    const char* mark = l.met == -2 ? "not measured" : l.met < 0 ? "" : l.met ? "ok" : "MISSED";
    std::printf("%-50s %10s  %-12s %s\n", l.what.c_str(), l.measured.c_str(), l.target.c_str(),
                mark);
    if (l.met == -2) ++unmeasured;
    if (l.met >= 0) {
      ++targets;
      met += l.met;
    }
  }
  if (unmeasured > 0) {
    std::printf("\n%d of %d targets met; %d not measured.\n", met, targets, unmeasured);
  } else {
    std::printf("\n%d of %d targets met.\n", met, targets);
  }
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

  FindStrace(b);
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
  // The counting runs come after the timed ones and outside the budget:
  // one each, slower than a timed run, their figures do not need rounds.
  if (ok && !b.strace.empty()) {
    const double before = b.Elapsed();
    for (int i = 0; ok && i < kCaseCount; ++i) {
      const double case_before = b.Elapsed();
      ok = CountCase(b, i);
      if (ok) {
        std::printf("  counted  %-24s under strace, untimed   %8.1f s\n", kCases[i].label,
                    b.Elapsed() - case_before);
        std::fflush(stdout);
      }
    }
    b.counting_s = b.Elapsed() - before;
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
