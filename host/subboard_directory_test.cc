#include "host/subboard_directory.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_config.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/test_dir.h"
#include "host/message_base.h"
#include "platform/exit_actions.h"
#include "testing/platform/fault_env.h"
#include "platform/path_map.h"
#include "util/coding.h"

namespace vantor::host {
namespace {

using bbsfixture::FileKind;
using bbsfixture::SqxState;
using Op = platform::FaultEnv::Op;

struct SqxEntry {
  uint16_t record;
  std::string name;
  uint8_t index_byte;
};

std::vector<SqxEntry> ParseSqx(const std::string& bytes) {
  std::vector<SqxEntry> out;
  for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    out.push_back({util::DecodeU16(p), util::DecodeLStr(p + 2, 8), p[11]});
  }
  return out;
}

std::vector<std::string> IndexNames(uint8_t kind) {
  std::vector<std::string> names;
  for (const IndexEntry& e : DirectoryState(kind).index) names.push_back(e.Name());
  return names;
}

// Keeps a file's modification time across a change of its bytes.
class KeepTime {
 public:
  explicit KeepTime(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::stat(path_.c_str(), &st_), 0) << path_;
  }
  ~KeepTime() {
    struct utimbuf t{st_.st_atime, st_.st_mtime};
    EXPECT_EQ(::utime(path_.c_str(), &t), 0);
  }

 private:
  std::string path_;
  struct stat st_{};
};

// The file of that name in its directory, whatever the case of the name:
// files made here get lower-case names.
std::string AnyCase(const std::string& path) {
  const size_t cut = path.rfind('/');
  const std::string dir = path.substr(0, cut);
  const std::string name = path.substr(cut + 1);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (platform::EqualsIgnoringCase(e->d_name, name)) {
        std::string found = dir + "/" + e->d_name;
        ::closedir(d);
        return found;
      }
    }
    ::closedir(d);
  }
  return path;
}

time_t MTime(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mtime;
}

std::vector<std::string> FilesMatching(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(name);
      }
    }
    ::closedir(d);
  }
  return found;
}

class SubboardDirectoryTest : public BbsTest {
 protected:
  // Subboards whose index order is EMAIL, GENERAL, MAIL, MAILBOX.
  void AddSubboards() {
    bbs().UseDrivePaths();
    for (const char* name : {"MAILBOX", "GENERAL", "MAIL", "EMAIL"}) bbs().AddSubboard(name);
  }
  void Open() {
    SetBbsHome(bbs().BbsHome());
    ASSERT_TRUE(OpenHostConfig(kConfigPart));
    ASSERT_TRUE(OpenDirectory(kSubboards, ""));
  }
  std::string SqxPath() const { return AnyCase(HostPath(FileKind::kSubboardSqx)); }
  std::string Sl2Path() const { return HostPath(FileKind::kSubboardList); }
  std::string DataDir() const {
    const std::string p = Sl2Path();
    return p.substr(0, p.rfind('/'));
  }
};

TEST_F(SubboardDirectoryTest, FindsExactlyThenByPrefixThenBySubstring) {
  AddSubboards();
  WriteBbs();
  Open();
  EXPECT_EQ(IndexNames(kSubboards),
            (std::vector<std::string>{"EMAIL", "GENERAL", "MAIL", "MAILBOX"}));
  const struct {
    const char* name;
    const char* wanted;  // nullptr: nothing matches
  } cases[] = {
      {"MAIL", "MAIL"},         {"MAILBOX", "MAILBOX"}, {"MAI", "MAIL"},
      {"GEN", "GENERAL"},       {"AIL", "EMAIL"},       {"ENERA", "GENERAL"},
      {"mail", nullptr},        {"NOSUCH", nullptr},    {"MAILBOX1", nullptr},
      {"LBOX", "MAILBOX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectoryRecord* rec = FindSubboard(c.name, kSubboards);
    if (c.wanted == nullptr) {
      EXPECT_EQ(rec, nullptr);
      EXPECT_EQ(FoundPos, 0);
      continue;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Name(), c.wanted);
    EXPECT_EQ(FoundKind, kSubboards);
    EXPECT_EQ(IndexNames(kSubboards)[FoundPos - 1], c.wanted);
  }
  const DirectoryRecord* mail = FindSubboard("MAIL", kSubboards);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(bbs().HostDir(mail->Path()) + "MAIL.HDR",
            HostPath(FileKind::kHdr, "MAIL"));
}

TEST_F(SubboardDirectoryTest, ExactLengthWinsAmongPrefixMatchesInListOrder) {
  bbs().UseDrivePaths();
  bbs().AddFileDirectory("MAILBOX");
  bbs().AddFileDirectory("MAIL");
  bbs().AddFileDirectory("MAILS");
  WriteBbs();
  const std::string list = dir().Sub("dirs.lst");
  platform::WriteBytes(list, "MAILBOX\r\nMAILS\r\nMAIL\r\n");
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  ASSERT_TRUE(OpenDirectory(kFileDirectories, list));
  ASSERT_TRUE(DirectoryState(kFileDirectories).IndexFromList);
  EXPECT_EQ(IndexNames(kFileDirectories),
            (std::vector<std::string>{"MAILBOX", "MAILS", "MAIL"}));
  const DirectoryRecord* rec = FindSubboard("MAIL", kFileDirectories);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name(), "MAIL");
  EXPECT_EQ(FoundPos, 3);
  rec = FindSubboard("MAI", kFileDirectories);  // no exact length: the first
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name(), "MAILBOX");
}

