// Netmail written as a batch: the scratch names no mailer takes for a
// message, a batch written, flushed together and numbered, and the
// publishing underneath it: never over a file, never a file that another
// program put at the scratch name, a copy where renames replace.
#include "msgstore/netmail_publish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "platform/path_map.h"
#include "testing/msgstore/call_log_env.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/platform/fault_env.h"
#include "util/crc32.h"
#include "util/text.h"

namespace vantor::msgstore {
namespace {

using testing::CallLogEnv;
using testing::TempDir;

uint32_t Crc(const std::string& bytes) {
  return util::Crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(ScratchNamesTest, SlotsAre8Dot3NamesThatNoMailerTakes) {
  const std::string stem = InstallationScratchStem("/srv/bbs/MAIL.HDR");
  EXPECT_EQ(stem, InstallationScratchStem("/SRV/BBS/mail.hdr"));
  EXPECT_NE(stem, InstallationScratchStem("/srv/bbs2/MAIL.HDR"));
  EXPECT_EQ(ScratchName(stem, 0), stem + ".t00");
  EXPECT_EQ(ScratchName(stem, kScratchSlots - 1), stem + ".t1f");
  std::set<std::string> upper;
  for (int slot = 0; slot < kScratchSlots; ++slot) {
    const std::string name = ScratchName(stem, slot);
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.find('.'), 8u);
    EXPECT_FALSE(platform::WildcardMatch("*.MSG", name));
    EXPECT_TRUE(platform::WildcardMatch(kScratchPattern, name));
    for (int which : {0, 1}) EXPECT_FALSE(platform::EqualsIgnoringCase(name, ProbeName(stem, which)));
    upper.insert(util::UpperCopy(name));
  }
  EXPECT_EQ(upper.size(), static_cast<size_t>(kScratchSlots));
  for (int which : {0, 1}) EXPECT_TRUE(platform::WildcardMatch(kScratchPattern, ProbeName(stem, which)));
}

TEST(ScratchNamesTest, ScratchSlotInvertsScratchName) {
  const std::string stem = ProcessScratchStem(4242);
  for (int slot = 0; slot < kScratchSlots; ++slot) {
    EXPECT_EQ(ScratchSlot(stem, ScratchName(stem, slot)), slot);
    // As a search of a directory that ignores case may answer it.
    EXPECT_EQ(ScratchSlot(stem, util::UpperCopy(ScratchName(stem, slot))), slot);
  }
  const std::string others[] = {ProbeName(stem, 0), ProbeName(stem, 1), ScratchName(stem, kScratchSlots),
                                ScratchName(ProcessScratchStem(4243), 0), "x.msg", stem, ""};
  for (const std::string& name : others) EXPECT_EQ(ScratchSlot(stem, name), -1) << name;
}

// A fake clock, so that messages written at different moments of the
// test carry the same stamps.
class PublishTest : public ::testing::Test {
 protected:
  PublishTest() : recording_(&fault_), scoped_(&recording_) {
    fault_.fake_clock = true;
    fault_.fake_date = {1995, 12, 25, 1};
    fault_.read_step_ms = 0;
    fault_.fake_ms = ((8 * 60 + 5) * 60 + 9) * 1000;
  }

  std::string Path(const std::string& name) const { return dir_.path() + "\\" + name; }
  // A file written at a scratch name, and its entry.
  platform::FileInfo WriteScratch(const std::string& bytes) {
    dir_.WriteFile(kScratch, bytes);
    platform::FileInfo info;
    EXPECT_EQ(recording_.Stat(Path(kScratch), false, &info), kOk);
    return info;
  }

