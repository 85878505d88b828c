/*
 * Starts the built vantor program in a fresh temporary directory for each run and judges it from
 * outside, by exit status and captured output. What varies is VANTOR.CFG: absent, complete,
 * longer, read-only, too short or named in lower case. No in-process state is shared, so the runs
 * do not depend on each other's order.
 */
#include "exporter/exporter_run.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/test_dir.h"
#include "platform/test_process.h"

namespace vantor::exporter {
namespace {

using platform::BuiltProgram;
using platform::RunTestProcess;
using platform::TestDir;

const std::string kBanner =
    "VANTOR v4.1  Searchlight BBS Internet E-Mail Export Utility \n" +
    std::string(kMakersNotice) + "\n\n\n";

// The explicit length keeps the record's zero bytes, where a plain C string conversion would stop
// at the first one.
std::string ConfigBytes(const ExporterConfig& config) {
  uint8_t record[kExporterConfigSize];
  EncodeExporterConfig(config, record);
  return std::string(reinterpret_cast<char*>(record), sizeof record);
}

// A missing configuration and a missing CONFIG.SL2 are both reported, yet the exit status stays 0.
TEST(ExporterRunTest, EmptyFolderGivesBannerScanAndZeroSummary) {
  TestDir dir;
  auto r = RunTestProcess({BuiltProgram("vantor")}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kBanner +
                       "   Scanning For Outbound UUCP Mail..... \n"
                       "\n   Processed 0 Messages.\n\n"
                       // The exit report names the failed open of CONFIG.SL2.
                       "I/O Error Code = 2\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "escape codes in piped output";
  EXPECT_EQ(r.err,
            "vantor: no usable VANTOR.CFG in the current directory (file not found); running "
            "unconfigured: netmail goes to the current directory, addressed 0:0/0.0\n");
}

TEST(ExporterRunTest, ConfigurationFileOutcomes) {
  ExporterConfig config;
  config.BbsPath = "C:\\SLBBS";
  std::string good = ConfigBytes(config);
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    int exit_code;
  } cases[] = {
      {"exact record", good, 0644, 0},
      {"longer file", good + "trailing bytes", 0644, 0},
      // Only ever read: a file the BBS user may not write is still read.
      {"read-only file", good, 0444, 0},
      {"short read-only file", good.substr(0, 10), 0444, 100},
      {"short file", good.substr(0, 1041), 0644, 100},
      {"empty file", "", 0644, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    dir.WriteFile("VANTOR.CFG", c.bytes);
    ::chmod(dir.Sub("VANTOR.CFG").c_str(), c.mode);
    auto r = RunTestProcess({BuiltProgram("vantor")}, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // A short record must stop the program before the scan begins, so neither the scanning line
    // nor a summary may appear.
    if (c.exit_code == 0) {
      EXPECT_NE(r.out.find("Processed 0 Messages."), std::string::npos);
    } else {
      EXPECT_NE(r.err.find("run-time error 100"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Scanning"), std::string::npos);
    }
  }
}

// Five bytes are too few for a record, so status 100 proves the lower-case name was opened; an
// overlooked file would give 0.
TEST(ExporterRunTest, MixedCaseConfigurationNameIsFound) {
  TestDir dir;
  dir.WriteFile("vantor.cfg", "short");
  auto r = RunTestProcess({BuiltProgram("vantor")}, dir.path());
  EXPECT_EQ(r.exit_code, 100);
}

}  // namespace
}  // namespace vantor::exporter