TEST_F(SubboardDirectoryTest, SecondSearchOfTheSameNameReadsNothing) {
  AddSubboards();
  WriteBbs();
  Open();
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  const DirectoryRecord* first = FindSubboard("MAIL", kSubboards);
  ASSERT_NE(first, nullptr);
  const int reads = env.Calls(Op::kRead);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(FindSubboard("MAIL", kSubboards), first);
  EXPECT_EQ(env.Calls(Op::kRead), reads);
  // Another kind does not use the cache; closing empties it.
  EXPECT_EQ(FindSubboard("MAIL", kFileDirectories), nullptr);
  CloseDirectory(kFileDirectories);
  EXPECT_EQ(FoundKind, 0);
}

TEST_F(SubboardDirectoryTest, IndexFileIsRebuiltWhenMissingOrOlderAndReadOtherwise) {
  const struct {
    const char* name;
    SqxState state;
    bool rebuilt;
  } cases[] = {
      {"missing", SqxState::kNone, true},
      {"older", SqxState::kOlder, true},
      {"same time", SqxState::kSameTime, false},
      {"newer", SqxState::kNewer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    bbsfixture::BbsBuilder builder(dir().Sub(c.name));
    builder.UseHostPaths();
    for (const char* name : {"MAILBOX", "GENERAL", "MAIL", "EMAIL"}) builder.AddSubboard(name);
    builder.SetSqx(c.state);
    ASSERT_EQ(builder.Write(), kOk) << builder.error();
    const std::string sqx = builder.HostPath(FileKind::kSubboardSqx);
    auto sqx_now = [&] { return AnyCase(sqx); };
    if (c.state != SqxState::kNone) {
      // A mark that only an index read from the file carries.
      KeepTime keep(sqx);
      ASSERT_EQ(builder.PatchU8(FileKind::kSubboardSqx, "", 11, 0x99), kOk);
    }
    SetBbsHome(builder.BbsHome());
    ASSERT_TRUE(OpenHostConfig(kConfigPart));
    ASSERT_TRUE(OpenDirectory(kSubboards, ""));
    const DirectorySlot& d = DirectoryState(kSubboards);
    ASSERT_EQ(d.index.size(), 4u);
    EXPECT_EQ(d.index[0].IndexByte() == 0x99, !c.rebuilt);
    EXPECT_EQ(d.index[0].Name(), "EMAIL");
    const std::vector<SqxEntry> on_disk = ParseSqx(platform::ReadBytes(sqx_now()));
    ASSERT_EQ(on_disk.size(), 4u);
    EXPECT_EQ(on_disk[0].index_byte == 0x99, !c.rebuilt);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(on_disk[i].name, d.index[i].Name());
      EXPECT_EQ(on_disk[i].record, builder.SubboardRecordOf(on_disk[i].name));
    }
    if (c.rebuilt) {
      EXPECT_GE(MTime(sqx_now()), MTime(builder.HostPath(FileKind::kSubboardList)));
    }
    ResetHostLayer();
  }
}

