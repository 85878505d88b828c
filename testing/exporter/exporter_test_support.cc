/*
 * Builds the results an export is expected to give and compares them with the bytes found on disk.
 * For netmail, ExportBody's lines go into an ExpectedNetmail, EncodeNetmail turns that into file
 * bytes, and CompareNetmail holds a file located by NetmailFiles against them. For the message
 * base, ReadBase takes an image, ModelDeletion applies deletions to it one at a time, and
 * CompareFile reports where real files differ. Both comparers answer an empty string for a match
 * and a description otherwise. The remaining helpers set up configuration, locks and process-wide
 * state; that state outlives a test, so ResetLayers must run between tests that share a process.
 */
#include "testing/exporter/exporter_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/exit_actions.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "sharedio/io_report.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/msgstore/msg_fixture.h"

namespace vantor::exporter::testing {

void ResetLayers() {
  host::ResetHostLayer();
  platform::ResetTerminationSignalsForTest();
  LoadedConfig = ExporterConfig{};
  GatewayAddress = util::FidoAddress{};
  OwnAddress = util::FidoAddress{};
  ExportCount = 0;
  ExportParameters.clear();
}

// The string is built with an explicit length, so zero bytes inside the record are kept and the
// result is always kExporterConfigSize bytes long.
std::string ConfigBytes(const ExporterConfig& config) {
  uint8_t record[kExporterConfigSize];
  EncodeExporterConfig(config, record);
  return std::string(reinterpret_cast<char*>(record), sizeof record);
}

namespace {

// rel is empty at the root and otherwise starts with a slash, so substr(1) gives keys such as
// "SLBBS/X" for root + "/SLBBS/X". A directory that cannot be opened adds nothing, and an empty
// one leaves no trace in the map.
void Walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>* out) {
  DIR* d = ::opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = rel + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link is neither recorded nor descended into, and
    // a link cycle cannot make the walk endless.
    if (::lstat((root + sub).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(root, sub, out);
    } else if (S_ISREG(st.st_mode)) {
      (*out)[sub.substr(1)] = platform::ReadBytes(root + sub);
    }
  }
  ::closedir(d);
}

// The casts print each part as an unsigned 16-bit number, so -1 appears as 65535. A zero point is
// left out: {2, 250, 7, 0} gives "2:250/7", and with point 5 it gives "2:250/7.5".
std::string Address(const util::FidoAddress& a) {
  std::string s = std::to_string(static_cast<uint16_t>(a.zone)) + ":" +
                  std::to_string(static_cast<uint16_t>(a.net)) + "/" +
                  std::to_string(static_cast<uint16_t>(a.node));
  if (a.point != 0) s += "." + std::to_string(static_cast<uint16_t>(a.point));
  return s;
}

// Running past the end of the string counts as a failure, so callers need not check the length
// first.
bool Digits(const std::string& s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// std::stoi throws when it finds no number, so Digits must have accepted the same range
// beforehand.
int Number(const std::string& s, size_t at, size_t n) { return std::stoi(s.substr(at, n)); }

}  // namespace

bbsfixture::SubboardSpec& AddSiteMail(bbsfixture::BbsBuilder& bbs) {
  bbs.UseDrivePaths('C', "\\SLBBS\\");
  bbsfixture::SubboardSpec& mail = bbs.AddSubboard("MAIL");
  mail.AddMember("UUCP");
  mail.AddMember("SYSOP");
  return mail;
}

ExporterConfig SiteConfig() {
  ExporterConfig config;
  config.BbsPath = "C:\\SLBBS";
  config.NetmailPath = "C:\\NETMAIL";
  config.Domain = "@bbs.example.org";
  config.OwnAddr = {2, 250, 7, 0};
  config.GatewayAddr = {1, 1, 31, 0};
  config.UuencodePath = " ";
  config.AttachEnabled = 0;
  return config;
}

std::map<std::string, std::string> SnapshotTree(const std::string& root) {
  std::map<std::string, std::string> out;
  Walk(root, "", &out);
  return out;
}

// --- Netmail -------------------------------------------------------------

std::string EncodeNetmail(const ExpectedNetmail& m) {
  msgstore::testing::MsgFixture f;
  // What does not fit a field is cut, short of the NUL that ends it.
  f.from = m.from.substr(0, 35);
  f.to = m.to.substr(0, 35);
  f.subject = m.subject.substr(0, 71);
  f.dest_node = static_cast<uint16_t>(m.dest.node);
  f.orig_node = static_cast<uint16_t>(m.orig.node);
  f.orig_net = static_cast<uint16_t>(m.orig.net);
  f.dest_net = static_cast<uint16_t>(m.dest.net);
  f.attribute = 0x0181;  // Private, Kill/Sent, Local
  if (m.dest.point != 0) f.Kludge("TOPT " + std::to_string(static_cast<uint16_t>(m.dest.point)));
  if (m.orig.point != 0) f.Kludge("FMPT " + std::to_string(static_cast<uint16_t>(m.orig.point)));
  // The order TOPT, FMPT, INTL is part of the expected bytes, since the comparison is exact. With
  // dest 1:1/31 and orig 2:250/7 neither point line appears and the only control line is "INTL
  // 1:1/31 2:250/7".
  if (m.dest.zone != 0) f.Kludge("INTL " + Address(m.dest) + " " + Address(m.orig));
  for (const std::string& line : m.lines) f.Line(line);
  return f.Encode();
}

std::string Tagline() {
  return std::string(" -= VANTOR v4.1  ") + kMakersNotice + " =- ";
}

std::vector<std::string> ExportBody(const std::string& address_line,
                                    const std::vector<std::string>& kept,
                                    const std::string& reply,
                                    const std::vector<std::string>& attachment) {
  // Separators are lines holding one space, not empty lines. Without an attachment the body has
  // eight lines more than kept: two before it and six after.
  std::vector<std::string> body = {"To: " + address_line, " "};
  body.insert(body.end(), kept.begin(), kept.end());
  for (const std::string& line : {std::string(" "), std::string(" "), "Reply to: " + reply,
                                  std::string(" "), std::string(" "), Tagline()}) {
    body.push_back(line);
  }
  if (!attachment.empty()) {
    body.push_back(" ");
    body.push_back(" ");
    body.insert(body.end(), attachment.begin(), attachment.end());
  }
  return body;
}

std::string CompareNetmail(const std::string& actual, const std::string& expected) {
  // This guard makes the fixed offsets used below, up to byte 183, valid in actual. expected gets
  // no such guard, which is why the masking loops test its size.
  if (actual.size() < 190) return "the file has " + std::to_string(actual.size()) + " bytes";
  // DD Mon YY  HH:MM:SS and a NUL.
  const std::string dt = actual.substr(144, 20);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays 0 when no name matches, and the form check below rejects that. Names must match in case
  // too.
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (dt.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  if (!Digits(dt, 0, 2) || dt[2] != ' ' || month == 0 || dt[6] != ' ' || !Digits(dt, 7, 2) ||
      dt.substr(9, 2) != "  " || !Digits(dt, 11, 2) || dt[13] != ':' || !Digits(dt, 14, 2) ||
      dt[16] != ':' || !Digits(dt, 17, 2) || dt[19] != '\0') {
    return "DateTime field \"" + dt + "\" is not in the form DD Mon YY  HH:MM:SS";
  }
  // Reads the four bytes at 176 with the highest first, giving one value with the date in the
  // upper 16 bits and the time in the lower.
  uint32_t stamp = 0;
  for (int i = 0; i < 4; ++i) stamp = (stamp << 8) | static_cast<uint8_t>(actual[176 + i]);
  const int year = Number(dt, 7, 2);
  // Two-digit years below 80 are taken as 20xx, the rest as 19xx. "05 Mar 24  13:07:42" gives
  // 44<<25 | 3<<21 | 5<<16 | 13<<11 | 7<<5 = 0x586568E0, so the file must hold 58 65 68 E0. The 42
  // seconds do not enter the value.
  const uint32_t want = (static_cast<uint32_t>((year < 80 ? 2000 + year : 1900 + year) - 1980) << 25) |
                        (static_cast<uint32_t>(month) << 21) |
                        (static_cast<uint32_t>(Number(dt, 0, 2)) << 16) |
                        (static_cast<uint32_t>(Number(dt, 11, 2)) << 11) |
                        (static_cast<uint32_t>(Number(dt, 14, 2)) << 5);
  if (stamp != want) return "the message stamp does not hold the DateTime field's date and time";
  std::string masked = actual;
  // Overwrites the time-dependent bytes with the expected ones, so that CompareFile sees only real
  // differences. The second stamp, bytes 180 to 183, is masked without having been checked.
  for (size_t i = 144; i < 164; ++i) masked[i] = expected.size() > i ? expected[i] : '\0';
  for (size_t i = 176; i < 184; ++i) masked[i] = expected.size() > i ? expected[i] : '\0';
  return CompareFile("netmail", masked, expected);
}

std::map<int, std::string> NetmailFiles(const std::string& dir) {
  std::map<int, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const size_t dot = name.find('.');
    // At most six digits before the first dot keeps std::stoi within int. The extension runs from
    // that dot to the end, so "12.msg.bak" is skipped.
    if (dot == std::string::npos || dot == 0 || dot > 6 || !Digits(name, 0, dot)) continue;
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".msg") continue;
    // Leading zeros are lost in the key: "7.msg" and "007.msg" share number 7, and the one read
    // later replaces the other.
    out[std::stoi(name.substr(0, dot))] = dir + "/" + name;
  }
  ::closedir(d);
  return out;
}

