/*
 * Drives an installed crashmail program inside a private home folder and decodes the packets it
 * leaves there. The constructor finds the program on PATH and writes the folders and the settings
 * file, Scan runs the program with those settings, and Packets walks home and hands the packet
 * files to ParsePacket. A test checks available() before Scan, because program_ stays empty when
 * the lookup finds nothing.
 */
#include "testing/msgstore/crashmail_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/platform/process.h"
#include "testing/platform/test_dir.h"

namespace vantor::msgstore::testing {

namespace fs = std::filesystem;

namespace {

// Low byte first: the bytes FA 00 give 250. The casts to uint8_t keep a char of 0x80 or more from
// spreading its sign into the high byte. The caller checks that at + 1 lies inside b.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Reads a NUL-terminated string of at most max bytes; false past the end.
bool CString(const std::string& b, size_t& at, size_t max, std::string* out) {
  // max counts the characters without the NUL, so 19 accepts 19 characters and a NUL. On failure
  // neither at nor *out has changed.
  const size_t end = b.find('\0', at);
  if (end == std::string::npos || end - at > max) return false;
  *out = b.substr(at, end - at);
  at = end + 1;
  return true;
}

}  // namespace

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

Packet ParsePacket(const std::string& b) {
  Packet p;
  // Too short for the 58-byte header: the result has all fields zero and complete false.
  if (b.size() < 58) return p;
  p.orig_node = U16(b, 0);
  p.dest_node = U16(b, 2);
  p.type = U16(b, 18);
  p.orig_net = U16(b, 20);
  p.dest_net = U16(b, 22);
  p.orig_zone = U16(b, 34);
  p.dest_zone = U16(b, 36);
  size_t at = 58;
  // Running out of bytes before a zero word ends the loop with complete still false, which is how
  // a cut-off packet shows.
  while (at + 2 <= b.size()) {
    const uint16_t kind = U16(b, at);
    if (kind == 0) {
      p.complete = true;
      break;
    }
    // The fixed part of a message takes 14 bytes: the kind and five words read below, then a word
    // at +12 that is skipped.
    if (kind != 2 || at + 14 > b.size()) break;
    PackedMsg m;
    m.orig_node = U16(b, at + 2);
    m.dest_node = U16(b, at + 4);
    m.orig_net = U16(b, at + 6);
    m.dest_net = U16(b, at + 8);
    m.attribute = U16(b, at + 10);
    at += 14;
    // The strings follow one another, so the order of these calls is the layout. A string that is
    // too long or has no NUL drops this message but keeps those already parsed.
    if (!CString(b, at, 19, &m.date_time) || !CString(b, at, 35, &m.to) ||
        !CString(b, at, 35, &m.from) || !CString(b, at, 71, &m.subject) ||
        !CString(b, at, b.size(), &m.text)) {
      break;
    }
    p.messages.push_back(m);
  }
  return p;
}

CrashmailPeer::CrashmailPeer(std::string home, std::string netmail_dir)
    : program_(FindOnPath("crashmail")), home_(std::move(home)) {
  // The empty entry creates home itself; folders that already exist are accepted.
  for (const char* sub : {"", "/bad", "/outbound", "/packets", "/tmp", "/inbound"}) {
    fs::create_directories(home_ + sub);
  }
  const std::string& d = home_;
  // The stream closes when the constructor returns, so the settings are written out before Scan
  // can run.
  std::ofstream prefs(d + "/crashmail.prefs");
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
        << "NETMAIL \"NETMAIL\" 2:250/7.0 MSG \"" << netmail_dir << "\"\n"
        << "AREA \"BAD\" 2:250/7.0 MSG \"" << d << "/bad\"\n";
}

bool CrashmailPeer::Scan(std::string* why) {
  const platform::ProcessResult r = platform::RunTestProcess(
      {program_, "SETTINGS", home_ + "/crashmail.prefs", "SCAN"}, home_);
  if (r.exit_code == 0) return true;
  *why = "crashmail exit status " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
  return false;
}

std::vector<Packet> CrashmailPeer::Packets(std::vector<std::string>* names) const {
  std::vector<Packet> packets;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    const std::string ext = e.path().extension().string();
    // The walk has no fixed order. names gets its entry right after packets does, so for a list
    // that starts empty the same index means the same file.
    if (!e.is_regular_file() || (ext != ".out" && ext != ".pkt")) continue;
    packets.push_back(ParsePacket(platform::ReadBytes(e.path().string())));
    if (names != nullptr) names->push_back(fs::relative(e.path(), home_).string());
  }
  return packets;
}

std::string CrashmailPeer::Log() const { return platform::ReadBytes(home_ + "/crashmail.log"); }

}  // namespace vantor::msgstore::testing