TEST_F(SubboardDirectoryTest, IndexFileIsReplacedWholeOrNotAtAll) {
  AddSubboards();
  bbs().SetSqx(SqxState::kOlder);
  WriteBbs();
  const std::string before = platform::ReadBytes(SqxPath());
  {
    KeepTime keep(SqxPath());
    platform::WriteBytes(SqxPath(), before.substr(0, 16));  // a stale, shorter index
  }
  const std::string stale = platform::ReadBytes(SqxPath());

  // The rename that would put the new index in place fails: the old one
  // stays as it was and the temporary file is gone.
  {
    platform::FaultEnv env;
    env.FailNext(Op::kRename, kAccessDenied, -1);
    platform::ScopedEnv scoped(&env);
    Open();
    EXPECT_EQ(env.Calls(Op::kRename), 1);
    EXPECT_EQ(platform::ReadBytes(SqxPath()), stale);
    EXPECT_EQ(FilesMatching(DataDir(), ".$$$"), std::vector<std::string>{});
    EXPECT_NE(FindSubboard("MAIL", kSubboards), nullptr);  // the index in memory serves
    CloseDirectory(kSubboards);  // tries again, as the index is still older
    EXPECT_EQ(env.Calls(Op::kRename), 2);
    EXPECT_EQ(platform::ReadBytes(SqxPath()), stale);
  }

  // The disk fills while the new index is written: a run-time stop with the
  // old index untouched and no partial file left behind.
  ResetHostLayer();
  EXPECT_EXIT(
      {
        platform::FaultEnv env;
        env.write_budget = 20;
        platform::ScopedEnv scoped(&env);
        SetBbsHome(bbs().BbsHome());
        OpenHostConfig(kConfigPart);
        OpenDirectory(kSubboards, "");
        std::exit(0);
      },
      ::testing::ExitedWithCode(kDiskFull), "");
  EXPECT_EQ(platform::ReadBytes(SqxPath()), stale);
  EXPECT_EQ(FilesMatching(DataDir(), ".$$$"), std::vector<std::string>{});

  // Written at last, in full.
  ResetHostLayer();
  Open();
  CloseDirectory(kSubboards);
  EXPECT_EQ(platform::ReadBytes(SqxPath()).size(), before.size());
  EXPECT_EQ(ParseSqx(platform::ReadBytes(SqxPath())).size(), 4u);
}

TEST_F(SubboardDirectoryTest, IndexFileThatIsNotThisTreesIsRebuilt) {
  const struct {
    const char* name;
    std::string (*damage)(const std::string& sqx);
  } cases[] = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"partial", [](const std::string& s) { return s.substr(0, 40); }},
      {"longer", [](const std::string& s) { return s + std::string(16, 'x'); }},
      {"records swapped",
       [](const std::string& s) {
         std::string out = s;  // EMAIL's and MAIL's record numbers exchanged
         std::swap(out[0], out[32]);
         std::swap(out[1], out[33]);
         return out;
       }},
      {"records beyond the file",
       [](const std::string& s) {
         std::string out = s;
         for (size_t at = 0; at < out.size(); at += 16) out[at + 1] = '\x7f';
         return out;
       }},
  };
  AddSubboards();
  bbs().SetSqx(SqxState::kNewer);
  WriteBbs();
  const std::string good = platform::ReadBytes(SqxPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    {
      KeepTime keep(SqxPath());
      platform::WriteBytes(SqxPath(), c.damage(good));
    }
    Open();
    const DirectoryRecord* rec = FindSubboard("MAIL", kSubboards);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Name(), "MAIL");
    EXPECT_EQ(bbs().HostDir(rec->Path()) + "MAIL.HDR", HostPath(FileKind::kHdr, "MAIL"));
    CloseDirectory(kSubboards);
    EXPECT_EQ(platform::ReadBytes(SqxPath()), good);
  }
}

