/*
 * Builds a small mail base with outbound and local messages, runs the exporter on it, and compares
 * the resulting files with a model of what should have changed. The constructor describes the
 * messages and the netmail expected for the outbound ones; Write puts them on disk and records the
 * state before any export. The exporter then runs as a program of its own, or in a forked child
 * where a test can hook its file calls. The checks apply the modelled deletions to the recorded
 * state, so Write must come before them. Restore returns the site to a saved state between runs.
 */
#include "testing/exporter/export_site_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "exporter/export_journal.h"
#include "exporter/exporter_run.h"
#include "testing/msgstore/crashmail_peer.h"
#include "platform/env.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"

namespace vantor::exporter::testing {

namespace fs = std::filesystem;
using bbsfixture::Line;
using platform::FaultEnv;
using Op = platform::FaultEnv::Op;

// Tests with attachments depend on this program: without it, Write adds no encoded lines to the
// expected netmail.
bool HaveUuencode() {
  return !msgstore::testing::FindOnPath("uuencode").empty();
}

// The names are indexed by the enum's value, so they must keep its order. The assertion below
// catches a missing or extra name, but not two that are swapped.
const char* OpName(Op op) {
  static const char* kNames[] = {"Open", "Create", "CreateNew", "Read", "Write", "Seek",
                                 "FileSize", "Close", "Duplicate", "Commit", "GetFileTime",
                                 "SetFileTime", "Erase", "Rename", "Lock", "Unlock", "FindFirst",
                                 "RunProgram", "CommitDirectory", "HoldExclusive"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Op::kCount));
  return kNames[static_cast<int>(op)];
}

// Gives for example "Rename #0 A -> B"; the number counts calls of that kind from 0, as Trace
// assigns it.
std::string Call::Label() const {
  std::string s = std::string(OpName(op)) + " #" + std::to_string(nth) + " " + path;
  if (!other.empty()) s += " -> " + other;
  return s;
}

// Selects the calls that Trace records. Opening, reading, locking and committing are left out.
bool ChangesFiles(Op op) {
  return op == Op::kCreate || op == Op::kCreateNew || op == Op::kWrite || op == Op::kRename ||
         op == Op::kErase;
}

