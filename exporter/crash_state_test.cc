// Power cuts. A run's every change and flush is recorded; from the record
// come the states a power cut could leave under the strict POSIX model
// (see testing/platform/crash_states.h). On each state the next run must
// finish what the cut run began and export the rest: every message exactly
// once as byte-exact netmail, the base equal to the deletions in order
// and consistent, nothing left behind. Installations with attached files,
// shared text and mail through an alias, batches of one, two and many.
//
// Then the same states with a BBS node at work between the crash and the
// next run, as on a BBS in use: it posts local or outbound mail, deletes a
// message of its own or one of the interrupted batch, or updates a
// last-read pointer. The next run must end with status 0: every netmail
// of the batch once, every message removed once or found removed, the
// node's change kept, the base consistent.
//
// The short pass runs in make test; VANTOR_CRASH_STATES=long (make
// crash-states) adds thousands of random subsets to every record.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/exporter_run.h"
#include "exporter/interrupted_step.h"
#include "msgstore/scratch_names.h"
#include "testing/bbsfixture/bbs_node.h"
#include "testing/bbsfixture/formats.h"
#include "testing/bbsfixture/test_reader.h"
#include "testing/exporter/journal_fixture.h"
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

// --- A node between the crash and the next run -----------------------------

enum class NodeChange { kPostLocal, kPostOutbound, kDeleteLocal, kDeleteOfBatch, kLastRead };
constexpr NodeChange kNodeChanges[] = {NodeChange::kPostLocal, NodeChange::kPostOutbound, NodeChange::kDeleteLocal,
                                       NodeChange::kDeleteOfBatch, NodeChange::kLastRead};
const char* NameOf(NodeChange c) {
  switch (c) {
    case NodeChange::kPostLocal: return "a node posts local mail";
    case NodeChange::kPostOutbound: return "a node posts outbound mail";
    case NodeChange::kDeleteLocal: return "a node deletes a local message";
    case NodeChange::kDeleteOfBatch: return "a node deletes a message of the interrupted batch";
    case NodeChange::kLastRead: return "a node updates a last-read pointer";
  }
  return "";
}

constexpr char kNodeSubject[] = "node outbound";
constexpr int32_t kLastReadValue = 0x1234567;

// What the node did, and what the next run must leave of it.
struct NodeDid {
  NodeChange change;
  int32_t deleted = 0;   // a message it deleted
  bool deleted_outbound = false;
  bool deleted_committed = false;  // its netmail was on the way: it goes once
  std::string deleted_attachment;  // erased by the node
};

// The message numbers of the interrupted batch that a whole journal in the
// state names; none without one.
std::vector<int32_t> JournalNumbers(const Site& site) {
  std::vector<int32_t> out;
  const std::string path = site.JournalOnDisk();
  if (path.empty()) return out;
  const std::string raw = platform::ReadBytes(path);
  testing::Journal first;
  sharedio::JournalRecord record;
  if (!testing::DecodeJournal(std::vector<uint8_t>(raw.begin(), raw.end()), &first, &record)) return out;
  for (const sharedio::JournalGroup& g : record.groups) out.push_back(g.key);
  return out;
}

// Whether a netmail of the message is in the netmail directory already.
bool Published(const Site& site, int32_t n) {
  for (const auto& [number, path] : site.Netmail()) {
    const testing::ExpectedExport* o = site.NetmailOf(platform::ReadBytes(path));
    if (o != nullptr && o->number == n) return true;
  }
  return false;
}

