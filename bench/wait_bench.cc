// vantor_wait_bench: what a wait for a BBS node costs. A node that holds a
// file makes the exporter wait up to 46 (a lock) or 121 (a read or write)
// times 9 clock ticks; this times such pauses (DelayTicks(9)) at each
// delay method, on the real platform, and reports for each pause its
// length, the processor time it took and the time releases it made:
//
//   vantor_wait_bench [--pauses N] [--release-ms MS]
//
// --release-ms replaces the platform's time release by a sleep of MS
// milliseconds, to compare another length of sleep (1: the release of
// earlier versions).
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "sharedio/multitasker.h"

namespace {

using vantor::platform::Env;
using vantor::platform::EnvWrapper;

// The platform with its time release counted, and made a sleep of a given
// length when asked.
class CountingEnv : public EnvWrapper {
 public:
  explicit CountingEnv(long release_ms) : EnvWrapper(Env::Default()), release_ms_(release_ms) {}
  long releases = 0;

  void DesqviewRelease() override { Release([&] { EnvWrapper::DesqviewRelease(); }); }
  void DoubleDosRelease() override { Release([&] { EnvWrapper::DoubleDosRelease(); }); }
  uint8_t WindowsIdle() override {
    uint8_t al = 0;
    Release([&] { al = EnvWrapper::WindowsIdle(); });
    return al;
  }
  void DosIdle() override { Release([&] { EnvWrapper::DosIdle(); }); }

 private:
  template <typename F>
  void Release(F platform_release) {
    ++releases;
    if (release_ms_ <= 0) return platform_release();
    struct timespec ts = {release_ms_ / 1000, (release_ms_ % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  long release_ms_;
};

double Seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

double CpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int pauses = 10;
  long release_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pauses") == 0 && i + 1 < argc) {
      pauses = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--release-ms") == 0 && i + 1 < argc) {
      release_ms = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vantor_wait_bench [--pauses N] [--release-ms MS]\n");
      return 64;
    }
  }
  if (pauses < 1) pauses = 1;
  CountingEnv env(release_ms);
  vantor::platform::ScopedEnv scoped(&env);
  vantor::sharedio::DetectMultitasker();
  std::printf("%d pauses of 9 ticks (494.5 ms; 490 ms on the DOS clock) at each delay method, time release: %s\n",
              pauses, release_ms > 0 ? (std::to_string(release_ms) + " ms sleep").c_str() : "the platform's");
  std::printf("%-22s %12s %12s %14s %10s\n", "delay method", "ms a pause", "CPU ms", "CPU of a core",
              "releases");
  const char* names[] = {"0 BIOS timer service", "1 DOS clock", "2 BIOS tick counter"};
  for (uint8_t method = 0; method <= 2; ++method) {
    vantor::sharedio::DelayMethod = method;
    env.releases = 0;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double cpu_start = CpuSeconds();
    for (int i = 0; i < pauses; ++i) vantor::sharedio::DelayTicks(9);
    const double cpu = CpuSeconds() - cpu_start;
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = Seconds(end) - Seconds(start);
    std::printf("%-22s %12.1f %12.2f %13.2f%% %10.1f\n", names[method], wall * 1000 / pauses,
                cpu * 1000 / pauses, 100 * cpu / wall, static_cast<double>(env.releases) / pauses);
  }
  return 0;
}
