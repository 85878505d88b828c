// One message's export and deletion as one step: the journal's format, and
// whole runs on a fixture installation that end at once (as a SIGKILL ends
// them) before every call that changes a file, that fail at the journal or
// at the numbering, whose journal a node's change or a cut spoils; each
// followed by a clean run of the real vantor. Afterwards every outbound
// message exists as netmail exactly once, the BBS files hold their original
// bytes with exactly the deletions applied, and nothing is left behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "testing/exporter/journal_fixture.h"
#include "exporter/exporter_run.h"
#include "msgstore/scratch_names.h"
#include "testing/exporter/site.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/msgstore/crashmail_peer.h"
#include "platform/env.h"
#include "testing/platform/fault_env.h"
#include "platform/status.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using testing::DecodeJournal;
using testing::EncodeJournal;
using testing::Journal;
using testing::JournalEntry;
using bbsfixture::FileKind;
using bbsfixture::Line;
using platform::FaultEnv;
using Op = platform::FaultEnv::Op;
using platform::ReadBytes;
using platform::WriteBytes;

// --- An installation and runs on it -----------------------------------------

using testing::Call;
using testing::Finished;
using testing::IsJournal;
using testing::IsScratch;
using testing::ExpectedExport;
using testing::Output;
using testing::Site;
using testing::Upper;

// A run without faults in a child, traced: the calls each step makes, and
// the netmail numbers the messages get.
struct Reference {
  std::vector<Call> calls;
  std::map<int, int32_t> numbers;  // netmail number -> message number
  // Per outbound message, in the order of the steps: the index in calls
  // of its scratch's creation, of the journal's creation (a later step's:
  // the journal's write), of the journal's write, of the rename that
  // numbers the netmail, and of the write that marks the journal file as
  // holding none (journal_erase).
  struct Step {
    int32_t number;
    size_t scratch = 0, journal_create = 0, journal_write = 0, publish = 0, journal_erase = 0;
  };
  std::vector<Step> steps;

  const Step& StepOf(int32_t n) const {
    for (const Step& s : steps) {
      if (s.number == n) return s;
    }
    ADD_FAILURE() << "no step for message " << n;
    return steps.front();
  }
};

// Runs the installation once, checks that run and puts it back as it was.
void TakeReference(Site& site, Reference* ref) {
  int status = -1;
  ref->calls = site.Trace(&status);
  ASSERT_EQ(status, 0);
  site.ExpectExported(site.AllOutbound(), {});
  for (const auto& [number, path] : testing::NetmailFiles(site.NetmailDir())) {
    const std::string subject = testing::NetmailField(ReadBytes(path), 72, 72);
    for (const ExpectedExport& o : site.outbound()) {
      if (o.netmail.subject == subject) ref->numbers[number] = o.number;
    }
  }
  // VANTOR_SHOW_TRACE=1 lists the calls, to find a kill point by its name.
  if (std::getenv("VANTOR_SHOW_TRACE") != nullptr) {
    for (const Call& c : ref->calls) std::printf("%s\n", c.Label().c_str());
  }
  size_t next = 0;
  for (size_t i = 0; i < ref->calls.size(); ++i) {
    const Call& c = ref->calls[i];
    if ((c.op == Op::kCreate || c.op == Op::kCreateNew) && IsScratch(c.path)) {
      ASSERT_LT(next, site.outbound().size()) << "more steps than outbound messages";
      ref->steps.push_back(Reference::Step{site.outbound()[next++].number});
      ref->steps.back().scratch = i;
    }
    if (ref->steps.empty()) continue;
    Reference::Step& s = ref->steps.back();
    // The run's journal file is created at its first step and reused: a
    // later step's journal begins with its write, and the step ends with
    // the write that marks the file as holding none.
    if ((c.op == Op::kCreate || c.op == Op::kCreateNew) && IsJournal(c.path)) s.journal_create = i;
    if (c.op == Op::kWrite && IsJournal(c.path)) {
      if (s.publish == 0) {
        s.journal_write = i;
        if (s.journal_create == 0) s.journal_create = i;
      } else {
        s.journal_erase = i;
      }
    }
    if (c.op == Op::kRename && IsScratch(c.path) && !IsScratch(c.other) &&
        Upper(c.other).find(".MSG") != std::string::npos) {
      s.publish = i;
    }
  }
  ASSERT_EQ(ref->steps.size(), site.outbound().size());
  for (const Reference::Step& s : ref->steps) {
    SCOPED_TRACE("message " + std::to_string(s.number));
    ASSERT_TRUE(s.scratch < s.journal_create && s.journal_create <= s.journal_write &&
                s.journal_write < s.publish && s.publish < s.journal_erase)
        << "the step's calls are not in the order scratch, journal, rename, journal ended: " << s.scratch
        << " " << s.journal_create << " " << s.journal_write << " " << s.publish << " " << s.journal_erase;
  }
  site.Restore("pristine");
}