TEST_F(SubboardDirectoryTest, OpenBaseMirrorsIndexByteAndFlagsIntoTheIndexFile) {
  AddSubboards();
  WriteBbs();
  // The subboard header says 0x5A and flags 01 02 03 04; the tree record
  // still has the builder's values.
  ASSERT_EQ(bbs().PatchBytes(FileKind::kHdr, "MAIL", 12, std::string("\x5a\x00\x01\x02\x03\x04", 6)),
            kOk);
  Open();
  ASSERT_NE(FindSubboard("MAIL", kSubboards), nullptr);
  ASSERT_TRUE(OpenMail());
  EXPECT_EQ(FoundKind, 0);  // the cached record was the one updated
  const DirectorySlot& d = DirectoryState(kSubboards);
  EXPECT_TRUE(d.IndexChanged);
  const IndexEntry& entry = d.index[FindIndexEntry("MAIL", kSubboards) - 1];
  EXPECT_EQ(entry.IndexByte(), 0x5A);
  EXPECT_EQ(entry.IndexFlags(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  CloseBase(CurrentBase);
  CloseDirectory(kSubboards);
  const std::vector<SqxEntry> on_disk = ParseSqx(platform::ReadBytes(SqxPath()));
  ASSERT_EQ(on_disk.size(), 4u);
  EXPECT_EQ(on_disk[2].name, "MAIL");
  EXPECT_EQ(on_disk[2].index_byte, 0x5A);
}

TEST_F(SubboardDirectoryTest, ExitActionWritesAChangedIndex) {
  AddSubboards();
  WriteBbs();
  ASSERT_EQ(bbs().PatchU8(FileKind::kHdr, "MAIL", 12, 0x66), kOk);
  EXPECT_EXIT(
      {
        Open();
        OpenMail();
        platform::Terminate(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<SqxEntry> on_disk = ParseSqx(platform::ReadBytes(SqxPath()));
  ASSERT_EQ(on_disk.size(), 4u);
  EXPECT_EQ(on_disk[2].index_byte, 0x66);
}

TEST_F(SubboardDirectoryTest, IndexOfAListFileKeepsItsOrderAndTakesEachNameOnce) {
  bbs().UseDrivePaths();
  for (const char* name : {"TECH", "GENERAL", "MAIL", "BULLETIN", "GAMES"}) bbs().AddSubboard(name);
  WriteBbs();
  const std::string list = dir().Sub("subs.lst");
  platform::WriteBytes(list, "  games \n# a remark\n\nnosuch\r\nMAIL\ntech\ngames\n\x1agENERAL\n");
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  ASSERT_TRUE(OpenDirectory(kSubboards, list));
  EXPECT_TRUE(DirectoryState(kSubboards).IndexFromList);
  EXPECT_EQ(IndexNames(kSubboards),
            (std::vector<std::string>{"MAIL", "BULLETIN", "GAMES", "TECH"}));
  const DirectoryRecord* rec = FindSubboard("TECH", kSubboards);  // a scan, not halving
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name(), "TECH");
  EXPECT_EQ(FindIndexEntry("GENERAL", kSubboards), 0);
  // The list order is never written as the name-ordered index.
  const std::string sqx_before = platform::ReadBytes(SqxPath());
  CloseDirectory(kSubboards);
  EXPECT_EQ(platform::ReadBytes(SqxPath()), sqx_before);

  // A list that cannot be opened, or names nothing known, changes nothing.
  ASSERT_TRUE(OpenDirectory(kSubboards, dir().Sub("missing.lst")));
  EXPECT_FALSE(DirectoryState(kSubboards).IndexFromList);
  EXPECT_EQ(IndexNames(kSubboards).size(), 5u);
  platform::WriteBytes(list, "NOSUCH\n");
  ASSERT_TRUE(OpenDirectory(kFileDirectories, list));
  EXPECT_FALSE(DirectoryState(kFileDirectories).IndexFromList);
}

TEST_F(SubboardDirectoryTest, TreeChangedDuringTheRunIsIndexedAgainAtClose) {
  AddSubboards();
  bbs().SetSqx(SqxState::kNewer);
  WriteBbs();
  Open();
  ASSERT_NE(FindSubboard("GENERAL", kSubboards), nullptr);
  // Another node renames GENERAL to GOSSIP while the list is open.
  ASSERT_EQ(bbs().PatchBytes(FileKind::kSubboardList, "",
                             bbs().RecordOffset(FileKind::kSubboardList, "",
                                                bbs().SubboardRecordOf("GENERAL")) + 17,
                             std::string("\x06GOSSIP\0", 8)),
            kOk);
  SetHostFileTime(Sl2Path(), SqxPath(), 10);
  CloseDirectory(kSubboards);
  EXPECT_GE(MTime(SqxPath()), MTime(Sl2Path()));
  std::vector<std::string> names;
  for (const SqxEntry& e : ParseSqx(platform::ReadBytes(SqxPath()))) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"EMAIL", "GOSSIP", "MAIL", "MAILBOX"}));
}

// The exporter's order: the list and MAIL's base are opened, a node adds or
// renames a subboard, the base is closed, and the list is closed last (by
// the program or at its exit). The index written is the new tree's, with
// MAIL's entry carrying the values of MAIL's subboard header.
TEST_F(SubboardDirectoryTest, TreeChangedWhileABaseIsOpenIsIndexedAgainWithTheBasesValues) {
  const std::vector<std::string> added = {"MAILBOX", "GENERAL", "MAIL", "EMAIL", "ADS"};
  const std::vector<std::string> renamed = {"MAILBOX", "GOSSIP", "MAIL", "EMAIL"};
  const struct {
    const char* name;
    SqxState sqx;                             // the index at the open
    const std::vector<std::string>* after;    // the subboards the node leaves
    const char* search;                       // searched after the change, or nullptr
    bool at_exit;                             // closed by the exit action
  } cases[] = {
      {"added, index read at the open", SqxState::kNewer, &added, nullptr, false},
      {"renamed, index built at the open", SqxState::kNone, &renamed, nullptr, false},
      {"added, closed at exit", SqxState::kNewer, &added, nullptr, true},
      {"renamed, old name searched before the close", SqxState::kNewer, &renamed, "GENERAL",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    SwitchBuilder(dir().Sub("run" + std::to_string(n)));
    AddSubboards();
    bbs().SetSqx(c.sqx);
    WriteBbs();
    ASSERT_EQ(bbs().PatchBytes(FileKind::kHdr, "MAIL", 12,
                               std::string("\x5a\x00\x01\x02\x03\x04", 6)),
              kOk);

    // The list as the node leaves it, and its index as the builder writes it.
    bbsfixture::BbsBuilder node(dir().Sub("node" + std::to_string(n++)));
    node.UseDrivePaths();
    for (const std::string& name : *c.after) node.AddSubboard(name);
    node.SetSqx(SqxState::kNewer);
    ASSERT_EQ(node.Write(), kOk) << node.error();
    std::string expected = platform::ReadBytes(node.HostPath(FileKind::kSubboardSqx));
    const std::vector<SqxEntry> entries = ParseSqx(expected);
    ASSERT_EQ(entries.size(), c.after->size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == "MAIL") expected.replace(i * 16 + 11, 5, "\x5a\x01\x02\x03\x04");
    }

    OpenScanFiles();
    ASSERT_TRUE(OpenMail());
    platform::WriteBytes(Sl2Path(), platform::ReadBytes(node.HostPath(FileKind::kSubboardList)));
    SetHostFileTime(Sl2Path(), SqxPath(), 10);
    if (c.search != nullptr) {
      // The entry names a record that is now another subboard: the index
      // is built again and written at once.
      EXPECT_EQ(FindSubboard(c.search, kSubboards), nullptr);
      EXPECT_EQ(platform::ReadBytes(SqxPath()), expected);
    }
    CloseBase(CurrentBase);
    if (c.at_exit) {
      EXPECT_EXIT(platform::Terminate(0), ::testing::ExitedWithCode(0), "");
    } else {
      CloseDirectory(kSubboards);
    }
    EXPECT_EQ(platform::ReadBytes(SqxPath()), expected);
    // The next open trusts it (unless the list's time above lies in the
    // future, as it does when the index was written at the open).
    if (c.sqx != SqxState::kNone) {
      EXPECT_GE(MTime(SqxPath()), MTime(Sl2Path()));
    }
  }
}

// A tree-header count above the number of records in the tree: the index
// in memory holds the tree's entries only, so the halving search finds
// every name; the file holds count entries (the count's 16 bits), as the
// nodes read it, the ones beyond the tree empty.
TEST_F(SubboardDirectoryTest, CountAboveTheTreeIndexesOnlyTheTree) {
  const std::vector<std::string> sorted = {"EMAIL", "GENERAL", "MAIL", "MAILBOX", "TECH", "ZULU"};
  const struct {
    const char* name;
    int32_t count;
    SqxState sqx;
    bool padded;      // the .SQX is newer and holds count entries, empty ones last
    bool rebuilt;
  } cases[] = {
      {"count far above, index older", 60000, SqxState::kOlder, false, true},
      {"count negative, index older", -1, SqxState::kOlder, false, true},
      {"count above, index of that count", 40, SqxState::kNewer, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHostLayer();
    SwitchBuilder(dir().Sub("count" + std::to_string(n++)));
    AddSubboards();
    bbs().AddSubboard("ZULU");
    bbs().AddSubboard("TECH");
    bbs().SetSqx(c.sqx);
    WriteBbs();
    {
      KeepTime keep(Sl2Path());
      ASSERT_EQ(bbs().SetSubboardCount(c.count), kOk);
    }
    const std::string tree_index = platform::ReadBytes(SqxPath());  // as the builder writes it
    ASSERT_EQ(tree_index.size(), sorted.size() * 16);
    std::string on_disk = tree_index;
    on_disk[11] = '\x99';  // a mark only an index read from the file carries
    if (c.padded) on_disk.resize(static_cast<size_t>(c.count) * 16, '\0');
    {
      KeepTime keep(SqxPath());
      platform::WriteBytes(SqxPath(), on_disk);
    }

    Open();
    EXPECT_EQ(IndexNames(kSubboards), sorted);
    EXPECT_EQ(DirectoryState(kSubboards).index[0].IndexByte() == 0x99, !c.rebuilt);
    for (size_t i = 0; i < sorted.size(); ++i) {
      SCOPED_TRACE(sorted[i]);
      EXPECT_EQ(FindIndexEntry(sorted[i], kSubboards), i + 1);
      const DirectoryRecord* rec = FindSubboard(sorted[i], kSubboards);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Name(), sorted[i]);
      EXPECT_EQ(FoundPos, i + 1);
    }
    EXPECT_EQ(FindIndexEntry("ZZZ", kSubboards), 0);
    EXPECT_EQ(FindIndexEntry("", kSubboards), 0);
    // A rebuilt index is written as the tree's, padded to the count; a
    // read one is left alone.
    std::string padded_tree = tree_index;
    padded_tree.resize(static_cast<size_t>(static_cast<uint16_t>(c.count)) * 16, '\0');
    const std::string& expected = c.rebuilt ? padded_tree : on_disk;
    EXPECT_EQ(platform::ReadBytes(SqxPath()), expected);
    CloseDirectory(kSubboards);
    EXPECT_EQ(platform::ReadBytes(SqxPath()), expected);
  }
}

TEST_F(SubboardDirectoryTest, DegenerateTreeIsIndexedInOrder) {
  // Names added in falling order make a tree that is one long left spine.
  bbs().UseDrivePaths();
  const int kCount = 3000;
  for (int i = kCount; i >= 1; --i) {
    char name[9];
    std::snprintf(name, sizeof name, "S%05d", i);
    bbs().AddSubboard(name).write_base = false;
  }
  bbs().AddSubboard("MAIL");
  WriteBbs();
  Open();
  const std::vector<std::string> names = IndexNames(kSubboards);
  ASSERT_EQ(names.size(), static_cast<size_t>(kCount + 1));
  EXPECT_EQ(names.front(), "MAIL");
  EXPECT_EQ(names[1], "S00001");
  EXPECT_EQ(names.back(), "S03000");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  ASSERT_NE(FindSubboard("MAIL", kSubboards), nullptr);
  ASSERT_NE(FindSubboard("S02999", kSubboards), nullptr);
  EXPECT_EQ(FoundPos, 3000);
}

TEST_F(SubboardDirectoryTest, MissingListFileFailsTheOpen) {
  bbs().UseDrivePaths();
  WriteBbs();
  ASSERT_EQ(std::remove(Sl2Path().c_str()), 0);
  SetBbsHome(bbs().BbsHome());
  ASSERT_TRUE(OpenHostConfig(kConfigPart));
  EXPECT_FALSE(OpenDirectory(kSubboards, ""));
  EXPECT_EQ(FindSubboard("MAIL", kSubboards), nullptr);
}

}  // namespace
}  // namespace vantor::host
