// The run's netmail numbering end to end: real vantor processes on fixture
// installations (drive C: mapped through VANTOR_DRIVE_C) whose netmail
// directory a mailer has already filled. The run searches it once and
// numbers on from the highest message; at 65535 it stops numbering and
// leaves the remaining messages in the base. Checked on the console
// output, on every byte of the netmail directory and of the BBS files,
// which must equal the original bytes with exactly the deletions applied.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter_run.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/site.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using bbsfixture::FileKind;
using bbsfixture::Line;
using platform::ProcessResult;
using testing::BaseImage;
using testing::CompareFile;
using testing::CompareNetmail;
using testing::EncodeNetmail;
using testing::ExpectedNetmail;
using testing::ExportBody;
using testing::kHead;
using testing::Output;
using platform::ReadBytes;
using platform::WriteBytes;

const char kNoNumberLeft[] =
    "the netmail directory holds a message numbered 65535 (or a file that counts as one), so no "
    "message number is left";

using testing::Left;
using testing::Site;

// The runs' outbound messages: all from JOHN SMITH, with one text line.
void Outbound(Site& site, int32_t number, const std::string& subject, const std::string& address) {
  site.Outbound("JOHN SMITH", subject, {Line(address), Line("Text of " + subject)}, number);
}
ExpectedNetmail Expect(const Site& site, const std::string& subject, const std::string& address) {
  return site.Expect("JOHN SMITH", subject,
                     ExportBody(address, {"Text of " + subject}, "john.smith@bbs.example.org"));
}

// A mailer has left messages 2 to 9, a text that is no message, and
// message 5000: the run numbers on from 5000, in scan order, and every
// file that was there keeps its bytes.
TEST(NumberingRunTest, ARunNumbersOnFromTheHighestMessage) {
  Site site;
  Outbound(site, 3, "first", "a@example.com");
  Outbound(site, 4, "second", "b@example.com");
  site.mail().AddMessage("SYSOP", "SYSOP", "local", {Line("stays")}).number = 5;
  Outbound(site, 7, "third", "c@example.com");
  Outbound(site, 10, "fourth", "d@example.com");
  std::map<std::string, std::string> old;
  for (int n = 2; n <= 9; ++n) old[std::to_string(n) + ".msg"] = "old message " + std::to_string(n);
  old["README.MSG"] = "not a message";
  old["5000.MSG"] = "old message 5000";
  site.Write(old);

  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({}, 4));
  EXPECT_EQ(r.err, "");
  site.ExpectNetmailExactly({{5001, Expect(site, "first", "a@example.com")},
                      {5002, Expect(site, "second", "b@example.com")},
                      {5003, Expect(site, "third", "c@example.com")},
                      {5004, Expect(site, "fourth", "d@example.com")}});
  site.ExpectDeleted({3, 4, 7, 10});
}

// With 65534 in the directory the run's first message takes the last
// number; the others stay whole in the base, each with its reason, and a
// later run, which searches afresh, leaves them too.
TEST(NumberingRunTest, AfterTheLastNumberTheMessagesStayInTheBase) {
  Site site;
  Outbound(site, 1, "one", "a@example.com");
  Outbound(site, 2, "two", "b@example.com");
  Outbound(site, 3, "three", "c@example.com");
  site.Write({{"65534.msg", "old message 65534"}});

  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
  EXPECT_EQ(r.out, Output({Left(2, kNoNumberLeft), Left(3, kNoNumberLeft)}, 1));
  EXPECT_EQ(r.err, "");
  site.ExpectNetmailExactly({{65535, Expect(site, "one", "a@example.com")}});
  site.ExpectDeleted({1});

  const ProcessResult again = site.Run();
  EXPECT_EQ(again.exit_code, kExitNoOutput) << again.err;
  EXPECT_EQ(again.out, Output({Left(2, kNoNumberLeft), Left(3, kNoNumberLeft)}, 0));
  site.ExpectNetmailExactly({{65535, Expect(site, "one", "a@example.com")}});
  site.ExpectDeleted({1});
}

// The netmail's scratch names that belong to an installation, as a killed
// run leaves them on the disk: "vt" and six hex digits of a hash of the
// absolute path (in upper case) of its MAIL header file, then ".t" and a
// slot's two hex digits, or a probe's ".tp0" and ".tp1".
std::string InstallationScratchName(const std::string& header_host_path, const std::string& extension) {
  uint32_t hash = 2166136261u;
  for (char c : header_host_path) {
    hash = (hash ^ static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)))) * 16777619u;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string digits(6, '0');
  for (int i = 5; i >= 0; --i, hash >>= 4) digits[i] = kHex[hash & 15];
  return "vt" + digits + extension;
}

// What a run killed before its journal leaves in the netmail directory:
// scratch files with whole messages in them, or, killed between the two
// renames that find out whether the directory renames without replacing,
// an empty file under a probe's name. None is a message; the next run
// removes them and exports every message.
TEST(NumberingRunTest, AKilledRunsScratchFileIsRemovedAndEveryMessageGoes) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    bool empty;
  } cases[] = {{"the first slot's scratch file", {".t00"}, false},
               {"scratch files of a batch", {".t00", ".t01", ".t1f"}, false},
               {"the probe's first name", {".tp0"}, true},
               {"the probe's second name", {".tp1"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    Outbound(site, 1, "one", "a@example.com");
    Outbound(site, 2, "two", "b@example.com");
    site.Write({});
    for (const std::string& extension : c.extensions) {
      const std::string scratch = InstallationScratchName(site.Hdr(), extension);
      WriteBytes(site.NetmailDir() + "/" + scratch,
                 c.empty ? "" : EncodeNetmail(Expect(site, "one", "a@example.com")));
    }

    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Output({}, 2));
    EXPECT_EQ(r.err, "");
    site.ExpectNetmailExactly({{2, Expect(site, "one", "a@example.com")}, {3, Expect(site, "two", "b@example.com")}});
    site.ExpectDeleted({1, 2});
  }
}

}  // namespace
}  // namespace vantor::exporter