std::string NetmailField(const std::string& file, size_t offset, size_t size) {
  // A file too short to hold the whole field gives an empty string, the same answer as an empty
  // field. A field without a NUL is returned at full size.
  if (file.size() < offset + size) return "";
  const std::string field = file.substr(offset, size);
  return field.substr(0, field.find('\0'));
}

// --- The message base ---------------------------------------------------------

BaseImage ReadBase(const std::string& hdr, const std::string& msg, const std::string& mbr) {
  return BaseImage{platform::ReadBytes(hdr), platform::ReadBytes(msg), platform::ReadBytes(mbr)};
}

// All three files must parse before anything is written back, so on failure the image stays as it
// was. The empty answer then looks the same as a deletion that erases no attachment. Later calls
// work on the changed image, so the order of deletions matters.
std::string ModelDeletion(BaseImage* base, int32_t number) {
  bbsfixture::testing::DeletionModel model;
  if (!bbsfixture::testing::ImageFromBytes(base->hdr, &model.hdr) ||
      !bbsfixture::testing::ImageFromBytes(base->msg, &model.msg) ||
      !bbsfixture::testing::ImageFromBytes(base->mbr, &model.mbr)) {
    return "";
  }
  const bbsfixture::testing::DeletionOutcome out = model.Delete(number);
  base->hdr = model.hdr.bytes;
  base->msg = model.msg.bytes;
  base->mbr = model.mbr.bytes;
  return out.erased;
}