// The messages whose steps ended (journal marked empty) before call `at`.
std::vector<int32_t> DoneBefore(const Reference& ref, size_t at) {
  std::vector<int32_t> done;
  for (const Reference::Step& s : ref.steps) {
    if (s.journal_erase < at) done.push_back(s.number);
  }
  return done;
}

void CrashAt(Site& site, const Call& c) {
  const int status = site.RunInChild([&](FaultEnv& env) { env.CrashAt(c.op, c.nth); });
  ASSERT_EQ(status, FaultEnv::kCrashStatus) << "the run did not reach " << c.Label();
}

// After a kill that left `journal` (whole or not, or none), a clean run
// finishes what the step began and exports the rest.
void ExpectCleanRunFinishes(const Site& site, const Reference& ref, size_t crashed_at) {
  site.KeepAttachedFilesTheJournalNames();
  const std::string journal_path = site.JournalOnDisk();
  Journal journal;
  std::vector<uint8_t> bytes;
  if (!journal_path.empty()) {
    const std::string b = ReadBytes(journal_path);
    bytes.assign(b.begin(), b.end());
  }
  const bool whole = !journal_path.empty() && DecodeJournal(bytes, &journal);
  const std::vector<int32_t> done = DoneBefore(ref, crashed_at);
  std::vector<std::string> lines;
  if (whole) lines.push_back(Finished(journal.msgNumber));
  const int left = static_cast<int>(ref.steps.size() - done.size()) - (whole ? 1 : 0);

  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output(lines, left));
  EXPECT_EQ(r.err, "");
  site.ExpectExported(site.AllOutbound(), ref.numbers);
}

// The whole journal that a kill left beside the base.
void ReadLeftJournal(const Site& site, Journal* j) {
  const std::string path = site.JournalOnDisk();
  ASSERT_NE(path, "") << "no journal was left";
  const std::string raw = ReadBytes(path);
  ASSERT_TRUE(DecodeJournal(std::vector<uint8_t>(raw.begin(), raw.end()), j));
}

// The installation, and one traced run of it (its calls, step by step),
// before each test of the step.
class ExportStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Batches of one: each message's step stands alone in the calls.
    FirstBatchLimit = MostBatchLimit = 1;
    site.Write();
    TakeReference(site, &ref);
  }
  void TearDown() override { FirstBatchLimit = 1, MostBatchLimit = msgstore::kScratchSlots; }

  // A kill before the last step's deletion, and the whole journal it left.
  void KillBeforeLastDeletion(Journal* j) {
    CrashAt(site, ref.calls[ref.steps.back().publish]);
    if (HasFatalFailure()) return;
    ReadLeftJournal(site, j);
  }

  Site site{testing::SiteShape::kMixed};
  Reference ref;
};

// A crash before every call that changes a file, from the first step's
// scratch file to the end of the run: after the scratch write, the
// journal's creation and every write of it, the rename, every write of the
// deletion's changes, the attached file's erasure, the end of the journal,
// whatever lies between the steps, and the journal file's removal at the
// end of the run.
TEST_F(ExportStepTest, AKillBeforeAnyChangeIsMadeWholeByTheNextRun) {

  int with_journal = 0, with_scratch = 0, in_write_back = 0;
  for (size_t i = ref.steps.front().scratch; i < ref.calls.size(); ++i) {
    const Call& c = ref.calls[i];
    SCOPED_TRACE("killed before " + c.Label());
    CrashAt(site, c);
    if (HasFatalFailure()) return;
    with_journal += !site.JournalOnDisk().empty();
    with_scratch += !site.ScratchOnDisk().empty();
    for (const Reference::Step& s : ref.steps) in_write_back += i > s.publish && i < s.journal_erase;
    ExpectCleanRunFinishes(site, ref, i);
    site.Restore("pristine");
  }
  // The kills met every part of the steps.
  EXPECT_GT(with_journal, static_cast<int>(ref.steps.size()));
  EXPECT_GT(with_scratch, static_cast<int>(ref.steps.size()));
  EXPECT_GT(in_write_back, static_cast<int>(ref.steps.size()));
}

// A scratch file without a journal: the kill came before the journal.
TEST_F(ExportStepTest, AScratchFileWithoutJournalIsRemovedAndTheMessageExportedAgain) {
  for (const Reference::Step& s : ref.steps) {
    SCOPED_TRACE("message " + std::to_string(s.number));
    CrashAt(site, ref.calls[s.journal_create]);
    if (HasFatalFailure()) return;
    ASSERT_EQ(site.ScratchOnDisk().size(), 1u);
    // From the second step on, the run's journal file is there, marked as
    // holding no journal.
    if (!site.JournalOnDisk().empty()) {
      const std::string bytes = ReadBytes(site.JournalOnDisk());
      Journal left;
      EXPECT_FALSE(DecodeJournal(std::vector<uint8_t>(bytes.begin(), bytes.end()), &left));
    }
    // The message is whole in the base: the deletion reached no file.
    const testing::BaseImage now = testing::ReadBase(site.Hdr(), site.Msg(), site.Mbr());
    const testing::BaseImage model = site.Model(DoneBefore(ref, s.journal_create));
    EXPECT_EQ(testing::CompareFile("MAIL.HDR", now.hdr, model.hdr), "");
    EXPECT_EQ(testing::CompareFile("MAIL.MSG", now.msg, model.msg), "");
    EXPECT_EQ(testing::CompareFile("MAIL.MBR", now.mbr, model.mbr), "");
    ExpectCleanRunFinishes(site, ref, s.journal_create);
    site.Restore("pristine");
  }
}

// Failures that come back as errors, at the journal or at the numbering:
// the message stays whole in the base with no netmail and no file of its
// step left, the run goes on with the others, and the next run exports it.
TEST_F(ExportStepTest, AStepThatCannotBeJournaledOrNumberedLeavesTheMessage) {
  struct Case {
    const char* name;
    size_t Reference::Step::*at;
    Status code;
    bool journal;  // the line names the journal (else the netmail directory)
  } cases[] = {
      {"journal cannot be created", &Reference::Step::journal_create, kAccessDenied, true},
      {"disk full at the journal's write", &Reference::Step::journal_write, kDiskFull, true},
      {"the rename fails with an I/O error", &Reference::Step::publish, kWriteFault, false},
  };
  for (const Case& c : cases) {
    for (const Reference::Step& s : ref.steps) {
      SCOPED_TRACE(std::string(c.name) + ", message " + std::to_string(s.number));
      const Call& call = ref.calls[s.*(c.at)];
      std::string out;
      const int status = site.RunInChild([&](FaultEnv& env) { env.FailNext(call.op, c.code, 1, call.nth); }, &out);
      // The others went; this one's output could not be made.
      EXPECT_EQ(status, kExitNoOutput);
      const std::string why =
          c.journal ? "the journal " + ref.calls[s.journal_create].path + " could not be written (" +
                          DescribeStatus(c.code) + ")"
                    : "the netmail message could not be written in C:\\NETMAIL (" +
                          std::string(DescribeStatus(c.code)) + ", code " + std::to_string(c.code) + ")";
      EXPECT_EQ(out, Output({"   Message " + std::to_string(s.number) + " left in the base: " + why + "."},
                            static_cast<int>(ref.steps.size()) - 1));
      std::vector<int32_t> others;
      for (int32_t n : site.AllOutbound()) {
        if (n != s.number) others.push_back(n);
      }
      {
        SCOPED_TRACE("after the failed step");
        site.ExpectExported(others, {});
        if (!site.OutboundNumber(s.number).attachment.empty()) {
          EXPECT_TRUE(platform::Exists(site.AttachHost(site.OutboundNumber(s.number).attachment)));
        }
      }
      const platform::ProcessResult r = site.Run();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, Output({}, 1));
      std::vector<int32_t> all = others;
      all.push_back(s.number);
      {
        SCOPED_TRACE("after the next run");
        site.ExpectExported(all, {});
      }
      site.Restore("pristine");
    }
  }
}

// A file that a repair of the base cut short since the kill no longer
// holds a record the step changes: the finish works on the base as it is,
// reads nothing past the end, and writes nothing into the cut file.
TEST_F(ExportStepTest, AFileCutShortSinceTheKillIsNeitherReadPastItsEndNorWritten) {
  const Reference::Step& s = ref.steps.back();
  Journal j;
  KillBeforeLastDeletion(&j);
  if (HasFatalFailure()) return;
  int64_t last = -1;  // the member file's last range
  for (const JournalEntry& e : j.entries) {
    if (e.file == BaseFile::kMember) last = std::max<int64_t>(last, e.offset);
  }
  ASSERT_GE(last, 0) << "the step changes no member record";
  std::string mbr = ReadBytes(site.Mbr());
  mbr.resize(static_cast<size_t>(last));
  WriteBytes(site.Mbr(), mbr);

  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(Finished(s.number)), std::string::npos) << r.out;
  EXPECT_EQ(site.JournalOnDisk(), "");
  EXPECT_EQ(ReadBytes(site.Mbr()), mbr) << "the cut file was written to";
  EXPECT_EQ(site.NetmailCount(), site.AllOutbound().size());
}

// A disk that filled up during the write of a range stored only its first
// part: no node's change, so the next run writes the range again and the
// step ends as any other.
TEST_F(ExportStepTest, ARangeWrittenOnlyInPartIsWrittenAgain) {
  const Reference::Step& s = ref.steps.back();
  Journal j;
  KillBeforeLastDeletion(&j);
  if (HasFatalFailure()) return;
  // A range whose change spans more than one byte; its first changed byte
  // is written, the rest is as before.
  const JournalEntry* hit = nullptr;
  size_t first = 0;
  for (const JournalEntry& e : j.entries) {
    std::vector<size_t> changed;
    for (size_t k = 0; k < e.before.size(); ++k) {
      if (e.before[k] != e.after[k]) changed.push_back(k);
    }
    if (changed.size() >= 2) {
      hit = &e;
      first = changed.front();
      break;
    }
  }
  ASSERT_NE(hit, nullptr) << "no range changes more than one byte";
  const std::string file = hit->file == BaseFile::kHeader ? site.Hdr() : hit->file == BaseFile::kText ? site.Msg() : site.Mbr();
  std::string bytes = ReadBytes(file);
  for (size_t k = 0; k <= first; ++k) bytes[hit->offset + k] = static_cast<char>(hit->after[k]);
  WriteBytes(file, bytes);

  const platform::ProcessResult r = site.Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Output({Finished(s.number)}, 0));
  site.ExpectExported(site.AllOutbound(), ref.numbers);
}

// A journal cut short while it was written: removed with the scratch
// file, and the message exported again, once.
TEST_F(ExportStepTest, ATornJournalIsRemovedAndTheMessageExportedOnce) {
  // The step of the attached file, or the second one.
  const Reference::Step* s = &ref.steps[1];
  for (const Reference::Step& t : ref.steps) {
    if (!site.OutboundNumber(t.number).attachment.empty()) s = &t;
  }
  CrashAt(site, ref.calls[s->publish]);
  if (HasFatalFailure()) return;
  const std::string path = site.JournalOnDisk();
  ASSERT_NE(path, "");
  ASSERT_EQ(site.ScratchOnDisk().size(), 1u);
  const std::string whole = ReadBytes(path);
  site.Save("crashed");
  std::vector<size_t> cuts;
  const size_t stride = std::max<size_t>(1, whole.size() / 48);
  for (size_t n = 0; n < whole.size(); n += n < 64 ? 1 : stride) cuts.push_back(n);
  cuts.push_back(whole.size() - 1);
  for (size_t n : cuts) {
    SCOPED_TRACE("journal cut at " + std::to_string(n) + " of " + std::to_string(whole.size()));
    site.Restore("crashed");
    WriteBytes(site.JournalOnDisk(), whole.substr(0, n));
    // The kill came before the rename: the step had not begun for the base.
    ExpectCleanRunFinishes(site, ref, s->journal_create);
    if (HasFailure()) break;
  }
}

