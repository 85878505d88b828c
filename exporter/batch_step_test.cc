// A batch of messages as one step: a name that another program takes
// between the journal's flush and the rename, a node that changes one
// message's records between a crash and the recovery, a termination
// request in the middle of a batch, and a message that drops out under the
// hold. Each on a site of four outbound messages (2, 4, 7 with an attached
// file, 9), in one batch.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/exporter_run.h"
#include "msgstore/scratch_names.h"
#include "sharedio/journal.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/exporter/journal_fixture.h"
#include "testing/exporter/site.h"
#include "testing/platform/crash_states.h"
#include "testing/platform/fault_env.h"

namespace vantor::exporter {
namespace {

using platform::FaultEnv;
using Op = platform::FaultEnv::Op;
using Kind = platform::FaultEnv::FileChange::Kind;
using testing::Finished;
using testing::IsJournal;
using testing::IsScratch;
using testing::Left;
using testing::Output;
using platform::ReadBytes;
using testing::Site;
using platform::WriteBytes;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string NameOf(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The subject of each netmail file, by its number.
std::map<int, std::string> Subjects(const Site& site) {
  std::map<int, std::string> out;
  for (const auto& [number, path] : site.Netmail()) out[number] = testing::NetmailField(ReadBytes(path), 72, 72);
  return out;
}

class BatchStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FirstBatchLimit = MostBatchLimit = msgstore::kScratchSlots;
    site.Write();
    ASSERT_EQ(site.AllOutbound(), (std::vector<int32_t>{2, 4, 7, 9}));
  }
  void TearDown() override { FirstBatchLimit = 1, MostBatchLimit = msgstore::kScratchSlots; }

  // The offset in MAIL.HDR of message n's header record.
  int64_t HeaderOffset(int32_t n) {
    bbsfixture::testing::Image hdr;
    EXPECT_TRUE(bbsfixture::testing::ImageFromBytes(site.base_before().hdr, &hdr));
    const int32_t record = bbsfixture::testing::FindRecord(hdr, 0, n);
    EXPECT_NE(record, 0);
    return hdr.Off(record);
  }

  Site site{testing::SiteShape::kMixed};
};

// A mailer takes the first number between the journal's flush and the
// first rename: the batch goes past it, and the journal names the new
// numbers, flushed, before the next rename.
TEST_F(BatchStepTest, ANameTakenAfterTheJournalSendsTheBatchPastIt) {
  const std::string log = site.dir().Sub("scratch/changes.log");
  const std::string theirs = "a mailer's own file";
  const int status = site.RunInChild([&](FaultEnv& env) {
    env.recorder = [log](const FaultEnv::FileChange& c) { platform::AppendChange(log, c); };
    bool planted = false;
    env.observer = [&, planted](Op op, const std::string& path, const std::string& other) mutable {
      if (op != Op::kRename || planted || !IsScratch(path)) return;
      planted = true;
      WriteBytes(site.NetmailDir() + "/" + Lower(NameOf(other)), theirs);
    };
  });
  ASSERT_EQ(status, 0);
  const std::map<int, std::string> subjects = Subjects(site);
  const std::map<int, std::string> want = {{3, "Re: Welcome"}, {4, "News"}, {5, "Report"}, {6, "Last"}};
  ASSERT_EQ(subjects.size(), 5u);
  EXPECT_EQ(ReadBytes(site.NetmailDir() + "/2.msg"), theirs);
  for (const auto& [number, subject] : want) EXPECT_EQ(subjects.at(number), subject) << number;
  site.ExpectBase(site.Model(site.AllOutbound()));

  // The journal's second revision, flushed, comes between the rename that
  // found the name taken and the first rename that numbered a message.
  const std::vector<FaultEnv::FileChange> record = platform::ReadChanges(log);
  std::set<platform::Handle> journal;
  std::string image;
  size_t amended = 0, amend_flushed = 0, first_rename = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    const FaultEnv::FileChange& c = record[i];
    if ((c.kind == Kind::kCreate || c.kind == Kind::kOpen) && IsJournal(c.path)) journal.insert(c.handle);
    if (c.kind == Kind::kWrite && journal.count(c.handle) != 0 && first_rename == 0) {
      if (image.size() < c.offset + c.bytes.size()) image.resize(c.offset + c.bytes.size());
      image.replace(static_cast<size_t>(c.offset), c.bytes.size(), c.bytes);
      if (c.offset >= 4096) amended = i;
    }
    if (c.kind == Kind::kCommit && journal.count(c.handle) != 0 && amended != 0 && amend_flushed == 0) {
      amend_flushed = i;
    }
    if (c.kind == Kind::kRename && IsScratch(c.path) && first_rename == 0 &&
        Lower(c.other).find(".msg") != std::string::npos) {
      first_rename = i;
    }
  }
  ASSERT_NE(amended, 0u) << "the journal was not written again";
  EXPECT_LT(amended, amend_flushed);
  EXPECT_LT(amend_flushed, first_rename);
  EXPECT_EQ(NameOf(record[first_rename].other), "3.msg");
  testing::Journal first;
  sharedio::JournalRecord whole;
  ASSERT_TRUE(testing::DecodeJournal(std::vector<uint8_t>(image.begin(), image.end()), &first, &whole));
  ASSERT_EQ(whole.groups.size(), 4u);
  for (size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(NameOf(whole.groups[g].placements.front().name), std::to_string(3 + g) + ".msg");
  }
}

