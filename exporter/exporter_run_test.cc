#include "exporter/exporter_run.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/status.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"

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

// Without a configuration nothing is done, not even the banner: a run
// that went on would send the mail nowhere and then delete it.
TEST(ExporterRunTest, EmptyFolderIsNoConfiguration) {
  TestDir dir;
  auto r = RunTestProcess({BuiltProgram("vantor")}, dir.path());
  EXPECT_EQ(r.exit_code, kExitNoConfig) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vantor: no configuration: VANTOR.CFG (" + dir.path() +
                       "/VANTOR.CFG) does not exist; run vantorcf here to write one, or give "
                       "--config FILE; nothing was done\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

// A configuration whose BBS is not there: the banner, the scan, the
// summary of 0 and the exit report of the failed open, and status 66.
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
      {"exact record", good, 0644, kExitNoBbs},
      {"longer file", good + "trailing bytes", 0644, kExitNoBbs},
      // Only ever read: a file the BBS user may not write is still read.
      {"read-only file", good, 0444, kExitNoBbs},
      {"short read-only file", good.substr(0, 10), 0444, 100},
      {"short file", good.substr(0, 1041), 0644, 100},
      {"empty file", "", 0644, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    dir.MakeDir("c");
    dir.WriteFile("VANTOR.CFG", c.bytes);
    ::chmod(dir.Sub("VANTOR.CFG").c_str(), c.mode);
    auto r = RunTestProcess({BuiltProgram("vantor")}, dir.path(), "",
                            {{"VANTOR_DRIVE_C", dir.Sub("c")}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == kExitNoBbs) {
      EXPECT_EQ(r.out, kBanner +
                           "   Scanning For Outbound UUCP Mail..... \n"
                           "\n   Processed 0 Messages.\n\n"
                           "I/O Error Code = 2\n");
      EXPECT_EQ(r.err, "vantor: cannot open C:\\SLBBS\\CONFIG.SL2 (" + dir.Sub("c") +
                           "/SLBBS/CONFIG.SL2): No such file or directory\n");
    } else {
      const size_t size = c.bytes.size();
      EXPECT_EQ(r.err, "vantor: run-time error 100 (read past end of file)\nvantor: VANTOR.CFG (" +
                           dir.path() + "/VANTOR.CFG) holds " + std::to_string(size) +
                           " bytes, not the 1042 of a whole record; run vantorcf to write it "
                           "again\n");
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
