// The finish of an interrupted step on a BBS in use: a node's post after
// the kill (the case that once sent a message twice), a new message that a
// node gives the freed number and record, a message a node edits before its
// removal is finished (held for the sysop, never exported again), a netmail
// directory that is not the one the step wrote into, the rename's fallbacks
// cut between their two steps, scratch files on a file system that keeps
// no owners, and a journal that could be neither written nor removed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/export_status.h"
#include "exporter/exporter_run.h"
#include "exporter/held_messages.h"
#include "msgstore/scratch_names.h"
#include "testing/bbsfixture/bbs_node.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/journal_fixture.h"
#include "testing/exporter/site.h"
#include "testing/platform/fault_env.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using bbsfixture::Line;
using platform::FaultEnv;
using Op = platform::FaultEnv::Op;
using testing::Call;
using testing::Finished;
using testing::IsJournal;
using testing::IsScratch;
using platform::ReadBytes;
using testing::Site;
using testing::Upper;
using platform::WriteBytes;

// The held messages' list beside the base, in whatever case it was
// created; "" none.
std::string HeldOnDisk(const Site& site) {
  for (const auto& e : fs::directory_iterator(site.BaseDir())) {
    if (Upper(e.path().filename().string()) == kHeldName) return e.path().string();
  }
  return "";
}

// Netmail files by subject.
std::map<std::string, int> SentBySubject(const Site& site) {
  std::map<std::string, int> out;
  for (const auto& [number, path] : site.Netmail()) ++out[testing::NetmailField(ReadBytes(path), 72, 72)];
  return out;
}

// The calls of a clean run of the site, the site put back as it was.
std::vector<Call> Calls(Site& site) {
  int status = -1;
  std::vector<Call> calls = site.Trace(&status);
  EXPECT_EQ(status, 0);
  site.Restore("pristine");
  return calls;
}

// The n-th call (from 0) that numbers a netmail: a scratch file renamed, or
// linked, onto a *.msg name.
const Call* Numbering(const std::vector<Call>& calls, int n) {
  for (const Call& c : calls) {
    if ((c.op == Op::kRename || c.op == Op::kLink) && IsScratch(c.path) &&
        Upper(c.other).find(".MSG") != std::string::npos && n-- == 0) {
      return &c;
    }
  }
  return nullptr;
}

void Kill(Site& site, const Call& c, const std::function<void(FaultEnv&)>& also = nullptr) {
  ASSERT_EQ(site.RunInChild([&](FaultEnv& env) {
              if (also) also(env);
              env.CrashAt(c.op, c.nth);
            }),
            FaultEnv::kCrashStatus)
      << "the run did not reach " << c.Label();
}

class InterruptedStepTest : public ::testing::Test {
 protected:
  void TearDown() override { FirstBatchLimit = 1, MostBatchLimit = msgstore::kScratchSlots; }

  // Messages 1 (local), 2 and 3 (outbound), 4 (local); one batch.
  void TwoOutbound() {
    site.mail().AddMessage("SYSOP", "SYSOP", "one", {Line("local")}).number = 1;
    site.Outbound("Ann Smith", "two", {Line("a@example.com"), Line("hello")}, 2);
    site.Outbound("Bob Jones", "three", {Line("b@example.com"), Line("there")}, 3);
    site.mail().AddMessage("SYSOP", "SYSOP", "four", {Line("local")}).number = 4;
    site.Write();
    FirstBatchLimit = MostBatchLimit = msgstore::kScratchSlots;
  }

  // Each of the two netmails once, the base consistent, nothing left.
  void ExpectBothOnce() {
    EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"three", 1}}));
    site.ExpectConsistent(2);
    EXPECT_TRUE(site.ScratchOnDisk().empty());
    EXPECT_EQ(site.JournalOnDisk(), "");
  }

  bbsfixture::BbsNode Node() {
    bbsfixture::BbsNode node(site.NodeFiles());
    node.use_locks = false;
    return node;
  }

  Site site;
};

