#include "platform/path_map.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"

namespace vantor::platform {
namespace {

class PathMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The drives already warned about sit in a set shared by the whole process, so one reported by
    // an earlier test would otherwise stay silent here.
    ResetDriveWarningsForTest();
    env.override_environment = true;
    env.environment = {{"VANTOR_DRIVE_C", dir.Sub("c")}};
    dir.MakeDir("c");
    dir.MakeDir("c/SLBBS");
    dir.MakeDir("c/SLBBS/Data");
    dir.WriteFile("c/SLBBS/Data/CONFIG.SL2", "x");
    dir.WriteFile("c/SLBBS/lower.txt", "x");
  }

  TestDir dir;
  FaultEnv env;
};

TEST_F(PathMapTest, MapsDrivesAndMatchesNamesIgnoringCase) {
  struct Case {
    const char* path;
    PathUse use;
    Status status;
    const char* host;  // below dir.path()
  } cases[] = {
      {"C:\\SLBBS\\DATA\\CONFIG.SL2", PathUse::kExisting, kOk, "c/SLBBS/Data/CONFIG.SL2"},
      {"c:\\slbbs\\data\\config.sl2", PathUse::kExisting, kOk, "c/SLBBS/Data/CONFIG.SL2"},
      {"C:/SLBBS/data/Config.Sl2", PathUse::kExisting, kOk, "c/SLBBS/Data/CONFIG.SL2"},
      {"C:\\SLBBS\\\\DATA\\", PathUse::kExisting, kOk, "c/SLBBS/Data"},
      {"C:\\SLBBS\\LOWER.TXT", PathUse::kCreate, kOk, "c/SLBBS/lower.txt"},
      {"C:\\SLBBS\\DATA\\12.MSG", PathUse::kCreate, kOk, "c/SLBBS/Data/12.msg"},
      {"C:\\SLBBS\\DATA\\12.MSG", PathUse::kExisting, kFileNotFound, nullptr},
      {"C:\\NOPE\\12.MSG", PathUse::kCreate, kPathNotFound, nullptr},
      {"C:\\SLBBS\\LOWER.TXT\\X", PathUse::kExisting, kPathNotFound, nullptr},
      // A file under the exact spelling of a directory of the path.
      {"C:\\SLBBS\\lower.txt\\X", PathUse::kCreate, kPathNotFound, nullptr},
      {"C:\\SLBBS\\lower.txt\\X\\Y", PathUse::kExisting, kPathNotFound, nullptr},
      // The exact spelling of the directories, a name in another case.
      {"C:\\SLBBS\\Data\\config.SL2", PathUse::kExisting, kOk, "c/SLBBS/Data/CONFIG.SL2"},
      {"C:\\SLBBS\\Data\\NEW.MSG", PathUse::kCreate, kOk, "c/SLBBS/Data/new.msg"},
      {"C:", PathUse::kExisting, kOk, "c"},
      {"C:\\SLBBS\\..\\SLBBS\\.\\LOWER.TXT", PathUse::kExisting, kOk, "c/SLBBS/lower.txt"},
      // ".." at the root of a drive stays there, as on DOS.
      {"C:\\..\\..\\SLBBS\\LOWER.TXT", PathUse::kExisting, kOk, "c/SLBBS/lower.txt"},
      {"C:..\\SLBBS", PathUse::kExisting, kOk, "c/SLBBS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string host;
    EXPECT_EQ(MapPath(&env, c.path, c.use, &host), c.status);
    if (c.host != nullptr) {
      EXPECT_EQ(host, dir.Sub(c.host));
    }
  }
}

// The letter is folded to upper case before it is remembered, so D: and d: share one warning and
// three failures leave two lines.
TEST_F(PathMapTest, UnmappedDriveIsPathNotFoundAndWarnsOncePerDrive) {
  std::string host;
  EXPECT_EQ(MapPath(&env, "D:\\X", PathUse::kExisting, &host), kPathNotFound);
  EXPECT_EQ(MapPath(&env, "d:\\Y", PathUse::kCreate, &host), kPathNotFound);
  EXPECT_EQ(MapPath(&env, "E:\\Y", PathUse::kCreate, &host), kPathNotFound);
  ASSERT_EQ(env.error_lines.size(), 2u);
  EXPECT_NE(env.error_lines[0].find("VANTOR_DRIVE_D"), std::string::npos);
  EXPECT_NE(env.error_lines[1].find("VANTOR_DRIVE_E"), std::string::npos);
}

TEST_F(PathMapTest, PathsWithoutDriveAreHostPaths) {
  std::string host;
  EXPECT_EQ(MapPath(&env, dir.Sub("C/slbbs/DATA/config.sl2"), PathUse::kExisting, &host), kOk);
  EXPECT_EQ(host, dir.Sub("c/SLBBS/Data/CONFIG.SL2"));
  // Needs a current directory that holds no spelling of this name, since an existing file would be
  // reused.
  EXPECT_EQ(MapPath(&env, "relative-name.CFG", PathUse::kCreate, &host), kOk);
  EXPECT_EQ(host, "relative-name.cfg");
}

TEST_F(PathMapTest, AnExactNameWinsOverOtherSpellings) {
  dir.WriteFile("c/SLBBS/Data/config.sl2", "y");
  std::string host;
  EXPECT_EQ(MapPath(&env, "C:\\SLBBS\\DATA\\config.sl2", PathUse::kExisting, &host), kOk);
  EXPECT_EQ(host, dir.Sub("c/SLBBS/Data/config.sl2"));
  // No exact match, but two files differ from it only in case; C (0x43) sorts before c (0x63).
  EXPECT_EQ(MapPath(&env, "C:\\SLBBS\\DATA\\Config.sl2", PathUse::kExisting, &host), kOk);
  EXPECT_EQ(host, dir.Sub("c/SLBBS/Data/CONFIG.SL2"));  // first in byte order
}

// A large directory's names are kept between lookups. Whatever changes it
// (this process, or another one) must show at the next lookup: a name
// that another program gave a file is reused, never written beside it in
// another case, and a name it removed is free again.
TEST_F(PathMapTest, ALargeDirectoryKeepsUpWithEveryChange) {
  dir.MakeDir("c/NETMAIL");
  // 600 files, well above the 32 entries from which FindIgnoringCase tries to keep a directory.
  for (int i = 2; i < 602; ++i) dir.WriteFile("c/NETMAIL/" + std::to_string(i) + ".msg", "m");
  // With kCreate a name found nowhere comes back in lower case, so the spelling tells the cases
  // apart: 602.MSG is an existing file, 602.msg a new name.
  auto mapped = [&](const std::string& name) {
    std::string host;
    EXPECT_EQ(MapPath(&env, "C:\\NETMAIL\\" + name, PathUse::kCreate, &host), kOk);
    return host.substr(host.rfind('/') + 1);
  };
  auto other_process = [&](const std::string& command) {
    const ProcessResult r = RunTestProcess({"/bin/sh", "-c", command, "sh", dir.Sub("c/NETMAIL")}, "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  EXPECT_EQ(mapped("602.Msg"), "602.msg");  // listed, and kept from now on
  EXPECT_EQ(mapped("5.MSG"), "5.msg");
  other_process("touch \"$1/602.MSG\" && mv \"$1/5.msg\" \"$1/Moved.Msg\"");
  // A stale filter would still rule this name out and give 602.msg.
  EXPECT_EQ(mapped("602.Msg"), "602.MSG");
  EXPECT_EQ(mapped("5.MSG"), "5.msg");       // gone: a new name again
  EXPECT_EQ(mapped("MOVED.MSG"), "Moved.Msg");
  dir.WriteFile("c/NETMAIL/OWN.TXT", "o");   // this process's own change
  EXPECT_EQ(mapped("own.txt"), "OWN.TXT");
  other_process("rm \"$1/602.MSG\" \"$1/Moved.Msg\"");
  EXPECT_EQ(mapped("602.Msg"), "602.msg");
  EXPECT_EQ(mapped("moved.msg"), "moved.msg");
  // The directory itself replaced: nothing of the old one is taken for it.
  other_process("rm -r \"$1\" && mkdir \"$1\" && touch \"$1/OWN.txt\"");
  EXPECT_EQ(mapped("own.TXT"), "OWN.txt");
}

// A directory that this process may not search (or not read, where a name
// must be matched in another case) is a refusal, not a missing name: the
// sysop is told "Permission denied" and code 5, where a chmod is the
// cause. Root is stopped by no directory's permissions, so the lookups are
// made by a process that is: this one when it is not root, else a child
// that has become nobody.
TEST_F(PathMapTest, ADirectoryThatMayNotBeSearchedIsAccessDenied) {
  struct Case {
    std::string path;
    PathUse use;
    Status status;
  } cases[] = {
      // A (mode 000) holds SLBBS/CONFIG.SL2.
      {"C:\\A\\SLBBS\\CONFIG.SL2", PathUse::kExisting, kAccessDenied},
      {"C:\\A\\slbbs\\config.sl2", PathUse::kExisting, kAccessDenied},
      {"C:\\A\\SLBBS\\NEW.MSG", PathUse::kCreate, kAccessDenied},
      {"C:\\A\\SLBBS", PathUse::kExisting, kAccessDenied},
      {"C:\\A", PathUse::kExisting, kOk},
      // B holds SLBBS (mode 000) and its CONFIG.SL2: the directory of the
      // file itself, the exporter's case.
      {"C:\\B\\SLBBS\\CONFIG.SL2", PathUse::kExisting, kAccessDenied},
      {"C:\\B\\SLBBS\\Config.Sl2", PathUse::kExisting, kAccessDenied},
      {"C:\\B\\SLBBS\\DATA\\USER.SL2", PathUse::kExisting, kAccessDenied},
      // D (mode 111) may be searched, not read: its exact names are found,
      // another spelling cannot be.
      {"C:\\D\\SLBBS\\CONFIG.SL2", PathUse::kExisting, kOk},
      {"C:\\D\\slbbs\\CONFIG.SL2", PathUse::kExisting, kAccessDenied},
      {"C:\\D\\SLBBS\\config.sl2", PathUse::kExisting, kOk},
      // E (mode 444) may be read, not searched: a name found in its
      // listing still cannot be reached.
      {"C:\\E\\slbbs\\CONFIG.SL2", PathUse::kExisting, kAccessDenied},
      // A host path that leaves E again by "..", which needs E searched.
      {dir.Sub("c/E/../E/SLBBS/CONFIG.SL2"), PathUse::kExisting, kAccessDenied},
      // A drive whose directory may not be searched.
      {"X:\\SLBBS\\CONFIG.SL2", PathUse::kExisting, kAccessDenied},
      // What is missing where everything may be searched stays missing.
      {"C:\\SLBBS\\DATA\\NONE.SL2", PathUse::kExisting, kFileNotFound},
      {"C:\\SLBBS\\NONE\\USER.SL2", PathUse::kExisting, kPathNotFound},
      {"C:\\SLBBS\\DATA\\config.sl2", PathUse::kExisting, kOk},
  };
  for (const char* top : {"A", "B", "D", "E", "X"}) {
    const std::string at = top == std::string("X") ? "x" : std::string("c/") + top;
    dir.MakeDir(at);
    dir.MakeDir(at + "/SLBBS");
    dir.MakeDir(at + "/SLBBS/DATA");
    dir.WriteFile(at + "/SLBBS/CONFIG.SL2", "x");
    dir.WriteFile(at + "/SLBBS/DATA/USER.SL2", "x");
  }
  env.environment.emplace_back("VANTOR_DRIVE_X", dir.Sub("x"));
  // Everything open to all, then the directories of the cases closed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Sub("c/A").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.Sub("c/B/SLBBS").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.Sub("c/D").c_str(), 0111), 0);
  ASSERT_EQ(::chmod(dir.Sub("c/E").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.Sub("x").c_str(), 0), 0);

  auto map_all = [&]() {
    std::string statuses;
    for (const Case& c : cases) {
      std::string host;
      statuses += std::to_string(MapPath(&env, c.path, c.use, &host)) + "\n";
    }
    return statuses;
  };
  std::string got;
  if (::geteuid() != 0) {
    got = map_all();
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const std::string statuses = map_all();
      const bool written = ::write(fds[1], statuses.data(), statuses.size()) ==
                           static_cast<ssize_t>(statuses.size());
      ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "root here cannot become nobody";
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(std::stoi(got.substr(at, end - at)), c.status);
    at = end + 1;
  }
}

TEST(WildcardMatchTest, FollowsDosRulesIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.MSG", "12.msg", true},     {"*.MSG", "12.Msg", true},
      {"*.MSG", "12.msgx", false},   {"*.MSG", "LastRead", false},
      {"*.*", "LastRead", true},     {"*.*", "a.b", true},
      {"LASTREAD", "LastRead", true}, {"?.MSG", "7.MSG", true},
      {"?.MSG", "17.MSG", false},    {"CONFIG.*", "config", true},
      {"CONFIG.*", "config.sl2", true}, {"*", "anything.at.all", true},
      {"A*B", "aXXb", true},         {"A*B", "aXXc", false},
      // "?" also matches the blank padding of a short name or extension,
      // but never the dot.
      {"??.MSG", "7.MSG", true},     {"????????.???", "12.MSG", true},
      {"12.MS?", "12.ms", true},     {"1?", "1", true},
      {"A?C", "a.c", false},         {"?MSG", ".msg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match);
  }
}

// The separator, or the colon of a bare drive, stays with the directory, so joining both parts
// gives the path back.
TEST(SplitDosPathTest, SplitsAtTheLastSeparator) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"C:\\MSGS\\*.MSG", "C:\\MSGS\\", "*.MSG"},
      {"C:*.MSG", "C:", "*.MSG"},
      {"*.MSG", "", "*.MSG"},
      {"a/b\\c", "a/b\\", "c"},
      {"dir/", "dir/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string d, n;
    SplitDosPath(c.path, &d, &n);
    EXPECT_EQ(d, c.dir);
    EXPECT_EQ(n, c.name);
  }
}

// A line shows a host path with "/" and a DOS path with "\\", however the
// program joined their parts.
TEST(ShownPathTest, EachKindOfPathGetsItsOwnSeparator) {
  const struct {
    const char* held;
    const char* shown;
  } cases[] = {
      {"/srv/bbs/netmail\\2.msg", "/srv/bbs/netmail/2.msg"},
      {"netmail\\sub\\2.msg", "netmail/sub/2.msg"},
      {"C:\\NETMAIL/2.msg", "C:\\NETMAIL\\2.msg"},
      {"c:/slbbs/data", "c:\\slbbs\\data"},
      {"C:\\SLBBS\\MSGS\\MAIL.HDR", "C:\\SLBBS\\MSGS\\MAIL.HDR"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownPath(c.held), c.shown) << c.held;
}

}  // namespace
}  // namespace vantor::platform
