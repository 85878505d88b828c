// DeleteMessage in a "MAIL" base of N messages: 1,000 messages spread over
// the whole base deleted in number order, as the exporter deletes them, in
// one open base. Reported per deletion (time, and file reads and seeks), so
// the bases of 2,000 and 20,000 messages compare side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/header_chains.h"
#include "host/header_index.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

constexpr int kDeletions = 1000;

// One installation per size, written once; every iteration starts from
// its original files again.
struct Installation {
  std::unique_ptr<platform::TestDir> dir;
  std::string home;                            // BbsHome
  std::map<std::string, std::string> pristine;  // host path -> bytes
  std::string attach_dir, attach_copy;          // host directories
  std::vector<int32_t> victims;                 // numbers to delete, ascending

  void Restore() const {
    for (const auto& [path, bytes] : pristine) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot restore %s\n", path.c_str());
        std::abort();
      }
      std::fclose(f);
    }
    fs::copy(attach_copy, attach_dir, fs::copy_options::skip_existing);
  }
};

std::string ReadFile(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

void OpenMail(const std::string& home) {
  host::InitHostConfig();
  host::SetBbsHome(home);
  host::OpenHostConfig(host::kConfigPart);
  host::OpenUserFiles();
  host::OpenDirectory(host::kSubboards, "");
  if (!host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) {
    std::fprintf(stderr, "MAIL not found\n");
    std::abort();
  }
}

void CloseMail() {
  host::CloseBase(host::CurrentBase);
  host::CloseUserFiles();
  host::CloseDirectory(host::kSubboards);
  host::CloseHostConfig();
}

const Installation& InstallationOf(int64_t messages) {
  static std::map<int64_t, Installation> all;
  Installation& in = all[messages];
  if (in.dir) return in;
  in.dir = std::make_unique<platform::TestDir>();
  bbsfixture::BbsBuilder builder(in.dir->path());
  std::string why;
  bbsfixture::DemoSpec wanted;
  wanted.messages = messages;
  wanted.outbound = messages / 5;
  if (bbsfixture::FillDemoInstallation(&builder, wanted, &why) != kOk || builder.Write() != kOk) {
    std::fprintf(stderr, "cannot write the installation: %s %s\n", why.c_str(),
                 builder.error().c_str());
    std::abort();
  }
  in.home = builder.BbsHome();
  for (bbsfixture::FileKind kind :
       {bbsfixture::FileKind::kHdr, bbsfixture::FileKind::kMsg, bbsfixture::FileKind::kMbr}) {
    const std::string path = builder.HostPath(kind, "MAIL");
    in.pristine[path] = ReadFile(path);
  }
  in.attach_dir = builder.HostDir(builder.AttachDir());
  in.attach_copy = in.dir->Sub("attach-copy");
  fs::copy(in.attach_dir, in.attach_copy, fs::copy_options::recursive);

  // Every (N / 1000)-th live message, in number order.
  OpenMail(in.home);
  std::vector<int32_t> live;
  host::MessageHeader h;
  for (int32_t n = host::CurrentBase.header.FirstMsg(); n != 0; n = h.NextNumber()) {
    if (host::FindHeader(h, host::ByNumber, n, 0) == 0) break;
    live.push_back(n);
  }
  CloseMail();
  for (size_t i = 0; i < static_cast<size_t>(kDeletions); ++i)
    in.victims.push_back(live[i * live.size() / kDeletions]);
  return in;
}

void BM_DeleteMessages(benchmark::State& state) {
  const Installation& in = InstallationOf(state.range(0));
  platform::FaultEnv counting;
  counting.capture_console = false;
  int64_t reads = 0, seeks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    in.Restore();
    OpenMail(in.home);
    const int reads_before = counting.Calls(platform::FaultEnv::Op::kRead);
    const int seeks_before = counting.Calls(platform::FaultEnv::Op::kSeek);
    {
      platform::ScopedEnv scoped(&counting);
      state.ResumeTiming();
      // As the exporter deletes: with the run's index of the header file,
      // built once (its cost is part of the figures).
      host::BuildHeaderIndex();
      for (int32_t n : in.victims) host::DeleteMessage(n);
      state.PauseTiming();
    }
    reads += counting.Calls(platform::FaultEnv::Op::kRead) - reads_before;
    seeks += counting.Calls(platform::FaultEnv::Op::kSeek) - seeks_before;
    CloseMail();
    state.ResumeTiming();
  }
  const double deletions = static_cast<double>(state.iterations()) * kDeletions;
  state.SetItemsProcessed(static_cast<int64_t>(deletions));
  state.counters["time_per_delete"] =
      benchmark::Counter(deletions, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["reads_per_delete"] = benchmark::Counter(static_cast<double>(reads) / deletions);
  state.counters["seeks_per_delete"] = benchmark::Counter(static_cast<double>(seeks) / deletions);
}
BENCHMARK(BM_DeleteMessages)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantor
