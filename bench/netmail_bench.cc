// Writing exported messages into a netmail directory that already holds N
// messages: through the store's interface each new number comes from a
// search of the whole directory; in a run (the exporter's numbering) the
// directory is searched once, and each later message takes the next
// number.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "msgstore/fido_msg_dir.h"
#include "testing/platform/test_dir.h"
#include "util/fido_address.h"

namespace vantor {
namespace {

// A new message of some forty lines, in the store.
void BuildMessage(msgstore::FidoMsgDir& store) {
  store.StartNewMessage();
  store.SetFromName("John Doe");
  store.SetToName("UUCP");
  store.SetSubject("Benchmark");
  store.SetDestAddress(util::FidoAddress{1, 1, 31, 0});
  store.SetOrigAddress(util::FidoAddress{1, 100, 7, 0});
  for (int line = 0; line < 40; ++line) store.AppendLine("A line of an exported message.");
}

void BM_WriteNewMessage(benchmark::State& state) {
  platform::TestDir dir;
  for (int64_t i = 1; i <= state.range(0); ++i) {
    dir.WriteFile(std::to_string(i) + ".msg", std::string(191, '\0'));
  }
  for (auto _ : state) {
    msgstore::FidoMsgDir store;
    store.SetDirectory(dir.path());
    BuildMessage(store);
    if (store.WriteNewMessage() != 0) {
      state.SkipWithError("write failed");
      break;
    }
    // Remove it again, so the directory keeps N messages.
    state.PauseTiming();
    std::remove(dir.Sub(std::to_string(store.GetMessageNumber()) + ".msg").c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteNewMessage)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_WriteNewMessageInARun(benchmark::State& state) {
  platform::TestDir dir;
  for (int64_t i = 1; i <= state.range(0); ++i) {
    dir.WriteFile(std::to_string(i) + ".msg", std::string(191, '\0'));
  }
  msgstore::NetmailNumbering run;
  for (auto _ : state) {
    msgstore::FidoMsgDir store;
    store.UseNumbering(&run);
    store.SetDirectory(dir.path());
    BuildMessage(store);
    if (store.WriteNewMessage() != 0) {
      state.SkipWithError("write failed");
      break;
    }
    // The messages stay, as in a run: the directory grows by one each time.
  }
}
BENCHMARK(BM_WriteNewMessageInARun)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantor
