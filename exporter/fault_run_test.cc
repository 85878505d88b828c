// Whole export runs on fixture installations under injected faults: the
// n-th read, write, flush, rename, create or close fails, for every n a
// clean run reaches; the disk fills up at every write; every read comes
// short; an open is denied once, or several times in a row. Each faulted
// run must end by itself with a status the program documents, and the
// clean run after it must finish the export: every outbound message sent
// as a whole netmail (twice only where a documented window allows it), the
// base exactly as the deletions make it and sound by the checker, and no
// scratch file, journal, VANTOR.TMP or partial message left.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/exporter/site.h"
#include "exporter/exporter_run.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/fault_env.h"
#include "platform/status.h"

namespace vantor::exporter {
namespace {

using platform::FaultEnv;
using Op = platform::FaultEnv::Op;
using platform::ReadBytes;
using testing::Site;
using testing::SiteShape;

// A faulted run that takes longer than this hangs. A clean run takes a
// fraction of a second, also under the sanitizers; the sharing retries
// of a denied open wait some seconds at most.
constexpr int kTimeLimitSeconds = 60;

// Faulted runs that fail their checks before a sweep stops, so that a
// broken build reports a few readable cases rather than every call.
constexpr int kFailuresShown = 3;

// Every call of a clean run, in order, with the path it names.
struct Census {
  std::vector<std::pair<Op, std::string>> calls;
  std::array<int, static_cast<int>(Op::kCount)> count{};

  int Count(Op op) const { return count[static_cast<int>(op)]; }
  // The path of the call of op that follows `nth` others of it.
  std::string PathOf(Op op, int nth) const {
    for (const auto& [o, path] : calls) {
      if (o == op && nth-- == 0) return path;
    }
    return "?";
  }
};

// The statuses a run may end with: its own (0, 1, 2, 64 to 78) and the
// run-time stops, whose status is a DOS or run-time error code.
bool DocumentedStatus(int status) {
  static const std::set<int> kStatuses = {
      kExitNormal, kExitHostConfig, kExitSharedFile, kExitUsage, kExitNeedsSysop, kExitNoBbs,
      kExitBaseHeld, kExitNoOutput, kExitBusy, kExitNoConfig,
      kInvalidFunction, kFileNotFound, kPathNotFound, kTooManyOpenFiles, kAccessDenied,
      kInvalidHandle, kNotEnoughMemory, kWriteFault, kReadFault, kGeneralFailure,
      kSharingViolation, kLockViolation, kSharingBufferExceeded, kFileExists, kCannotMakeEntry,
      kReadPastEnd, kDiskFull, kFileNotOpen, kHeapOverflow};
  return kStatuses.count(status) > 0;
}

std::string Describe(int status) {
  if (status == Site::kHung) return "no end within " + std::to_string(kTimeLimitSeconds) + " s (a hang)";
  if (status == 125) return "RunExporter returned";
  if (status > 128) return "signal " + std::to_string(status - 128) + " (a crash)";
  return "status " + std::to_string(status);
}

// What the faulted runs of a sweep came to.
struct Tally {
  int runs = 0;
  std::map<int, int> statuses;  // exit status of the faulted run -> runs
  int duplicates = 0;           // netmail files beyond the first of a message
  std::vector<std::string> duplicated_after;
  int failed = 0;
};

class FaultRunTest : public ::testing::TestWithParam<SiteShape> {
 protected:
  void SetUp() override {
    site_.reset(new Site(GetParam()));
    site_->Write();
    if (HasFatalFailure()) return;
    TakeCensus();
  }

  void TearDown() override {
    if (tally_.runs == 0) return;
    std::string statuses;
    for (const auto& [status, runs] : tally_.statuses) {
      statuses += " " + std::to_string(status) + ":" + std::to_string(runs);
    }
    std::printf("%d faulted runs; their statuses (status:runs)%s; %d duplicate netmail files\n", tally_.runs,
                statuses.c_str(), tally_.duplicates);
    for (const std::string& d : tally_.duplicated_after) std::printf("  duplicate after %s\n", d.c_str());
  }

  // A clean run in a child, traced call by call, then the state put back.
  void TakeCensus() {
    const std::string trace_path = site_->RunDir() + "/../scratch/census";
    std::string out;
    const int status = site_->RunInChild(
        [&](FaultEnv& env) {
          const int fd = ::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          env.observer = [fd](Op op, const std::string& path, const std::string&) {
            const std::string line = std::to_string(static_cast<int>(op)) + "\t" + path + "\n";
            if (::write(fd, line.data(), line.size()) < 0) ::_exit(124);
          };
        },
        &out, kTimeLimitSeconds);
    ASSERT_EQ(status, 0) << Describe(status) << "\n" << out;
    clean_out_ = out;
    ASSERT_EQ(clean_out_, testing::Output({}, static_cast<int>(site_->outbound().size())));
    site_->ExpectExported(site_->AllOutbound(), {});
    clean_numbers_.clear();
    for (const auto& [number, path] : testing::NetmailFiles(site_->NetmailDir())) {
      clean_numbers_[number] = site_->NetmailOf(ReadBytes(path))->number;
    }
    std::istringstream in(ReadBytes(trace_path));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      const Op op = static_cast<Op>(std::stoi(line.substr(0, tab)));
      census_.calls.emplace_back(op, line.substr(tab + 1));
      ++census_.count[static_cast<int>(op)];
    }
    site_->Restore("pristine");
    std::string counts;
    for (int op = 0; op < static_cast<int>(Op::kCount); ++op) {
      if (census_.count[op] > 0) counts += " " + std::string(testing::OpName(static_cast<Op>(op))) + " " + std::to_string(census_.count[op]);
    }
    std::printf("a clean run's calls:%s\n", counts.c_str());
  }