std::string CompareFile(const std::string& name, const std::string& actual,
                        const std::string& expected) {
  if (actual == expected) return "";
  std::ostringstream s;
  s << name << ": " << actual.size() << " bytes, expected " << expected.size() << ";";
  int shown = 0;
  const size_t n = std::min(actual.size(), expected.size());
  // Lists at most 12 differing offsets within the common length: "abc" against "abd" yields " @2:
  // 99 not 100". If one file is merely a prefix of the other, only the two sizes tell them apart.
  for (size_t i = 0; i < n && shown < 12; ++i) {
    if (actual[i] == expected[i]) continue;
    s << " @" << i << ": " << static_cast<int>(static_cast<uint8_t>(actual[i])) << " not "
      << static_cast<int>(static_cast<uint8_t>(expected[i]));
    ++shown;
  }
  return s.str();
}

bool WaitForFile(const std::string& path, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The file is looked for before the clock, so even a timeout of 0 makes one check. The steady
  // clock keeps the limit unaffected by changes to the system time.
  while (!platform::Exists(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Output(const std::vector<std::string>& lines, int processed) {
  std::string out = kHead;
  for (const std::string& line : lines) out += line + "\n";
  return out + "\n   Processed " + std::to_string(processed) + " Messages.\n\n";
}

Flock::Flock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
  // LOCK_NB makes the attempt return at once instead of waiting. Since open does not create the
  // file, locked() is false both when the path cannot be opened and when someone else holds the
  // lock, so tests should check it.
  locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

Flock::~Flock() {
  // Closing the descriptor drops the lock, unless a forked child still holds a copy of it.
  if (fd_ >= 0) ::close(fd_);
}

void InstallUuencodeAdapter(const std::string& root, ExporterConfig* config) {
  std::filesystem::create_directories(root + "/TOOLS");
  const std::string adapter = root + "/TOOLS/UUENCODE";
  // Only the bytes are copied, so the execute permission is set separately afterwards. The
  // directory has to exist before this write.
  platform::WriteBytes(adapter, platform::ReadBytes(std::string(VANTOR_SOURCE_DIR) + "/tools/UUENCODE"));
  ::chmod(adapter.c_str(), 0755);
  // Changes the configuration in memory only; a caller that wants the exporter to read it from
  // disk must write ConfigBytes afterwards.
  config->UuencodePath = "C:\\TOOLS";
  config->AttachEnabled = 1;
}

std::string StatusCounts(const std::map<int, int>& statuses) {
  std::string s;
  for (const auto& [status, count] : statuses) {
    // The count comes first: {0: 12, 2: 3} gives "12x0, 3x2", ordered by status. An empty map
    // gives an empty string.
    s += (s.empty() ? "" : ", ") + std::to_string(count) + "x" + std::to_string(status);
  }
  return s;
}

}  // namespace vantor::exporter::testing