// Splits at both kinds of slash, so that DOS paths and host paths give the same name.
std::string BaseName(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsJournal(const std::string& path) { return Upper(BaseName(path)) == Upper(kJournalName); }
bool IsScratch(const std::string& path) {
  const std::string name = Upper(BaseName(path));
  // Twelve characters are "VT", six more and ".TMP", as in VT000001.TMP. What the six are is not
  // checked.
  return name.size() == 12 && name.rfind("VT", 0) == 0 && name.substr(8) == ".TMP";
}

std::string Finished(int32_t n) {
  return "   Message " + std::to_string(n) + ": the export that an interrupted run began was finished.";
}

namespace {

// The subboard index cache is the directory reader's (SUBBOARD.SQX).
void DropIndexCaches(std::map<std::string, std::string>* tree) {
  // Erasing invalidates the current iterator, so the loop goes on from the one that erase returns.
  for (auto it = tree->begin(); it != tree->end();) {
    const std::string up = Upper(it->first);
    it = up.size() > 4 && up.substr(up.size() - 4) == ".SQX" ? tree->erase(it) : std::next(it);
  }
}

}  // namespace

// The temporary directory gives root_, and root_ gives bbs_, so the members must be declared in
// that order.
Site::Site(SiteShape shape) : root_(dir_.Sub("c")), bbs_(root_) {
  bbsfixture::SubboardSpec& mail = AddSiteMail(bbs_);
  mail.free_header_records = 2;
  mail.free_text_blocks = 2;
  mail.record_shuffle_seed = 11;
  // Looked up once, so that the adapter and the expected netmail agree for the whole life of the
  // site. The messages get their attachments either way.
  attachments_ = HaveUuencode();

  bbsfixture::MessageSpec* m = nullptr;
  if (shape == SiteShape::kMixed) {
    m = &mail.AddMessage("SYSOP", "SYSOP", "Welcome", {Line("Hello all")});
    m->number = 1;
    // Counts the messages that are not for export. ExpectExported adds them to the outbound ones
    // still left to get the number of live messages.
    ++local_;
    m = &mail.AddReply(1, "JOHN SMITH", "UUCP", "Re: Welcome",
                       {Line("jane@example.com"), Line("Hi Jane,"), Line(kLong)});
    // Number and attachment name must be set before Expect is called, because it copies them into
    // the expected record.
    m->number = 2;
    m->block_fill = 20;  // several text blocks to free
    // The first line of the text is the address; it is left out of the lines expected in the
    // netmail body.
    Expect(m, "jane@example.com", {"Hi Jane,", kLong}, "john.smith@bbs.example.org");
    m = &mail.AddMessage("Ann Lee Ray", "UUCP", "News", {Line("bob@example.org"), Line("News:")});
    m->number = 4;
    // Only the first space of the sender's name becomes a dot in the expected reply address; the
    // second one stays.
    Expect(m, "bob@example.org", {"News:"}, "ann.lee ray@bbs.example.org");
    m = &mail.AddReply(4, "SYSOP", "Ann Lee Ray", "Re: News", {Line("Thanks")});
    m->number = 5;
    ++local_;
    m = &mail.AddMessage("Sysop", "UUCP", "Report", {Line("carol@example.net"), Line("See the file")});
    m->number = 7;
    m->attach_name = "DATA.BIN";
    // Multiplying by 13 and keeping the low byte runs through all 256 values, so the file holds
    // zeros, line ends and byte 26 and cannot pass as text.
    for (int b = 0; b < 700; ++b) m->attachment_content.push_back(static_cast<char>(b * 13));
    Expect(m, "carol@example.net", {"See the file"}, "sysop@bbs.example.org");
    m = &mail.AddMessage("SYSOP", "SYSOP", "Notes", {Line("mine")});
    m->number = 8;
    ++local_;
    m = &mail.AddMessage("Jane Roe", "UUCP", "Last", {Line("dan@example.com"), Line("bye")});
    m->number = 9;
    Expect(m, "dan@example.com", {"bye"}, "jane.roe@bbs.example.org");
  } else {
    mail.free_header_records = 1;
    mail.free_text_blocks = 3;
    mail.record_shuffle_seed = 5;
    m = &mail.AddMessage("Mary Hill", "UUCP", "Plans", {Line("ed@example.com"), Line("Our plans"), Line(kLong)});
    m->number = 3;
    m->block_fill = 9;
    Expect(m, "ed@example.com", {"Our plans", kLong}, "mary.hill@bbs.example.org");
    m = &mail.AddReply(3, "SYSOP", "Mary Hill", "Re: Plans", {Line("Noted"), Line(kLong)});
    m->number = 4;
    m->block_fill = 30;
    ++local_;
    m = &mail.AddReply(4, "Mary Hill", "UUCP", "Re: Re: Plans",
                       {Line("ed@example.com"), Line("CC: sysop"), Line("Thanks, see the file")});
    m->number = 5;
    m->block_fill = 7;
    m->attach_name = "PLANS.TXT";
    m->attach_kept = true;  // the BBS keeps it after the message is gone
    m->attachment_content = "line one of the plans\r\nline two\r\n";
    // Neither the address nor the CC line is expected in the body, only the line after them.
    Expect(m, "ed@example.com", {"Thanks, see the file"}, "mary.hill@bbs.example.org");
    m = &mail.AddReply(5, "SYSOP", "Mary Hill", "Re: Re: Re: Plans", {Line("ok")});
    m->number = 6;
    ++local_;
    m = &mail.AddMessage("Tom Lu", "UUCP", "Hello", {Line("fay@example.org"), Line("hi")});
    m->number = 10;
    Expect(m, "fay@example.org", {"hi"}, "tom.lu@bbs.example.org");
    // Message 11 replies to 10 and both are outbound, so a full export deletes two linked messages
    // one after the other.
    m = &mail.AddReply(10, "Tom Lu", "UUCP", "Re: Hello", {Line("fay@example.org"), Line("again")});
    m->number = 11;
    Expect(m, "fay@example.org", {"again"}, "tom.lu@bbs.example.org");
  }

  config_ = SiteConfig();
}

// Call it once for a site: each call would append the encoded attachment to the expected netmail
// again. A failed ASSERT only leaves this function, so the caller has to check for fatal failures
// itself.
void Site::Write() {
  ASSERT_EQ(bbs_.Write(), kOk) << bbs_.error();
  fs::create_directories(NetmailDir());
  dir_.MakeDir("run");
  dir_.MakeDir("scratch");
  // Changes config_, so it has to come before the configuration file is written.
  if (attachments_) InstallUuencodeAdapter(root_, &config_);
  WriteBytes(RunDir() + "/VANTOR.CFG", ConfigBytes(config_));
  for (Outbound& o : outbound_) {
    if (o.attachment.empty() || !attachments_) continue;
    // Encodes the attached file from the disk, which exists only after bbs_.Write above. The
    // expected body then gets two lines of one space, followed by the program's output line by
    // line.
    const std::string host = bbs_.HostFile(bbs_.AttachDir() + o.attachment);
    const platform::ProcessResult encoded =
        platform::RunTestProcess({msgstore::testing::FindOnPath("uuencode"), host, o.attachment}, "");
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    std::vector<std::string> lines;
    std::istringstream in(encoded.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    o.netmail.lines.push_back(" ");
    o.netmail.lines.push_back(" ");
    o.netmail.lines.insert(o.netmail.lines.end(), lines.begin(), lines.end());
  }
  // Taken last, when the site is complete. The checks compare against these two snapshots, and
  // "pristine" is the same state for Restore.
  base_before_ = ReadBase(Hdr(), Msg(), Mbr());
  tree_before_ = SnapshotTree(root_);
  Save("pristine");
}

// Replaces an earlier save of the same name. The copies lie beside root_, not below it, so they do
// not show up in snapshots of the tree.
void Site::Save(const std::string& name) {
  const std::string to = dir_.Sub("saved-" + name);
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(root_, to + "/c", fs::copy_options::recursive);
  fs::copy(RunDir(), to + "/run", fs::copy_options::recursive);
}

// Both directories are removed first, because a copy over them would leave behind the files that a
// run created. The name must have been saved before, as the site is already gone when the copy
// starts.
void Site::Restore(const std::string& name) {
  const std::string from = dir_.Sub("saved-" + name);
  fs::remove_all(root_);
  fs::remove_all(RunDir());
  fs::copy(from + "/c", root_, fs::copy_options::recursive);
  fs::copy(from + "/run", RunDir(), fs::copy_options::recursive);
}

std::string Site::BaseDir() const { return fs::path(Hdr()).parent_path().string(); }

// Compares names without regard to case but returns the name as it is on disk; empty when there is
// no journal.
std::string Site::JournalOnDisk() const {
  for (const auto& e : fs::directory_iterator(BaseDir())) {
    if (Upper(e.path().filename().string()) == Upper(kJournalName)) return e.path().string();
  }
  return "";
}

// Lists the temporary files in the netmail directory, in whatever order the directory gives them.
std::vector<std::string> Site::ScratchOnDisk() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(NetmailDir())) {
    if (IsScratch(e.path().string())) out.push_back(e.path().string());
  }
  return out;
}