// Killed right after message 2's netmail got its final name; a node posts
// to MAIL, which changes the subboard's counts. The next run finishes the
// step, the one after has nothing to do: each netmail once, both 0.
TEST_F(InterruptedStepTest, APostAfterTheKillNeitherStopsTheFinishNorSendsAMessageTwice) {
  TwoOutbound();
  const std::vector<Call> calls = Calls(site);
  const Call* second = Numbering(calls, 1);
  ASSERT_NE(second, nullptr);
  Kill(site, *second);
  ASSERT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}}));
  bbsfixture::NodePost post;
  post.subject = "posted after the kill";
  bbsfixture::BbsNode node = Node();
  ASSERT_TRUE(node.Post(post)) << node.error();

  const platform::ProcessResult first = site.Run();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, testing::Output({Finished(2), Finished(3)}, 0));
  const platform::ProcessResult again = site.Run();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, testing::Output({}, 0));
  EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"three", 1}}));
  EXPECT_EQ(site.JournalOnDisk(), "");
  EXPECT_TRUE(site.ScratchOnDisk().empty());
  site.ExpectConsistent(3);
}

// Killed after all its writes to the base, before the journal ended; a
// node then posts outbound mail, which gets the freed record, the freed
// number and, as the builder gives them, the freed thread key. It is a new
// message: exported as any other, never taken for the one sent.
TEST_F(InterruptedStepTest, ANewMessageWithTheFreedNumberAndRecordIsExported) {
  site.mail().AddMessage("SYSOP", "SYSOP", "one", {Line("local")}).number = 1;
  site.Outbound("Ann Smith", "two", {Line("a@example.com"), Line("hello")}, 2);
  site.Write();
  const std::vector<Call> calls = Calls(site);
  // The journal's last write before its removal: the one that ends it.
  const Call* end = nullptr;
  for (const Call& c : calls) {
    if (c.op == Op::kWrite && IsJournal(c.path)) end = &c;
  }
  ASSERT_NE(end, nullptr);
  Kill(site, *end);
  ASSERT_NE(site.JournalOnDisk(), "");
  bbsfixture::testing::Image hdr;
  ASSERT_TRUE(bbsfixture::testing::LoadShared(site.Hdr(), &hdr));
  const int32_t freed = bbsfixture::testing::ReadHeader(hdr, hdr.I32(bbsfixture::fmt::kFreeHead)).rec;

  bbsfixture::NodePost post;
  post.from = "Node User";
  post.to = "UUCP";
  post.subject = "a new one";
  post.mail_kind = bbsfixture::kMailOutbound;
  post.lines = {Line("c@example.com"), Line("new")};
  int32_t number = 0;
  bbsfixture::BbsNode node = Node();
  ASSERT_TRUE(node.Post(post, &number)) << node.error();
  ASSERT_EQ(number, 2);
  ASSERT_TRUE(bbsfixture::testing::LoadShared(site.Hdr(), &hdr));
  ASSERT_EQ(bbsfixture::testing::FindRecord(hdr, 0, 2), freed) << "the post took the freed record";

  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"a new one", 1}}));
  site.ExpectConsistent(1);
  EXPECT_EQ(HeldOnDisk(site), "");
}

