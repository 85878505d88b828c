// The tests' BBS node: whatever sequence of posts, replies, deletions and
// last-read updates it makes, its base passes the checker with the live
// messages it expects; a post takes the freed record and number; and it
// keeps the lock protocol, waiting while another process holds a file.
#include "testing/bbsfixture/bbs_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/formats.h"
#include "testing/bbsfixture/test_reader.h"
#include "testing/platform/test_dir.h"

namespace vantor::bbsfixture {
namespace {

using testing::Image;

// MAIL with the members the exporter's sites have, threads, mail through
// an alias, shared text and free records.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { Build("c"); }

  // A fresh installation below the test directory.
  void Build(const std::string& sub) {
    b = std::make_unique<BbsBuilder>(dir.Sub(sub));
    b->AddUser("Sysop");
    b->AddUser("Ann Smith");
    b->AddAlias("Ann Smith", "Annie");
    SubboardSpec& s = b->AddSubboard("MAIL");
    for (const char* m : {"UUCP", "SYSOP", "Ann Smith"}) s.AddMember(m);
    s.AddMessage("SYSOP", "SYSOP", "Welcome", {Line("hello")});
    s.AddReply(1, "Ann Smith", "SYSOP", "Re: Welcome", {Line("thanks")});
    MessageSpec& out = s.AddMessage("Ann Smith", "UUCP", "out", {Line("x@example.com"), Line("hi")});
    out.mail_kind = kMailOutbound;
    out.share_text_of = 1;
    s.AddMessage("SYSOP", "Annie", "to annie", {Line(std::string(200, 'q')), Line(std::string(200, 'r'))}).block_fill = 40;
    s.free_header_records = 2;
    s.free_text_blocks = 3;
    ASSERT_EQ(b->Write(), kOk) << b->error();
    files.hdr = b->HostPath(FileKind::kHdr, "MAIL");
    files.msg = b->HostPath(FileKind::kMsg, "MAIL");
    files.mbr = b->HostPath(FileKind::kMbr, "MAIL");
    files.alias = b->HostPath(FileKind::kAlias);
    files.attach_dir = b->HostDir(b->AttachDir());
  }

  CheckReport Check(int64_t live) const {
    CheckOptions o;
    o.expect_live = live;
    return CheckInstallation(b->HostDir(b->BbsHome()), o);
  }

  platform::TestDir dir;
  std::unique_ptr<BbsBuilder> b;
  NodeFiles files;
};

TEST_F(NodeTest, AnySequenceOfItsChangesLeavesABaseTheCheckerAccepts) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Build("c" + std::to_string(seed));
    BbsNode node(files);
    std::mt19937 rng(seed);
    std::vector<NodeMessage> live;
    ASSERT_TRUE(node.Messages(&live)) << node.error();
    for (int op = 0; op < 120; ++op) {
      SCOPED_TRACE("change " + std::to_string(op));
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 4 || live.empty()) {
        NodePost post;
        post.subject = "post " + std::to_string(op);
        if (kind % 2 == 0) {
          post.to = "UUCP";
          post.mail_kind = kMailOutbound;
          post.lines = {Line("someone@example.org"), Line(std::string(rng() % 250, static_cast<char>('a' + op % 26))), Line(std::string(rng() % 250, 'b'))};
        } else {
          post.to = rng() % 2 ? "Annie" : "SYSOP";
        }
        if (!live.empty() && rng() % 3 == 0) post.reply_to = live[rng() % live.size()].number;
        ASSERT_TRUE(node.Post(post)) << node.error();
      } else if (kind < 8) {
        bool found = false;
        ASSERT_TRUE(node.Delete(live[rng() % live.size()].number, &found)) << node.error();
        EXPECT_TRUE(found);
      } else {
        ASSERT_TRUE(node.UpdateLastRead("SYSOP", live[rng() % live.size()].number)) << node.error();
      }
      ASSERT_TRUE(node.Messages(&live)) << node.error();
      const CheckReport report = Check(static_cast<int64_t>(live.size()));
      ASSERT_TRUE(report.ok()) << report.ToString();
    }
  }
}

// A post after a deletion of the last message takes its record from the
// free list and the number after the new LastMsg: the number and the
// thread key the deleted one had.
TEST_F(NodeTest, APostAfterTheLastMessageWasDeletedTakesItsNumberAndRecord) {
  BbsNode node(files);
  std::vector<NodeMessage> live;
  ASSERT_TRUE(node.Messages(&live));
  const NodeMessage last = live.back();
  Image before;
  ASSERT_TRUE(testing::LoadShared(files.hdr, &before));
  const int32_t record = testing::FindRecord(before, 0, last.number);
  ASSERT_TRUE(node.Delete(last.number));
  int32_t number = 0;
  NodePost post;
  post.to = "UUCP";
  post.mail_kind = kMailOutbound;
  ASSERT_TRUE(node.Post(post, &number));
  EXPECT_EQ(number, last.number);
  Image after;
  ASSERT_TRUE(testing::LoadShared(files.hdr, &after));
  EXPECT_EQ(testing::FindRecord(after, 0, number), record);
  EXPECT_EQ(testing::ReadHeader(after, record).ThreadKey, last.thread_key);
  EXPECT_TRUE(Check(static_cast<int64_t>(live.size())).ok());
}

// Another process holds the header file's lock: the node waits for it,
// and gives up with a clear error when it is not given in time.
TEST_F(NodeTest, ItWaitsForTheLockOfAnotherProcess) {
  const int fd = ::open(files.hdr.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 12;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  BbsNode node(files);
  node.lock_wait_ms = 50;
  EXPECT_FALSE(node.Post(NodePost{}));
  EXPECT_NE(node.error().find("lock"), std::string::npos) << node.error();
  // Released while it waits: the post goes through.
  node.lock_wait_ms = 5000;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  });
  EXPECT_TRUE(node.Post(NodePost{})) << node.error();
  release.join();
  ::close(fd);
}

}  // namespace
}  // namespace vantor::bbsfixture
