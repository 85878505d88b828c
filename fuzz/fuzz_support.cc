/*
 * Runs a target's body against an in-memory platform and turns the program's way of ending into a
 * return value. RunGuarded puts the environment in place, installs a stop hook that throws, brings
 * the layers up through StartRun and finishes with Terminate, so a normal end and a stop inside
 * the body arrive at the same catch. The layers keep their state in globals, so ResetLayers runs
 * before and after each body to keep one input from affecting the next. Broken invariants end in
 * Fail, which aborts so that the fuzzer notices the input.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "exporter/dry_run.h"
#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "fuzz/fuzz_installation.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "msgstore/block_io.h"
#include "platform/exit_actions.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"
#include "util/coding.h"

namespace vantor::fuzz {

namespace {

// Thrown by the stop hook and caught by RunGuarded only: it carries a stop
// of the program out of the layers, whose exit actions have run.
struct Stopped {
  int code;
};

// The exception has to pass through whatever code called the stop, so a catch-all between here and
// RunGuarded would swallow it.
void ThrowStop(int code) { throw Stopped{code}; }

// kHeapOverflow is not listed; RunGuarded tests for it first to give it a message of its own.
bool DocumentedStop(int code) {
  switch (code) {
    case kExitNormal:
    case kExitHostConfig:    // the BBS configuration's size or version
    case kExitSharedFile:    // a shared file failed for good (READ/WRITE Error);
                             // also run-time error 2, file not found
    case kReadPastEnd:
    case kDiskFull:
    case kFileNotOpen:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t files) {
  std::vector<std::string> out(files);
  size_t at = 0;
  for (size_t i = 0; i + 1 < files; ++i) {
    uint32_t length = 0;
    for (int b = 0; b < 4; ++b) {
      if (at < size) length |= static_cast<uint32_t>(data[at++]) << (8 * b);
    }
    // at never passes size, so the subtraction cannot wrap, and a length larger than the rest is
    // cut. With two files, the bytes 03 00 00 00 a b c d give abc and d. An input that ends inside
    // a length leaves the missing bytes zero.
    const size_t take = std::min<size_t>(length, size - at);
    out[i].assign(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  if (files > 0) out[files - 1].assign(reinterpret_cast<const char*>(data + at), size - at);
  return out;
}

std::string JoinInput(const std::vector<std::string>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i + 1 < files.size()) {
      const uint32_t n = static_cast<uint32_t>(files[i].size());
      // Low byte first, as SplitInput reads it: a size of 258 is stored as 02 01 00 00.
      for (int b = 0; b < 4; ++b) out += static_cast<char>((n >> (8 * b)) & 0xFF);
    }
    out += files[i];
  }
  return out;
}

const std::map<std::string, std::string>& Installation() {
  static const auto* files = [] {
    const std::string root = MakeScratchDir();
    if (root.empty()) Fail("no scratch directory for the installation");
    bbsfixture::BbsBuilder bbs(root);
    DescribeInstallation(bbs, 0);
    if (bbs.Write() != kOk) Fail("the fixture builder failed: " + bbs.error());
    // Allocated once and never freed, so the reference handed out stays valid until the process
    // ends. The bytes are in memory before the directory is removed.
    auto* tree = new std::map<std::string, std::string>(ReadTree(root));
    RemoveTree(root);
    for (const char* must : {kMailHdr, kMailMsg, kMailMbr}) {
      if (tree->count(must) == 0) Fail(std::string("the installation has no ") + must);
    }
    return tree;
  }();
  return *files;
}

void LoadInstallation(MemEnv& env) {
  for (const auto& [path, bytes] : Installation()) env.PutFile(path, bytes);
  // ReadTree lists files only, so a directory without files would be missing unless it is added
  // here.
  env.AddDirectory(kDataDir);
  env.AddDirectory(kAttachDir);
  env.AddDirectory(kNetmailDir);
  env.env_vars["SLBBS"] = kBbsHome;
}

void ResetLayers() {
  // Exit actions left by an earlier run are dropped before anything is closed, so a stop during
  // the closes does not run them.
  platform::ResetExitActionsForTest();
  host::CloseBase(host::CurrentBase);
  host::CloseUserFiles();
  host::CloseHostConfig();
  host::ResetDirectoryForTest();
  host::ResetMessageBaseForTest();
  host::InitHostConfig();
  host::InitUserFiles();
  host::InitMessageBase();
  // The initialisers above install exit actions. They are dropped again, so that StartRun's own
  // calls start from an empty list.
  platform::ResetExitActionsForTest();
  sharedio::MultinodeLocking = false;
  sharedio::LastIoResult = 0;
  sharedio::DelayMethod = 7;
  sharedio::DosVersion = platform::DosVersion{6, 22};
  platform::ResetDriveWarningsForTest();
  platform::ResetTerminationSignalsForTest();
  msgstore::SetFileOpenMode(platform::kModeReadWriteDenyNone);
  exporter::LoadedConfig = exporter::ExporterConfig{};
  exporter::GatewayAddress = util::FidoAddress{};
  exporter::OwnAddress = util::FidoAddress{};
  exporter::ExportCount = 0;
  exporter::ExportParameters.clear();
  exporter::RunNumbering = msgstore::NetmailNumbering{};
  exporter::DryRun = false;
}

void StartRun() {
  ResetLayers();
  // The exporter's start-up, in its order: the layers that own files
  // install the exit actions that close them.
  sharedio::DetectMultitasker();
  host::InitHostConfig();
  host::InitUserFiles();
  host::InitMessageBase();
}

int RunGuarded(MemEnv& env, const std::function<void()>& body) {
  int code = -1;
  {
    platform::ScopedEnv scoped(&env);
    platform::SetStopHookForTest(ThrowStop);
    try {
      StartRun();
      body();
      // The end of a run: the exit actions write back and close.
      platform::Terminate(kExitNormal);
    } catch (const Stopped& s) {
      code = s.code;
    }
    try {
      // Done while env is still the platform, because files the body left open belong to it, and
      // while the hook is still set, because a close can itself stop the program.
      ResetLayers();
    } catch (const Stopped& s) {
      Fail("a stop (" + std::to_string(s.code) + ") while the layers were put back");
    }
    platform::SetStopHookForTest(nullptr);
  }
  Trace("the run ended with status " + std::to_string(code));
  if (code == kHeapOverflow) Fail("heap-overflow stop (203): an allocation sized from damaged bytes");
  if (!DocumentedStop(code)) Fail("a stop with undocumented status " + std::to_string(code));
  return code;
}

void Trace(const std::string& line) {
  static const bool on = std::getenv("VANTOR_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "trace: %s\n", line.c_str());
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "vantor fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void CheckChanges(const MemEnv& env, const char* phase,
                  const std::function<bool(const MemEnv::Change&)>& allowed) {
  // Indexed by the numeric value of the change kind, so the order must follow that enum.
  static const char* kKinds[] = {"write", "create", "erase", "rename", "set time"};
  for (const MemEnv::Change& c : env.changes()) {
    if (!allowed(c)) {
      Fail(std::string(phase) + ": a " + kKinds[static_cast<int>(c.kind)] + " of " + c.path +
           (c.other.empty() ? "" : " -> " + c.other) + " at " + std::to_string(c.offset) + "+" +
           std::to_string(c.length) + " is outside what it may change");
    }
  }
}

void CheckReads(const MemEnv& env, const char* phase, uint64_t bound, uint64_t byte_bound) {
  if (env.read_calls() > bound) {
    Fail(std::string(phase) + ": " + std::to_string(env.read_calls()) + " reads, bound " +
         std::to_string(bound));
  }
  if (env.read_bytes() > byte_bound) {
    Fail(std::string(phase) + ": " + std::to_string(env.read_bytes()) + " bytes read, bound " +
         std::to_string(byte_bound));
  }
}

int32_t ImageI32(const std::string& image, size_t at) {
  // Bytes past the end stay zero: an image of just 05 01 read at 0 gives 261.
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    if (at + i < image.size()) b[i] = static_cast<uint8_t>(image[at + i]);
  }
  return util::DecodeI32(b);
}

}  // namespace vantor::fuzz
