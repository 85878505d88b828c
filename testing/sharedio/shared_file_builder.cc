/*
 * Builds shared data files byte by byte, records the transfers made on them, and gives tests a
 * fixture with known globals. SharedIoTest installs its RecordingEnv through scoped_env_ and
 * resets the layer's state before f is set up; OpenFile then writes a built file, opens it as f
 * and empties the transfer log. The layout kept by OpenFile is what RecordOnDisk later uses to
 * find a record, so the file must be opened first.
 */
#include "testing/sharedio/shared_file_builder.h"

#include <cstdio>
#include <ostream>

#include "platform/exit_actions.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/record_cache.h"
#include "util/coding.h"

namespace vantor::sharedio::testing {

// Record 1 is filled with 0x41, record 2 with 0x42; the values repeat after 256 records.
uint8_t RecordFill(int32_t n) { return static_cast<uint8_t>(0x40 + n); }

std::string RecordBytes(uint16_t record_size, uint8_t fill) {
  return std::string(record_size, static_cast<char>(fill));
}

std::string BuildSharedFile(const SharedFileLayout& layout) {
  uint8_t header[kSharedHeaderSize];
  util::EncodeU16(header + 0, layout.first_word);
  util::EncodeU16(header + 2, layout.record_size);
  util::EncodeI32(header + 4, layout.data_start);
  util::EncodeI32(header + 8, layout.free_head);
  std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
  // A data_start of 20 adds 8 filler bytes after the 12-byte header. One below 12 is still written
  // into the header, but the records then follow the header directly.
  if (layout.data_start > static_cast<int32_t>(bytes.size())) {
    bytes.append(static_cast<size_t>(layout.data_start) - bytes.size(),
                 static_cast<char>(layout.filler));
  }
  for (int32_t n = 1; n <= layout.records; ++n) {
    bytes += RecordBytes(layout.record_size, RecordFill(n));
  }
  return bytes;
}

std::ostream& operator<<(std::ostream& os, const Transfer& t) {
  return os << (t.write ? "write " : "read ") << t.count << " at "
            << t.position;
}

Transfer ReadOf(int64_t position, uint32_t count) {
  return Transfer{false, position, count};
}
Transfer WriteOf(int64_t position, uint32_t count) {
  return Transfer{true, position, count};
}

RecordingEnv::RecordingEnv() { fake_clock = true; }

uint32_t RecordingEnv::TickCounter() {
  if (tick_per_reading) return ++ticks;
  return FaultEnv::TickCounter();
}

Status RecordingEnv::Seek(platform::Handle h, int64_t o, platform::SeekFrom f,
                          int64_t* p) {
  // The local variable keeps positions_ right even when the caller passes no p.
  int64_t pos = 0;
  Status s = FaultEnv::Seek(h, o, f, &pos);
  if (s == kOk) positions_[h] = pos;
  if (p != nullptr) *p = pos;
  return s;
}

Status RecordingEnv::Read(platform::Handle h, void* b, uint32_t c,
                          uint32_t* g) {
  // Logged before the call, so a failed read appears too, with the count asked for. The position
  // moves by the count delivered.
  transfers.push_back(ReadOf(positions_[h], c));
  Status s = FaultEnv::Read(h, b, c, g);
  positions_[h] += *g;
  return s;
}

Status RecordingEnv::Write(platform::Handle h, const void* b, uint32_t c,
                           uint32_t* p) {
  transfers.push_back(WriteOf(positions_[h], c));
  Status s = FaultEnv::Write(h, b, c, p);
  positions_[h] += *p;
  return s;
}

Status RecordingEnv::ReadAt(platform::Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) {
  // Positioned transfers leave positions_ alone, so a later Read is logged where the last Seek,
  // Read or Write left off.
  transfers.push_back(ReadOf(o, c));
  return FaultEnv::ReadAt(h, o, b, c, g);
}

Status RecordingEnv::WriteAt(platform::Handle h, int64_t o, const void* b, uint32_t c,
                             uint32_t* p) {
  transfers.push_back(WriteOf(o, c));
  return FaultEnv::WriteAt(h, o, b, c, p);
}

SharedIoTest::SharedIoTest() : scoped_env_(&env) {
  platform::ResetExitActionsForTest();
  LastIoResult = 0;
  MultinodeLocking = false;
  DosVersion = platform::DosVersion{7, 10};
  DelayMethod = 7;
  MultitaskerKind = kNoMultitasker;
  WindowsIdleUsable = 1;
  env.dos_version = platform::DosVersion{7, 10};
  InitSharedFile(f);
}

SharedIoTest::~SharedIoTest() {
  CloseShared(f);
  platform::ResetExitActionsForTest();
}

void SharedIoTest::OpenFile(const SharedFileLayout& l, const std::string& name) {
  layout = l;
  dir.WriteFile(name, BuildSharedFile(l));
  AssignFile(f, dir.Sub(name));
  ASSERT_TRUE(OpenShared(f)) << "LastIoResult " << LastIoResult;
  // Drops the transfers made by opening, so a test sees those of its own calls.
  env.transfers.clear();
}

std::string SharedIoTest::FileBytes(const std::string& name) const {
  return dir.ReadFile(name);
}

std::string SharedIoTest::RecordOnDisk(int32_t n, const std::string& name) const {
  std::string bytes = FileBytes(name);
  // With data_start 12 and record size 16, record 2 starts at 28. A start at or past the end gives
  // an empty string, a partial last record a short one.
  size_t at = static_cast<size_t>(layout.data_start) +
              static_cast<size_t>(n - 1) * layout.record_size;
  if (at >= bytes.size()) return "";
  return bytes.substr(at, layout.record_size);
}

void SharedIoTest::DumpConsoleAtExit() {
  platform::InstallExitAction([this] {
    std::fputs(env.console_out.c_str(), stderr);
    std::fflush(stderr);
  });
}

void SharedIoTest::StartProgram() {
  DumpConsoleAtExit();
  InstallIoExitReport();
  platform::InstallExitAction([this] {
    CloseShared(f);
    // This goes to the captured console, so it reaches standard error only if the dump's action
    // runs after this one.
    env.console_out += "host closed\n";
  });
}

void SharedIoTest::CountWaits() {
  DelayMethod = 2;
  env.tick_per_reading = true;
}

}  // namespace vantor::sharedio::testing
