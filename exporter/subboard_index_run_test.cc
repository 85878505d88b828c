// What a run leaves of the subboard index SUBBOARD.SQX, which the BBS's
// nodes trust whenever it is not older than SUBBOARD.SL2, and what its end
// report says, on real runs: a run that cannot read the subboard list
// leaves the index as it was; a run that stops after the list was read
// still names the code it stopped on, whatever the index's rebuild at the
// end reads; and a replaced index keeps the owner, group and mode that the
// nodes' user needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/site.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/peer.h"
#include "testing/platform/process.h"
#include "platform/status.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using bbsfixture::FileKind;
using bbsfixture::Line;
using bbsfixture::SqxState;
using platform::FaultEnv;
using platform::ProcessResult;
using testing::kHead;
using testing::Output;
using platform::ReadBytes;
using testing::Site;
using platform::WriteBytes;

const char kCorruptAdvice[] =
    "This error usually indicates that a data file is corrupt. If the error occured\n"
    "on a message subboard or file area, use the CONFIG program to repair the area.\n"
    "If it occured on the User or Alias file, run User/Balance. If you cannot\n"
    "resolve the problem, try restoring the affected files from your last backup.\n"
    "\n";

std::string Sl2(const Site& site) { return site.bbs().HostPath(FileKind::kSubboardList); }
std::string DataDir(const Site& site) { return fs::path(Sl2(site)).parent_path().string(); }

// The index in whatever case it was made (a new file's name is lower case);
// "" when there is none.
std::string SqxOnDisk(const Site& site) {
  for (const auto& e : fs::directory_iterator(DataDir(site))) {
    std::string name = e.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "SUBBOARD.SQX") return e.path().string();
  }
  return "";
}

void SetTime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A site with one local message and nothing to export: the index's entry
// for "MAIL" keeps its values, so an index written again holds the bytes
// the builder wrote.
void LocalOnly(Site& site) { site.mail().AddMessage("SYSOP", "SYSOP", "Local", {Line("x")}); }