// The node's change on the state on the disk.
void ApplyNodeChange(const Site& site, NodeChange change, NodeDid* did) {
  did->change = change;
  bbsfixture::BbsNode node(site.NodeFiles());
  node.use_locks = false;  // nobody else works on the state
  std::vector<bbsfixture::NodeMessage> live;
  ASSERT_TRUE(node.Messages(&live)) << node.error();
  const std::vector<int32_t> batch = JournalNumbers(site);
  switch (change) {
    case NodeChange::kPostLocal: {
      bbsfixture::NodePost p;
      p.subject = "node local";
      ASSERT_TRUE(node.Post(p)) << node.error();
      break;
    }
    case NodeChange::kPostOutbound: {
      bbsfixture::NodePost p;
      p.from = "Node User";
      p.to = "UUCP";
      p.subject = kNodeSubject;
      p.mail_kind = bbsfixture::kMailOutbound;
      p.lines = {bbsfixture::Line("node@example.org"), bbsfixture::Line("from a node")};
      ASSERT_TRUE(node.Post(p)) << node.error();
      break;
    }
    case NodeChange::kDeleteLocal:
      for (auto it = live.rbegin(); it != live.rend(); ++it) {
        if (it->mail_kind != bbsfixture::kMailOutbound) {
          did->deleted = it->number;
          break;
        }
      }
      break;
    case NodeChange::kDeleteOfBatch:
      // The batch's last message still in the base, else the first
      // outbound one there.
      for (auto it = batch.rbegin(); it != batch.rend() && did->deleted == 0; ++it) {
        for (const bbsfixture::NodeMessage& m : live) {
          if (m.number == *it) did->deleted = m.number;
        }
      }
      for (const bbsfixture::NodeMessage& m : live) {
        if (did->deleted == 0 && m.mail_kind == bbsfixture::kMailOutbound) did->deleted = m.number;
      }
      break;
    case NodeChange::kLastRead:
      ASSERT_TRUE(node.UpdateLastRead("SYSOP", kLastReadValue)) << node.error();
      break;
  }
  if (did->deleted == 0) return;
  for (const bbsfixture::NodeMessage& m : live) {
    if (m.number == did->deleted) did->deleted_outbound = m.mail_kind == bbsfixture::kMailOutbound;
  }
  did->deleted_committed =
      Published(site, did->deleted) ||
      std::find(batch.begin(), batch.end(), did->deleted) != batch.end();
  bool found = false;
  ASSERT_TRUE(node.Delete(did->deleted, &found, &did->deleted_attachment)) << node.error();
  ASSERT_TRUE(found);
}

// What the next run must leave after the node's change.
void ExpectNodeOutcome(const Site& site, const NodeDid& did, int status, const std::string& out) {
  EXPECT_EQ(status, 0) << out;
  std::map<int32_t, int> sent;
  int node_sent = 0;
  for (const auto& [number, path] : site.Netmail()) {
    const std::string bytes = platform::ReadBytes(path);
    if (testing::NetmailField(bytes, 72, 72) == kNodeSubject) {
      ++node_sent;
      continue;
    }
    const testing::ExpectedExport* o = site.NetmailOf(bytes);
    if (o == nullptr) {
      ADD_FAILURE() << "netmail " << path << " of no outbound message";
      continue;
    }
    ++sent[o->number];
    EXPECT_EQ(testing::CompareNetmail(bytes, testing::EncodeNetmail(o->netmail)), "") << path;
  }
  std::set<std::string> erased;
  site.Model(site.AllOutbound(), &erased);
  for (int32_t n : site.AllOutbound()) {
    const bool gone_unsent = did.deleted == n && !did.deleted_committed;
    EXPECT_EQ(sent[n], gone_unsent ? 0 : 1) << "netmail files of message " << n;
  }
  EXPECT_EQ(node_sent, did.change == NodeChange::kPostOutbound ? 1 : 0) << "netmail of the node's post";
  if (!did.deleted_attachment.empty()) erased.insert(site.Rel(site.AttachHost(did.deleted_attachment)));
  site.ExpectOtherFiles(erased);
  int64_t live = site.local();
  if (did.change == NodeChange::kPostLocal) ++live;
  if (did.deleted != 0 && !did.deleted_outbound) --live;
  site.ExpectConsistent(live);
  if (did.change == NodeChange::kLastRead) {
    bbsfixture::testing::Image mbr;
    ASSERT_TRUE(bbsfixture::testing::LoadShared(site.Mbr(), &mbr));
    const int32_t m = bbsfixture::testing::TreeFind(mbr, bbsfixture::fmt::kMemberName, bbsfixture::fmt::kNameCap, "SYSOP");
    ASSERT_NE(m, 0);
    EXPECT_EQ(mbr.RecI32(m, bbsfixture::kLastReadAt), kLastReadValue) << "the node's last-read pointer";
  }
}

struct NodeTally {
  int runs = 0;
  int bad = 0;
  std::map<NodeChange, int> per_change;
  std::vector<std::string> first_failures;
};