// A user edits a message whose netmail went out before its removal was
// finished. It stays in the base, named in VANTOR.HLD, and no later run
// exports it again, whatever it does, until the sysop removes the list.
TEST_F(InterruptedStepTest, AMessageEditedBeforeItsRemovalIsHeldForTheSysop) {
  TwoOutbound();
  const std::vector<Call> calls = Calls(site);
  const Call* first = Numbering(calls, 0);
  ASSERT_NE(first, nullptr);
  Kill(site, *first);
  std::string hdr = ReadBytes(site.Hdr());
  bbsfixture::testing::Image image;
  ASSERT_TRUE(bbsfixture::testing::ImageFromBytes(hdr, &image));
  const int32_t record = bbsfixture::testing::FindRecord(image, 0, 3);
  hdr[static_cast<size_t>(image.Off(record) + bbsfixture::fmt::kSubject + 1)] = 'T';  // "three" -> "Three"
  WriteBytes(site.Hdr(), hdr);

  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
  EXPECT_NE(r.out.find("   Message 3: its netmail went out, but a node changed the message before its removal"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(Finished(2)), std::string::npos) << r.out;
  EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"three", 1}}));
  const std::string held = HeldOnDisk(site);
  ASSERT_NE(held, "");
  std::vector<HeldMessage> list;
  const std::string bytes = ReadBytes(held);
  ASSERT_TRUE(DecodeHeldMessages(std::vector<uint8_t>(bytes.begin(), bytes.end()), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].number, 3);
  EXPECT_EQ(site.JournalOnDisk(), "");

  // Later runs, also after more batches of their own, leave it.
  site.Outbound("Cid Moe", "five", {Line("c@example.com")});
  bbsfixture::NodePost post;
  post.from = "Cid Moe";
  post.to = "UUCP";
  post.subject = "five";
  post.mail_kind = bbsfixture::kMailOutbound;
  post.lines = {Line("c@example.com")};
  bbsfixture::BbsNode node = Node();
  ASSERT_TRUE(node.Post(post)) << node.error();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("later run " + std::to_string(run));
    const platform::ProcessResult later = site.Run();
    EXPECT_EQ(later.exit_code, kExitNeedsSysop) << later.err;
    EXPECT_NE(later.out.find("   Message 3 left in the base: its netmail went out before"), std::string::npos)
        << later.out;
    EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"three", 1}, {"five", 1}}));
    EXPECT_TRUE(platform::Exists(held));
  }
}

// The netmail directory is not the one the journal's step wrote into: an
// empty one made in its place (a file system not mounted yet), or none. A
// missing scratch file proves nothing there: the journal stays, the line
// names the directory, the scan is skipped, 65. With the directory back,
// the next run finishes the step.
TEST_F(InterruptedStepTest, AnotherNetmailDirectoryOrNoneLeavesTheJournal) {
  TwoOutbound();
  const std::vector<Call> calls = Calls(site);
  const Call* second = Numbering(calls, 1);
  ASSERT_NE(second, nullptr);
  for (const bool make_empty : {true, false}) {
    SCOPED_TRACE(make_empty ? "an empty directory in its place" : "no directory");
    site.Restore("pristine");
    Kill(site, *second);
    const std::string away = site.dir().Sub("netmail-away");
    fs::rename(site.NetmailDir(), away);
    if (make_empty) fs::create_directory(site.NetmailDir());
    const platform::ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
    EXPECT_NE(r.err.find("belongs to a step that wrote into the netmail directory"), std::string::npos)
        << r.err << r.out;
    EXPECT_NE(site.JournalOnDisk(), "");
    if (make_empty) {
      EXPECT_TRUE(site.Netmail().empty());
    }
    fs::remove_all(site.NetmailDir());
    fs::rename(away, site.NetmailDir());
    const platform::ProcessResult back = site.Run();
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"three", 1}}));
    EXPECT_EQ(site.JournalOnDisk(), "");
  }
}

