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
using testing::ReadBytes;
using testing::WriteBytes;

const char kNoNumberLeft[] =
    "the netmail directory holds a message numbered 65535 (or a file that counts as one), so no "
    "message number is left";

std::string Left(int32_t number, const std::string& why) {
  return "   Message " + std::to_string(number) + " left in the base: " + why + ".";
}

bool IsIndexCache(const std::string& path) {
  std::string lower = path;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".sqx") == 0;
}

// One installation on drive C: with a MAIL subboard, the exporter's
// directory with its VANTOR.CFG, and a netmail directory.
class Site {
 public:
  Site() : root_(dir_.Sub("c")), bbs_(root_) {
    mail_ = &testing::AddSiteMail(bbs_);
    dir_.MakeDir("run");
    config_ = testing::SiteConfig();
  }

  bbsfixture::SubboardSpec& mail() { return *mail_; }
  std::string NetmailDir() const { return root_ + "/NETMAIL"; }

  void Outbound(int32_t number, const std::string& subject, const std::string& address) {
    bbsfixture::MessageSpec& m =
        mail_->AddMessage("JOHN SMITH", "UUCP", subject, {Line(address), Line("Text of " + subject)});
    m.mail_kind = bbsfixture::kMailOutbound;
    m.number = number;
  }
  ExpectedNetmail Expect(const std::string& subject, const std::string& address) const {
    return ExpectedNetmail{"JOHN SMITH", "UUCP", subject, config_.GatewayAddr, config_.OwnAddr,
                           ExportBody(address, {"Text of " + subject}, "john.smith@bbs.example.org")};
  }

  // Writes the installation, the configuration and the netmail directory's
  // files, and remembers every byte.
  void Write(const std::map<std::string, std::string>& netmail) {
    ASSERT_EQ(bbs_.Write(), kOk) << bbs_.error();
    fs::create_directories(NetmailDir());
    for (const auto& [name, bytes] : netmail) WriteBytes(NetmailDir() + "/" + name, bytes);
    WriteBytes(dir_.Sub("run/VANTOR.CFG"), testing::ConfigBytes(config_));
    before_ = ReadBase();
    tree_before_ = testing::SnapshotTree(root_);
  }

  std::string HeaderHostPath() const { return bbs_.HostPath(FileKind::kHdr, "MAIL"); }

  ProcessResult Run() const {
    return platform::RunTestProcess({platform::BuiltProgram("vantor")}, dir_.Sub("run"), "",
                                    bbs_.Environment());
  }

  // The netmail directory holds exactly the files it held before and
  // these messages under these numbers.
  void ExpectNetmail(const std::map<int, ExpectedNetmail>& written) const {
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(NetmailDir())) {
      now[e.path().filename().string()] = ReadBytes(e.path().string());
    }
    for (const auto& [path, bytes] : tree_before_) {
      if (path.rfind("NETMAIL/", 0) != 0) continue;
      const std::string name = path.substr(8);
      SCOPED_TRACE(name);
      ASSERT_TRUE(now.count(name)) << "file gone";
      EXPECT_EQ(CompareFile(name, now.at(name), bytes), "");
      now.erase(name);
    }
    for (const auto& [number, expected] : written) {
      const std::string name = std::to_string(number) + ".msg";
      SCOPED_TRACE(name + " (" + expected.subject + ")");
      ASSERT_TRUE(now.count(name));
      EXPECT_EQ(CompareNetmail(now.at(name), EncodeNetmail(expected)), "");
      now.erase(name);
    }
    for (const auto& [name, bytes] : now) ADD_FAILURE() << "new file in the netmail directory: " << name;
  }

  // The base holds its original bytes with exactly the deletion of these
  // messages applied, in this order; nothing else below C: outside the
  // netmail directory changed, and the checker is content.
  void ExpectDeleted(const std::vector<int32_t>& numbers) const {
    BaseImage base = before_;
    for (int32_t n : numbers) EXPECT_EQ(testing::ModelDeletion(&base, n), "");
    std::map<std::string, std::string> expected = OutsideNetmail(tree_before_);
    expected[Rel(FileKind::kHdr)] = base.hdr;
    expected[Rel(FileKind::kMsg)] = base.msg;
    expected[Rel(FileKind::kMbr)] = base.mbr;
    const std::map<std::string, std::string> now = OutsideNetmail(testing::SnapshotTree(root_));
    for (const auto& [path, bytes] : expected) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(now.count(path)) << "file gone";
      EXPECT_EQ(CompareFile(path, now.at(path), bytes), "");
    }
    for (const auto& [path, bytes] : now) EXPECT_TRUE(expected.count(path)) << "new file " << path;
    bbsfixture::CheckOptions options;
    options.drives['C'] = root_;
    const bbsfixture::CheckReport report =
        bbsfixture::CheckInstallation(bbs_.HostDir(bbs_.BbsHome()), options);
    EXPECT_TRUE(report.ok()) << report.ToString();
  }

 private:
  BaseImage ReadBase() const {
    return testing::ReadBase(bbs_.HostPath(FileKind::kHdr, "MAIL"), bbs_.HostPath(FileKind::kMsg, "MAIL"),
                             bbs_.HostPath(FileKind::kMbr, "MAIL"));
  }
  // The files below C: apart from the netmail directory and the subboard
  // index cache, which is the directory reader's to build and refresh.
  static std::map<std::string, std::string> OutsideNetmail(std::map<std::string, std::string> tree) {
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.rfind("NETMAIL/", 0) == 0 || IsIndexCache(it->first) ? tree.erase(it) : std::next(it);
    }
    return tree;
  }
  std::string Rel(FileKind kind) const { return bbs_.HostPath(kind, "MAIL").substr(root_.size() + 1); }

  platform::TestDir dir_;
  std::string root_;
  bbsfixture::BbsBuilder bbs_;
  bbsfixture::SubboardSpec* mail_;
  ExporterConfig config_;
  BaseImage before_;
  std::map<std::string, std::string> tree_before_;
};