// Every prefix of the record (what a kill leaves) with each change of the
// node, and a sample of the other states with one change each.
void CheckStatesWithANode(SiteShape shape, const Batches& b, int sample, bool mutated, NodeTally* tally) {
  Site site{shape};
  site.Write();
  const std::string log = site.dir().Sub("scratch/changes.log");
  std::remove(log.c_str());
  FirstBatchLimit = b.first;
  MostBatchLimit = b.most;
  ASSERT_EQ(site.RunInChild([&](FaultEnv& env) {
              env.recorder = [log](const FaultEnv::FileChange& c) { platform::AppendChange(log, c); };
            }),
            0);
  const std::vector<FaultEnv::FileChange> record = platform::ReadChanges(log);
  site.Restore("pristine");
  CrashStateCounts counts;
  const std::vector<CrashState> states =
      platform::BuildCrashStates(record, site.dir().path(), LongPass() ? 3000 : sample, 20270105, &counts);
  FirstBatchLimit = 1;
  MostBatchLimit = msgstore::kScratchSlots;
  int others = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    const CrashState& state = states[i];
    const bool prefix = state.label.rfind("the first ", 0) == 0;
    std::vector<NodeChange> changes;
    if (prefix) {
      changes.assign(std::begin(kNodeChanges), std::end(kNodeChanges));
    } else if (others++ < sample || LongPass()) {
      changes.push_back(kNodeChanges[i % std::size(kNodeChanges)]);
    }
    for (NodeChange change : changes) {
      site.Restore("pristine");
      platform::WriteCrashState(state);
      site.KeepAttachedFilesTheJournalNames();
      NodeDid did;
      ApplyNodeChange(site, change, &did);
      if (::testing::Test::HasFatalFailure()) return;
      std::string out;
      const int status = site.RunInChild([mutated](FaultEnv&) { ReplayCountsAsBytesForTest(mutated); }, &out);
      ::testing::TestPartResultArray failures;
      {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        ExpectNodeOutcome(site, did, status, out);
      }
      ++tally->runs;
      ++tally->per_change[change];
      if (failures.size() > 0) {
        ++tally->bad;
        // VANTOR_SHOW_BAD=1 names every bad state.
        if (std::getenv("VANTOR_SHOW_BAD") != nullptr) {
          std::printf("bad: %s, %s, %s\n", b.name, state.label.c_str(), NameOf(change));
        }
        if (tally->first_failures.size() < 3) {
          std::string text = std::string(b.name) + ", " + state.label + ", " + NameOf(change) + ":";
          for (int k = 0; k < failures.size(); ++k) text += "\n" + std::string(failures.GetTestPartResult(k).message());
          tally->first_failures.push_back(text);
        }
      }
    }
  }
}

class CrashStateWithNodeTest : public ::testing::TestWithParam<SiteShape> {};

TEST_P(CrashStateWithNodeTest, ANodesWorkBetweenTheCrashAndTheNextRunIsKeptAndEveryMessageGoesOnce) {
  const Batches batches[] = {{"batches of two", 2, 2}, {"one batch of all", 32, 32}};
  NodeTally tally;
  for (const Batches& b : batches) {
    SCOPED_TRACE(b.name);
    CheckStatesWithANode(GetParam(), b, 30, false, &tally);
    if (HasFatalFailure()) return;
  }
  std::printf("[ states   ] with a node: %d runs (", tally.runs);
  for (NodeChange c : kNodeChanges) std::printf("%s%d %s", c == kNodeChanges[0] ? "" : ", ", tally.per_change[c], NameOf(c));
  std::printf("), %d of them bad\n", tally.bad);
  EXPECT_EQ(tally.bad, 0);
  for (const std::string& f : tally.first_failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Sites, CrashStateWithNodeTest,
                         ::testing::Values(SiteShape::kMixed, SiteShape::kReplyChain, SiteShape::kSharedText),
                         [](const ::testing::TestParamInfo<SiteShape>& info) {
                           switch (info.param) {
                             case SiteShape::kMixed: return std::string("AttachedFiles");
                             case SiteShape::kReplyChain: return std::string("ReplyChain");
                             case SiteShape::kSharedText: return std::string("SharedTextAndAlias");
                             default: return std::string("Other");
                           }
                         });

// The same states, with the finish mutated to write the step's bytes of the
// counts as they were (as the replay of an earlier version did): the test
// above must catch it.
TEST(CrashStateWithNodeMutationTest, ReplayingTheCountsAsBytesIsCaught) {
  NodeTally tally;
  CheckStatesWithANode(SiteShape::kMixed, Batches{"batches of two", 2, 2}, 10, true, &tally);
  std::printf("[ states   ] mutated: %d runs, %d of them bad\n", tally.runs, tally.bad);
  EXPECT_GT(tally.bad, 0) << "the mutation went unnoticed";
}

}  // namespace
}  // namespace vantor::exporter