// A file system without the rename that keeps names: the netmail gets its
// name as a second name, and the scratch name goes once the directory is
// flushed. Killed between the two steps, the next run finishes them; a
// copy (no second names either) cut short is completed.
TEST_F(InterruptedStepTest, ARenameFallbackCutBetweenItsStepsIsFinishedByTheNextRun) {
  TwoOutbound();
  // Killed before the scratch name's erasure that follows the first link.
  ASSERT_EQ(site.RunInChild([](FaultEnv& env) {
              env.no_rename_new = true;
              bool linked = false;
              env.observer = [linked](Op op, const std::string& path, const std::string&) mutable {
                if (op == Op::kLink) linked = true;
                if (linked && op == Op::kErase && IsScratch(path)) ::_exit(FaultEnv::kCrashStatus);
              };
            }),
            FaultEnv::kCrashStatus);
  // Both names stand for the first netmail.
  ASSERT_EQ(site.ScratchOnDisk().size(), 2u);
  ASSERT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}}));
  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(SentBySubject(site), (std::map<std::string, int>{{"two", 1}, {"three", 1}}));
  EXPECT_TRUE(site.ScratchOnDisk().empty());
  EXPECT_EQ(site.JournalOnDisk(), "");

  // A copy cut short: killed before its first netmail's data is written,
  // the finishing run on a file system with neither renames nor links.
  site.Restore("pristine");
  const std::vector<Call> calls = Calls(site);
  const Call* first = Numbering(calls, 0);
  ASSERT_NE(first, nullptr);
  Kill(site, *first);
  auto neither = [](FaultEnv& env) {
    env.no_rename_new = true;
    env.no_links = true;
  };
  ASSERT_EQ(site.RunInChild([&](FaultEnv& env) {
              neither(env);
              bool created = false;
              env.observer = [created](Op op, const std::string& path, const std::string&) mutable {
                if (op == Op::kCreateNew && Upper(path).find(".MSG") != std::string::npos) created = true;
                if (created && op == Op::kWrite && Upper(path).find(".MSG") != std::string::npos) {
                  ::_exit(FaultEnv::kCrashStatus);
                }
              };
            }),
            FaultEnv::kCrashStatus);
  ASSERT_EQ(site.Netmail().size(), 1u) << "the copy was made";
  EXPECT_EQ(ReadBytes(site.Netmail().begin()->second), "") << "and cut before its data";
  std::string finished_out;
  EXPECT_EQ(site.RunInChild(neither, &finished_out), 0) << finished_out;
  ExpectBothOnce();
  for (const auto& [number, path] : site.Netmail()) {
    EXPECT_EQ(SentBySubject(site).size(), 2u);
    EXPECT_GT(ReadBytes(path).size(), 190u) << "a whole netmail";
  }
}

// On a file system that keeps no owners (FAT, SMB) the scratch files
// belong to nobody in particular: ownership is no test of trust for them,
// as it is none for the journal, and the finish goes on.
TEST_F(InterruptedStepTest, ScratchFilesWhereNoOwnersAreKeptAreFinished) {
  TwoOutbound();
  const std::vector<Call> calls = Calls(site);
  const Call* first = Numbering(calls, 0);
  ASSERT_NE(first, nullptr);
  Kill(site, *first);
  ASSERT_EQ(site.ScratchOnDisk().size(), 2u);
  std::string out;
  EXPECT_EQ(site.RunInChild([](FaultEnv& env) { env.no_owners = true; }, &out), 0) << out;
  EXPECT_EQ(out, testing::Output({Finished(2), Finished(3)}, 0));
  ExpectBothOnce();
}

// The journal's write failed at its flush, and its removal failed too: a
// whole record may still be on the disk, so the scratch files it names
// stay, and the run stops there with its base held. The next run finds
// the journal and finishes the step: each netmail once.
TEST_F(InterruptedStepTest, AJournalNeitherWrittenNorRemovedKeepsWhatItNames) {
  TwoOutbound();
  std::string out;
  const int status = site.RunInChild(
      [](FaultEnv& env) {
        bool journal_written = false;
        env.observer = [&env, journal_written](Op op, const std::string& path, const std::string&) mutable {
          if (op == Op::kWrite && IsJournal(path) && !journal_written) {
            journal_written = true;
            env.FailNext(Op::kCommit, kWriteFault);
            env.FailNext(Op::kErase, kAccessDenied);
          }
        };
      },
      &out);
  EXPECT_EQ(status, kExitNoOutput) << out;
  EXPECT_EQ(site.ScratchOnDisk().size(), 2u) << "the journal may still name them";
  ASSERT_NE(site.JournalOnDisk(), "");
  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ExpectBothOnce();
}

}  // namespace
}  // namespace vantor::exporter