// A node holds the subboard list's header past the retries (no waits
// between them with DelayMethod 7, as the sysop may set), or the list is
// cut inside its header or its tree header: the run stops on the READ
// line, says the code once at the end, and leaves every file, the index
// above all, as it was; no index appears where there was none.
TEST(SubboardIndexRunTest, AListThatCannotBeReadLeavesTheIndexAsItWas) {
  const struct Case {
    const char* name;
    SqxState sqx;
    bool lock;       // a second process holds bytes 0-11 of the list
    int64_t cut_to;  // the list cut to so many bytes (-1: whole)
    Status code;
  } cases[] = {
      {"a node holds the list, index as new as it", SqxState::kSameTime, true, -1, kLockViolation},
      {"a node holds the list, index older", SqxState::kOlder, true, -1, kLockViolation},
      {"a node holds the list, no index", SqxState::kNone, true, -1, kLockViolation},
      {"a list of 11 bytes", SqxState::kSameTime, false, 11, kReadPastEnd},
      {"a list that ends in its tree header", SqxState::kSameTime, false, 20, kReadPastEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.bbs().config().NodeCount = 2;
    site.bbs().config().delay_method = 7;
    site.bbs().SetSqx(c.sqx);
    LocalOnly(site);
    site.Write();
    if (c.cut_to >= 0) fs::resize_file(Sl2(site), static_cast<uintmax_t>(c.cut_to));
    const testing::Tree before = site.Snapshot();
    ProcessResult r;
    if (c.lock) {
      platform::PeerProcess node(Sl2(site));
      ASSERT_EQ(node.opened(), kOk);
      ASSERT_EQ(node.Send("lock 0 12"), kOk);
      r = site.Run();
    } else {
      r = site.Run();
    }
    EXPECT_EQ(r.exit_code, kExitSharedFile) << r.err;
    std::string report = "I/O Error Code = " + std::to_string(c.code) + "\n";
    if (c.code == kReadPastEnd) report += kCorruptAdvice;
    EXPECT_EQ(r.out, kHead + "READ Error " + std::to_string(c.code) +
                         " on file C:\\SLBBS\\DATA\\SUBBOARD.SL2\n" + report);
    EXPECT_EQ(testing::CompareTrees(site.Snapshot(), before), "");
  }
}

// The index is built again when the run ends in three ways: it could not
// be written at the start (read-only), the list is dated in the future
// (clocks of machines sharing a disk disagree), or a node changed the list
// during the run. Whichever way the run stops, an orderly end with a code
// left by an open (MAIL.MBR missing) or a stop on a READ error, the report
// names the code it stopped on, with its advice. The index holds the
// tree's entries all along.
TEST(SubboardIndexRunTest, TheReportKeepsTheCodeWhateverTheIndexRebuildReads) {
  const struct Reason {
    const char* name;
    SqxState sqx;
    std::function<void(Site&)> after_write;
    bool node_changes_list;
  } reasons[] = {
      {"the index is read-only", SqxState::kOlder,
       [](Site& s) { ::chmod(SqxOnDisk(s).c_str(), 0444); }, false},
      {"the list is dated a day ahead", SqxState::kSameTime,
       [](Site& s) { SetTime(Sl2(s), ::time(nullptr) + 86400); }, false},
      {"a node changes the list during the run", SqxState::kSameTime, nullptr, true},
  };
  const struct Stop {
    const char* name;
    std::function<void(Site&)> damage;
    int exit_code;
    std::string out;
  } stops[] = {
      {"MAIL.MBR is missing", [](Site& s) { fs::remove(s.Mbr()); }, kExitNoBbs,
       Output({}, 0) + "I/O Error Code = 2\n"},
      {"MAIL.HDR is cut inside its header", [](Site& s) { fs::resize_file(s.Hdr(), 5); },
       kExitSharedFile,
       kHead + "READ Error 100 on file C:\\SLBBS\\MSGS\\MAIL.HDR\nI/O Error Code = 100\n" +
           kCorruptAdvice},
  };
  for (const Reason& reason : reasons) {
    for (const Stop& stop : stops) {
      SCOPED_TRACE(std::string(reason.name) + ", " + stop.name);
      Site site;
      site.bbs().SetSqx(reason.sqx);
      LocalOnly(site);
      site.Write();
      const std::string index = ReadBytes(SqxOnDisk(site));
      if (reason.after_write) reason.after_write(site);
      stop.damage(site);
      const std::string list = Sl2(site);
      std::string out;
      const int status = site.RunInChild(
          [&](FaultEnv& env) {
            if (!reason.node_changes_list) return;
            // The node's change lands after the index was taken, and later
            // than the 2 s a DOS file time tells apart.
            env.observer = [list](FaultEnv::Op op, const std::string& path, const std::string&) {
              if (op != FaultEnv::Op::kOpen || path.find("MAIL.") == std::string::npos) return;
              const struct timespec times[2] = {{::time(nullptr) + 10, 0}, {::time(nullptr) + 10, 0}};
              ::utimensat(AT_FDCWD, list.c_str(), times, 0);
            };
          },
          &out);
      EXPECT_EQ(status, stop.exit_code);
      EXPECT_EQ(out, stop.out);
      EXPECT_EQ(ReadBytes(SqxOnDisk(site)), index);
    }
  }
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void GiveTo(const std::string& path, const Owner& o) {
  ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

// The nodes may run as another user than vantor (an emulator under a bbs
// account, vantor from root's timer). An index replaced as root keeps the
// owner, group and mode of the old one; a new one gets those of the list.
TEST(SubboardIndexRunTest, AnIndexWrittenAsRootBelongsToTheNodesUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  const Owner nodes{65534, 65534, 0664};
  const Owner private_list{65534, 65534, 0640};
  {
    SCOPED_TRACE("an older index of the nodes' user is replaced");
    Site site;
    site.bbs().SetSqx(SqxState::kOlder);
    LocalOnly(site);
    site.Write();
    const std::string sqx = SqxOnDisk(site);
    const std::string index = ReadBytes(sqx);
    GiveTo(sqx, nodes);
    struct stat before {};
    ASSERT_EQ(::stat(sqx.c_str(), &before), 0);
    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(sqx.c_str(), &after), 0);
    // (Its inode tells nothing: the close may write it once more, into the
    // inode the first replacement freed.)
    EXPECT_GT(after.st_mtime, before.st_mtime) << "the index was not replaced";
    EXPECT_EQ(OwnerOf(sqx), nodes);
    EXPECT_EQ(ReadBytes(sqx), index);
  }
  {
    SCOPED_TRACE("a new index gets the list's owner, group and mode");
    Site site;
    site.bbs().SetSqx(SqxState::kNone);
    LocalOnly(site);
    site.Write();
    GiveTo(Sl2(site), private_list);
    const ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
    const std::string sqx = SqxOnDisk(site);
    ASSERT_NE(sqx, "");
    EXPECT_EQ(OwnerOf(sqx), private_list);
  }
}

// A plain user may not give a file to another: the other user's index
// stays as it was, and the run says so once.
TEST(SubboardIndexRunTest, AnIndexThisUserMayNotGiveBackStaysWithAWarning) {
  if (!testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv, to run as nobody";
  Site site;
  site.bbs().SetSqx(SqxState::kOlder);
  LocalOnly(site);
  site.Write();
  site.OpenToAll();
  ::chmod((site.RunDir() + "/VANTOR.CFG").c_str(), 0644);
  const std::string sqx = SqxOnDisk(site);
  GiveTo(sqx, {0, 0, 0666});
  // The directory's own time moves with the scratch file the try made.
  const auto without_dir = [&](testing::Tree t) {
    t.erase("c/" + site.Rel(DataDir(site)));
    return t;
  };
  const testing::Tree before = without_dir(site.Snapshot());
  const ProcessResult r = site.RunAsNobody();
  EXPECT_EQ(r.exit_code, kExitNormal) << r.err;
  EXPECT_EQ(r.err, "vantor: the subboard index C:\\SLBBS\\DATA\\SUBBOARD.SQX (" + sqx +
                       ") belongs to user 0, group 0, which this run may not give a new index; "
                       "the old one was left as it is (the BBS builds it again once the subboard "
                       "list is newer)\n");
  EXPECT_EQ(OwnerOf(sqx), (Owner{0, 0, 0666}));
  EXPECT_EQ(testing::CompareTrees(without_dir(site.Snapshot()), before), "");
}

}  // namespace
}  // namespace vantor::exporter