  // "Read #12 of C:\SLBBS\MSGS\MAIL.HDR"
  std::string Name(Op op, int nth) const {
    return std::string(testing::OpName(op)) + " #" + std::to_string(nth) + " of " + census_.PathOf(op, nth);
  }

  // One faulted run from the pristine state, then a clean run; checks both
  // and the state the clean run leaves. False when a check failed.
  // `check` sees the faulted run's status and output.
  bool RunFaulted(const std::string& label, const std::function<void(FaultEnv&)>& setup,
                  const std::function<void(int, const std::string&)>& check = nullptr) {
    SCOPED_TRACE(label);
    const int before = FailureCount();
    site_->Restore("pristine");
    ++tally_.runs;
    std::string out;
    // On the fake clock, so that the pauses of the error reports and the
    // waits between retries cost no time.
    const int status = site_->RunInChild(
        [&](FaultEnv& env) {
          env.fake_clock = true;
          setup(env);
        },
        &out, kTimeLimitSeconds);
    ++tally_.statuses[status];
    // VANTOR_SHOW_FAULTED=1 shows what each faulted run said.
    if (std::getenv("VANTOR_SHOW_FAULTED") != nullptr) {
      std::printf("--- %s: %s\n%s", label.c_str(), Describe(status).c_str(), out.c_str());
    }
    EXPECT_TRUE(DocumentedStatus(status)) << "the faulted run ended with " << Describe(status) << "\n" << out;
    if (check) check(status, out);
    std::string clean;
    const int after = site_->RunInChild([](FaultEnv&) {}, &clean, kTimeLimitSeconds);
    EXPECT_EQ(after, 0) << "the clean run after it ended with " << Describe(after) << "\n" << clean;
    ExpectFinished(label);
    const bool ok = FailureCount() == before;
    if (!ok) ++tally_.failed;
    return ok;
  }

  // The end state of an export that the clean run finished: every outbound
  // message sent as a whole netmail at least once, the base as the
  // deletions make it in the order the messages were numbered, nothing
  // else left.
  void ExpectFinished(const std::string& label) {
    std::map<int32_t, int> sent;
    std::vector<int32_t> order;  // deleted with its last netmail
    for (const auto& [number, path] : testing::NetmailFiles(site_->NetmailDir())) {
      const std::string bytes = ReadBytes(path);
      const testing::ExpectedExport* o = site_->NetmailOf(bytes);
      if (o == nullptr) {
        ADD_FAILURE() << path << " is no whole netmail of an outbound message (" << bytes.size() << " bytes)";
        continue;
      }
      EXPECT_EQ(testing::CompareNetmail(bytes, testing::EncodeNetmail(o->netmail)), "") << path;
      ++sent[o->number];
      order.erase(std::remove(order.begin(), order.end(), o->number), order.end());
      order.push_back(o->number);
    }
    for (const testing::ExpectedExport& o : site_->outbound()) {
      EXPECT_GE(sent[o.number], 1) << "message " << o.number << " was lost";
      if (sent[o.number] > 1) {
        tally_.duplicates += sent[o.number] - 1;
        tally_.duplicated_after.push_back(label + ": message " + std::to_string(o.number));
      }
    }
    std::set<std::string> erased;
    site_->ExpectBase(site_->Model(order, &erased));
    site_->ExpectOtherFiles(erased);
    site_->ExpectConsistent(site_->local());
  }

  // Fails the n-th call of op with code, for every n that a clean run
  // reaches.
  void SweepFailures(Op op, Status code) {
    for (int n = 0; n < census_.Count(op) && tally_.failed < kFailuresShown; ++n) {
      RunFaulted(Name(op, n) + " fails with " + std::to_string(code),
                 [&](FaultEnv& env) { env.FailNext(op, code, 1, n); });
    }
  }

  static int FailureCount() {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
  }

  std::unique_ptr<Site> site_;
  Census census_;
  std::string clean_out_;
  std::map<int, int32_t> clean_numbers_;
  Tally tally_;
};

TEST_P(FaultRunTest, AFailedReadAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kRead), 0);
  SweepFailures(Op::kRead, kReadFault);
}

TEST_P(FaultRunTest, AFailedWriteAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kWrite), 0);
  SweepFailures(Op::kWrite, kWriteFault);
}