// A mailer has left messages 2 to 9, a text that is no message, and
// message 5000: the run numbers on from 5000, in scan order, and every
// file that was there keeps its bytes.
TEST(NumberingRunTest, ARunNumbersOnFromTheHighestMessage) {
  Site site;
  site.Outbound(3, "first", "a@example.com");
  site.Outbound(4, "second", "b@example.com");
  site.mail().AddMessage("SYSOP", "SYSOP", "local", {Line("stays")}).number = 5;
  site.Outbound(7, "third", "c@example.com");
  site.Outbound(10, "fourth", "d@example.com");
  std::map<std::string, std::string> old;
  for (int n = 2; n <= 9; ++n) old[std::to_string(n) + ".msg"] = "old message " + std::to_string(n);
  old["README.MSG"] = "not a message";
  old["5000.MSG"] = "old message 5000";
  site.Write(old);

  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({}, 4));
  EXPECT_EQ(r.err, "");
  site.ExpectNetmail({{5001, site.Expect("first", "a@example.com")},
                      {5002, site.Expect("second", "b@example.com")},
                      {5003, site.Expect("third", "c@example.com")},
                      {5004, site.Expect("fourth", "d@example.com")}});
  site.ExpectDeleted({3, 4, 7, 10});
}

// With 65534 in the directory the run's first message takes the last
// number; the others stay whole in the base, each with its reason, and a
// later run, which searches afresh, leaves them too.
TEST(NumberingRunTest, AfterTheLastNumberTheMessagesStayInTheBase) {
  Site site;
  site.Outbound(1, "one", "a@example.com");
  site.Outbound(2, "two", "b@example.com");
  site.Outbound(3, "three", "c@example.com");
  site.Write({{"65534.msg", "old message 65534"}});

  const ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, kExitNoOutput) << r.err;
  EXPECT_EQ(r.out, Output({Left(2, kNoNumberLeft), Left(3, kNoNumberLeft)}, 1));
  EXPECT_EQ(r.err, "");
  site.ExpectNetmail({{65535, site.Expect("one", "a@example.com")}});
  site.ExpectDeleted({1});

  const ProcessResult again = site.Run();
  EXPECT_EQ(again.exit_code, kExitNoOutput) << again.err;
  EXPECT_EQ(again.out, Output({Left(2, kNoNumberLeft), Left(3, kNoNumberLeft)}, 0));
  site.ExpectNetmail({{65535, site.Expect("one", "a@example.com")}});
  site.ExpectDeleted({1});
}

// The netmail's scratch name that belongs to an installation, as a killed
// run leaves it on the disk: "vt" and six hex digits of a hash of the
// absolute path (in upper case) of its MAIL header file, ".tmp".
std::string InstallationScratchName(const std::string& header_host_path) {
  uint32_t hash = 2166136261u;
  for (char c : header_host_path) {
    hash = (hash ^ static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)))) * 16777619u;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string digits(6, '0');
  for (int i = 5; i >= 0; --i, hash >>= 4) digits[i] = kHex[hash & 15];
  std::string name = "VT" + digits + ".TMP";
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

// What a run killed before its journal leaves in the netmail directory: the
// scratch file with a whole message in it, or, killed between the two
// renames that find out whether the directory renames without replacing,
// that file under the probe's name. Neither is a message; the next run
// removes it and exports every message.
TEST(NumberingRunTest, AKilledRunsScratchFileIsRemovedAndEveryMessageGoes) {
  struct Case {
    const char* name;
    char last;  // of the scratch name
  } cases[] = {{"scratch file", 'p'}, {"scratch file under the probe's name", '$'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound(1, "one", "a@example.com");
    site.Outbound(2, "two", "b@example.com");
    site.Write({});
    std::string scratch = InstallationScratchName(site.HeaderHostPath());
    scratch.back() = c.last;
    WriteBytes(site.NetmailDir() + "/" + scratch, EncodeNetmail(site.Expect("one", "a@example.com")));

    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Output({}, 2));
    EXPECT_EQ(r.err, "");
    site.ExpectNetmail({{2, site.Expect("one", "a@example.com")}, {3, site.Expect("two", "b@example.com")}});
    site.ExpectDeleted({1, 2});
  }
}

}  // namespace
}  // namespace vantor::exporter
