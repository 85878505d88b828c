// The real peer: netmail written by the store, scanned and packed by the
// Debian FidoNet tosser crashmail for the gateway, must arrive in the
// outbound FTS-0001 type-2 packet intact, addressed and routed as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msgstore/fido_msg_dir.h"
#include "msgstore/msg_fixture.h"
#include "platform/fault_env.h"
#include "platform/test_process.h"

namespace vantor::msgstore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

// One packed message of a type-2 packet.
struct PackedMsg {
  uint16_t orig_node, dest_node, orig_net, dest_net, attribute;
  std::string date_time, to, from, subject, text;
};

struct Packet {
  uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0;
  uint16_t orig_zone = 0, dest_zone = 0, type = 0;
  std::vector<PackedMsg> messages;
  bool complete = false;  // ended by the two zero bytes
};

// Reads a NUL-terminated string of at most max bytes; false past the end.
bool CString(const std::string& b, size_t& at, size_t max, std::string* out) {
  const size_t end = b.find('\0', at);
  if (end == std::string::npos || end - at > max) return false;
  *out = b.substr(at, end - at);
  at = end + 1;
  return true;
}

Packet ParsePacket(const std::string& b) {
  Packet p;
  if (b.size() < 58) return p;
  p.orig_node = U16(b, 0);
  p.dest_node = U16(b, 2);
  p.type = U16(b, 18);
  p.orig_net = U16(b, 20);
  p.dest_net = U16(b, 22);
  p.orig_zone = U16(b, 34);
  p.dest_zone = U16(b, 36);
  size_t at = 58;
  while (at + 2 <= b.size()) {
    const uint16_t kind = U16(b, at);
    if (kind == 0) {
      p.complete = true;
      break;
    }
    if (kind != 2 || at + 14 > b.size()) break;
    PackedMsg m;
    m.orig_node = U16(b, at + 2);
    m.dest_node = U16(b, at + 4);
    m.orig_net = U16(b, at + 6);
    m.dest_net = U16(b, at + 8);
    m.attribute = U16(b, at + 10);
    at += 14;
    if (!CString(b, at, 19, &m.date_time) || !CString(b, at, 35, &m.to) ||
        !CString(b, at, 35, &m.from) || !CString(b, at, 71, &m.subject) ||
        !CString(b, at, b.size(), &m.text)) {
      break;
    }
    p.messages.push_back(m);
  }
  return p;
}

class CrashmailPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crashmail_ = FindOnPath("crashmail");
    if (crashmail_.empty()) {
      GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail); "
                      "the real-peer netmail test cannot run";
    }
    for (const char* sub : {"netmail", "bad", "outbound", "packets", "tmp", "inbound"}) {
      fs::create_directory(dir_.File(sub));
    }
    // Our BBS is 2:250/7; everything goes to the gateway 1:1/31.
    const std::string d = dir_.path();
    std::ofstream prefs(dir_.File("crashmail.prefs"));
    prefs << "SYSOP \"Test Sysop\"\n"
          << "LOGFILE \"" << d << "/crashmail.log\"\n"
          << "LOGLEVEL 6\n"
          << "DUPEFILE \"" << d << "/dupes\" 200\n"
          << "DUPEMODE IGNORE\n"
          << "LOOPMODE IGNORE\n"
          << "DEFAULTZONE 2\n"
          << "INBOUND \"" << d << "/inbound\"\n"
          << "OUTBOUND \"" << d << "/outbound\"\n"
          << "TEMPDIR \"" << d << "/tmp\"\n"
          << "CREATEPKTDIR \"" << d << "/tmp\"\n"
          << "PACKETDIR \"" << d << "/packets\"\n"
          << "STATSFILE \"" << d << "/stats\"\n"
          << "AKA 2:250/7.0\n"
          << "DOMAIN \"FidoNet\"\n"
          << "NODE 1:1/31.0 \"\" \"\"\n"
          << "ROUTE \"*:*/*.*\" \"1:1/31.0\" 2:250/7.0\n"
          << "NETMAIL \"NETMAIL\" 2:250/7.0 MSG \"" << d << "/netmail\"\n"
          << "AREA \"BAD\" 2:250/7.0 MSG \"" << d << "/bad\"\n";
  }

  // Writes one message the way the exporter does.
  void Export(const std::string& from, const std::string& subject,
              const std::vector<std::string>& body) {
    platform::FaultEnv env;
    env.fake_clock = true;
    env.fake_date = {1995, 12, 25, 1};
    env.read_step_ms = 0;
    env.fake_ms = ((8 * 60 + 5) * 60 + 8) * 1000;
    platform::ScopedEnv scoped(&env);
    FidoMsgDir store;
    store.SetDirectory(dir_.File("netmail"));
    ASSERT_EQ(store.OpenStore(), 0);
    store.StartNewMessage();
    store.SetFromName(from);
    store.SetToName("UUCP");
    store.SetSubject(subject);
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
  std::vector<Packet> Scan() {
    platform::ProcessResult r = platform::RunTestProcess(
        {crashmail_, "SETTINGS", dir_.File("crashmail.prefs"), "SCAN"},
        dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<Packet> packets;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".out" && ext != ".pkt")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
      packets.push_back(ParsePacket(bytes));
      outbound_names_.push_back(fs::relative(e.path(), dir_.path()).string());
    }
    if (packets.empty()) ADD_FAILURE() << "no packet; log:\n" << dir_.Read("crashmail.log");
    return packets;
  }

  std::string crashmail_;
  TempDir dir_;
  std::vector<std::string> outbound_names_;
};

TEST_F(CrashmailPeerTest, NetmailArrivesIntactAndRoutedToTheGateway) {
  const std::vector<std::string> body1 = {
      "To: jane@example.com", "", "Hello Jane,",
      "a line with PC code page letters: \x84\x94\x81 and a tab\there.",
      std::string(150, 'L'),
      "Reply to: John.Doe@bbs.example.com", "", "--- tagline"};
  const std::vector<std::string> body2 = {"To: bob@example.org", "Short one."};
  Export("John Doe", "Greetings from the BBS", body1);
  Export("Mary Major", "Second", body2);

  const std::vector<Packet> packets = Scan();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(outbound_names_[0], "outbound.001/0001001f.out");  // unpacked netmail for 1:1/31
  const Packet& p = packets[0];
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
    const PackedMsg& m = p.messages[i];
    EXPECT_EQ(m.from, expected[i].from);
    EXPECT_EQ(m.to, "UUCP");
    EXPECT_EQ(m.subject, expected[i].subject);
    EXPECT_EQ(m.date_time, "25 Dec 95  08:05:08");
    EXPECT_EQ(m.orig_net, 250);
    EXPECT_EQ(m.orig_node, 7);
    EXPECT_EQ(m.dest_net, 1);
    EXPECT_EQ(m.dest_node, 31);
    EXPECT_TRUE(m.attribute & kAttrPrivate);
    // Our text, as written, then only the tosser's own kludge lines.
    std::string text = "\x01INTL 1:1/31 2:250/7\r";
    for (const auto& line : *expected[i].body) text += line + "\r";
    ASSERT_GE(m.text.size(), text.size());
    EXPECT_EQ(m.text.substr(0, text.size()), text);
    std::stringstream rest(m.text.substr(text.size()));
    std::string added;
    while (std::getline(rest, added, '\r')) {
      EXPECT_EQ(added.substr(0, 1), "\x01") << "tosser added a body line: " << added;
    }
  }
}

}  // namespace
}  // namespace vantor::msgstore