  static constexpr const char* kScratch = "vt000001.t00";
  platform::FaultEnv fault_;
  CallLogEnv recording_;
  platform::ScopedEnv scoped_;
  TempDir dir_;
};

// Message i of the test as the exporter builds one.
void Build(FidoMsgDir& store, const std::string& dir, int i) {
  store.SetDirectory(dir);
  store.StartNewMessage();
  store.SetFromName("John Doe");
  store.SetToName("UUCP");
  store.SetSubject("Message " + std::to_string(i));
  store.SetDestAddress({1, 1, 31, 5});
  store.SetOrigAddress({2, 250, 7, 3});
  store.SetLocalFlag(true);
  store.SetPrivateFlag(true);
  store.SetDateText("12-25-95");
  store.SetTimeText("08:05:08");
  store.AppendLine("To: jane" + std::to_string(i) + "@example.com");
  store.AppendLine("Hello " + std::string(static_cast<size_t>(i) * 40, 'x'));
}

TEST_F(PublishTest, ABatchIsWrittenFlushedTogetherAndNumbered) {
  TempDir reference;
  for (int i = 0; i < 3; ++i) {
    FidoMsgDir store;
    Build(store, reference.path(), i);
    ASSERT_EQ(store.WriteNewMessage(), kOk);
  }

  FidoMsgDir stores[3];
  StagedMessage staged[3];
  std::vector<std::string> scratch_names;
  for (int i = 0; i < 3; ++i) {
    Build(stores[i], dir_.path(), i);
    ASSERT_EQ(stores[i].WriteScratch(i, &staged[i]), kOk);
    EXPECT_EQ(staged[i].scratch, Path(ScratchName(stores[i].ScratchStem(), i)));
    scratch_names.push_back(ScratchName(stores[i].ScratchStem(), i));
  }
  EXPECT_EQ(dir_.Names(), scratch_names);

  recording_.log.clear();
  ASSERT_EQ(FidoMsgDir::FlushStaged({&staged[0], &staged[1], &staged[2]}, StoreDirectory(dir_.path())), kOk);
  // Every writeback under way before the first flush waits; the names
  // made durable once, after the files.
  const std::vector<std::string> flushes = {"StartWriteback", "StartWriteback", "StartWriteback",
                                            "CommitData",     "Close",          "CommitData",
                                            "Close",          "CommitData",     "Close",
                                            "CommitDirectory " + dir_.path() + "\\"};
  EXPECT_EQ(recording_.log, flushes);
  for (const StagedMessage& m : staged) EXPECT_EQ(m.handle, platform::kNoHandle);

  for (int i = 0; i < 3; ++i) {
    staged[i].number = 2 + i;
    ASSERT_EQ(stores[i].PublishScratch(&staged[i]), kOk);
    EXPECT_TRUE(staged[i].scratch.empty());
    EXPECT_EQ(staged[i].name, Path(std::to_string(2 + i) + ".msg"));
  }
  ASSERT_EQ(stores[0].CommitDirectory(), kOk);

  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"2.msg", "3.msg", "4.msg"}));
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::to_string(2 + i) + ".msg";
    SCOPED_TRACE(name);
    const std::string bytes = dir_.ReadFile(name);
    EXPECT_EQ(bytes, reference.ReadFile(name));
    // The reference is stamped by the same code: the stamps are checked
    // against the clock (12-25-95 08:05, and the clock's 08:05:08).
    EXPECT_EQ(bytes.substr(kMessageStampOffset, 8), std::string("\x1F\x99\x40\xA0\x1F\x99\x40\xA4", 8));
    EXPECT_EQ(staged[i].size, bytes.size());
    EXPECT_EQ(staged[i].checksum, Crc(bytes));
    platform::FileInfo info;
    EXPECT_TRUE(HoldsFile(staged[i].name, staged[i].size, staged[i].checksum, &info));
    EXPECT_TRUE(info.SameEntry(staged[i].written));
  }
}

// Whether the file system renames without replacing, gives second names
// (links) instead, or has the bytes copied to the name.
struct Mode {
  const char* name;
  bool link;
  bool copy;
};
const Mode kModes[] = {{"rename", false, false}, {"link", true, false}, {"copy", false, true}};

void UseMode(platform::FaultEnv* env, const Mode& mode) {
  env->no_rename_new = mode.link || mode.copy;
  env->no_links = mode.copy;
}

