// The exporter killed at random moments. A fixture installation with some
// hundreds of outbound messages is exported by vantor processes that are
// killed (SIGKILL, or SIGTERM in the second phase) a random time after they
// start, one run after the other, until a run completes by itself; that
// ends the installation's round.
//
//   kill_soak [--kills N] [--terms N] [--messages N] [--max-delay-ms N]
//             [--seed N] [--node 1]
//
// With --node 1 a BBS node (testing/bbsfixture/bbs_node.h) works on each
// base the whole round, as on a BBS in use: it posts local and outbound
// mail, deletes messages (outbound ones too) and updates a last-read
// pointer under the lock protocol while the runs are killed. At the
// round's end the node is stopped and one more run exports what it posted
// last; then every outbound message, the node's too, exists as netmail
// exactly once, or at most once when the node deleted it; no outbound
// message is left in the base; the checker is content; and no run needed
// the sysop (status 65, VANTOR.HLD).
//
// Each message's export and deletion is one journaled step, so the rounds
// must come out exactly once: at the end of each round every outbound
// message exists as netmail exactly once, whole; the consistency checker
// is content and finds exactly the local messages; no scratch file
// (VT*.TMP, VT*.TM$), no VANTOR.JNL and no VANTOR.TMP is left.
//
// A SIGKILL in the middle of a step's write-back leaves the base
// inconsistent until the next run's start-up finishes the journal; the
// checker's verdict right after a kill is counted, not held against the
// run (the figure "inconsistent between kill and next run"), and so are the
// kills that left a journal. A SIGTERM must never leave anything half
// done: after every SIGTERM run the checker is content, no journal is
// there, and the exit status is 143 or 0.
//
// Exit status 0 when every round came out exactly once, no netmail carried
// an attachment that is not the whole file, and no run ended with a status
// other than 0 or the signal's; 1 else.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/export_journal.h"
#include "testing/exporter/journal_fixture.h"
#include "exporter/exporter_config.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/bbs_node.h"

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using bbsfixture::Line;
using exporter::testing::BackgroundProcess;

struct Options {
  int kills = 200;
  int terms = 20;
  int messages = 300;  // outbound messages per installation
  int max_delay_ms = 300;
  uint32_t seed = 1;
  bool node = false;
};

struct Figures {
  int rounds = 0;
  int runs = 0;
  int kills = 0;               // runs ended by the signal sent
  int completed_early = 0;     // runs that ended before the signal came
  int inconsistent_after_kill = 0;  // kills after which the checker was unhappy
  int inconsistent_without_journal = 0;  // ... and no journal was left to finish
  int journals_left = 0;       // kills that left a journal for the next run
  int end_complaints = 0;      // rounds whose end the checker did not accept
  int duplicates = 0;          // netmail files beyond the first per message
  int torn = 0;                // netmail files that are not whole messages
  int wrong_attachments = 0;   // attachments that did not arrive whole
  int lost = 0;                // outbound messages with no netmail
  int leftovers = 0;           // scratch files, journals, VANTOR.TMP at a round's end
  int stale_tmp = 0;           // VANTOR.TMP found after a kill
  int caught = 0;              // SIGTERMs that the run caught (it had begun)
  int bad_exits = 0;           // statuses other than 0 and the signal's, bad ends
  int busy = 0;                // runs that found the lock of a killed run's child (75)
  int node_posts = 0;          // outbound messages the node posted
  int node_locals = 0;         // local messages it posted
  int node_deletes = 0;        // messages it deleted, of them outbound:
  int node_deleted_outbound = 0;
  int left_to_sysop = 0;       // runs that ended with 65, messages held
  int node_failures = 0;       // the node could not work on the base
  int not_exported = 0;        // outbound messages still in the base at the end
  std::map<int, int> statuses;
  std::vector<std::string> notes;

  bool Clean() const {
    return lost == 0 && duplicates == 0 && torn == 0 && wrong_attachments == 0 && leftovers == 0 &&
           end_complaints == 0 && bad_exits == 0 && left_to_sysop == 0 && node_failures == 0 &&
           not_exported == 0;
  }
};

std::string SoakSubject(int round, int i) {
  return "Soak " + std::to_string(round) + "-" + std::to_string(i);
}

bool HaveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// One installation, exported under kills until a run completes.
class Round {
 public:
  Round(const Options& o, int number, std::mt19937* rng)
      : o_(o), number_(number), rng_(rng), root_(dir_.Sub("c")), bbs_(root_) {}

