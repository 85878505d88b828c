// OpenHostConfig over an arbitrary CONFIG.SL2. Input: a selector byte, then
// the file. Selector bit 0: the file as it stands, any size (the size check
// stops the program); otherwise cut or zero-padded to the record's 6858
// bytes, so that the fields are reached. Bit 1: BbsHome is empty and the
// SLBBS variable names the home, as for a run without a configured home.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/host_config.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"

using namespace vantor;
using platform::MemEnv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t selector = size > 0 ? data[0] : 0;
  std::string config = size > 1 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : "";
  if ((selector & 1) == 0) config.resize(host::HostConfigRecord::kSize, '\0');
  MemEnv env;
  fuzz::LoadInstallation(env);
  env.PutFile(std::string(fuzz::kBbsHome) + "CONFIG.SL2", config);

  const int code = fuzz::RunGuarded(env, [&] {
    host::SetBbsHome((selector & 2) ? "" : fuzz::kBbsHome);
    env.ResetCounters();
    const bool opened = host::OpenHostConfig(host::kConfigPart);
    fuzz::CheckReads(env, "OpenHostConfig", 4, host::HostConfigRecord::kSize);
    fuzz::CheckChanges(env, "OpenHostConfig", [](const MemEnv::Change&) { return false; });
    if (!opened) fuzz::Fail("OpenHostConfig failed on a CONFIG.SL2 that is there");
    // What the layers take from the record must be what it says.
    if (config.size() != host::HostConfigRecord::kSize) fuzz::Fail("a CONFIG.SL2 of the wrong size was taken");
    if (host::HostConfig.Version() < static_cast<int16_t>(host::kMinimumConfigVersion)) {
      fuzz::Fail("a CONFIG.SL2 of an old version was taken");
    }
    if (sharedio::MultinodeLocking != (host::HostConfig.NodeCount() > 1)) fuzz::Fail("locking does not follow NodeCount");
    if (sharedio::DelayMethod != host::HostConfig.DelayMethod()) fuzz::Fail("DelayMethod not taken");
    if (host::DataPath().size() > 45 || host::AttachDir().size() > 79) fuzz::Fail("a path longer than its field");
    if (host::BbsHome() != fuzz::kBbsHome) fuzz::Fail("BbsHome is " + host::BbsHome());
  });
  // A stop here is the size or version check's (exit 1) or a read's.
  if (code != 0 && code != kExitHostConfig && code != kReadPastEnd && code != kExitSharedFile) {
    fuzz::Fail("OpenHostConfig stopped with " + std::to_string(code));
  }
  return 0;
}