TEST_F(PublishTest, PublishesTheBytesWrittenAndNothingElse) {
  for (const Mode& mode : kModes) {
    // Empty, and more than one transfer of the copy.
    for (size_t size : {size_t{0}, size_t{5}, size_t{70000}}) {
      SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(size) + " bytes");
      TempDir dir;
      std::string bytes;
      for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 251));
      dir.WriteFile(kScratch, bytes);
      platform::FileInfo written;
      ASSERT_EQ(recording_.Stat(dir.path() + "\\" + kScratch, false, &written), kOk);
      UseMode(&fault_, mode);
      recording_.log.clear();
      bool copied = !mode.copy;
      EXPECT_EQ(PublishFile(dir.path() + "\\" + kScratch, written, dir.path() + "\\2.Msg", &copied), kOk);
      EXPECT_EQ(copied, mode.copy);
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"2.msg"});
      EXPECT_EQ(dir.ReadFile("2.msg"), bytes);
      // In a fallback the new name is durable before the scratch name
      // goes: a power cut between them leaves both, never neither.
      if (mode.link || mode.copy) {
        auto at = [&](const std::string& prefix) {
          for (size_t i = 0; i < recording_.log.size(); ++i) {
            if (recording_.log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
          }
          return -1;
        };
        const int flushed = at("CommitDirectory");
        const int erased = at("Erase " + dir.path() + "\\" + kScratch);
        ASSERT_GE(flushed, 0);
        ASSERT_GE(erased, 0);
        EXPECT_LT(flushed, erased);
      }
      UseMode(&fault_, kModes[0]);
    }
  }
}

TEST_F(PublishTest, ATakenNameIsLeftAlone) {
  for (const Mode& mode : kModes) {
    for (const char* taken : {"2.msg", "2.MSG"}) {
      SCOPED_TRACE(std::string(mode.name) + ", " + taken);
      TempDir dir;
      dir.WriteFile(kScratch, "ours");
      dir.WriteFile(taken, "theirs");
      platform::FileInfo written;
      ASSERT_EQ(recording_.Stat(dir.path() + "\\" + kScratch, false, &written), kOk);
      UseMode(&fault_, mode);
      EXPECT_EQ(PublishFile(dir.path() + "\\" + kScratch, written, dir.path() + "\\2.Msg"), kFileExists);
      const std::vector<std::string> listed = dir.Names();
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{kScratch, taken}));
      EXPECT_EQ(dir.ReadFile(kScratch), "ours");
      EXPECT_EQ(dir.ReadFile(taken), "theirs");
      UseMode(&fault_, kModes[0]);
    }
  }
}

// Whatever took the scratch name after our file was written there is not
// published, and is left as it is.
TEST_F(PublishTest, AReplacedScratchFileIsNotPublished) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> replace;
    std::vector<std::string> names;  // the directory afterwards
    std::string at_scratch;          // what the scratch name holds then
  };
  const Case cases[] = {
      {"another file moved over it",
       [](const TempDir& d) {
         d.WriteFile("theirs", "their bytes");
         fs::rename(d.Sub("theirs"), d.Sub(kScratch));
       },
       {kScratch}, "their bytes"},
      {"a link to our file, moved away",
       [](const TempDir& d) {
         fs::rename(d.Sub(kScratch), d.Sub("moved"));
         fs::create_symlink(d.Sub("moved"), d.Sub(kScratch));
       },
       {"moved", kScratch}, "ours"},
      {"gone", [](const TempDir& d) { fs::remove(d.Sub(kScratch)); }, {}, ""},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
      TempDir dir;
      dir.WriteFile(kScratch, "ours");
      platform::FileInfo written;
      ASSERT_EQ(recording_.Stat(dir.path() + "\\" + kScratch, false, &written), kOk);
      c.replace(dir);
      UseMode(&fault_, mode);
      EXPECT_EQ(PublishFile(dir.path() + "\\" + kScratch, written, dir.path() + "\\2.Msg"), kScratchReplaced);
      EXPECT_EQ(dir.Names(), c.names);
      EXPECT_EQ(dir.ReadFile(kScratch), c.at_scratch);
      UseMode(&fault_, kModes[0]);
    }
  }
}

// Replaced between the look and the rename: the rename moves their file
// to the name, and no message may stay there.
TEST_F(PublishTest, AScratchFileReplacedDuringTheRenameIsNotPublished) {
  const platform::FileInfo written = WriteScratch("ours");
  recording_.before_rename_new = [&](const std::string&) {
    dir_.WriteFile("theirs", "their bytes");
    std::filesystem::rename(dir_.Sub("theirs"), dir_.Sub(kScratch));
  };
  EXPECT_EQ(PublishFile(Path(kScratch), written, Path("2.Msg")), kScratchReplaced);
  EXPECT_FALSE(dir_.Exists("2.msg"));
}