  bool Build() {
    bbs_.config().NodeCount = 2;  // the locking of a multinode system
    bbsfixture::SubboardSpec& mail = exporter::testing::AddSiteMail(bbs_);
    mail.free_header_records = 5;
    mail.free_text_blocks = 5;
    mail.record_shuffle_seed = static_cast<uint32_t>(number_ + 1);
    const bool attachments = HaveProgram("uuencode");
    int32_t n = 0;
    std::vector<int32_t> earlier;
    for (int i = 0; i < o_.messages; ++i) {
      n += 1 + static_cast<int32_t>((*rng_)() % 3);  // gaps
      // Now and then a local message to reply to or share text with.
      if (i % 4 == 0) {
        bbsfixture::MessageSpec& local =
            mail.AddMessage("SYSOP", "SYSOP", "local " + std::to_string(n), {Line("local text")});
        local.number = n++;
        earlier.push_back(local.number);
      }
      const std::vector<bbsfixture::TextLine> lines = {
          Line("rcpt" + std::to_string(i) + "@example.com"), Line("Line of message " + std::to_string(i)),
          Line(std::string(200, static_cast<char>('a' + i % 26)))};
      bbsfixture::MessageSpec* m;
      if (i % 5 == 1 && !earlier.empty()) {
        m = &mail.AddReply(earlier[(*rng_)() % earlier.size()], "JOHN SMITH", "UUCP",
                           SoakSubject(number_, i), lines);
      } else {
        m = &mail.AddMessage("Ann Lee Ray", "UUCP", SoakSubject(number_, i), lines);
      }
      m->number = n;
      m->mail_kind = bbsfixture::kMailOutbound;
      m->block_fill = 90;
      if (i % 7 == 3 && !earlier.empty()) m->share_text_of = earlier.back();
      if (attachments && i % 25 == 5) {
        m->attach_name = "F" + std::to_string(i) + ".BIN";
        m->attachment_content = std::string(300 + i, static_cast<char>(i));
        attached_[SoakSubject(number_, i)] = m->attach_name;
      }
      earlier.push_back(n);
    }
    local_ = static_cast<int64_t>(mail.messages.size()) - o_.messages;
    if (bbs_.Write() != kOk) {
      std::fprintf(stderr, "kill_soak: fixture: %s\n", bbs_.error().c_str());
      return false;
    }
    // How each attached file must arrive: the tagline, two separators and
    // the lines uuencode makes of it.
    for (auto& [subject, name] : attached_) {
      const std::string host = bbs_.HostFile(bbs_.AttachDir() + name);
      const platform::ProcessResult encoded = platform::RunTestProcess(
          {"/bin/sh", "-c", "uuencode \"$0\" \"${0##*/}\"", host}, "");
      std::string tail = exporter::testing::Tagline() + "\r \r \r";
      for (char c : encoded.out) tail.push_back(c == '\n' ? '\r' : c);
      name = tail + '\0';
    }
    fs::create_directories(root_ + "/NETMAIL");
    dir_.MakeDir("run");
    dir_.MakeDir("scratch");
    exporter::ExporterConfig config = exporter::testing::SiteConfig();
    if (attachments) exporter::testing::InstallUuencodeAdapter(root_, &config);
    platform::WriteBytes(dir_.Sub("run/VANTOR.CFG"), exporter::testing::ConfigBytes(config));
    return true;
  }

  // Runs until one run completes by itself: the first `budget` runs get
  // the signal; then the round's end is checked.
  void Run(int sig, int budget, Figures* f) {
    int busy_runs = 0;
    if (o_.node) StartNode();
    for (int attempt = 0; attempt <= budget; ++attempt) {
      const bool send = attempt < budget;
      BackgroundProcess run({platform::BuiltProgram("vantor")}, dir_.Sub("run"), bbs_.Environment());
      ++f->runs;
      if (send) {
        std::uniform_int_distribution<int> delay(0, o_.max_delay_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(*rng_)));
        run.Signal(sig);
      }
      if (!run.Wait(120000)) {
        f->notes.push_back("a run did not end within two minutes");
        ++f->bad_exits;
        return;
      }
      int status = run.result().exit_code;
      ++f->statuses[status];
      const std::string& out = run.result().out;
      if (status == 65) {
        // Nothing here needs the sysop: the nodes' work is the finish's.
        ++f->left_to_sysop;
        f->notes.push_back("a run needed the sysop: " + out.substr(out.find("Scanning"), 400) +
                           run.result().err.substr(0, 300));
        status = 0;
      }
      const bool by_signal = status == 128 + sig;
      if (by_signal && sig == SIGKILL) {
        ++f->kills;
        if (platform::Exists(dir_.Sub("run/VANTOR.TMP"))) ++f->stale_tmp;
        // The run's journal file stays between its steps, holding none:
        // only a whole journal is a step left to finish.
        bool journal = false;
        for (const std::string& path : Leftovers("VANTOR.JNL")) {
          const std::string bytes = platform::ReadBytes(path);
          exporter::testing::Journal j;
          journal = journal || exporter::testing::DecodeJournal(std::vector<uint8_t>(bytes.begin(), bytes.end()), &j);
        }
        if (journal) ++f->journals_left;
        // Until the next run's start-up has finished the journal, a kill
        // inside the write-back leaves the base half updated. (With a node
        // at work the files are not still enough to be checked.)
        const bbsfixture::CheckReport report = o_.node ? bbsfixture::CheckReport{} : Check(-1);
        if (!report.ok()) {
          ++f->inconsistent_after_kill;
          if (!journal) {
            ++f->inconsistent_without_journal;
            f->notes.push_back("inconsistent after a kill that left no journal: " +
                               report.problems.front());
          }
        }
      } else if (by_signal) {
        ++f->kills;
        // Caught (the run had begun): its current message finished, then
        // the summary and the line that says why it stopped.
        if (!out.empty()) {
          ++f->caught;
          const std::string tail = "   Interrupted by SIGTERM: the run stopped after its current message.\n";
          if (out.find("   Processed ") == std::string::npos || out.size() < tail.size() ||
              out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
            ++f->bad_exits;
            f->notes.push_back("a SIGTERM run ended without summary and reason: " + out.substr(0, 300));
          }
        }
      } else if (status == 75) {
        // The killed run's child, forked to run UUENCODE and killed with
        // it or not yet replaced by the program, can hold the run's lock
        // for a moment after the run itself is gone: this run did nothing,
        // as it says, and the next one goes ahead. It is not one of the
        // round's runs: were it the last, the round would end with the
        // export unfinished.
        ++f->busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (++busy_runs > 100) {
          ++f->bad_exits;
          f->notes.push_back("the base stayed busy through 100 runs after a kill");
          return;
        }
        --attempt;
      } else if (status != 0) {
        ++f->bad_exits;
        f->notes.push_back("exit status " + std::to_string(status) + ": " +
                           run.result().err.substr(0, 200));
      } else if (send) {
        ++f->completed_early;
      }
      if (sig != SIGKILL && !o_.node) {
        // A run that was let finish its message leaves nothing half done.
        const bbsfixture::CheckReport report = Check(-1);
        if (!report.ok()) {
          ++f->bad_exits;
          f->notes.push_back("after a SIGTERM run: " + report.problems.front());
        }
        for (const std::string& path : Leftovers("")) {
          ++f->bad_exits;
          f->notes.push_back("left after a SIGTERM run: " + path);
        }
      }
      // A run that ends by itself has exported everything there was.
      if (status == 0) break;
    }
    if (o_.node && !StopNode(f)) return;
    EndOfRound(f);
  }

 private:
  bbsfixture::CheckReport Check(int64_t expect_live) const {
    bbsfixture::CheckOptions options;
    options.drives['C'] = root_;
    options.expect_live = expect_live;
    return bbsfixture::CheckInstallation(bbs_.HostDir(bbs_.BbsHome()), options);
  }

  // The files below the round's directory that a finished run must not
  // leave: its journal, VANTOR.TMP, and the netmail's scratch files (VT and
  // six hex digits, ".T" and two more characters: a slot's hex digits or
  // the probe's P0 and P1), in any case. Only those named `only` when it is
  // not empty.
  std::vector<std::string> Leftovers(const std::string& only) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string name = it->path().filename().string();
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      bool scratch = name.size() == 12 && name.compare(0, 2, "VT") == 0 && name.compare(8, 2, ".T") == 0;
      for (size_t i = 2; scratch && i < 8; ++i) scratch = std::isxdigit(static_cast<unsigned char>(name[i]));
      const bool ours = name == "VANTOR.JNL" || name == "VANTOR.TMP" || name == "VANTOR.HLD" || scratch;
      if (ours && (only.empty() || name == only)) found.push_back(it->path().string());
    }
    return found;
  }

  bbsfixture::NodeFiles Files() const {
    bbsfixture::NodeFiles files;
    files.hdr = bbs_.HostPath(bbsfixture::FileKind::kHdr, "MAIL");
    files.msg = bbs_.HostPath(bbsfixture::FileKind::kMsg, "MAIL");
    files.mbr = bbs_.HostPath(bbsfixture::FileKind::kMbr, "MAIL");
    files.alias = bbs_.HostPath(bbsfixture::FileKind::kAlias);
    files.attach_dir = bbs_.HostDir(bbs_.AttachDir());
    return files;
  }

  void StartNode() {
    const bbsfixture::NodeFiles files = Files();
    node_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{platform::BuiltProgram("bbs_node"), "--hdr", files.hdr, "--msg", files.msg, "--mbr",
                                 files.mbr, "--alias", files.alias, "--attach", files.attach_dir, "--seed",
                                 std::to_string(number_ + 1), "--pause-ms", "2", "--log", NodeLog(), "--tag",
                                 "Node " + std::to_string(number_)},
        dir_.path());
  }
  std::string NodeLog() const { return dir_.Sub("scratch/node.log"); }

  // The node shut down after the change in hand, and one more run for
  // what it posted last.
  bool StopNode(Figures* f) {
    node_->Signal(SIGTERM);
    if (!node_->Wait(60000) || node_->result().exit_code != 0) {
      ++f->node_failures;
      f->notes.push_back("the node ended badly: " + node_->result().err.substr(0, 300));
      return false;
    }
    node_.reset();
    BackgroundProcess last({platform::BuiltProgram("vantor")}, dir_.Sub("run"), bbs_.Environment());
    ++f->runs;
    if (!last.Wait(120000) || last.result().exit_code != 0) {
      ++f->bad_exits;
      f->notes.push_back("the run after the node stopped ended with " + std::to_string(last.result().exit_code) +
                         ": " + last.result().err.substr(0, 300));
    }
    ++f->statuses[last.result().exit_code];
    return true;
  }

  // The round's end: each outbound message exported exactly once and
  // whole, the base holding exactly the local messages, nothing left over.
  // With a node: its outbound posts too, and at most once what it deleted.
  void EndOfRound(Figures* f) {
    std::set<std::string> node_outbound, deleted;
    int node_locals = 0, deleted_locals = 0;
    if (o_.node) {
      std::istringstream log(platform::ReadBytes(NodeLog()));
      for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        std::string verb, number;
        words >> verb >> number;
        std::string kind, subject;
        if (verb == "delete") words >> kind;
        std::getline(words >> std::ws, subject);
        if (verb == "post") {
          node_outbound.insert(subject);
          ++f->node_posts;
        } else if (verb == "local") {
          ++node_locals;
          ++f->node_locals;
        } else if (verb == "delete") {
          deleted.insert(subject);
          ++f->node_deletes;
          if (kind == "4") {
            ++f->node_deleted_outbound;
          } else {
            ++deleted_locals;
          }
        }
      }
    }
    std::map<std::string, int> seen;
    for (const auto& [number, path] : exporter::testing::NetmailFiles(root_ + "/NETMAIL")) {
      const std::string bytes = platform::ReadBytes(path);
      if (bytes.size() < 191 || bytes.back() != '\0' ||
          bytes.find(exporter::testing::Tagline()) == std::string::npos) {
        ++f->torn;
        f->notes.push_back("torn netmail " + path + " (" + std::to_string(bytes.size()) + " bytes)");
        continue;
      }
      const std::string subject = exporter::testing::NetmailField(bytes, 72, 72);
      ++seen[subject];
      auto tail = attached_.find(subject);
      if (tail != attached_.end() &&
          (bytes.size() < tail->second.size() ||
           bytes.compare(bytes.size() - tail->second.size(), tail->second.size(), tail->second) != 0)) {
        ++f->wrong_attachments;
        f->notes.push_back("netmail " + path + " does not carry the whole attached file");
      }
    }
    std::vector<std::string> outbound;
    for (int i = 0; i < o_.messages; ++i) outbound.push_back(SoakSubject(number_, i));
    outbound.insert(outbound.end(), node_outbound.begin(), node_outbound.end());
    for (const std::string& subject : outbound) {
      auto it = seen.find(subject);
      const int sent = it == seen.end() ? 0 : it->second;
      if (sent == 0 && deleted.count(subject) == 0) {
        ++f->lost;
        f->notes.push_back("lost: " + subject);
      } else if (sent > 1) {
        f->duplicates += sent - 1;
        f->notes.push_back("exported " + std::to_string(sent) + " times: " + subject);
      }
    }
    if (o_.node) {
      bbsfixture::BbsNode reader(Files());
      std::vector<bbsfixture::NodeMessage> live;
      reader.Messages(&live);
      for (const bbsfixture::NodeMessage& m : live) {
        if (m.mail_kind != bbsfixture::kMailOutbound) continue;
        ++f->not_exported;
        f->notes.push_back("still in the base at the end: message " + std::to_string(m.number) + " " + m.subject);
      }
    }
    const bbsfixture::CheckReport report = Check(local_ + node_locals - deleted_locals);
    if (!report.ok()) {
      ++f->end_complaints;
      f->notes.push_back("at the end of a round: " + report.problems.front());
    }
    for (const std::string& path : Leftovers("")) {
      ++f->leftovers;
      f->notes.push_back("left at the end of a round: " + path);
    }
  }

  const Options& o_;
  int number_;
  std::mt19937* rng_;
  platform::TestDir dir_;
  std::string root_;
  bbsfixture::BbsBuilder bbs_;
  int64_t local_ = 0;
  // Subject -> the attached file's name, after Build the expected end of
  // its netmail.
  std::map<std::string, std::string> attached_;
  std::unique_ptr<BackgroundProcess> node_;
};

bool Phase(const Options& o, int sig, int wanted, std::mt19937* rng, int* round, Figures* f) {
  while (f->kills < wanted) {
    Round r(o, (*round)++, rng);
    if (!r.Build()) return false;
    ++f->rounds;
    // About two kills per installation; the last run goes unsignalled.
    r.Run(sig, std::min(3, wanted - f->kills), f);
    if (f->bad_exits > 20) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--kills") {
      o.kills = static_cast<int>(value);
    } else if (flag == "--terms") {
      o.terms = static_cast<int>(value);
    } else if (flag == "--messages") {
      o.messages = static_cast<int>(value);
    } else if (flag == "--max-delay-ms") {
      o.max_delay_ms = static_cast<int>(value);
    } else if (flag == "--seed") {
      o.seed = static_cast<uint32_t>(value);
    } else if (flag == "--node") {
      o.node = value != 0;
    } else {
      std::fprintf(stderr, "usage: kill_soak [--kills N] [--terms N] [--messages N] "
                           "[--max-delay-ms N] [--seed N] [--node 1]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "kill_soak: every option takes a value\n");
    return 2;
  }
  std::mt19937 rng(o.seed);
  int round = 0;
  Figures killed, termed;
  const bool built = Phase(o, SIGKILL, o.kills, &rng, &round, &killed) &&
                     Phase(o, SIGTERM, o.terms, &rng, &round, &termed);
  for (const std::string& note : killed.notes) std::printf("  SIGKILL: %s\n", note.c_str());
  for (const std::string& note : termed.notes) std::printf("  SIGTERM: %s\n", note.c_str());
  std::printf(
      "kill soak (seed %u, %d outbound per base, delay 0-%d ms): "
      "SIGKILL: %d kills in %d runs over %d bases (%d runs ended before the kill), "
      "%d lost, %d duplicates, %d torn netmail files, %d wrong attachments, "
      "%d leftover files, %d checker complaints at round ends, "
      "%d inconsistent between kill and next run (%d without a journal), "
      "%d journals left by kills (each finished by a later run), "
      "%d stale VANTOR.TMP after a kill, "
      "exit statuses %s; "
      "SIGTERM: %d signals (%d caught by a running export) in %d runs over %d bases, "
      "%d lost, %d duplicates, %d torn, %d wrong attachments, %d leftover files, "
      "%d checker complaints at round ends, %d bad ends, exit statuses %s\n",
      o.seed, o.messages, o.max_delay_ms,
      killed.kills, killed.runs, killed.rounds, killed.completed_early,
      killed.lost, killed.duplicates, killed.torn, killed.wrong_attachments,
      killed.leftovers, killed.end_complaints,
      killed.inconsistent_after_kill, killed.inconsistent_without_journal,
      killed.journals_left, killed.stale_tmp,
      exporter::testing::StatusCounts(killed.statuses).c_str(),
      termed.kills, termed.caught, termed.runs, termed.rounds,
      termed.lost, termed.duplicates, termed.torn, termed.wrong_attachments, termed.leftovers,
      termed.end_complaints, termed.bad_exits, exporter::testing::StatusCounts(termed.statuses).c_str());
  if (o.node) {
    std::printf(
        "with a node at work: %d posts of outbound mail, %d of local mail, %d deletions (%d of outbound "
        "messages), %d runs that needed the sysop, %d outbound messages left in the base, %d node failures\n",
        killed.node_posts + termed.node_posts, killed.node_locals + termed.node_locals,
        killed.node_deletes + termed.node_deletes, killed.node_deleted_outbound + termed.node_deleted_outbound,
        killed.left_to_sysop + termed.left_to_sysop, killed.not_exported + termed.not_exported,
        killed.node_failures + termed.node_failures);
  }
  const bool ok = built && killed.Clean() && termed.Clean();
  return ok ? 0 : 1;
}