// Flushes of a file's data and of a directory's entries.
TEST_P(FaultRunTest, AFailedFlushAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kCommit), 0);
  ASSERT_GT(census_.Count(Op::kCommitDirectory), 0);
  SweepFailures(Op::kCommit, kWriteFault);
  SweepFailures(Op::kCommitDirectory, kGeneralFailure);
}

// Rename and RenameNew (the numbering of each netmail) both count as
// renames.
TEST_P(FaultRunTest, AFailedRenameAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kRename), 0);
  SweepFailures(Op::kRename, kAccessDenied);
  SweepFailures(Op::kRename, kWriteFault);
}

TEST_P(FaultRunTest, AFailedCreateAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kCreate) + census_.Count(Op::kCreateNew), 0);
  SweepFailures(Op::kCreate, kAccessDenied);
  SweepFailures(Op::kCreateNew, kAccessDenied);
  SweepFailures(Op::kCreateNew, kCannotMakeEntry);
}

TEST_P(FaultRunTest, AFailedCloseAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kClose), 0);
  SweepFailures(Op::kClose, kGeneralFailure);
}

// From write n on the disk is full: write n stores half of its bytes, the
// later ones none.
TEST_P(FaultRunTest, TheDiskFillsUpAtAnyWrite) {
  ASSERT_GT(census_.Count(Op::kWrite), 0);
  for (int n = 0; n < census_.Count(Op::kWrite) && tally_.failed < kFailuresShown; ++n) {
    RunFaulted("the disk is full from " + Name(Op::kWrite, n), [&](FaultEnv& env) { env.DiskFullAt(n); });
  }
}

// Reads that deliver fewer bytes than asked are no error: such a run does
// what a clean run does.
TEST_P(FaultRunTest, ShortReadsChangeNothing) {
  for (uint32_t k : {1u, 3u, 17u, 512u}) {
    SCOPED_TRACE("every read delivers at most " + std::to_string(k) + " bytes");
    site_->Restore("pristine");
    std::string out;
    const int status = site_->RunInChild([&](FaultEnv& env) { env.read_limit = k; }, &out, kTimeLimitSeconds);
    EXPECT_EQ(status, 0) << Describe(status);
    EXPECT_EQ(out, clean_out_);
    site_->ExpectExported(site_->AllOutbound(), clean_numbers_);
    if (HasFailure()) break;
  }
}

// The n-th open is denied once, or several times in a row: the sharing
// retries ride out what they retry, and anything else ends as a failure
// that the next run makes good.
TEST_P(FaultRunTest, AnOpenDeniedAtAnyCall) {
  ASSERT_GT(census_.Count(Op::kOpen), 0);
  for (int times : {1, 3, 20}) {
    for (int n = 0; n < census_.Count(Op::kOpen) && tally_.failed < kFailuresShown; ++n) {
      RunFaulted(Name(Op::kOpen, n) + " is denied " + std::to_string(times) + " times",
                 [&](FaultEnv& env) { env.FailNext(Op::kOpen, kAccessDenied, times, n); });
    }
  }
}

// A file that the sharing retries serve: the BBS's shared data files,
// whose nodes lock them. The netmail scratch file is this run's own, which
// no other program has open, so a refusal there is a plain failure.
bool Retried(const std::string& path) {
  const std::string name = testing::Upper(testing::BaseName(path));
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return ext == ".HDR" || ext == ".MBR" || (ext == ".MSG" && path.find("MSGS") != std::string::npos) ||
         name == "USER.SL2" || name == "ALIAS.SL2" || name == "SUBBOARD.SL2";
}

// The n-th read or write is refused a few times in a row, as a node's lock
// or share mode refuses it, then let through: on the files the sharing
// retries serve the run does what a clean run does.
TEST_P(FaultRunTest, ARefusedTransferIsWaitedOut) {
  struct Refusal {
    Op op;
    Status code;
    int times;
  } refusals[] = {{Op::kRead, kLockViolation, 1}, {Op::kRead, kAccessDenied, 5},
                  {Op::kWrite, kLockViolation, 1}, {Op::kWrite, kAccessDenied, 5}};
  int waited_out = 0;
  for (const Refusal& r : refusals) {
    for (int n = 0; n < census_.Count(r.op) && tally_.failed < kFailuresShown; ++n) {
      const bool retried = Retried(census_.PathOf(r.op, n));
      waited_out += retried;
      RunFaulted(Name(r.op, n) + " is refused " + std::to_string(r.times) + " times with " + std::to_string(r.code),
                 [&](FaultEnv& env) { env.FailNext(r.op, r.code, r.times, n); },
                 [&](int status, const std::string& out) {
                   if (!retried) return;
                   EXPECT_EQ(status, 0) << Describe(status);
                   EXPECT_EQ(out, clean_out_);
                 });
    }
  }
  EXPECT_GT(waited_out, 0);
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultRunTest, ::testing::Values(SiteShape::kMixed, SiteShape::kReplyChain),
                         [](const ::testing::TestParamInfo<SiteShape>& info) {
                           return std::string(info.param == SiteShape::kMixed ? "Mixed" : "ReplyChain");
                         });

}  // namespace
}  // namespace vantor::exporter
