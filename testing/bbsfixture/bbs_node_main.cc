// A BBS node at work, in a process of its own, for the soaks: while the
// exporter runs (and is killed) beside it, it posts local and outbound
// mail, deletes messages and updates a last-read pointer on one base,
// under the lock protocol, a change every few milliseconds.
//
//   bbs_node --hdr F --msg F --mbr F [--alias F] [--attach DIR]
//            [--seed N] [--changes N] [--pause-ms N] [--log FILE]
//            [--tag TEXT]
//
// Each change is a line of the log (appended, flushed at once), so that a
// soak can tell what became of every message: "post N SUBJECT" for an
// outbound post, "local N SUBJECT", "delete N KIND SUBJECT" (KIND the
// message's MailKind), "read N". Ends after --changes changes (0: until
// SIGTERM or SIGINT, after the change in hand, as a node that is shut
// down); exit status 0, or 1 with a line on standard error when the base
// could not be worked on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/bbs_node.h"

namespace {

using namespace vantor::bbsfixture;

volatile sig_atomic_t stop = 0;
void Stop(int) { stop = 1; }

void Log(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t put = ::write(fd, text.data(), text.size());
  (void)put;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  NodeFiles files;
  uint32_t seed = 1;
  long changes = 0;
  int pause_ms = 5;
  std::string log, tag = "node";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--hdr") files.hdr = v;
    else if (a == "--msg") files.msg = v;
    else if (a == "--mbr") files.mbr = v;
    else if (a == "--alias") files.alias = v;
    else if (a == "--attach") files.attach_dir = v;
    else if (a == "--seed") seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--changes") changes = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--pause-ms") pause_ms = std::atoi(v.c_str());
    else if (a == "--log") log = v;
    else if (a == "--tag") tag = v;
  }
  if (files.hdr.empty() || files.msg.empty() || files.mbr.empty()) {
    std::fprintf(stderr, "bbs_node: --hdr, --msg and --mbr are needed\n");
    return 1;
  }
  struct sigaction sa = {};
  sa.sa_handler = Stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  BbsNode node(files);
  std::mt19937 rng(seed);
  for (long done = 0, post = 0; (changes == 0 || done < changes) && !stop; ++done) {
    std::vector<NodeMessage> live;
    if (!node.Messages(&live)) {
      std::fprintf(stderr, "bbs_node: %s\n", node.error().c_str());
      return 1;
    }
    const int kind = static_cast<int>(rng() % 10);
    bool ok = true;
    if (kind < 5 || live.size() < 3) {
      NodePost p;
      const bool outbound = kind % 2 == 0;
      p.subject = tag + " " + std::to_string(post++);
      if (outbound) {
        p.from = "Node User";
        p.to = "UUCP";
        p.mail_kind = kMailOutbound;
        p.lines = {Line("n" + std::to_string(post) + "@example.org"), Line("from a node")};
      } else if (!live.empty() && rng() % 2 == 0) {
        p.reply_to = live[rng() % live.size()].number;
      }
      int32_t n = 0;
      ok = node.Post(p, &n);
      if (ok) Log(log, std::string(outbound ? "post " : "local ") + std::to_string(n) + " " + p.subject);
    } else if (kind < 8) {
      const NodeMessage& m = live[rng() % live.size()];
      bool found = false;
      ok = node.Delete(m.number, &found);
      if (ok && found) {
        Log(log, "delete " + std::to_string(m.number) + " " + std::to_string(m.mail_kind) + " " + m.subject);
      }
    } else {
      const NodeMessage& m = live[rng() % live.size()];
      ok = node.UpdateLastRead("SYSOP", m.number);
      if (ok) Log(log, "read " + std::to_string(m.number));
    }
    if (!ok) {
      std::fprintf(stderr, "bbs_node: %s\n", node.error().c_str());
      return 1;
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return 0;
}
