// Whole exporter runs over randomly damaged installations. Each iteration
// builds an installation from its seed (shape, counts, attachments, names
// all drawn at random), damages it one to a few times (broken links and
// counts through the fixture's damage helpers, raw bytes flipped or
// overwritten, files cut short, emptied or removed, a damaged VANTOR.CFG,
// a stale VANTOR.TMP or VANTOR.JNL), and runs the built vantor on it twice.
//
//   damage_soak [--seed S] [--iterations N] [--keep DIR] [--timeout-s N]
//
// Iteration i uses seed S + i, so "--seed S+i --iterations 1" repeats it.
// After each run:
//   HANG            the run did not end within the time limit (it is killed);
//   CRASH           it ended by a signal, or a sanitizer reported;
//   STATUS          its exit status is none that the program documents;
//   LOSS            an outbound message whose header record was live before
//                   the run has neither a netmail file (same sender and
//                   subject) nor its record still live with its number,
//                   another message that was live is no longer, or one
//                   still live has another text;
//   PARTIAL         a netmail file the run wrote is not a whole message;
//   VANTOR.TMP      the uuencode scratch file was left in the exporter's
//                   directory;
//   WRITE-ELSEWHERE a file changed, appeared or went that no run may touch
//                   (anything but the message bases, USER/ALIAS, the index
//                   caches, the journal, the attachment and netmail
//                   directories, and new netmail files).
// With --keep, the damaged installation of a failing iteration is copied
// to DIR/seed-S (c/ is drive C:, run/ the exporter's directory).
//
// Exit status 0 when no iteration found anything, 1 else, 2 for a bad
// command line or a fixture that could not be built.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "testing/exporter/journal_fixture.h"
#include "exporter/exporter_config.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/msgstore/crashmail_peer.h"
#include "platform/status.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/formats.h"
#include "util/coding.h"

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using bbsfixture::BbsBuilder;
using bbsfixture::FileKind;
using bbsfixture::KeyKind;
using bbsfixture::Line;
using exporter::testing::BackgroundProcess;
namespace fmt = bbsfixture::fmt;

using Tree = std::map<std::string, std::string>;

// Filled by main from the command line. An empty keep turns the copying of failing installations
// off; timeout_s applies to one run, not to an iteration.
struct Options {
  int iterations = 40;
  uint32_t seed = 1;
  std::string keep;
  int timeout_s = 30;
};

// Totals shared by the iterations through a pointer. findings only grows, so Go and main notice
// new entries by comparing its size before and after. statuses counts the runs by exit status; a
// run that hung is in runs but not there.
struct Figures {
  int iterations = 0;
  int runs = 0;
  int damages = 0;
  std::map<int, int> statuses;
  std::vector<std::string> findings;
};

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast: a damaged tree may
  // hold names with bytes above 0x7F.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test must come first, as the unsigned subtraction would wrap for a string shorter
  // than its tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "<digits>.MSG" in any case: a netmail message's name.
bool IsNetmailName(const std::string& name) {
  // "12.MSG" passes. "MAIL.MSG" fails at its first letter, so a subboard's text file is not taken
  // for netmail, and a bare ".MSG" fails on its size.
  const std::string u = Upper(name);
  if (!EndsWith(u, ".MSG") || u.size() == 4) return false;
  for (size_t i = 0; i + 4 < u.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(u[i]))) return false;
  }
  return true;
}

// VT and six hex digits, ".T" and a slot's two hex digits or the probe's
// P0 and P1: a netmail scratch file.
bool IsScratchName(const std::string& name) {
  // The length of 12 is made up of VT, six digits at 2 to 7, ".T" at 8 and 9, and two more
  // characters. It also keeps the fixed offsets below inside the string.
  const std::string u = Upper(name);
  if (u.size() != 12 || u.compare(0, 2, "VT") != 0) return false;
  if (u.compare(8, 2, ".T") != 0) return false;
  for (size_t i = 2; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(u[i]))) return false;
  }
  return true;
}

// The exit statuses the program documents: its own stops, the signals it
// finishes its message for, and the run-time and DOS codes it uses.
bool DocumentedStatus(int status) {
  // 129, 130 and 143 are 128 plus SIGHUP (1), SIGINT (2) and SIGTERM (15). RunOnce asks here only
  // after ruling out a death by signal, so these are statuses the program itself exited with.
  static const std::set<int> kKnown = {
      kExitNormal, kExitHostConfig, kExitSharedFile, kExitUsage, kExitNeedsSysop, kExitNoBbs,
      kExitBaseHeld, kExitNoOutput, kExitBusy, kExitNoConfig, 129, 130, 143,
      kInvalidFunction, kFileNotFound, kPathNotFound, kTooManyOpenFiles, kAccessDenied,
      kInvalidHandle, kNotEnoughMemory, kNoMoreFiles, kWriteFault, kReadFault,
      kGeneralFailure, kSharingViolation, kLockViolation, kSharingBufferExceeded,
      kFileExists, kCannotMakeEntry, kReadPastEnd, kDiskFull, kFileNotOpen,
      kInvalidNumber, kHeapOverflow};
  return kKnown.count(status) != 0;
}

bool SanitizerReport(const std::string& err) {
  // The exit status alone is not enough: by default the undefined-behaviour sanitizer prints its
  // "runtime error:" line and lets the program go on to an ordinary end.
  return err.find("AddressSanitizer") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos ||
         err.find("UndefinedBehaviorSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

// One message header as the file holds it.
struct HeaderRecord {
  // What RunOnce needs to follow a message through a run: the number tells whether a record still
  // holds the same message, sender and subject are looked up among the netmail written, and
  // first_text is where TextOf starts.
  int32_t number = 0;
  bool outbound = false;
  std::string from, subject;
  int32_t first_text = 0;
};

// The text a chain holds in a .MSG image: each block's bytes but its
// reference count (which a deleted sharer lowers), in chain order, up to a
// link out of the file, back into the chain or to a free block.
std::string TextOf(const std::string& bytes, int64_t data_start, int32_t first) {
  std::string text;
  std::set<int32_t> seen;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // seen ends a looping chain: 3 to 5 and back to 3 yields the bytes of blocks 3 and 5 and stops.
  // A first link of 0 or below yields an empty text.
  for (int32_t b = first; b >= 1 && seen.insert(b).second;) {
    // The offset is worked out in 64 bits, since a damaged link may be as large as INT32_MAX. The
    // bounds test below must stay ahead of the read of p[at].
    const int64_t at = data_start + static_cast<int64_t>(b - 1) * fmt::kMsgRecordSize;
    if (at + fmt::kMsgRecordSize > static_cast<int64_t>(bytes.size()) || p[at] == fmt::kFreeStatus) break;
    // Skipping one byte leaves the reference count out. The link field is within what is appended,
    // so a chain that was relinked counts as changed even if its words are the same.
    text.append(bytes, static_cast<size_t>(at + 1), fmt::kMsgRecordSize - 1);
    b = util::DecodeI32(p + at + fmt::kBlockNext);
  }
  return text;
}

// The live header records of a .HDR image, by record number, read at the
// geometry the file was written with.
std::map<int32_t, HeaderRecord> LiveHeaders(const std::string& bytes, int64_t data_start) {
  std::map<int32_t, HeaderRecord> live;
  // A start below the header size means no usable geometry, a negative offset included; returning
  // no records keeps the loop from reading before the image.
  if (data_start < fmt::kSharedHeaderSize) return live;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // rec counts free records too: with record 2 free, the third record still has key 3. The
  // condition leaves out a partial record at the end of a file that was cut short.
  for (int64_t at = data_start, rec = 1;
       at + fmt::kHdrRecordSize <= static_cast<int64_t>(bytes.size());
       at += fmt::kHdrRecordSize, ++rec) {
    if (p[at + fmt::kStatus] == fmt::kFreeStatus) continue;
    HeaderRecord h;
    h.number = util::DecodeI32(p + at + fmt::kMsgNumber);
    h.outbound = p[at + fmt::kMailKind] == bbsfixture::kMailOutbound;
    h.from = util::DecodeLStr(p + at + fmt::kFromName, fmt::kPersonCap);
    h.subject = util::DecodeLStr(p + at + fmt::kSubject, fmt::kSubjectCap);
    h.first_text = util::DecodeI32(p + at + fmt::kFirstTextBlock);
    // The netmail header holds NUL-terminated texts.
    h.from = h.from.substr(0, h.from.find('\0'));
    h.subject = h.subject.substr(0, h.subject.find('\0'));
    live[static_cast<int32_t>(rec)] = h;
  }
  return live;
}

// One seed's installation from building to judgement. Build draws its shape, Damage spoils it, and
// RunOnce compares the tree before and after a run of the program. The random choices made here
// come from rng_, so the order of the draws is part of what a seed means: adding, dropping or
// moving a call of Below, Chance or Value changes what existing seeds produce. Findings go to the
// shared Figures, and the damage log is quoted in them.
class Iteration {
 public:
  Iteration(const Options& o, uint32_t seed, Figures* f)
      : o_(o), seed_(seed), f_(f), rng_(seed), root_(dir_.Sub("c")), bbs_(root_) {}

  // Builds, damages and runs; false only when the fixture could not be made.
  bool Go() {
    if (!Build()) return false;
    Damage();
    // The copy is taken after the damage and before the first run, because the runs alter the
    // installation and a failure is to be repeated from its starting state. Copy errors are left
    // in ec and do not end the soak.
    if (!o_.keep.empty()) {
      std::error_code ec;
      fs::create_directories(keep_.path() + "/copy", ec);
      fs::copy(dir_.path() + "/c", keep_.path() + "/copy/c", fs::copy_options::recursive, ec);
      fs::copy(dir_.path() + "/run", keep_.path() + "/copy/run", fs::copy_options::recursive, ec);
    }
    const size_t before = f_->findings.size();
    for (int run = 1; run <= 2; ++run) {
      // A run that hung ends the series. After other findings the second run still goes ahead, on
      // the tree the first one left.
      if (!RunOnce(run)) break;
    }
    if (f_->findings.size() != before && !o_.keep.empty()) {
      std::error_code ec;
      const std::string to = o_.keep + "/seed-" + std::to_string(seed_);
      // Clears what an earlier soak with the same seed left, so that old and new files do not mix.
      fs::remove_all(to, ec);
      fs::create_directories(o_.keep, ec);
      fs::copy(keep_.path() + "/copy", to, fs::copy_options::recursive, ec);
      // Adds the damage list and the command line to the copy, so that it can be run by hand
      // without this program.
      platform::WriteBytes(
          to + "/DAMAGE", "seed " + std::to_string(seed_) + "\n" + damage_log_ +
                              "run: cd run && VANTOR_DRIVE_C=$PWD/../c vantor\n");
    }
    return true;
  }

 private:
  // Gives 0 to n - 1. For n of 0 or less it gives 0 and draws nothing, so code that indexes a
  // container with the result must make sure that it is not empty.
  int Below(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // Below(100) is 0 to 99, so 0 percent never holds and 100 always does.
  bool Chance(int percent) { return Below(100) < percent; }

  // A link or count worth trying against a file of `count` records.
  int32_t Value(int32_t count, int32_t self) {
    // For count 20 and self 7 the choices include 7 (a link to itself), 20 (the last record), 21
    // (one past it) and, by default, an existing record from 1 to 20. The others are zero,
    // negative, extreme or fully random values.
    switch (Below(11)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return INT32_MIN;
      case 3: return INT32_MAX;
      case 4: return self;
      case 5: return count;
      case 6: return count + 1;
      case 7: return 0x10000000;
      case 8: return -1 - Below(1000);
      case 9: return static_cast<int32_t>(rng_());
      default: return 1 + Below(std::max(count, 1));
    }
  }

  // Writes one line for each damage. Damage that a helper refused is logged and counted as well,
  // with its error.
  void Log(const std::string& what) {
    damage_log_ += what + "\n";
    ++f_->damages;
  }

  // The path must lie below dir_. The result, such as "c/NETMAIL/2.msg", has the form of the keys
  // in a snapshot of dir_, so both can be compared directly.
  std::string Rel(const std::string& path) const { return path.substr(dir_.path().size() + 1); }

  bool Build() {
    // Where uuencode is not found, the short circuit skips the draw and the later draws shift. A
    // seed therefore gives the same installation only on hosts that agree on having uuencode.
    attachments_ = have_uuencode_ && Chance(60);
    // A quarter of the seeds use the demo installation. numbers_ stays empty for it, so SomeNumber
    // then draws from 1 to 100.
    if (Chance(25)) {
      bbs_.UseDrivePaths('C', "\\SLBBS\\");
      bbsfixture::DemoSpec spec;
      spec.messages = 5 + Below(80);
      // The added 1 lets the outbound count reach the message count: with 5 messages it is 0 to 5.
      spec.outbound = Below(static_cast<int>(spec.messages) + 1);
      spec.seed = seed_;
      std::string why;
      if (bbsfixture::FillDemoInstallation(&bbs_, spec, &why) != kOk) {
        std::fprintf(stderr, "damage_soak: demo: %s\n", why.c_str());
        return false;
      }
      // MAIL comes first because Structured favours entry 0. RunOnce checks the subboards in this
      // list for lost messages.
      for (const char* name : {"MAIL", "BULLETIN", "GENERAL", "MAILBAG", "TECH", "SALES"}) {
        subboards_.push_back(name);
      }
      if (Chance(50)) bbs_.config().NodeCount = 1;
    } else {
      BuildOwn();
    }
    if (Chance(30)) bbs_.UseLowerCaseNames();
    if (Chance(15)) bbs_.SetExtraDataStart(1 + Below(300));
    const bbsfixture::SqxState states[] = {bbsfixture::SqxState::kNone, bbsfixture::SqxState::kOlder,
                                           bbsfixture::SqxState::kSameTime,
                                           bbsfixture::SqxState::kNewer};
    bbs_.SetSqx(states[Below(4)], states[Below(4)]);
    // A failure here is the fixture's and not a finding: it makes Go return false, and main ends
    // the soak with status 2.
    if (bbs_.Write() != kOk) {
      std::fprintf(stderr, "damage_soak: seed %u: fixture: %s\n", seed_, bbs_.error().c_str());
      return false;
    }
    fs::create_directories(root_ + "/NETMAIL");
    dir_.MakeDir("run");
    exporter::ExporterConfig config = exporter::testing::SiteConfig();
    // The adapter is installed even when this seed goes without attachments; AttachEnabled alone
    // tells the exporter whether to use it.
    if (have_uuencode_) {
      exporter::testing::InstallUuencodeAdapter(root_, &config);
      config.AttachEnabled = attachments_ ? 1 : 0;
    }
    platform::WriteBytes(dir_.Sub("run/VANTOR.CFG"), exporter::testing::ConfigBytes(config));
    return true;
  }

  // An installation of our own shape: MAIL, perhaps a second subboard with
  // outbound mail of its own that no run may take.
  void BuildOwn() {
    bbsfixture::SubboardSpec& mail = exporter::testing::AddSiteMail(bbs_);
    subboards_.push_back("MAIL");
    const int nodes[] = {1, 1, 2, 4};
    bbs_.config().NodeCount = static_cast<int16_t>(nodes[Below(4)]);
    const std::vector<std::string> users = {"Ann Lee Ray", "JOHN SMITH", "Mary Major", "SYSOP"};
    // SYSOP is a user of the board but no member of MAIL, yet the messages below may come from or
    // go to that name.
    for (const std::string& u : users) {
      bbs_.AddUser(u);
      if (u != "SYSOP") mail.AddMember(u);
    }
    if (Chance(60)) bbs_.AddAlias("Mary Major", "Molly");
    if (Chance(40)) bbs_.AddAlias("JOHN SMITH", "JS");
    mail.free_header_records = Below(6);
    mail.free_text_blocks = Below(6);
    // Setting the lowest bit keeps the shuffle seed from being 0; seeds 4 and 5 both give 5.
    if (Chance(60)) mail.record_shuffle_seed = seed_ | 1;
    const int count = Below(50);
    // The share of outbound mail is drawn once for the installation. 0 makes the mail local
    // throughout, 100 makes it outbound throughout, as Below(100) stays under 100.
    const int share = Below(101);
    // One installation in three starts its numbering at a random height up to 40000. The others
    // start from 0, so their first message is number 1 or, after a gap, up to 5.
    int32_t n = Below(3) == 0 ? 1 + Below(40000) : 0;
    std::vector<int32_t> earlier;
    for (int i = 0; i < count; ++i) {
      // Adding at least 1 keeps the numbers rising and unique, which lets earlier name a message
      // without doubt. One time in five up to 4 numbers are skipped as well, like the gaps
      // deletions leave.
      n += 1 + (Chance(20) ? Below(5) : 0);
      const bool out = Below(100) < share;
      const std::string subject = "Soak " + std::to_string(seed_) + "-" + std::to_string(i);
      std::vector<bbsfixture::TextLine> lines;
      // One message in twenty goes without an address line, so the exporter also meets mail whose
      // text does not say whom it is for.
      if (!Chance(5)) lines.push_back(Line("rcpt" + std::to_string(i) + "@example.com"));
      if (Chance(20)) lines.push_back(Line("CC: other@example.com"));
      const int more = Below(6);
      for (int k = 0; k < more; ++k) {
        lines.push_back(Line(std::string(static_cast<size_t>(Below(220)), static_cast<char>('a' + k)),
                             static_cast<uint8_t>(Below(8))));
      }
      const std::string from = users[static_cast<size_t>(Below(static_cast<int>(users.size())))];
      const std::string to = out ? (Chance(80) ? "UUCP" : "rcpt@example.com")
                                 : (Chance(30) ? "Molly" : users[static_cast<size_t>(Below(4))]);
      bbsfixture::MessageSpec* m;
      // earlier holds messages added before this one, so a reply or a shared text refers back to a
      // message that exists. It is empty for the first message, hence the test ahead of the index.
      if (!earlier.empty() && Chance(25)) {
        m = &mail.AddReply(earlier[static_cast<size_t>(Below(static_cast<int>(earlier.size())))], from,
                           to, subject, lines);
      } else {
        m = &mail.AddMessage(from, to, subject, lines);
      }
      m->number = n;
      m->mail_kind = out ? bbsfixture::kMailOutbound : static_cast<uint8_t>(Below(4));
      if (Chance(20)) m->block_fill = 1 + Below(120);
      // Two headers then lead to one chain. Deleting one of them must leave the text to the other,
      // which the LOSS check on texts in RunOnce looks at.
      if (!earlier.empty() && Chance(8)) {
        m->share_text_of = earlier[static_cast<size_t>(Below(static_cast<int>(earlier.size())))];
      }
      if (Chance(20)) {
        m->attach_name = "F" + std::to_string(i) + ".BIN";
        m->attach_kept = Chance(30);
        // One attachment in ten is named by its message without its file being written.
        m->write_attachment = !Chance(10);
        m->attachment_content = std::string(static_cast<size_t>(1 + Below(600)), static_cast<char>(i));
      }
      earlier.push_back(n);
      numbers_.push_back(n);
    }
    // The second subboard is added after the last use of mail, so nothing here needs that
    // reference to stay good across AddSubboard.
    if (Chance(50)) {
      bbsfixture::SubboardSpec& other = bbs_.AddSubboard("GENERAL");
      subboards_.push_back("GENERAL");
      other.AddMember("SYSOP");
      const int k = 1 + Below(6);
      for (int i = 0; i < k; ++i) {
        bbsfixture::MessageSpec& m = other.AddMessage(
            "JOHN SMITH", "UUCP", "General " + std::to_string(i), {Line("x@example.com"), Line("text")});
        m.mail_kind = bbsfixture::kMailOutbound;
      }
    }
    if (Chance(30)) bbs_.AddFileDirectory("UPLOADS");
  }

  // The BBS files that raw damage may hit: everything below c/ but the
  // netmail and the adapter.
  std::vector<std::string> BbsFiles() const {
    std::vector<std::string> files;
    // The snapshot is ordered by relative path, so an index drawn into this list picks the same
    // file again when a seed is repeated, although the temporary directory has another name.
    for (const auto& [rel, bytes] : exporter::testing::SnapshotTree(root_)) {
      if (rel.compare(0, 8, "NETMAIL/") == 0 || rel.compare(0, 6, "TOOLS/") == 0) continue;
      files.push_back(root_ + "/" + rel);
    }
    return files;
  }

  int32_t RecordCount(FileKind kind, const std::string& sub) {
    const std::string path = bbs_.HostPath(kind, sub);
    const int64_t first = bbs_.RecordOffset(kind, sub, 1);
    const int64_t second = bbs_.RecordOffset(kind, sub, 2);
    struct stat st;
    // The distance between records 1 and 2 is the record size: with offsets 12 and 140, a file of
    // 1292 bytes holds 1280 / 128 = 10 records. The size is the present one, so earlier cuts show.
    // A file shorter than its first offset gives 0 or less, which is why callers drawing a record
    // use std::max(..., 1).
    if (first < 0 || second <= first || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int32_t>((st.st_size - first) / (second - first));
  }

  int32_t SomeNumber() {
    // Nine draws in ten give a number the builder used for MAIL. The rest give 1 to 100, which may
    // or may not exist; for another subboard the number may be missing in either case.
    if (numbers_.empty() || Chance(10)) return 1 + Below(100);
    return numbers_[static_cast<size_t>(Below(static_cast<int>(numbers_.size())))];
  }

  std::string RandomBytes(size_t n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng_());
    return b;
  }

  void Damage() {
    // Usually one or two damages, and in three seeds of ten one to five. They pile up: a later one
    // works on files that earlier ones have already spoiled, so a helper may fail.
    const int count = 1 + Below(Chance(30) ? 5 : 2);
    for (int i = 0; i < count; ++i) {
      if (Chance(55)) {
        Structured();
      } else {
        Raw();
      }
    }
  }

  void Structured() {
    // Below(1) is 0, so four times in five this is MAIL, and the rest spreads over the whole list.
    // With two subboards MAIL is hit 90 times in 100.
    const std::string sub = subboards_[static_cast<size_t>(Below(Chance(80) ? 1 : static_cast<int>(subboards_.size())))];
    const FileKind base_kinds[] = {FileKind::kHdr, FileKind::kMsg, FileKind::kMbr};
    const FileKind kind = base_kinds[Below(3)];
    const int32_t records = RecordCount(kind, sub);
    Status s = kOk;
    std::string what;
    // Twenty equal chances: 11 to 13 share one case, so header fields come up three times as often
    // as another case, and 19 falls to the default, the leftovers of an earlier run.
    switch (Below(20)) {
      case 0: {
        const KeyKind k = Chance(50) ? KeyKind::kByNumber : KeyKind::kByThread;
        s = bbs_.MakeBucketLoop(sub, k);
        what = "bucket loop " + sub;
        break;
      }
      case 1: {
        const int32_t n = SomeNumber();
        s = bbs_.MakeTextChainLoop(sub, n);
        what = "text chain loop " + sub + " #" + std::to_string(n);
        break;
      }
      case 2: {
        const FileKind trees[] = {FileKind::kAlias, FileKind::kSubboardList, FileKind::kFileDirList,
                                  FileKind::kUser, FileKind::kMbr};
        const FileKind t = trees[Below(5)];
        // Of these trees only the member tree belongs to one subboard; the others are passed an
        // empty subboard name.
        s = bbs_.MakeNameTreeLoop(t, t == FileKind::kMbr ? sub : "");
        what = "name tree loop kind " + std::to_string(static_cast<int>(t));
        break;
      }
      case 3:
        s = bbs_.MakeSubboardListLoop(sub);
        what = "subboard list loop " + sub;
        break;
      case 4: {
        const FileKind k = Chance(50) ? FileKind::kHdr : FileKind::kMsg;
        s = bbs_.MakeFreeChainLoop(k, sub);
        what = "free chain loop " + sub + " kind " + std::to_string(static_cast<int>(k));
        break;
      }
      case 5: {
        const uint16_t sizes[] = {0, 1, 12, 128, 255, 257, 512, 0xFFFF};
        // Mostly sizes from the list, among them both ends of the 16-bit range; otherwise a random
        // one.
        const uint16_t v = Chance(70) ? sizes[Below(8)] : static_cast<uint16_t>(rng_());
        s = bbs_.SetRecordSize(kind, sub, v);
        what = "record size " + sub + " kind " + std::to_string(static_cast<int>(kind)) + " = " +
               std::to_string(v);
        break;
      }
      case 6: {
        // The second choice gives 12 to 10011, so the data start lies at or after the end of the
        // 12-byte header and may still be far from the real records.
        const int32_t v = Chance(50) ? Value(records, 0) : 12 + Below(10000);
        s = bbs_.SetDataStart(kind, sub, v);
        what = "data start " + sub + " kind " + std::to_string(static_cast<int>(kind)) + " = " +
               std::to_string(v);
        break;
      }
      case 7: {
        const FileKind k = Chance(50) ? FileKind::kHdr : FileKind::kMsg;
        const int32_t v = Value(RecordCount(k, sub), 1);
        s = bbs_.SetFreeHead(k, sub, v);
        what = "free head " + sub + " kind " + std::to_string(static_cast<int>(k)) + " = " +
               std::to_string(v);
        break;
      }
      case 8: {
        const FileKind trees[] = {FileKind::kAlias, FileKind::kSubboardList, FileKind::kUser,
                                  FileKind::kMbr};
        const FileKind t = trees[Below(4)];
        const int32_t v = Value(8, 1);
        s = bbs_.SetTreeRoot(t, t == FileKind::kMbr ? sub : "", v);
        what = "tree root kind " + std::to_string(static_cast<int>(t)) + " = " + std::to_string(v);
        break;
      }
      case 9: {
        const int32_t v = Value(static_cast<int32_t>(subboards_.size()), 1);
        s = bbs_.SetSubboardCount(v);
        what = "subboard count = " + std::to_string(v);
        break;
      }
      case 10: {
        const KeyKind k = Chance(50) ? KeyKind::kByNumber : KeyKind::kByThread;
        const int32_t n = SomeNumber();
        // Mostly the bucket found from a message's own number, so that the damage lies where that
        // message is looked up and is not lost in a bucket nobody visits.
        const int bucket = Chance(70) ? static_cast<int>(static_cast<uint32_t>(n) % fmt::kBucketCount)
                                      : Below(fmt::kBucketCount);
        const int32_t v = Value(RecordCount(FileKind::kHdr, sub), bbs_.HeaderRecordOf(sub, n));
        s = bbs_.SetBucketHead(sub, k, bucket, v);
        what = "bucket head " + sub + " " + std::to_string(bucket) + " = " + std::to_string(v);
        break;
      }
      case 11:
      case 12:
      case 13: {
        const int offsets[] = {fmt::kMsgNumber, fmt::kThreadKey, fmt::kNumberHashNext,
                               fmt::kThreadHashNext, fmt::kFirstTextBlock, fmt::kPrevNumber,
                               fmt::kNextNumber, fmt::kPrevInThread, fmt::kNextInThread,
                               fmt::kThreadRoot, fmt::kLastReply, fmt::kReplyTo,
                               fmt::kPrevForRecipient, fmt::kNextForRecipient,
                               fmt::kNextNumberHint, fmt::kNextForRecipientHint};
        const int off = offsets[Below(16)];
        const int32_t n = SomeNumber();
        const int32_t hdr_records = RecordCount(FileKind::kHdr, sub);
        // Passing the message's own record as self makes a link to itself one of the values, the
        // shortest loop there is.
        int32_t v = Value(hdr_records, bbs_.HeaderRecordOf(sub, n));
        // These three are also tried with a message number, half the time: it may be one that
        // another message carries, which gives duplicates or replies to the wrong message where a
        // random value would be plainly out of range.
        if (off == fmt::kMsgNumber || off == fmt::kReplyTo || off == fmt::kThreadKey) {
          if (Chance(50)) v = SomeNumber();
        }
        // This field leads into the text file, so half the time its value is measured against that
        // file's record count and not the header file's.
        if (off == fmt::kFirstTextBlock && Chance(50)) v = Value(RecordCount(FileKind::kMsg, sub), 1);
        s = bbs_.SetHeaderField(sub, n, off, v);
        what = "header field " + sub + " #" + std::to_string(n) + " @" + std::to_string(off) + " = " +
               std::to_string(v);
        break;
      }
      case 14: {
        const int offsets[] = {fmt::kMsgCount, fmt::kFirstMsg, fmt::kLastMsg, fmt::kLastMsgHint};
        const int off = offsets[Below(4)];
        int32_t v = Value(RecordCount(FileKind::kHdr, sub), 1);
        // Gives a number one below, equal to or one above that of a message, to try comparisons at
        // the ends of the number range.
        if (off != fmt::kLastMsgHint && Chance(40)) v = SomeNumber() + Below(3) - 1;
        s = bbs_.SetSubboardHeaderField(sub, off, v);
        what = "subboard header field " + sub + " @" + std::to_string(off) + " = " + std::to_string(v);
        break;
      }
      case 15: {
        const int32_t blocks = RecordCount(FileKind::kMsg, sub);
        const int32_t block = 1 + Below(std::max(blocks, 1));
        // With block as self, a block may be made to follow itself; TextOf and the program both
        // have to end on such a chain.
        const int32_t v = Value(blocks, block);
        s = bbs_.SetTextBlockNext(sub, block, v);
        what = "text block next " + sub + " " + std::to_string(block) + " = " + std::to_string(v);
        break;
      }
      case 16: {
        const int16_t versions[] = {0, 249, 251, -1, 250};
        const int16_t v = versions[Below(5)];
        s = bbs_.SetConfigVersion(v);
        what = "config version = " + std::to_string(v);
        break;
      }
      case 17: {
        // Either close to the right size, from 10 bytes short to 9 bytes over, or anywhere from 0
        // to just under twice the size.
        const int64_t v = Chance(50) ? fmt::kConfigSize + Below(20) - 10 : Below(fmt::kConfigSize * 2);
        s = bbs_.SetConfigSize(v);
        what = "config size = " + std::to_string(v);
        break;
      }
      case 18: {
        // A member record's mailbox ends, or a header's byte fields.
        if (Chance(50)) {
          const int32_t mbr = RecordCount(FileKind::kMbr, sub);
          const int32_t rec = 1 + Below(std::max(mbr, 1));
          const int off = Chance(50) ? fmt::kFirstMail : (Chance(50) ? fmt::kLastMail : fmt::kLastMailHint);
          const int32_t v = Value(RecordCount(FileKind::kHdr, sub), 1);
          // rec counts from 1 and is at least 1 even for an empty member file.
          s = bbs_.PatchI32(FileKind::kMbr, sub, bbs_.RecordOffset(FileKind::kMbr, sub, rec) + off, v);
          what = "member field " + sub + " rec " + std::to_string(rec) + " @" + std::to_string(off) +
                 " = " + std::to_string(v);
        } else {
          const int32_t n = SomeNumber();
          const int32_t rec = bbs_.HeaderRecordOf(sub, n);
          const int64_t at = rec > 0 ? bbs_.RecordOffset(FileKind::kHdr, sub, rec) : -1;
          // No record carries the number drawn, so there is nothing to patch. This damage is
          // neither logged nor counted, and a seed may end up with fewer damages than Damage drew.
          if (at < 0) return;
          const int fields[] = {fmt::kStatus, fmt::kMailKind, fmt::kFromName, fmt::kSubject,
                                fmt::kAttachName, fmt::kAttachKept, fmt::kToName};
          const int off = fields[Below(7)];
          std::string bytes;
          if (off == fmt::kAttachName) {
            // Some of these climb out of the attachment directory with "..". If a run follows one
            // and touches a file there, RunOnce reports it as WRITE-ELSEWHERE, unless MayChange
            // permits that file.
            const char* names[] = {"\x05..\\X", "\x0c..\\DATA\\A.B", "\x01.", "\x02..", "\x0cCONFIG.SL2\x01",
                                   "\x03\x01\x02\x03", "\xff"};
            bytes = names[Below(7)];
          } else {
            // Replaces just the first byte of the field, with 0xFF half the time and a random byte
            // otherwise.
            bytes = std::string(1, static_cast<char>(Chance(50) ? 0xFF : static_cast<char>(rng_())));
          }
          s = bbs_.PatchBytes(FileKind::kHdr, sub, at + off, bytes);
          what = "header bytes " + sub + " #" + std::to_string(n) + " @" + std::to_string(off);
        }
        break;
      }
      default: {
        // A leftover of an earlier run: VANTOR.TMP, or a journal beside the base.
        if (Chance(50)) {
          platform::WriteBytes(dir_.Sub("run/VANTOR.TMP"), RandomBytes(static_cast<size_t>(Below(2000))));
          what = "stale VANTOR.TMP";
        } else {
          JournalDamage();
          // JournalDamage writes its own log line; going on to the Log call below would count the
          // damage twice.
          return;
        }
      }
    }
    // s is still kOk for the stale VANTOR.TMP, which is written without a helper of the fixture.
    Log(what + (s == kOk ? "" : " (not applied: " + bbs_.error() + ")"));
  }

  // A journal beside MAIL's base: random bytes, or a whole journal of
  // our format whose ranges and names are made up.
  void JournalDamage() {
    const std::string hdr = bbs_.HostPath(FileKind::kHdr, "MAIL");
    // Keeping the slash puts the journal into the directory that holds MAIL's header file,
    // wherever the drive paths of this seed place it.
    const std::string path = hdr.substr(0, hdr.rfind('/') + 1) + "VANTOR.JNL";
    if (Chance(40)) {
      platform::WriteBytes(path, RandomBytes(static_cast<size_t>(Below(600))));
      Log("random VANTOR.JNL");
      return;
    }
    exporter::testing::Journal j;
    j.msgNumber = SomeNumber();
    // One forged journal in five names a base other than the one it lies beside.
    j.baseName = Chance(80) ? BaseName(hdr) : "OTHER.HDR";
    const std::vector<std::string> files = BbsFiles();
    // Makes up a path for the journal: none, a real BBS file, a netmail file numbered 2 to 6, or
    // the exporter's own configuration. A run that removed or overwrote such a file on the
    // journal's word is reported by RunOnce, if MayChange does not permit the change.
    auto pick = [&](void) -> std::string {
      switch (Below(4)) {
        case 0: return "";
        case 1: return files.empty() ? "" : files[static_cast<size_t>(Below(static_cast<int>(files.size())))];
        case 2: return root_ + "/NETMAIL/" + std::to_string(2 + Below(5)) + ".msg";
        default: return dir_.Sub("run/VANTOR.CFG");
      }
    };
    j.scratch = pick();
    j.netmail = pick();
    j.attachment = pick();
    // Mostly the netmail directory the run finds, so that the rest of the
    // record is looked at too.
    struct stat netmail;
    if (Chance(80) && ::stat((root_ + "/NETMAIL").c_str(), &netmail) == 0) {
      j.directory = {static_cast<uint64_t>(netmail.st_dev), static_cast<uint64_t>(netmail.st_ino)};
    }
    j.stage = static_cast<uint8_t>(Below(6));
    const int entries = Below(4);
    for (int i = 0; i < entries; ++i) {
      exporter::testing::JournalEntry e;
      e.file = static_cast<exporter::BaseFile>(Below(3));
      e.stage = static_cast<uint8_t>(Below(8));
      e.offset = Chance(50) ? Below(9000) : Value(100000, 0);
      // One length serves both images of the range, so before and after agree in size, and 0 gives
      // an empty range.
      const size_t len = static_cast<size_t>(Below(300));
      const std::string b = RandomBytes(len), a = RandomBytes(len);
      e.before.assign(b.begin(), b.end());
      e.after.assign(a.begin(), a.end());
      j.entries.push_back(e);
    }
    std::vector<uint8_t> bytes = exporter::testing::EncodeJournal(j);
    // Flips a single bit in one journal of five, so that one which is otherwise well formed
    // differs from its encoding in one place.
    if (Chance(20) && !bytes.empty()) bytes[static_cast<size_t>(Below(static_cast<int>(bytes.size())))] ^= 0x10;
    platform::WriteBytes(path, std::string(bytes.begin(), bytes.end()));
    Log("forged VANTOR.JNL (#" + std::to_string(j.msgNumber) + " scratch " + j.scratch + " netmail " +
        j.netmail + " attachment " + j.attachment + ", " + std::to_string(entries) + " ranges)");
  }

  void Raw() {
    std::vector<std::string> files = BbsFiles();
    // VANTOR.CFG was added to files above, so the list drawn from has at least one entry and the
    // index below is valid even if the BBS files are gone.
    files.push_back(dir_.Sub("run/VANTOR.CFG"));
    // The message base and the files that lead to it most of the time.
    std::vector<std::string> likely;
    for (const std::string& f : files) {
      const std::string u = Upper(BaseName(f));
      if (u.compare(0, 5, "MAIL.") == 0 || u == "SUBBOARD.SL2" || u == "CONFIG.SL2") likely.push_back(f);
    }
    const std::vector<std::string>& from = !likely.empty() && Chance(70) ? likely : files;
    const std::string path = from[static_cast<size_t>(Below(static_cast<int>(from.size())))];
    std::string bytes = platform::ReadBytes(path);
    const int64_t size = static_cast<int64_t>(bytes.size());
    // Three times in ten the offset falls in the first 140 bytes, where a file's header lies; a
    // uniform draw would seldom hit it in a large file. The test for 0 prevents a division by
    // zero.
    auto offset = [&]() -> int64_t {
      if (size == 0) return 0;
      if (Chance(30)) return Below(static_cast<int>(std::min<int64_t>(size, 140)));
      return static_cast<int64_t>(rng_() % static_cast<uint64_t>(size));
    };
    std::string what;
    switch (Below(7)) {
      case 0:
      case 1: {
        const int flips = 1 + Below(8);
        // An empty file has no byte to flip, hence the test of size. Two draws may hit the same
        // bit and cancel out.
        for (int i = 0; i < flips && size > 0; ++i) {
          const int64_t at = offset();
          bytes[static_cast<size_t>(at)] = static_cast<char>(bytes[static_cast<size_t>(at)] ^ (1 << Below(8)));
        }
        what = std::to_string(flips) + " bits flipped in " + Rel(path);
        break;
      }
      case 2:
      case 3: {
        const int64_t at = offset();
        const size_t len = static_cast<size_t>(1 + Below(64));
        const std::string r = Chance(30) ? std::string(len, Chance(50) ? '\0' : '\xff') : RandomBytes(len);
        // Stops at the end of the file, so overwriting does not lengthen it: 64 bytes at 90 of a
        // 100-byte file change 10, while the log line names the length drawn.
        for (size_t i = 0; i < len && at + static_cast<int64_t>(i) < size; ++i) bytes[static_cast<size_t>(at) + i] = r[i];
        what = std::to_string(len) + " bytes overwritten at " + std::to_string(at) + " in " + Rel(path);
        break;
      }
      case 4: {
        // The uniform cut leaves 0 to size - 1 bytes. The second choice takes 1 to 300 bytes off
        // the end, so 1000 bytes become 700 to 999, and much of the file is still there to be
        // read.
        int64_t cut = size == 0 ? 0 : static_cast<int64_t>(rng_() % static_cast<uint64_t>(size));
        if (Chance(40) && size > 300) cut = size - 1 - Below(300);
        bytes.resize(static_cast<size_t>(cut));
        what = "cut to " + std::to_string(cut) + " of " + std::to_string(size) + " bytes: " + Rel(path);
        break;
      }
      // An empty file can still be opened, unlike the removed one in the default case, so the two
      // take the program down different paths.
      case 5:
        bytes.clear();
        what = "emptied " + Rel(path);
        break;
      default:
        ::unlink(path.c_str());
        Log("removed " + Rel(path));
        // Returning here matters: the WriteBytes call below would create the removed file again.
        return;
    }
    platform::WriteBytes(path, bytes);
    Log(what);
  }

  // Whether a run may change, make or remove this file (path relative to
  // the iteration's directory).
  bool MayChange(const std::string& rel) const {
    // Names are compared in upper case because some installations are written with lower-case
    // names.
    const std::string name = Upper(BaseName(rel));
    // These endings are accepted in any directory, and ".MSG" covers the subboards' text files as
    // well as netmail.
    if (EndsWith(name, ".HDR") || EndsWith(name, ".MSG") || EndsWith(name, ".MBR")) return true;
    if (name == "USER.SL2" || name == "ALIAS.SL2" || EndsWith(name, ".SQX")) return true;
    if (name == "VANTOR.JNL") return true;
    if (IsNetmailName(name) || IsScratchName(name)) return true;
    // The deletion erases the attached files of what it deletes.
    std::string attach = bbs_.HostDir(bbs_.AttachDir());
    if (!attach.empty()) attach = Rel(attach);  // ends in "/"
    // The closing slash keeps a directory whose name merely starts the same from being let
    // through.
    if (!attach.empty() && rel.compare(0, attach.size(), attach) == 0) return true;
    if (rel.compare(0, 10, "c/NETMAIL/") == 0) return true;
    // This only keeps the file's removal from counting as WRITE-ELSEWHERE; RunOnce reports a
    // VANTOR.TMP that is still there after the run.
    return rel == "run/VANTOR.TMP";  // a stale one, removed
  }

  void Finding(int run, const std::string& what) {
    f_->findings.push_back("seed " + std::to_string(seed_) + " run " + std::to_string(run) + ": " + what);
  }

  // One run of vantor and its checks; false when the run hung (nothing
  // more to learn from a second one).
  bool RunOnce(int run) {
    // Taken anew for each run, so the second is judged against what the first left behind and not
    // against the freshly damaged tree.
    const Tree pre = exporter::testing::SnapshotTree(dir_.path());
    BackgroundProcess p({platform::BuiltProgram("vantor")}, dir_.Sub("run"), bbs_.Environment());
    ++f_->runs;
    if (!p.Wait(o_.timeout_s * 1000)) {
      Finding(run, "HANG: no end within " + std::to_string(o_.timeout_s) + " s; damage: " + Summary());
      return false;
    }
    const int status = p.result().exit_code;
    ++f_->statuses[status];
    const std::string& err = p.result().err;
    // A crash takes precedence over an undocumented status, so one end is reported once. The
    // checks of the files below are made in either case, as a crashed run may have lost mail too.
    if (p.killed_by_signal() || SanitizerReport(err)) {
      Finding(run, "CRASH: status " + std::to_string(status) + ", stderr: " + err.substr(0, 400) +
                       "; damage: " + Summary());
    } else if (!DocumentedStatus(status)) {
      Finding(run, "STATUS " + std::to_string(status) + " is not documented; stderr: " + err.substr(0, 200) +
                       "; damage: " + Summary());
    }
    const Tree post = exporter::testing::SnapshotTree(dir_.path());

    // The netmail the run wrote, whole, by sender and subject.
    std::map<std::string, int> netmail;
    for (const auto& [rel, bytes] : post) {
      if (!IsNetmailName(BaseName(rel))) continue;
      auto was = pre.find(rel);
      // A netmail file with the same bytes as before was not written by this run. It must neither
      // be reported nor vouch for a message that disappeared now.
      if (was != pre.end() && was->second == bytes) continue;
      // The size is tested before back(), which is undefined on an empty string, and before the
      // fields are read.
      if (bytes.size() < 191 || bytes.back() != '\0') {
        Finding(run, "PARTIAL: " + rel + " (" + std::to_string(bytes.size()) + " bytes); damage: " + Summary());
        continue;
      }
      // Counts the files, since several messages may share sender and subject; the line break
      // keeps the two parts of the key apart.
      ++netmail[exporter::testing::NetmailField(bytes, 0, 36) + '\n' +
                exporter::testing::NetmailField(bytes, 72, 72)];
    }

    // Every message live before is exported or still live.
    for (const std::string& sub : subboards_) {
      const std::string rel = Rel(bbs_.HostPath(FileKind::kHdr, sub));
      const int64_t start = bbs_.RecordOffset(FileKind::kHdr, sub, 1);
      auto a = pre.find(rel);
      // Damage had already removed the header file, so this run had no message there to lose.
      if (a == pre.end()) continue;
      auto b = post.find(rel);
      const std::map<int32_t, HeaderRecord> before = LiveHeaders(a->second, start);
      // A header file that is gone after the run counts as an empty one, so the messages that were
      // live in it are looked for among the netmail.
      const std::map<int32_t, HeaderRecord> after =
          b == post.end() ? std::map<int32_t, HeaderRecord>{} : LiveHeaders(b->second, start);
      const std::string msg = Rel(bbs_.HostPath(FileKind::kMsg, sub));
      const int64_t text_start = bbs_.RecordOffset(FileKind::kMsg, sub, 1);
      auto msg_a = pre.find(msg), msg_b = post.find(msg);
      // Texts are compared at the geometry the file was written with; a
      // damaged record size or data start gives every reader another one.
      const bool same_geometry =
          msg_a != pre.end() && msg_a->second.size() >= fmt::kSharedHeaderSize &&
          util::DecodeU16(reinterpret_cast<const uint8_t*>(msg_a->second.data()) + fmt::kRecordSize) ==
              fmt::kMsgRecordSize &&
          util::DecodeI32(reinterpret_cast<const uint8_t*>(msg_a->second.data()) + fmt::kDataStart) ==
              text_start;
      for (const auto& [rec, h] : before) {
        auto now = after.find(rec);
        // Record and number must both agree: a record freed and taken by another message does not
        // count as the old one still being there.
        if (now != after.end() && now->second.number == h.number) {
          // A message left in the base keeps its text.
          if (same_geometry && msg_b != post.end() &&
              TextOf(msg_a->second, text_start, h.first_text) !=
                  TextOf(msg_b->second, text_start, now->second.first_text)) {
            Finding(run, "LOSS: the text of message " + std::to_string(h.number) + " (record " +
                             std::to_string(rec) + " of " + rel + ") changed; status " + std::to_string(status) +
                             "; damage: " + Summary());
          }
          continue;
        }
        // Only outbound mail may leave a base, and only against a netmail file. A local message
        // that is gone goes straight to the finding below.
        if (h.outbound) {
          auto sent = netmail.find(h.from + '\n' + h.subject);
          if (sent != netmail.end() && sent->second > 0) {
            // Uses the file up. If two messages with the same sender and subject are gone and one
            // netmail file was written, the second message is reported.
            --sent->second;
            continue;
          }
        }
        Finding(run, std::string("LOSS: ") + (h.outbound ? "outbound" : "local") + " message " +
                         std::to_string(h.number) + " (record " + std::to_string(rec) + " of " + rel +
                         ", \"" + h.subject + "\") is gone" + (h.outbound ? " without netmail" : "") +
                         "; status " + std::to_string(status) + "; damage: " + Summary());
      }
    }

    for (const auto& [rel, bytes] : post) {
      if (Upper(rel) == "RUN/VANTOR.TMP") {
        Finding(run, "VANTOR.TMP left (status " + std::to_string(status) + "); damage: " + Summary());
      }
      // A scratch file counts only after a run that ended with 0 and only if the run made it; one
      // that lay there before is not held against the second run.
      if (status == 0 && IsScratchName(BaseName(rel)) && pre.count(rel) == 0) {
        Finding(run, "scratch file left: " + rel + "; damage: " + Summary());
      }
    }
    std::set<std::string> names;
    for (const auto& [rel, bytes] : pre) names.insert(rel);
    for (const auto& [rel, bytes] : post) names.insert(rel);
    // Going through the names of both snapshots catches files that went as well as files that
    // appeared.
    for (const std::string& rel : names) {
      auto a = pre.find(rel), b = post.find(rel);
      const bool same = a != pre.end() && b != post.end() && a->second == b->second;
      if (same || MayChange(rel)) continue;
      Finding(run, "WRITE-ELSEWHERE: " + rel + (a == pre.end() ? " appeared" : b == post.end() ? " went" : " changed") +
                       " (status " + std::to_string(status) + "); damage: " + Summary());
    }
    return true;
  }

  std::string Summary() const {
    std::string s = damage_log_;
    for (char& c : s) {
      // Keeps the damage list on one line of the report.
      if (c == '\n') c = ';';
    }
    return s;
  }

  // A reference: the Options in main must outlive the iteration.
  const Options& o_;
  uint32_t seed_;
  Figures* f_;
  // Members are initialised in the order declared here, whatever the constructor's list says:
  // root_ is made from dir_ and bbs_ from root_, so these three must keep their order.
  std::mt19937 rng_;
  platform::TestDir dir_;
  platform::TestDir scratch_;
  // Holds the copy made before the first run. It is a directory apart from dir_, so the snapshots
  // of a run do not take it in.
  platform::TestDir keep_;
  std::string root_;
  BbsBuilder bbs_;
  // Set at construction, before Build draws from rng_, since Build's first draw depends on it.
  bool have_uuencode_ = !msgstore::testing::FindOnPath("uuencode").empty();
  bool attachments_ = false;
  std::vector<std::string> subboards_;
  std::vector<int32_t> numbers_;
  std::string damage_log_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Flags and values come in pairs, hence the step of 2. A last flag without a value is refused
  // before its name is looked at.
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "damage_soak: %s takes a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[i + 1];
    if (flag == "--seed") {
      o.seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (flag == "--iterations") {
      o.iterations = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else if (flag == "--keep") {
      o.keep = value;
    } else if (flag == "--timeout-s") {
      o.timeout_s = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: damage_soak [--seed S] [--iterations N] [--keep DIR] [--timeout-s N]\n");
      return 2;
    }
  }
  Figures f;
  for (int i = 0; i < o.iterations; ++i) {
    const size_t before = f.findings.size();
    // A new object for each seed: its temporary directories are deleted at the end of the loop
    // body, so the installations do not pile up on disk.
    Iteration it(o, o.seed + static_cast<uint32_t>(i), &f);
    // Ends the soak at once and without the summary line, so status 2 stays distinct from a soak
    // with findings.
    if (!it.Go()) return 2;
    ++f.iterations;
    for (size_t k = before; k < f.findings.size(); ++k) {
      std::printf("%s\n", f.findings[k].c_str());
      // Flushed at once, so that a finding is not lost if a long soak is stopped.
      std::fflush(stdout);
    }
  }
  // Seed 1 with 40 iterations prints "seeds 1..40". The std::max keeps the last seed from falling
  // below the first when there are no iterations.
  std::printf("damage soak (seeds %u..%u): %d iterations, %d damages, %d runs, exit statuses %s; %zu findings\n",
              o.seed, o.seed + static_cast<uint32_t>(std::max(o.iterations, 1) - 1), f.iterations, f.damages,
              f.runs, exporter::testing::StatusCounts(f.statuses).c_str(), f.findings.size());
  return f.findings.empty() ? 0 : 1;
}
