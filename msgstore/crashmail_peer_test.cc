// The real peer: netmail written by the store, scanned and packed by the
// Debian FidoNet tosser crashmail for the gateway, must arrive in the
// outbound FTS-0001 type-2 packet intact, addressed and routed as written.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/msgstore/crashmail_peer.h"
#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/msg_fixture.h"
#include "testing/platform/fault_env.h"

namespace vantor::msgstore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes netmail through FidoMsgDir into a directory, lets the installed crashmail scan that
// directory, and compares the packet it leaves with what was written. Export must run before Scan,
// and both work on the same netmail directory under the temporary one. Without crashmail the test
// is skipped, not failed.
class CrashmailPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.Sub("netmail"));
    peer_ = std::make_unique<testing::CrashmailPeer>(dir_.path(), dir_.Sub("netmail"));
    if (!peer_->available()) {
      GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail); "
                      "the real-peer netmail test cannot run";
    }
  }

  // Writes one message the way the exporter does.
  void Export(const std::string& from, const std::string& subject,
              const std::vector<std::string>& body) {
    // The clock is fixed at the moment the date and time texts below give: 29108 seconds after
    // midnight is 08:05:08. This environment ends with the call, so the scan runs outside it.
    platform::FaultEnv env;
    env.fake_clock = true;
    env.fake_date = {1995, 12, 25, 1};
    env.read_step_ms = 0;
    env.fake_ms = ((8 * 60 + 5) * 60 + 8) * 1000;
    platform::ScopedEnv scoped(&env);
    // A new store for each message, given no numbering, so the second message gets its number from
    // a search that sees the first.
    FidoMsgDir store;
    store.SetDirectory(dir_.Sub("netmail"));
    ASSERT_EQ(store.OpenStore(), 0);
    store.StartNewMessage();
    store.SetFromName(from);
    store.SetToName("UUCP");
    store.SetSubject(subject);
    // Zone, net, node and point, so this is 1:1/31 and the sender below is 2:250/7. The zones
    // differ, and the INTL line expected at the start of the text carries them, destination first.
    store.SetDestAddress({1, 1, 31, 0});
    store.SetOrigAddress({2, 250, 7, 0});
    store.SetLocalFlag(true);
    store.SetPrivateFlag(true);
    store.SetKillSentFlag(true);
    store.SetCrashFlag(false);
    store.SetDateText("12-25-95");
    store.SetTimeText("08:05:08");
    store.SetReplyTo(0);
    for (const auto& line : body) store.AppendLine(line);
    ASSERT_EQ(store.WriteNewMessage(), 0);
  }

  // Runs crashmail's scan; answers the packets it left for the mailer.
  std::vector<testing::Packet> Scan() {
    std::string why;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form.
    EXPECT_TRUE(peer_->Scan(&why)) << why;
    std::vector<testing::Packet> packets = peer_->Packets(&outbound_names_);
    if (packets.empty()) ADD_FAILURE() << "no packet; log:\n" << peer_->Log();
    return packets;
  }

  TempDir dir_;
  // Declared after the directory, so the peer is destroyed before the files it works on.
  std::unique_ptr<testing::CrashmailPeer> peer_;
  std::vector<std::string> outbound_names_;
};

TEST_F(CrashmailPeerTest, NetmailArrivesIntactAndRoutedToTheGateway) {
  // Holds what a tosser might alter: empty lines, bytes above 127, a tab, a line of 150 characters
  // and one that starts with three dashes.
  const std::vector<std::string> body1 = {
      "To: jane@example.com", "", "Hello Jane,",
      "a line with PC code page letters: \x84\x94\x81 and a tab\there.",
      std::string(150, 'L'),
      "Reply to: John.Doe@bbs.example.com", "", "--- tagline"};
  const std::vector<std::string> body2 = {"To: bob@example.org", "Short one."};
  Export("John Doe", "Greetings from the BBS", body1);
  Export("Mary Major", "Second", body2);

  const std::vector<testing::Packet> packets = Scan();
  // Both messages go to one address and must share a packet; the indexing below relies on this
  // check.
  ASSERT_EQ(packets.size(), 1u);
  // Net and node are four hex digits each, so net 1 is 0001 and node 31 is 001f.
  EXPECT_EQ(outbound_names_[0], "outbound.001/0001001f.out");  // unpacked netmail for 1:1/31
  const testing::Packet& p = packets[0];
  EXPECT_EQ(p.type, 2);
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.orig_zone, 2);
  EXPECT_EQ(p.orig_net, 250);
  EXPECT_EQ(p.orig_node, 7);
  EXPECT_EQ(p.dest_zone, 1);
  EXPECT_EQ(p.dest_net, 1);
  EXPECT_EQ(p.dest_node, 31);
  ASSERT_EQ(p.messages.size(), 2u);

  struct Expected {
    const char* from;
    const char* subject;
    const std::vector<std::string>* body;
  } expected[] = {{"John Doe", "Greetings from the BBS", &body1},
                  {"Mary Major", "Second", &body2}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].from);
    const testing::PackedMsg& m = p.messages[i];
    EXPECT_EQ(m.from, expected[i].from);
    EXPECT_EQ(m.to, "UUCP");
    EXPECT_EQ(m.subject, expected[i].subject);
    EXPECT_EQ(m.date_time, "25 Dec 95  08:05:08");
    EXPECT_EQ(m.orig_net, 250);
    EXPECT_EQ(m.orig_node, 7);
    EXPECT_EQ(m.dest_net, 1);
    EXPECT_EQ(m.dest_node, 31);
    // Only this bit is compared; the other attributes may differ from what was set.
    EXPECT_TRUE(m.attribute & kAttrPrivate);
    // Our text, as written, then only the tosser's own kludge lines.
    std::string text = "\x01INTL 1:1/31 2:250/7\r";
    // Each line ends in a CR, so an empty line is a lone CR.
    for (const auto& line : *expected[i].body) text += line + "\r";
    // Keeps the substr calls below within the text, as a start past its end throws.
    ASSERT_GE(m.text.size(), text.size());
    EXPECT_EQ(m.text.substr(0, text.size()), text);
    std::stringstream rest(m.text.substr(text.size()));
    std::string added;
    while (std::getline(rest, added, '\r')) {
      // An added empty line fails as well, since its first character is missing.
      EXPECT_EQ(added.substr(0, 1), "\x01") << "tosser added a body line: " << added;
    }
  }
}

}  // namespace
}  // namespace vantor::msgstore