// A termination request while a batch is written: nothing more is
// prepared, what was prepared is committed, and the run ends with 128 + 15.
TEST_F(BatchStepTest, ATerminationRequestCommitsWhatWasPreparedAndPreparesNoMore) {
  struct Case {
    const char* name;
    int first, most;
    int exported;
  } cases[] = {{"a batch of one", 1, 1, 1}, {"one batch of all", 32, 32, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.Restore("pristine");
    FirstBatchLimit = c.first;
    MostBatchLimit = c.most;
    std::string out;
    const int status = site.RunInChild(
        [](FaultEnv& env) {
          bool sent = false;
          env.observer = [sent](Op op, const std::string& path, const std::string&) mutable {
            if (sent || op != Op::kCreateNew || !IsScratch(path)) return;
            sent = true;
            ::raise(SIGTERM);
          };
        },
        &out);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(out, Output({}, c.exported) +
                       "   Interrupted by SIGTERM: the run stopped after its current message.\n");
    const std::vector<int32_t> all = site.AllOutbound();
    const std::vector<int32_t> done(all.begin(), all.begin() + c.exported);
    site.ExpectBase(site.Model(done));
    EXPECT_EQ(site.NetmailCount(), static_cast<size_t>(c.exported));
    EXPECT_TRUE(site.ScratchOnDisk().empty());

    const platform::ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    site.ExpectExported(site.AllOutbound(), {});
  }
}

// A node changes one message's text after it was prepared and before the
// hold: under the hold it drops out of the batch with its line, its
// scratch file goes, the others are exported, and the next run takes it.
TEST_F(BatchStepTest, AMessageChangedBeforeTheHoldDropsOutOfTheBatch) {
  struct Case {
    const char* name;
    int32_t changed;
    const char* text;  // of its own, to change one byte of
  } cases[] = {{"the last message", 9, "bye"}, {"a message in the middle", 4, "News:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.Restore("pristine");
    const std::string original = ReadBytes(site.Msg());
    const size_t at = original.find(c.text);
    ASSERT_NE(at, std::string::npos);
    const char node = '#';
    std::string out;
    const int status = site.RunInChild(
        [&](FaultEnv& env) {
          bool done = false;
          env.observer = [&, done](Op op, const std::string& path, const std::string&) mutable {
            if (done || op != Op::kCreateNew || !IsScratch(path)) return;
            done = true;
            // One byte, in place, as a node writes a text block.
            const int fd = ::open(site.Msg().c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::pwrite(fd, &node, 1, static_cast<off_t>(at)) != 1) ::_exit(120);
            ::close(fd);
          };
        },
        &out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, Output({Left(c.changed, "the BBS changed it while it was being exported; the next run takes it")},
                          3));
    EXPECT_EQ(site.NetmailCount(), 3u);
    EXPECT_TRUE(site.ScratchOnDisk().empty());
    std::vector<int32_t> others;
    for (int32_t n : site.AllOutbound()) {
      if (n != c.changed) others.push_back(n);
    }
    testing::BaseImage want = site.Model(others);
    want.msg[at] = node;
    site.ExpectBase(want);
    site.ExpectConsistent(site.local() + 1);

    // The node puts the text back; the next run exports it.
    std::string now = ReadBytes(site.Msg());
    now[at] = original[at];
    WriteBytes(site.Msg(), now);
    const platform::ProcessResult r = site.Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Output({}, 1));
    EXPECT_EQ(site.NetmailCount(), 4u);
    site.ExpectConsistent(site.local());
  }
}

}  // namespace
}  // namespace vantor::exporter
