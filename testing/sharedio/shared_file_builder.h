// Test support for the shared-file layer: a builder for shared data files
// (a 12-byte header and numbered records), a double that records every
// transfer, and a fixture that resets the layer's globals.
#ifndef VANTOR_TESTING_SHAREDIO_SHARED_FILE_BUILDER_H_
#define VANTOR_TESTING_SHAREDIO_SHARED_FILE_BUILDER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"
#include "sharedio/shared_file.h"

namespace vantor::sharedio::testing {

// The bytes of a shared data file: the header, any filler up to DataStart,
// then `records` records, record i filled with RecordFill(i).
struct SharedFileLayout {
  uint16_t record_size = 16;
  int32_t data_start = 12;
  int32_t free_head = 0;
  int32_t records = 0;
  uint16_t first_word = 0xBEEF;
  uint8_t filler = 0;  // the bytes between the header and DataStart
};
std::string BuildSharedFile(const SharedFileLayout& layout);
uint8_t RecordFill(int32_t n);
std::string RecordBytes(uint16_t record_size, uint8_t fill);

// One positioned transfer seen by RecordingEnv.
struct Transfer {
  bool write = false;
  int64_t position = 0;
  uint32_t count = 0;
  bool operator==(const Transfer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Transfer& t);
Transfer ReadOf(int64_t position, uint32_t count);
Transfer WriteOf(int64_t position, uint32_t count);

// FaultEnv that also logs reads and writes with their file positions,
// positioned ones included.
// With tick_per_reading, every reading of the tick counter is one tick on
// from the last, so a DelayTicks(n) under DelayMethod 2 releases exactly n
// time slices: waits can be counted.
class RecordingEnv : public platform::FaultEnv {
 public:
  RecordingEnv();
  std::vector<Transfer> transfers;
  bool tick_per_reading = false;
  uint32_t ticks = 0;
  int Releases() const { return windows_idles + dos_idles + desqview_releases + doubledos_releases; }

  Status Seek(platform::Handle h, int64_t o, platform::SeekFrom f,
              int64_t* p) override;
  Status Read(platform::Handle h, void* b, uint32_t c, uint32_t* g) override;
  Status Write(platform::Handle h, const void* b, uint32_t c,
               uint32_t* p) override;
  Status ReadAt(platform::Handle h, int64_t o, void* b, uint32_t c, uint32_t* g) override;
  Status WriteAt(platform::Handle h, int64_t o, const void* b, uint32_t c, uint32_t* p) override;
  uint32_t TickCounter() override;

 private:
  std::map<platform::Handle, int64_t> positions_;
};

// Globals reset, a temporary folder, RecordingEnv installed (console
// captured, no waits: DelayMethod 7).
class SharedIoTest : public ::testing::Test {
 public:
  SharedIoTest();
  ~SharedIoTest() override;

  // Writes the file and opens it as f; fails the test if it does not open.
  void OpenFile(const SharedFileLayout& layout, const std::string& name = "data.sl2");
  std::string FileBytes(const std::string& name = "data.sl2") const;
  std::string RecordOnDisk(int32_t n, const std::string& name = "data.sl2") const;
  // For death tests: the captured console is copied to standard error when
  // the exit actions reach this point of the chain.
  void DumpConsoleAtExit();
  // For death tests, a program's start-up: the console dump, the exit
  // report, then the host layer's action that closes f ("host closed").
  void StartProgram();
  // Waits are counted: DelayMethod 2 on a clock that ticks per reading.
  void CountWaits();
  int WaitsOf(int ticks) const { return env.Releases() / ticks; }

  platform::TestDir dir;
  RecordingEnv env;
  SharedFile f;
  SharedFileLayout layout;

 private:
  platform::ScopedEnv scoped_env_;
};

}  // namespace vantor::sharedio::testing

#endif  // VANTOR_TESTING_SHAREDIO_SHARED_FILE_BUILDER_H_
