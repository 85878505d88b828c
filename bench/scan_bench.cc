// The exporter's read path over a "MAIL" base of N messages: every header
// found by number, and the text of each outbound message decoded.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "host/header_chains.h"
#include "host/header_index.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_text.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "testing/platform/test_dir.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor {
namespace {

// One installation per size, written once and kept for the whole run.
const std::string& Installation(int64_t messages) {
  static std::map<int64_t, std::unique_ptr<platform::TestDir>> dirs;
  static std::map<int64_t, std::string> homes;
  auto& dir = dirs[messages];
  if (!dir) {
    dir = std::make_unique<platform::TestDir>();
    bbsfixture::BbsBuilder builder(dir->path());
    std::string why;
    bbsfixture::DemoSpec spec;
    spec.messages = messages;
    spec.outbound = messages / 5;
    if (bbsfixture::FillDemoInstallation(&builder, spec, &why) != kOk ||
        builder.Write() != kOk) {
      std::fprintf(stderr, "cannot write the installation: %s %s\n", why.c_str(),
                   builder.error().c_str());
      std::abort();
    }
    homes[messages] = builder.BbsHome();
  }
  return homes[messages];
}

void BM_ScanMailBase(benchmark::State& state) {
  const std::string& home = Installation(state.range(0));
  int64_t outbound_lines = 0;
  for (auto _ : state) {
    host::InitHostConfig();
    host::SetBbsHome(home);
    host::OpenHostConfig(host::kConfigPart);
    host::OpenUserFiles();
    host::OpenDirectory(host::kSubboards, "");
    if (!host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) {
      state.SkipWithError("MAIL not found");
      break;
    }
    host::MessageHeader h;
    const int32_t first = host::CurrentBase.header.FirstMsg();
    const int32_t last = host::CurrentBase.header.LastMsg();
    // The exporter's scan: the header file read once into the run's index,
    // then each number found through its record.
    host::BuildHeaderIndex();
    for (const auto& [n, rec] : host::IndexedNumbers(first, last)) {
      if (host::FindHeader(h, host::ByNumber, n, rec) == 0) continue;
      if (h.MailKind() != bbsfixture::kMailOutbound) continue;
      std::unique_ptr<host::LineList> lines;
      host::ReadMessageLines(h.FirstTextBlock(), lines, true);
      outbound_lines += lines->count();
    }
    host::CloseBase(host::CurrentBase);
    host::CloseUserFiles();
    host::CloseDirectory(host::kSubboards);
    host::CloseHostConfig();
  }
  benchmark::DoNotOptimize(outbound_lines);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanMailBase)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantor
