// Power cuts. A run's every change and flush is recorded; from the record
// come the states a power cut could leave under the strict POSIX model
// (see testing/platform/crash_states.h). On each state the next run must
// finish what the cut run began and export the rest: every message exactly
// once as byte-exact netmail, the base equal to the deletions in order
// and consistent, nothing left behind. Installations with attached files,
// shared text and mail through an alias, batches of one, two and many.
//
// The short pass runs in make test; VANTOR_CRASH_STATES=long (make
// crash-states) adds thousands of random subsets to every record.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exporter/exporter_run.h"
#include "msgstore/scratch_names.h"
#include "testing/exporter/site.h"
#include "testing/platform/crash_states.h"
#include "testing/platform/fault_env.h"

namespace vantor::exporter {
namespace {

using platform::CrashState;
using platform::CrashStateCounts;
using platform::FaultEnv;
using testing::Site;
using testing::SiteShape;

bool LongPass() {
  const char* v = std::getenv("VANTOR_CRASH_STATES");
  return v != nullptr && std::string(v) == "long";
}

struct Batches {
  const char* name;
  int first, most;
};

struct Tally {
  int states = 0;
  int bad = 0;
  std::vector<std::string> first_failures;
};

// Runs the site once with the record on, then every state of the record.
void CheckEveryState(SiteShape shape, const Batches& b, Tally* tally) {
  Site site{shape};
  site.Write();
  const std::string log = site.dir().Sub("scratch/changes.log");
  std::remove(log.c_str());
  FirstBatchLimit = b.first;
  MostBatchLimit = b.most;
  const int status = site.RunInChild([&](FaultEnv& env) {
    env.recorder = [log](const FaultEnv::FileChange& c) { platform::AppendChange(log, c); };
  });
  ASSERT_EQ(status, 0) << "the recorded run failed";
  site.ExpectExported(site.AllOutbound(), {});
  const std::vector<FaultEnv::FileChange> record = platform::ReadChanges(log);
  ASSERT_FALSE(record.empty());

  site.Restore("pristine");
  CrashStateCounts counts;
  const std::vector<CrashState> states =
      platform::BuildCrashStates(record, site.dir().path(), LongPass() ? 3000 : 40, 20261224, &counts);
  std::printf("[ states   ] %s: %d changes, %d flushes; %d prefixes, %d with one change lost or kept alone, "
              "%d random: %d distinct states\n",
              b.name, counts.changes, counts.flushes, counts.prefixes, counts.alone, counts.random,
              counts.distinct);
  for (const CrashState& state : states) {
    site.Restore("pristine");
    platform::WriteCrashState(state);
    site.KeepAttachedFilesTheJournalNames();
    std::string out;
    // The next run, with the default batches.
    FirstBatchLimit = 1;
    MostBatchLimit = msgstore::kScratchSlots;
    const int next = site.RunInChild([](FaultEnv&) {}, &out);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      EXPECT_EQ(next, 0) << out;
      site.ExpectExported(site.AllOutbound(), {});
    }
    ++tally->states;
    if (failures.size() > 0) {
      ++tally->bad;
      if (tally->first_failures.size() < 3) {
        std::string text = std::string(b.name) + ", " + state.label + ":";
        for (int i = 0; i < failures.size(); ++i) text += "\n" + std::string(failures.GetTestPartResult(i).message());
        tally->first_failures.push_back(text);
      }
    }
  }
  FirstBatchLimit = 1;
  MostBatchLimit = msgstore::kScratchSlots;
}

class CrashStateTest : public ::testing::TestWithParam<SiteShape> {};

TEST_P(CrashStateTest, EveryStateAPowerCutLeavesRecoversToExactlyOnce) {
  const Batches batches[] = {{"batches of one", 1, 1}, {"batches of two", 2, 2}, {"one batch of all", 32, 32},
                             {"growing batches", 1, 32}};
  Tally tally;
  for (const Batches& b : batches) {
    SCOPED_TRACE(b.name);
    CheckEveryState(GetParam(), b, &tally);
    if (HasFatalFailure()) return;
  }
  std::printf("[ states   ] %d states, %d of them bad\n", tally.states, tally.bad);
  EXPECT_EQ(tally.bad, 0);
  for (const std::string& f : tally.first_failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Sites, CrashStateTest,
                         ::testing::Values(SiteShape::kMixed, SiteShape::kReplyChain, SiteShape::kSharedText),
                         [](const ::testing::TestParamInfo<SiteShape>& info) {
                           switch (info.param) {
                             case SiteShape::kMixed: return std::string("AttachedFiles");
                             case SiteShape::kReplyChain: return std::string("ReplyChain");
                             case SiteShape::kSharedText: return std::string("SharedTextAndAlias");
                             default: return std::string("Other");
                           }
                         });

}  // namespace
}  // namespace vantor::exporter