const Outbound& Site::OutboundNumber(int32_t n) const {
  for (const Outbound& o : outbound_) {
    if (o.number == n) return o;
  }
  ADD_FAILURE() << "no outbound message " << n;
  // The failure is already recorded; the first message is returned only so that the test can go
  // on. Both shapes have outbound messages, so the list is not empty.
  return outbound_.front();
}

// Starts the built program in the run directory with the BBS's environment. File calls cannot be
// hooked this way; RunInChild is for that.
platform::ProcessResult Site::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {platform::BuiltProgram("vantor")};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunTestProcess(argv, RunDir(), "", bbs_.Environment());
}

// Returns the exporter's exit code, 128 plus the signal number if a signal ended it, or kHung past
// the time limit. 126 means the child could not be set up, and 125 that RunExporter returned
// instead of ending the process. A limit of 0 or less waits without end.
int Site::RunInChild(const std::function<void(FaultEnv&)>& setup, std::string* out,
                     int time_limit_seconds, const std::vector<std::string>& args) const {
  const std::string out_path = dir_.Sub("scratch/child.out");
  // Output still buffered here would be copied into the child and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || in < 0 || ::chdir(RunDir().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    // Set after the fork, so the test process keeps its own environment.
    for (const auto& [name, value] : bbs_.Environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ResetLayers();
    FaultEnv env;
    env.capture_console = false;
    // Runs in the child: whatever it stores in captured variables is lost to the test, so results
    // must go out through a file, as Trace does.
    setup(env);
    platform::ScopedEnv scoped(&env);
    std::vector<std::string> words = {"vantor"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not change or move from here on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    RunExporter(static_cast<int>(words.size()), argv.data());
    ::_exit(125);
  }
  int status = 0;
  bool hung = false;
  if (time_limit_seconds <= 0) {
    // A signal can interrupt the wait; that is no end of the child, so it is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Polled, so that the limit holds whatever the child does with its
    // signals; a child past it is killed with its programs (UUENCODE).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      // A result of 0 means that the child is still running, and an interrupted call is tried
      // again; any other error ends the loop.
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        ::kill(pid, SIGKILL);
        // The killed child still has to be collected, or it would stay as a zombie until the test
        // program ends.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Read after the child has ended, also when it was killed, so a test can see how far it came.
  if (out != nullptr) *out = ReadBytes(out_path);
  if (hung) return kHung;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This is a real export and changes the site; call Restore before using the calls for another run.
// *status receives the result of RunInChild.
std::vector<Call> Site::Trace(int* status) const {
  const std::string trace_path = dir_.Sub("scratch/trace");
  *status = RunInChild([&](FaultEnv& env) {
    const int fd = ::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.observer = [fd](Op op, const std::string& path, const std::string& other) {
      if (!ChangesFiles(op)) return;
      const std::string line = std::to_string(static_cast<int>(op)) + "\t" + path + "\t" + other + "\n";
      // Written directly, one line a call, so nothing is left in a buffer if the process ends
      // abruptly.
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(124);
    };
  });
  std::vector<Call> calls;
  std::map<Op, int> seen;
  std::istringstream in(ReadBytes(trace_path));
  for (std::string line; std::getline(in, line);) {
    // Two tabs separate the three fields, so a path must not contain one. The last field is empty
    // for calls with one path.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    Call c{static_cast<Op>(std::stoi(line.substr(0, a))), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    // Numbers each kind by itself: Write, Write, Rename, Write become Write #0, Write #1, Rename
    // #0 and Write #2.
    c.nth = seen[c.op]++;
    calls.push_back(c);
  }
  return calls;
}

// Applies the deletions in the order given, each to the result of the one before, on a copy of the
// recorded base. If erased is given, it receives the attachments that go with them, as paths
// relative to root_.
BaseImage Site::Model(const std::vector<int32_t>& numbers, std::set<std::string>* erased) const {
  BaseImage image = base_before_;
  for (int32_t n : numbers) {
    const std::string attach = ModelDeletion(&image, n);
    if (!attach.empty() && erased != nullptr) erased->insert(Rel(AttachHost(attach)));
  }
  return image;
}

// CompareFile returns an empty string for equal files, so a failure prints the difference itself.
void Site::ExpectBase(const BaseImage& want) const {
  const BaseImage now = ReadBase(Hdr(), Msg(), Mbr());
  EXPECT_EQ(CompareFile("MAIL.HDR", now.hdr, want.hdr), "");
  EXPECT_EQ(CompareFile("MAIL.MSG", now.msg, want.msg), "");
  EXPECT_EQ(CompareFile("MAIL.MBR", now.mbr, want.mbr), "");
}

// Finds the message by its subject alone, so the outbound subjects of one shape must all differ;
// with two alike, the later one would win. Null when none matches.
const Outbound* Site::NetmailOf(const std::string& bytes) const {
  const std::string subject = NetmailField(bytes, 72, 72);
  const Outbound* o = nullptr;
  for (const Outbound& c : outbound_) {
    if (c.netmail.subject == subject) o = &c;
  }
  return o;
}

// deleted lists the messages that must be exported and gone. numbers maps netmail numbers to
// messages, and when empty any numbering passes. expected_base replaces the modelled base, for
// states that the model does not give.
void Site::ExpectExported(const std::vector<int32_t>& deleted, const std::map<int, int32_t>& numbers,
                          const BaseImage* expected_base, bool consistent) const {
  std::set<std::string> erased;
  // Needed even when expected_base is given, because it also fills the set of erased attachments.
  const BaseImage model = Model(deleted, &erased);
  ExpectBase(expected_base != nullptr ? *expected_base : model);

  // The netmail: each message once, every byte as it must be.
  const auto files = NetmailFiles(NetmailDir());
  std::map<int32_t, int> count;
  for (const auto& [number, path] : files) {
    const std::string bytes = ReadBytes(path);
    const Outbound* o = NetmailOf(bytes);
    if (o == nullptr) {
      ADD_FAILURE() << "netmail " << path << " of no outbound message (subject \""
                    << NetmailField(bytes, 72, 72) << "\")";
      continue;
    }
    ++count[o->number];
    EXPECT_EQ(CompareNetmail(bytes, EncodeNetmail(o->netmail)), "") << path;
    if (!numbers.empty()) {
      EXPECT_TRUE(numbers.count(number) && numbers.at(number) == o->number)
          << "message " << o->number << " got netmail number " << number;
    }
  }
  for (int32_t n : deleted) EXPECT_EQ(count[n], 1) << "netmail files of message " << n;
  // With the counts above, this rules out netmail of messages not in the list: for deleted 2 and
  // 4, a third file of message 7 makes the sizes differ.
  EXPECT_EQ(files.size(), deleted.size());
  ExpectOtherFiles(erased);
  // In the mixed shape, 3 local and 4 outbound messages with 2 deleted leave 5 live ones.
  if (consistent) ExpectConsistent(local_ + static_cast<int64_t>(outbound_.size() - deleted.size()));
}

void Site::ExpectOtherFiles(const std::set<std::string>& erased) const {
  // Nothing in the netmail directory but numbered messages.
  const auto files = NetmailFiles(NetmailDir());
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(NetmailDir())) {
    const std::string name = e.path().filename().string();
    bool numbered = false;
    for (const auto& [number, path] : files) numbered |= BaseName(path) == name;
    if (!numbered) others.push_back(name);
  }
  EXPECT_EQ(others, std::vector<std::string>{}) << "left in the netmail directory";

  // Every other file below C: (no journal beside the base, the attached
  // files only where the deletion keeps them).
  const std::set<std::string> base = {Rel(Hdr()), Rel(Msg()), Rel(Mbr())};
  auto tree = SnapshotTree(root_);
  // A copy, so that dropping the index caches leaves the recorded tree as it was.
  auto before = tree_before_;
  DropIndexCaches(&tree);
  DropIndexCaches(&before);
  for (const auto& [path, bytes] : before) {
    if (base.count(path) || path.rfind("NETMAIL/", 0) == 0) continue;
    if (erased.count(path)) {
      EXPECT_FALSE(tree.count(path)) << path << ": the deletion erases the attached file";
      continue;
    }
    if (!tree.count(path)) {
      ADD_FAILURE() << path << " is gone";
      continue;
    }
    EXPECT_EQ(CompareFile(path, tree.at(path), bytes), "");
  }
  // The loop above finds lost and changed files; this one finds new ones, such as a journal left
  // behind.
  for (const auto& [path, bytes] : tree) {
    if (path.rfind("NETMAIL/", 0) == 0) continue;
    EXPECT_TRUE(before.count(path)) << "new file " << path;
  }
  std::vector<std::string> run;
  for (const auto& e : fs::directory_iterator(RunDir())) run.push_back(e.path().filename().string());
  // The run must leave nothing beside its configuration in the directory it was started from.
  EXPECT_EQ(run, std::vector<std::string>{"VANTOR.CFG"});
}

// Reads the whole installation with the fixture's checker, which needs to know that drive C: is
// root_. live is the number of messages that must remain.
void Site::ExpectConsistent(int64_t live) const {
  bbsfixture::CheckOptions options;
  options.drives['C'] = root_;
  options.expect_live = live;
  const bbsfixture::CheckReport report = bbsfixture::CheckInstallation(bbs_.HostDir(bbs_.BbsHome()), options);
  EXPECT_TRUE(report.ok()) << report.ToString();
}

// The numbers come in the order the constructor added them, which is ascending in both shapes.
std::vector<int32_t> Site::AllOutbound() const {
  std::vector<int32_t> out;
  for (const Outbound& o : outbound_) out.push_back(o.number);
  return out;
}

std::string Site::Rel(const std::string& host) const {
  // The slash is part of the comparison, so a neighbour such as "c2" is not taken for a path below
  // "c". Paths outside root_ come back unchanged.
  return host.compare(0, root_.size() + 1, root_ + "/") == 0 ? host.substr(root_.size() + 1) : host;
}

// Marks the message as outbound and records the netmail it must become. Sender, subject, number
// and attachment name are read from m now, so later changes to m would not reach the expectation.
void Site::Expect(bbsfixture::MessageSpec* m, const std::string& address, const std::vector<std::string>& kept,
                  const std::string& reply) {
  m->mail_kind = bbsfixture::kMailOutbound;
  outbound_.push_back(Outbound{m->number,
                               ExpectedNetmail{m->from, "UUCP", m->subject, {1, 1, 31, 0}, {2, 250, 7, 0},
                                               ExportBody(address, kept, reply)},
                               m->attach_name});
}

}  // namespace vantor::exporter::testing