TEST_F(PublishTest, HoldsFileOnlyForTheRegularFileOfThatSizeAndChecksum) {
  const std::string bytes = "hello world";
  dir_.WriteFile("2.msg", bytes);
  dir_.MakeDir("3.msg");
  std::filesystem::create_symlink(dir_.Sub("2.msg"), dir_.Sub("4.msg"));
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  struct Case {
    const char* name;
    const char* file;
    uint32_t size;
    uint32_t checksum;
    bool holds;
  };
  const Case cases[] = {
      {"the file", "2.msg", size, Crc(bytes), true},
      {"a byte longer", "2.msg", size + 1, Crc(bytes + std::string(1, '\0')), false},
      {"a byte shorter", "2.msg", size - 1, Crc(bytes.substr(0, size - 1)), false},
      {"another checksum", "2.msg", size, Crc(bytes) ^ 1, false},
      {"missing", "5.msg", size, Crc(bytes), false},
      {"a directory", "3.msg", 0, 0, false},
      {"a link to the file", "4.msg", size, Crc(bytes), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileInfo info;
    EXPECT_EQ(HoldsFile(Path(c.file), c.size, c.checksum, &info), c.holds);
  }
}

// A run killed between the two steps of a fallback left both names: the
// next run recognises its own file under the name (a second name, or a
// copy, whole or cut short) and finishes; another program's file there is
// left alone.
TEST_F(PublishTest, FinishPublishingCompletesWhatAFallbackLeftHalfDone) {
  namespace fs = std::filesystem;
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 13 + i / 97));
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> leave;  // what the kill left at 2.msg
    bool finished;
  };
  const Case cases[] = {
      {"the second name given", [](const TempDir& d) { fs::create_hard_link(d.Sub(kScratch), d.Sub("2.msg")); }, true},
      {"a whole copy", [&](const TempDir& d) { d.WriteFile("2.msg", bytes); }, true},
      {"a copy cut short", [&](const TempDir& d) { d.WriteFile("2.msg", bytes.substr(0, 40000)); }, true},
      {"an empty copy", [](const TempDir& d) { d.WriteFile("2.msg", ""); }, true},
      {"another program's file", [](const TempDir& d) { d.WriteFile("2.msg", "their bytes"); }, false},
      {"nothing", [](const TempDir&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile(kScratch, bytes);
    platform::FileInfo written;
    ASSERT_EQ(recording_.Stat(dir.path() + "\\" + kScratch, false, &written), kOk);
    c.leave(dir);
    const bool had_name = dir.Exists("2.msg");
    const std::string before = had_name ? dir.ReadFile("2.msg") : "";
    recording_.log.clear();
    bool finished = !c.finished;
    ASSERT_EQ(FinishPublishing(dir.path() + "\\" + kScratch, written, dir.path() + "\\2.msg",
                               static_cast<uint32_t>(bytes.size()), Crc(bytes), &finished),
              kOk);
    EXPECT_EQ(finished, c.finished);
    if (c.finished) {
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"2.msg"});
      EXPECT_EQ(dir.ReadFile("2.msg"), bytes);
    } else {
      EXPECT_EQ(dir.ReadFile(kScratch), bytes);
      EXPECT_EQ(dir.Exists("2.msg"), had_name);
      if (had_name) {
        EXPECT_EQ(dir.ReadFile("2.msg"), before);
      }
    }
  }
}

TEST_F(PublishTest, ProbeRenameAnswersAndLeavesNothing) {
  const std::string stem = "vt00abcd";
  struct Case {
    const char* name;
    const char* leftover;  // a probe file of an earlier, killed run; "" none
    bool no_rename_new;  // RenameNew answers kInvalidFunction
    const char* directory;  // below the test directory
    Status expected;
  };
  const Case cases[] = {
      {"renames without replacing", "", false, "", kOk},
      {"gives second names instead", "", true, "", kOk},
      {"the second probe name left over", ".tp1", false, "", kOk},
      {"the first probe name left over", ".tp0", false, "", kOk},
      {"neither", "", true, "", kInvalidFunction},
      {"no directory", "", false, "nowhere\\", kPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (*c.leftover != '\0') dir.WriteFile(stem + c.leftover, "left");
    fault_.no_rename_new = c.no_rename_new;
    fault_.no_links = std::string(c.name) == "neither";
    EXPECT_EQ(ProbeRename(dir.path() + "\\" + c.directory, stem), c.expected);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
    UseMode(&fault_, kModes[0]);
  }
}

}  // namespace
}  // namespace vantor::msgstore