// A run that finishes a journal can be killed too, before any of its own
// changes: the run after it still finishes the step once.
TEST_F(ExportStepTest, AKillWhileAJournalIsFinishedIsMadeWholeByTheNextRun) {
  // Left with the scratch unnumbered, and left after the rename with the
  // write-back half done: each kill point of the finishing run.
  const Reference::Step& s = ref.steps[1];
  const size_t kills[] = {s.publish, (s.publish + s.journal_erase) / 2 + 1};
  for (size_t first : kills) {
    SCOPED_TRACE("first run killed before " + ref.calls[first].Label());
    CrashAt(site, ref.calls[first]);
    if (HasFatalFailure()) return;
    ASSERT_NE(site.JournalOnDisk(), "");
    site.Save("crashed");
    int status = -1;
    const std::vector<Call> finishing = site.Trace(&status);
    ASSERT_EQ(status, 0);
    // The calls of the finishing run up to the journal's erasure.
    size_t end = 0;
    while (end < finishing.size() && !(finishing[end].op == Op::kErase && IsJournal(finishing[end].path))) ++end;
    ASSERT_LT(end, finishing.size());
    for (size_t i = 0; i <= end; ++i) {
      SCOPED_TRACE("finishing run killed before " + finishing[i].Label());
      site.Restore("crashed");
      CrashAt(site, finishing[i]);
      if (HasFatalFailure()) return;
      // The journal stays until the finishing run removes it: whole until
      // the finishing run has ended the step, and then holding none.
      ASSERT_NE(site.JournalOnDisk(), "");
      const std::string left = ReadBytes(site.JournalOnDisk());
      Journal j;
      const bool whole = DecodeJournal(std::vector<uint8_t>(left.begin(), left.end()), &j);
      ExpectCleanRunFinishes(site, ref, whole ? first : s.journal_erase + 1);
    }
    site.Restore("pristine");
  }
}

// The journal is a file in the BBS's directory: a journal that names files
// no step of this installation could have named (written by hand, or by
// anyone who may write there) gets none of them renamed or erased.
TEST(ExportJournalTest, AJournalNamingForeignFilesTouchesNone) {
  struct Case {
    const char* name;
    bool foreign_scratch;  // else a foreign attachment
  } cases[] = {{"a scratch file of another name", true}, {"an attached file elsewhere", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site{testing::SiteShape::kMixed};
    site.Write();
    const std::string victim = site.RunDir() + "/../precious.dat";
    WriteBytes(victim, "not the exporter's");
    Journal j;
    j.msgNumber = 77;
    j.baseName = "MAIL.HDR";
    j.netmail = site.NetmailDir() + "/9.msg";
    j.directory = site.NetmailDirEntry();
    if (c.foreign_scratch) {
      j.scratch = victim;
    } else {
      j.attachment = victim;
    }
    const std::vector<uint8_t> bytes = EncodeJournal(j);
    WriteBytes(site.BaseDir() + "/VANTOR.JNL", std::string(bytes.begin(), bytes.end()));

    const platform::ProcessResult r = site.Run();
    // A journal that cannot be trusted needs the sysop.
    EXPECT_EQ(r.exit_code, kExitNeedsSysop) << r.err;
    EXPECT_EQ(ReadBytes(victim), "not the exporter's");
    EXPECT_NE(r.err.find(c.foreign_scratch ? "which is not one of this installation's scratch files"
                                           : "which is not in the attachment directory"),
              std::string::npos)
        << r.err;
    // Nothing of that step is done, and the scan waits for the sysop.
    EXPECT_NE(site.JournalOnDisk(), "");
    EXPECT_TRUE(testing::NetmailFiles(site.NetmailDir()).empty());
  }
}

}  // namespace
}  // namespace vantor::exporter
