/*
 * Checks the opening of the user and alias files and the name lookups built on the tree search,
 * against a small BBS written to disk. The fixture lays out one subboard with the members a test
 * asks for, plus fixed users and aliases, and opens it, so the searches run on real files.
 * Expected record numbers come from the fixture's own bookkeeping and expected bytes from the
 * files, not from the lookups under test. Cases that need an unusual header write the file by hand
 * before opening it.
 */
#include "host/user_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/host_config.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/test_dir.h"
#include "host/message_base.h"
#include "host/name_tree.h"
#include "host/subboard_directory.h"
#include "testing/platform/fault_env.h"
#include "util/coding.h"

namespace vantor::host {
namespace {

using bbsfixture::FileKind;
using Op = platform::FaultEnv::Op;

// Fills a name field exactly, so text added after it must be cut off before a search can match.
const std::string kLongName = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters

class UserFilesTest : public BbsTest {
 protected:
  // Returns void because ASSERT_TRUE can only stand in such a function. The aliases differ in case
  // and length, so one setup serves the exact, cut and missing lookups.
  void Build(const std::vector<std::string>& members) {
    bbs().UseDrivePaths();
    bbsfixture::SubboardSpec& mail = bbs().AddSubboard("MAIL");
    for (const std::string& m : members) mail.AddMember(m);
    for (const char* u : {"JOHN DOE", "MARY SMITH"}) bbs().AddUser(u);
    bbs().AddAlias("MARY SMITH", "Molly");
    bbs().AddAlias("JOHN DOE", kLongName);
    bbs().AddAlias("JOHN DOE", "Zorro");
    WriteBbs();
    OpenScanFiles();
    ASSERT_TRUE(OpenMail());
  }
  // Takes the root from the raw bytes at offset 12, so the expected value does not depend on
  // TreeSearch.
  int32_t TreeRoot(FileKind kind) {
    const std::string bytes = platform::ReadBytes(HostPath(kind, "MAIL"));
    return util::DecodeI32(reinterpret_cast<const uint8_t*>(bytes.data()) + 12);
  }
};

TEST_F(UserFilesTest, MembersAreFoundByUpperCasedNameCutTo25) {
  Build({"JOHN DOE", "MARY SMITH", "ALBERT", kLongName, "ZACK"});
  const struct {
    std::string name;
    std::string found;  // empty: not found
  } cases[] = {
      {"JOHN DOE", "JOHN DOE"},
      {"john Doe", "JOHN DOE"},
      {kLongName + "ZZZZZ", kLongName},
      {"abcdefghijklmnopqrstuvwxy", kLongName},
      {"JOHN", ""},
      {"JOHN DOE ", ""},
      {"", ""},
      {"Zack", "ZACK"},
      {"ZZZ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemberRecord rec;
    // Starts at -1 so that the 0 of a miss must have been written by FindMember.
    int32_t n = -1;
    FindMember(c.name, &rec, &n);
    if (c.found.empty()) {
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_EQ(n, bbs().MemberRecordOf("MAIL", c.found));
      EXPECT_EQ(rec.Name(), c.found);
    }
  }
}

// TreeSearch is called directly because FindMember turns each miss into record 0 and drops the
// side and the parent.
TEST_F(UserFilesTest, TreeSearchReportsWhereANameWouldGo) {
  Build({"JOHN DOE", "MARY SMITH", "ALBERT", "ZACK", "BOB"});
  const int32_t root = TreeRoot(FileKind::kMbr);
  MemberRecord root_rec;
  ReadMember(&root_rec, root);

  // The root's own name: found at the first record read.
  {
    platform::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    MemberRecord key;
    key.SetName(root_rec.Name());
    int32_t found = 0, parent = 0;
    uint8_t outcome = 9;
    TreeSearch(CurrentBase.MemberFile, key.bytes, CompareMemberName, &found, &parent, &outcome);
    EXPECT_EQ(outcome, kTreeFound);
    EXPECT_EQ(found, root);
    EXPECT_EQ(parent, 0);
    EXPECT_EQ(env.Calls(Op::kRead), 2);  // the tree header, the root
  }
  // After every name: the rightmost record, on its right.
  {
    MemberRecord key;
    key.SetName("ZZZ");
    int32_t found = 0, parent = 0;
    uint8_t outcome = 9;
    TreeSearch(CurrentBase.MemberFile, key.bytes, CompareMemberName, &found, &parent, &outcome);
    EXPECT_EQ(outcome, kGoRight);
    EXPECT_EQ(found, bbs().MemberRecordOf("MAIL", "ZACK"));
    // On a miss, found is the last record visited, not a match; callers must look at the outcome
    // before they use it.
    EXPECT_EQ(parent, found);
  }
  // Before every name: the leftmost record, on its left.
  {
    MemberRecord key;
    key.SetName("AAA");
    int32_t found = 0, parent = 0;
    uint8_t outcome = 9;
    TreeSearch(CurrentBase.MemberFile, key.bytes, CompareMemberName, &found, &parent, &outcome);
    EXPECT_EQ(outcome, kGoLeft);
    EXPECT_EQ(found, bbs().MemberRecordOf("MAIL", "ALBERT"));
  }
}

TEST_F(UserFilesTest, EmptyTreeAndClosedMemberFileFindNoOne) {
  Build({});
  MemberRecord key;
  key.SetName("JOHN DOE");
  // The nonzero start values show that the search sets all three results even when it visits no
  // record.
  int32_t found = 5, parent = 5;
  uint8_t outcome = 9;
  TreeSearch(CurrentBase.MemberFile, key.bytes, CompareMemberName, &found, &parent, &outcome);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(outcome, kGoLeft);

  // With the member file closed, FindMember skips the search; its outcome keeps the initial
  // kGoRight, which counts as not found.
  CloseBase(CurrentBase);
  MemberRecord rec;
  int32_t n = -1;
  FindMember("JOHN DOE", &rec, &n);
  EXPECT_EQ(n, 0);
}

// A member file whose records start right after the root (data start 16),
// as the format allows: the search needs the root and nothing more, also
// when the file holds no member at all.
TEST_F(UserFilesTest, MemberFileWithOnlyTheRootBeforeItsRecords) {
  Build({});
  CloseBase(CurrentBase);
  // Builds a file image: record size at offset 2, data start at 4, tree root at 12. The four root
  // bytes end at 16, where record 1 begins, so with no names the file ends right after the root.
  auto member_file = [](int32_t root, const std::vector<std::string>& names) {
    std::string bytes(16, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
    util::EncodeU16(p + 2, MemberRecord::kSize);
    util::EncodeI32(p + 4, 16);
    util::EncodeI32(p + 12, root);
    for (const std::string& name : names) {
      MemberRecord rec;
      rec.SetName(name);
      bytes.append(reinterpret_cast<const char*>(rec.data()), MemberRecord::kSize);
    }
    return bytes;
  };
  const struct {
    const char* name;
    std::string file;
    int32_t found;  // record of "JOHN DOE", 0 = none
  } cases[] = {
      {"no members", member_file(0, {}), 0},
      {"one member", member_file(1, {"JOHN DOE"}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::WriteBytes(HostPath(FileKind::kMbr, "MAIL"), c.file);
    ASSERT_TRUE(OpenMail());
    MemberRecord rec;
    int32_t n = -1;
    FindMember("John Doe", &rec, &n);
    EXPECT_EQ(n, c.found);
    // Closed before the next case replaces the file, so that OpenMail opens the new one.
    CloseBase(CurrentBase);
  }
}

// Unlike member names, aliases are not upper-cased: "molly" misses "Molly". The long case has 30
// characters and matches after the cut to 25.
TEST_F(UserFilesTest, AliasesAreFoundAsWrittenCutTo25) {
  Build({"JOHN DOE"});
  const struct {
    std::string alias;
    std::string user;  // empty: not found
  } cases[] = {
      {"Molly", "MARY SMITH"},
      {"molly", ""},
      {kLongName + "-more", "JOHN DOE"},
      {"Zorro", "JOHN DOE"},
      {"Nobody", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    AliasRecord rec;
    int32_t n = -1;
    FindAlias(c.alias, &rec, &n);
    if (c.user.empty()) {
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_EQ(n, bbs().AliasRecordOf(c.alias.substr(0, 25)));
      EXPECT_EQ(rec.UserName(), c.user);
    }
  }
}

TEST_F(UserFilesTest, MemberRecordsAreWrittenBackOnlyForRealRecordNumbers) {
  Build({"JOHN DOE", "MARY SMITH"});
  const std::string before = platform::ReadBytes(HostPath(FileKind::kMbr, "MAIL"));
  MemberRecord rec;
  rec.SetName("NOBODY");
  // 0 and -4 are stopped by the recNo > 0 test; 1000 passes it and is left to the record routines,
  // which must ignore a number beyond the file.
  for (int32_t n : {0, -4, 1000}) {
    WriteMember(rec, n);
    ReadMember(&rec, n);
  }
  EXPECT_EQ(rec.Name(), "NOBODY");
  EXPECT_EQ(platform::ReadBytes(HostPath(FileKind::kMbr, "MAIL")), before);

  int32_t n = 0;
  // Fills rec with the stored record first: WriteMember writes the whole record, so one built from
  // a name alone would overwrite the other fields.
  FindMember("MARY SMITH", &rec, &n);
  ASSERT_NE(n, 0);
  rec.SetFirstMail(77);
  WriteMember(rec, n);
  // Only the four bytes at offset 53 of the record are patched; comparing whole files then shows
  // that no other byte moved.
  std::string expected = before;
  util::EncodeI32(reinterpret_cast<uint8_t*>(expected.data()) +
                      bbs().RecordOffset(FileKind::kMbr, "MAIL", n) + 53,
                  77);
  EXPECT_EQ(platform::ReadBytes(HostPath(FileKind::kMbr, "MAIL")), expected);  // all else carried
  MemberRecord again;
  ReadMember(&again, n);
  EXPECT_EQ(again.FirstMail(), 77);
  EXPECT_EQ(again.Name(), "MARY SMITH");
}

// An alias file with no alias yet, written up to its tree root only: the
// rest of the header is not there to read, but the file is not damaged.
TEST_F(UserFilesTest, AliasFileEndingAfterItsRootHoldsNoAlias) {
  bbs().UseDrivePaths();
  bbs().AddUser("JOHN DOE");
  WriteBbs();
  std::string bytes(16, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
  util::EncodeU16(p + 2, 128);
  // The header's 256 bytes from offset 12 end at 268. This file has 16 bytes, so OpenUserFiles
  // reads 16 - 12 = 4 of them.
  util::EncodeI32(p + 4, 268);
  platform::WriteBytes(HostPath(FileKind::kAlias), bytes);
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  // Stale bytes, so that the zeros checked below must come from the fill before the short read.
  AliasHeader.fill(0x55);
  EXPECT_TRUE(OpenUserFiles());
  EXPECT_TRUE(AliasFile.IsOpen);
  EXPECT_EQ(AliasHeader[0], 0);
  EXPECT_EQ(AliasHeader[255], 0);
  AliasRecord rec;
  int32_t n = -1;
  FindAlias("JD", &rec, &n);
  EXPECT_EQ(n, 0);
}

TEST_F(UserFilesTest, UserFileDecidesTheOpenAndAliasFileIsOptional) {
  bbs().UseDrivePaths();
  bbs().AddUser("JOHN DOE");
  bbs().AddAlias("JOHN DOE", "JD");
  WriteBbs();
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));

  ASSERT_EQ(std::remove(HostPath(FileKind::kAlias).c_str()), 0);
  EXPECT_TRUE(OpenUserFiles());
  EXPECT_TRUE(UserFile.IsOpen);
  EXPECT_FALSE(AliasFile.IsOpen);
  // A closed alias file holds no alias; it is not read.
  {
    platform::FaultEnv env;
    platform::ScopedEnv scoped(&env);
    AliasRecord rec;
    int32_t n = 7;
    FindAlias("JD", &rec, &n);
    EXPECT_EQ(n, 0);
    // No console output shows that the lookup returned before any read could fail and report an
    // error.
    EXPECT_EQ(env.console_out, "");
  }

  CloseUserFiles();
  ASSERT_EQ(std::remove(HostPath(FileKind::kUser).c_str()), 0);
  // Installed only now, so the open count leaves out the successful opens above.
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  EXPECT_FALSE(OpenUserFiles());
  EXPECT_EQ(env.Calls(Op::kOpen), 1);  // ALIAS.SL2 not tried
}

}  // namespace
}  // namespace vantor::host
