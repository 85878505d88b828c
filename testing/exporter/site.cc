/*
 * Builds a BBS installation with a known set of messages, runs the exporter on it, and checks the
 * files left behind against a model of what should have happened. The constructor fills the mail
 * subboard by shape and records beside each outbound message the netmail expected of it; Write
 * puts everything on disk, completes those expectations and remembers the state as "before". A run
 * is either the built program as a process or, through RunInChild, the exporter in a forked child
 * under a FaultEnv that can watch its file calls. Save and Restore bring a state back between
 * runs. The Expect methods all compare the disk with what Remember last took, so a test that
 * changes files itself must call Remember again before relying on them.
 */
#include "testing/exporter/site.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "exporter/export_journal.h"
#include "sharedio/journal.h"
#include "msgstore/scratch_names.h"
#include "exporter/export_message.h"
#include "exporter/export_step.h"
#include "exporter/exporter_run.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/env.h"
#include "platform/status.h"
#include "testing/bbsfixture/deletion_model.h"
#include "testing/bbsfixture/formats.h"
#include "testing/msgstore/crashmail_peer.h"

namespace vantor::exporter::testing {

namespace fs = std::filesystem;
using bbsfixture::FileKind;
using bbsfixture::Line;
using platform::FaultEnv;
using Op = platform::FaultEnv::Op;

bool HaveUuencode() {
  return !msgstore::testing::FindOnPath("uuencode").empty();
}

// The names stand in the order of the Op enumerators, since the value is used as the index. The
// assertion catches a missing or extra name but not two that are swapped.
const char* OpName(Op op) {
  static const char* kNames[] = {"Open", "Create", "CreateNew", "Read", "Write", "Seek",
                                 "FileSize", "Close", "Duplicate", "Commit", "GetFileTime",
                                 "SetFileTime", "Erase", "Rename", "Lock", "Unlock", "FindFirst",
                                 "RunProgram", "CommitDirectory", "HoldExclusive", "Writeback", "Link"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Op::kCount));
  return kNames[static_cast<int>(op)];
}

// A first rename reads "Rename #0 a -> b": nth counts from zero for each kind of call.
std::string Call::Label() const {
  std::string s = std::string(OpName(op)) + " #" + std::to_string(nth) + " " + path;
  if (!other.empty()) s += " -> " + other;
  return s;
}

// The choice depends on the kind of call alone, so Trace records either all calls of a kind or
// none, and the nth it gives is the call's true place among its kind in the run.
bool ChangesFiles(Op op) {
  return op == Op::kCreate || op == Op::kCreateNew || op == Op::kWrite || op == Op::kRename ||
         op == Op::kErase || op == Op::kLink;
}

std::string BaseName(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsJournal(const std::string& path) { return Upper(BaseName(path)) == Upper(kJournalName); }
bool IsScratch(const std::string& path) {
  // VT000123.T0A has twelve characters, with ".T" at index 8 and the slot's digits at 10 and 11.
  // Upper-casing first lets a lower-case name on the host match too.
  const std::string name = Upper(BaseName(path));
  // "VT", six digits, ".T" and a slot's two hex digits; not a probe's name.
  return name.size() == 12 && name.rfind("VT", 0) == 0 && name.substr(8, 2) == ".T" &&
         std::isxdigit(static_cast<unsigned char>(name[10])) && std::isxdigit(static_cast<unsigned char>(name[11]));
}

std::string Finished(int32_t n) {
  return "   Message " + std::to_string(n) + ": the export that an interrupted run began was finished.";
}

// The closing full stop is added here, so why is passed without one.
std::string Left(int32_t number, const std::string& why) {
  return "   Message " + std::to_string(number) + " left in the base: " + why + ".";
}

// Text that ends with the separator yields no empty last piece, and a last piece without a
// separator is still returned.
std::vector<std::string> SplitLines(const std::string& text, char end) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, end);) lines.push_back(line);
  return lines;
}

// The lines that begin with prefix, by the message number after it, with
// what follows the number.
std::map<int32_t, std::string> LinesByNumber(const std::string& out, const std::string& prefix) {
  std::map<int32_t, std::string> found;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // stoi counts from behind the prefix, so the prefix length is added again to find the rest of
    // the line. It throws when no number stands there.
    size_t end = 0;
    const int32_t n = std::stoi(line.substr(prefix.size()), &end);
    found[n] = line.substr(prefix.size() + end);
  }
  return found;
}

void WriteScript(const std::string& path, const std::string& text) {
  platform::WriteBytes(path, text);
  ::chmod(path.c_str(), 0755);
}

namespace {

void Walk(const std::string& root, const std::string& rel, Tree* out) {
  for (const auto& e : fs::directory_iterator(root + rel)) {
    const std::string sub = rel + "/" + e.path().filename().string();
    struct stat st;
    // lstat describes a link itself and keeps the walk out of linked directories. A failed
    // assertion leaves this level of the recursion; the caller goes on.
    ASSERT_EQ(::lstat((root + sub).c_str(), &st), 0) << sub;
    Entry entry;
    entry.dir = S_ISDIR(st.st_mode);
    entry.mode = st.st_mode;
    // Directory sizes vary by file system and with entries that have come and gone, so they are
    // not compared.
    entry.size = entry.dir ? 0 : st.st_size;
    entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A FIFO or device planted by a test would hold the reading.
    if (S_ISREG(st.st_mode)) entry.bytes = platform::ReadBytes(root + sub);
    (*out)[sub] = entry;
    if (entry.dir) Walk(root, sub, out);
  }
}

}  // namespace

Tree Snapshot(const std::string& root) {
  Tree tree;
  Walk(root, "", &tree);
  return tree;
}

// "" when equal; else every path that is new, gone or different.
std::string CompareTrees(const Tree& now, const Tree& before) {
  std::string diff;
  for (const auto& [path, entry] : before) {
    auto it = now.find(path);
    if (it == now.end()) {
      diff += " gone: " + path + ";";
    } else if (!(it->second == entry)) {
      // Names the bytes as the difference when they differ, even if the mode or time changed as
      // well.
      diff += " changed: " + path +
              (it->second.bytes != entry.bytes ? " (bytes)" : " (size, mode or time)") + ";";
    }
  }
  for (const auto& [path, entry] : now) {
    if (!before.count(path)) diff += " new: " + path + ";";
  }
  return diff;
}

namespace {

// The subboard index cache is the directory reader's (SUBBOARD.SQX).
void DropIndexCaches(std::map<std::string, std::string>* tree) {
  // erase hands back the next iterator, so the loop steps forward itself only when the entry is
  // kept. The ending is compared in upper case, whatever the host name's case.
  for (auto it = tree->begin(); it != tree->end();) {
    const std::string up = Upper(it->first);
    it = up.size() > 4 && up.substr(up.size() - 4) == ".SQX" ? tree->erase(it) : std::next(it);
  }
}

}  // namespace

namespace {

std::string Setpriv() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

// setpriv can only give up the user id when started by root, so both conditions are needed.
bool CanRunAsNobody() { return ::geteuid() == 0 && !Setpriv().empty(); }

// Call this after Write: it changes the modes of what is on disk at the time, and files made later
// get their own.
void Site::OpenToAll() const {
  ::chmod(dir_.path().c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    struct stat st;
    // chmod would reach through a symbolic link to its target, so links are skipped.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // Execute permission for anyone marks a program: 0755 becomes 0777, and 0600 becomes 0666.
    const bool runs = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    ::chmod(e.path().c_str(), runs ? 0777 : 0666);
  }
}

platform::ProcessResult Site::RunAsNobody(const std::vector<std::string>& args) const {
  // The supplementary groups go as well, since those inherited from root could open files that a
  // test has closed. setpriv then executes the exporter's own command line.
  std::vector<std::string> argv = {Setpriv(), "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : Argv(args)) argv.push_back(a);
  return platform::RunTestProcess(argv, RunDir(), "", Env());
}

// dir_, root_ and bbs_ are built in that order, each from the one before. For kEmpty the subboard
// stays without messages and shaped_ false, so Write installs no adapter and there are no recorded
// exports to check. In the other shapes each message is either counted in local_ or handed to
// ExpectShaped; a new one must do one of the two, or the live count in ExpectExported no longer
// adds up.
Site::Site(SiteShape shape) : root_(dir_.Sub("c")), bbs_(root_) {
  bbsfixture::SubboardSpec& mail = AddSiteMail(bbs_);
  mail_ = &mail;
  dir_.MakeDir("run");
  dir_.MakeDir("scratch");
  config = SiteConfig();
  if (shape == SiteShape::kEmpty) return;
  shaped_ = true;
  // Common to the shapes below; the last branch sets its own three values over these.
  mail.free_header_records = 2;
  mail.free_text_blocks = 2;
  mail.record_shuffle_seed = 11;
  // Encoded attachments need the host's uuencode. Without it Write neither installs the adapter
  // nor adds encoded lines to the expected netmail.
  attachments_ = HaveUuencode();

  bbsfixture::MessageSpec* m = nullptr;
  if (shape == SiteShape::kSharedText) {
    // No message of this shape carries a file, so the adapter is not wanted even where uuencode
    // exists.
    attachments_ = false;
    bbs_.AddUser("Ann Smith");
    bbs_.AddUser("Bob Jones");
    bbs_.AddAlias("Bob Jones", "Bobby");
    mail.AddMember("Ann Smith");
    mail.AddMember("Bob Jones");
    m = &mail.AddMessage("Ann Smith", "Bobby", "Start", {Line("one"), Line("two")});
    m->number = 1;
    ++local_;
    m = &mail.AddMessage("Ann Smith", "UUCP", "Out", {Line("x@example.com"), Line("hello there")});
    m->number = 2;
    m->share_text_of = 1;
    // Message 2 shares the text of message 1, so its netmail holds its own line and then the two
    // lines of message 1.
    ExpectShaped(m, "x@example.com", {"hello there", "one", "two"}, "ann.smith@bbs.example.org");
    m = &mail.AddReply(1, "Bob Jones", "UUCP", "Re: Start", {Line("y@example.org"), Line("a reply"), Line(kLong)});
    m->number = 3;
    m->block_fill = 11;
    ExpectShaped(m, "y@example.org", {"a reply", kLong}, "bob.jones@bbs.example.org");
    m = &mail.AddMessage("Bob Jones", "UUCP", "Second", {Line("z@example.net"), Line("more")});
    m->number = 4;
    ExpectShaped(m, "z@example.net", {"more"}, "bob.jones@bbs.example.org");
    m = &mail.AddMessage("Ann Smith", "UUCP", "Third", {Line("w@example.com")});
    m->number = 6;
    m->share_text_of = 4;
    ExpectShaped(m, "w@example.com", {"z@example.net", "more"}, "ann.smith@bbs.example.org");
    m = &mail.AddMessage("Bob Jones", "Ann Smith", "Local", {Line("stays")});
    m->number = 7;
    ++local_;
  } else if (shape == SiteShape::kMixed) {
    m = &mail.AddMessage("SYSOP", "SYSOP", "Welcome", {Line("Hello all")});
    m->number = 1;
    ++local_;
    m = &mail.AddReply(1, "JOHN SMITH", "UUCP", "Re: Welcome",
                       {Line("jane@example.com"), Line("Hi Jane,"), Line(kLong)});
    m->number = 2;
    m->block_fill = 20;  // several text blocks to free
    ExpectShaped(m, "jane@example.com", {"Hi Jane,", kLong}, "john.smith@bbs.example.org");
    m = &mail.AddMessage("Ann Lee Ray", "UUCP", "News", {Line("bob@example.org"), Line("News:")});
    m->number = 4;
    // Only the first space of the name becomes a dot in the reply address: "Ann Lee Ray" gives
    // "ann.lee ray".
    ExpectShaped(m, "bob@example.org", {"News:"}, "ann.lee ray@bbs.example.org");
    m = &mail.AddReply(4, "SYSOP", "Ann Lee Ray", "Re: News", {Line("Thanks")});
    m->number = 5;
    ++local_;
    m = &mail.AddMessage("Sysop", "UUCP", "Report", {Line("carol@example.net"), Line("See the file")});
    m->number = 7;
    m->attach_name = "DATA.BIN";
    // The bytes run through all 256 values, since 13 is odd and the cast keeps the low eight bits:
    // b = 20 gives 260, stored as 4. An encoder that mishandles zero, line ends or high bytes
    // would show.
    for (int b = 0; b < 700; ++b) m->attachment_content.push_back(static_cast<char>(b * 13));
    // The encoded file is not listed here; Write appends it to these lines once the file is on
    // disk.
    ExpectShaped(m, "carol@example.net", {"See the file"}, "sysop@bbs.example.org");
    m = &mail.AddMessage("SYSOP", "SYSOP", "Notes", {Line("mine")});
    m->number = 8;
    ++local_;
    m = &mail.AddMessage("Jane Roe", "UUCP", "Last", {Line("dan@example.com"), Line("bye")});
    m->number = 9;
    ExpectShaped(m, "dan@example.com", {"bye"}, "jane.roe@bbs.example.org");
  } else {
    mail.free_header_records = 1;
    mail.free_text_blocks = 3;
    mail.record_shuffle_seed = 5;
    m = &mail.AddMessage("Mary Hill", "UUCP", "Plans", {Line("ed@example.com"), Line("Our plans"), Line(kLong)});
    m->number = 3;
    m->block_fill = 9;
    ExpectShaped(m, "ed@example.com", {"Our plans", kLong}, "mary.hill@bbs.example.org");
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
    // Of three lines one is expected: the first is the address, and the CC: line is not part of
    // the netmail's text.
    ExpectShaped(m, "ed@example.com", {"Thanks, see the file"}, "mary.hill@bbs.example.org");
    m = &mail.AddReply(5, "SYSOP", "Mary Hill", "Re: Re: Re: Plans", {Line("ok")});
    m->number = 6;
    ++local_;
    m = &mail.AddMessage("Tom Lu", "UUCP", "Hello", {Line("fay@example.org"), Line("hi")});
    m->number = 10;
    ExpectShaped(m, "fay@example.org", {"hi"}, "tom.lu@bbs.example.org");
    // Message 10 and its reply are both outbound, so both ends of a reply link leave the base,
    // unlike message 4, which stays between two that go.
    m = &mail.AddReply(10, "Tom Lu", "UUCP", "Re: Hello", {Line("fay@example.org"), Line("again")});
    m->number = 11;
    ExpectShaped(m, "fay@example.org", {"again"}, "tom.lu@bbs.example.org");
  }

}

// A message added here is not entered among the recorded exports nor counted in local_.
// ExpectExported would call its netmail unknown, so check it with Expect and ExpectNetmail
// instead.
bbsfixture::MessageSpec& Site::Outbound(const std::string& from, const std::string& subject,
                                        std::vector<bbsfixture::TextLine> lines, int32_t number) {
  bbsfixture::MessageSpec& m = mail_->AddMessage(from, "UUCP", subject, std::move(lines));
  m.mail_kind = bbsfixture::kMailOutbound;
  m.number = number;
  return m;
}

// Installs the source tree's own adapter under the given name. As with UseScript, the config it
// sets reaches a run only if Write comes later.
void Site::UseAdapter(const std::string& name) {
  fs::create_directories(ToolsDir());
  WriteScript(ToolsDir() + "/" + name, platform::ReadBytes(std::string(VANTOR_SOURCE_DIR) + "/tools/UUENCODE"));
  config.UuencodePath = "C:\\TOOLS";
  config.AttachEnabled = 1;
}

void Site::UseScript(const std::string& text) {
  fs::create_directories(ToolsDir());
  WriteScript(ToolsDir() + "/UUENCODE", text);
  config.UuencodePath = "C:\\TOOLS";
  config.AttachEnabled = 1;
}

void Site::UseMarkingEncoder() {
  // The mark is made before the encoding starts, so it shows that the script was started even if
  // base64 then fails. It lies in scratch, outside what Snapshot covers.
  UseScript("#!/bin/sh\n: > '" + Mark("encoder.ran") + "'\nbase64 \"$2\" > \"$3\"\n");
}

// Call this once for a site: the expected netmail is completed in place, so a second call would
// add the encoded attachments again.
void Site::Write(const std::map<std::string, std::string>& netmail_files) {
  ASSERT_EQ(bbs_.Write(), kOk) << bbs_.error();
  fs::create_directories(NetmailDir());
  for (const auto& [name, bytes] : netmail_files) platform::WriteBytes(NetmailDir() + "/" + name, bytes);
  // Comes before VANTOR.CFG is written, because the adapter's installation is handed the config to
  // fill in.
  if (shaped_ && attachments_) InstallUuencodeAdapter(root_, &config);
  if (write_config) platform::WriteBytes(RunDir() + "/VANTOR.CFG", ConfigBytes(config));
  for (ExpectedExport& o : outbound_) {
    if (o.attachment.empty() || !attachments_) continue;
    const std::string host = bbs_.HostFile(bbs_.AttachDir() + o.attachment);
    // The expected lines come from the host's uuencode run directly on the file that the builder
    // has just written, under the attachment's bare name, not from the adapter that the exporter
    // uses.
    const platform::ProcessResult encoded =
        platform::RunTestProcess({msgstore::testing::FindOnPath("uuencode"), host, o.attachment}, "");
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    std::vector<std::string> lines;
    std::istringstream in(encoded.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two lines of a single space stand between the message text and the encoded file.
    o.netmail.lines.push_back(" ");
    o.netmail.lines.push_back(" ");
    o.netmail.lines.insert(o.netmail.lines.end(), lines.begin(), lines.end());
  }
  // Last, so that the remembered state includes the netmail files passed in, the adapter and the
  // base. Restore("pristine") returns to this point.
  Remember();
  Save("pristine");
}

// Takes both views the checks use: the decoded base, from which Model starts, and the bytes of
// each file below the drive root.
void Site::Remember() {
  base_before_ = ReadBase(Hdr(), Msg(), Mbr());
  tree_before_ = SnapshotTree(root_);
}

// The copy lies beside the drive root, not below it, so saved states do not appear in the trees
// that the checks compare. An earlier save of the same name is replaced.
void Site::Save(const std::string& name) {
  const std::string to = dir_.Sub("saved-" + name);
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(root_, to + "/c", fs::copy_options::recursive);
  fs::copy(RunDir(), to + "/run", fs::copy_options::recursive);
}

namespace {

// Makes the tree at `to` what the tree at `from` is, keeping the
// directories that both have as the entries they are (a directory keeps
// its identity across a crash, and a journal names it by that), and a file
// that both have as the file it is, its bytes written back into it.
void Mirror(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status looks at the links themselves, so a link is never taken for the directory or
  // file it points to.
  const fs::file_status want = fs::symlink_status(from, ec);
  const fs::file_status have = fs::symlink_status(to, ec);
  if (fs::is_directory(want) && fs::is_directory(have)) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(from)) names.insert(e.path().filename().string());
    // Collected first and removed afterwards, so that the directory is not altered while it is
    // being iterated.
    std::vector<fs::path> extra;
    for (const auto& e : fs::directory_iterator(to)) {
      if (names.count(e.path().filename().string()) == 0) extra.push_back(e.path());
    }
    for (const fs::path& p : extra) fs::remove_all(p, ec);
    for (const std::string& n : names) Mirror(from / n, to / n);
    fs::permissions(to, fs::status(from).permissions(), ec);
    return;
  }
  if (fs::is_regular_file(want) && fs::is_regular_file(have)) {
    const std::string bytes = platform::ReadBytes(from.string());
    // A file that already has the right bytes is not written, which leaves its modification time
    // alone. Otherwise truncating and rewriting it keeps its inode, which a copy over a removed
    // file would not.
    if (platform::ReadBytes(to.string()) != bytes) {
      const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        (void)put;
        ::close(fd);
      }
    }
    fs::permissions(to, fs::status(from).permissions(), ec);
    return;
  }
  // Reached when the kinds differ, when either is a link, or when nothing is there yet. The new
  // entry gets a new identity, which matters to a journal that names it.
  if (fs::exists(have) || fs::is_symlink(have)) fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

}  // namespace

// The directories and files that still exist keep their inodes, but a file erased since the save
// comes back as a new one. If the restored journal names such a file, call
// KeepAttachedFilesTheJournalNames next.
void Site::Restore(const std::string& name) {
  const std::string from = dir_.Sub("saved-" + name);
  Mirror(from + "/c", root_);
  Mirror(from + "/run", RunDir());
}

// The journal names each attached file by device and inode as well as by path. After a Restore an
// erased file has come back under another inode, so this writes the present identity into the
// journal, as if the file had never been gone. Without a journal, or with one that is not whole,
// nothing is changed.
void Site::KeepAttachedFilesTheJournalNames() const {
  const std::string path = JournalOnDisk();
  if (path.empty()) return;
  const std::string raw = platform::ReadBytes(path);
  sharedio::JournalRecord record;
  sharedio::JournalPosition position;
  if (sharedio::DecodeJournalFile(std::vector<uint8_t>(raw.begin(), raw.end()), &record, &position) !=
      sharedio::JournalState::kWhole) {
    return;
  }
  bool changed = false;
  for (sharedio::JournalGroup& g : record.groups) {
    for (sharedio::JournalRemoval& r : g.removals) {
      struct stat st;
      const auto before = tree_before_.find(Rel(r.path));
      // Only a file that is on disk with the bytes remembered for it is renamed to its present
      // identity. One that a test has replaced or altered keeps the entry in the journal, which
      // then does not match it.
      if (before == tree_before_.end() || ::lstat(r.path.c_str(), &st) != 0 ||
          platform::ReadBytes(r.path) != before->second) {
        continue;
      }
      r.entry.device = st.st_dev;
      r.entry.inode = st.st_ino;
      changed = true;
    }
  }
  if (!changed) return;
  // The step number is carried over from the journal that was read. The file is rewritten in
  // place, so the journal itself keeps its inode.
  const std::vector<uint8_t> bytes = sharedio::EncodeJournal(record, position.step, 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t put = ::write(fd, bytes.data(), bytes.size());
  (void)put;
  ::close(fd);
}

bbsfixture::NodeFiles Site::NodeFiles() const {
  bbsfixture::NodeFiles f;
  f.hdr = Hdr();
  f.msg = Msg();
  f.mbr = Mbr();
  f.alias = bbs_.HostPath(FileKind::kAlias);
  f.attach_dir = bbs_.HostDir(bbs_.AttachDir());
  return f;
}

// Device and inode, the form in which a journal names the netmail directory; an empty id if the
// directory is missing.
sharedio::JournalEntryId Site::NetmailDirEntry() const {
  struct stat st;
  if (::stat(NetmailDir().c_str(), &st) != 0) return {};
  return sharedio::JournalEntryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string Site::BaseDir() const { return fs::path(Hdr()).parent_path().string(); }

// With the root /t/c, /t/c/NETMAIL/1.msg becomes NETMAIL/1.msg, the form of the keys in
// tree_before_. The slash belongs to the comparison, so /t/cx/a is returned unchanged, as is any
// other path outside the root.
std::string Site::Rel(const std::string& host) const {
  return host.compare(0, root_.size() + 1, root_ + "/") == 0 ? host.substr(root_.size() + 1) : host;
}

// Searches the directory instead of testing one path, since the host distinguishes case and the
// name may be in either. Empty means that there is no journal.
std::string Site::JournalOnDisk() const {
  for (const auto& e : fs::directory_iterator(BaseDir())) {
    if (Upper(e.path().filename().string()) == Upper(kJournalName)) return e.path().string();
  }
  return "";
}

std::vector<std::string> Site::ScratchOnDisk() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(NetmailDir())) {
    if (IsScratch(e.path().string())) out.push_back(e.path().string());
  }
  return out;
}

// Works out the name for slot 0 by opening the installation in the test process the way a run
// does: config, users, subboards, then the base. The layers are global, so they are reset before
// and after, the second time while the variables are still set. Empty if MAIL does not open.
std::string Site::OwnScratchName() const {
  ResetLayers();
  std::string name;
  {
    host::ScopedEnvVars vars;
    for (const auto& [k, v] : Env()) vars.Set(k, v);
    host::SetBbsHome(config.BbsPath);
    host::OpenHostConfig(host::kConfigPart);
    host::OpenUserFiles();
    host::OpenDirectory(host::kSubboards, "");
    if (host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) {
      PrepareSteps();
      name = msgstore::ScratchName(RunNumbering.scratchStem, 0);
    }
    ResetLayers();
  }
  return name;
}

platform::Environment Site::Env() const {
  platform::Environment env = bbs_.Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

std::vector<std::string> Site::Argv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {platform::BuiltProgram("vantor")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

platform::ProcessResult Site::Run(const std::vector<std::string>& args) const {
  return platform::RunTestProcess(Argv(args), RunDir(), "", Env());
}

std::unique_ptr<platform::TestProcess> Site::Start(const std::vector<std::string>& args) const {
  return std::make_unique<platform::TestProcess>(Argv(args), RunDir(), Env());
}

// Runs the exporter in a forked child, so that its exit, a crash or a simulated fault ends only
// the child. Returns the exit code, 128 plus the signal number (137 for SIGKILL), or kHung past
// the time limit; a limit of zero or less waits for as long as it takes. Of the child's own codes,
// 126 means that its files or directory could not be set up and 125 that RunExporter returned
// instead of exiting. Only standard output goes to *out.
int Site::RunInChild(const std::function<void(FaultEnv&)>& setup, std::string* out,
                     int time_limit_seconds, const std::vector<std::string>& args) const {
  const std::string out_path = dir_.Sub("scratch/child.out");
  // Output still buffered would otherwise be copied by the fork and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || in < 0 || ::chdir(RunDir().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    // Set in the child alone, so the test's own environment stays as it was.
    for (const auto& [name, value] : Env()) ::setenv(name.c_str(), value.c_str(), 1);
    // The fork copies whatever state earlier tests left in the layers; a run has to start without
    // it.
    ResetLayers();
    FaultEnv env;
    env.capture_console = false;
    env.still_monotonic = true;
    // The test's faults and observer are in place before the environment is installed, so the
    // exporter's first call already meets them.
    setup(env);
    platform::ScopedEnv scoped(&env);
    std::vector<std::string> words = {"vantor"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must not change from here on. The
    // closing null is part of what argv promises.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    RunExporter(static_cast<int>(words.size()), argv.data());
    ::_exit(125);
  }
  int status = 0;
  bool hung = false;
  if (time_limit_seconds <= 0) {
    // A signal to the test process interrupts the wait without the child having ended, so the wait
    // is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Polled, so that the limit holds whatever the child does with its
    // signals; a child past it is killed with its programs (UUENCODE).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      // Any error but an interruption ends the polling too, since no later call could report the
      // child.
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        ::kill(pid, SIGKILL);
        // The killed child is still collected, so that it does not remain as a zombie and its
        // output file is complete when read.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (out != nullptr) *out = platform::ReadBytes(out_path);
  if (hung) return kHung;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lists the file-changing calls of an undisturbed run in order, so that a test can then aim a
// fault at each one by kind and nth. The observer works in the child, whose memory the test cannot
// see, so the calls pass through a file, one line each.
std::vector<Call> Site::Trace(int* status) const {
  const std::string trace_path = dir_.Sub("scratch/trace");
  *status = RunInChild([&](FaultEnv& env) {
    const int fd = ::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.observer = [fd](Op op, const std::string& path, const std::string& other) {
      // Calls that only read or lock are left out, since they leave nothing behind for a later run
      // to meet.
      if (!ChangesFiles(op)) return;
      const std::string line = std::to_string(static_cast<int>(op)) + "\t" + path + "\t" + other + "\n";
      // Written directly and unbuffered, so the line is in the file however the child ends. Status
      // 124 tells a failed trace from a failed export.
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(124);
    };
  });
  std::vector<Call> calls;
  std::map<Op, int> seen;
  std::istringstream in(platform::ReadBytes(trace_path));
  for (std::string line; std::getline(in, line);) {
    // The line "4", tab, "X", tab has its tabs at 1 and 3: the kind is 4, the path "X" and the
    // second path empty. A path containing a tab or a line end could not be read back.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    Call c{static_cast<Op>(std::stoi(line.substr(0, a))), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    // Numbered from zero within each kind: the third write has nth 2, however many renames came
    // between.
    c.nth = seen[c.op]++;
    calls.push_back(c);
  }
  return calls;
}

Tree Site::Snapshot() const {
  Tree tree;
  for (const std::string& part : {std::string("c"), std::string("run")}) {
    for (auto& [path, entry] : testing::Snapshot(dir_.Sub(part))) tree[part + path] = entry;
  }
  return tree;
}

// Takes the two addresses from config as it is now, so a test that changes them should do so
// before calling this.
ExpectedNetmail Site::Expect(const std::string& from, const std::string& subject,
                             std::vector<std::string> lines) const {
  return ExpectedNetmail{from, "UUCP", subject, config.GatewayAddr, config.OwnAddr, std::move(lines)};
}

void Site::ExpectNetmail(int first_number, const std::vector<ExpectedNetmail>& expected) const {
  const auto files = Netmail();
  // Equal counts together with an unbroken run of numbers from first_number mean that no other
  // numbered file is present.
  ASSERT_EQ(files.size(), expected.size());
  int n = first_number;
  for (const ExpectedNetmail& e : expected) {
    SCOPED_TRACE("netmail " + std::to_string(n) + " (" + e.subject + ")");
    ASSERT_TRUE(files.count(n));
    EXPECT_EQ(CompareNetmail(platform::ReadBytes(files.at(n)), EncodeNetmail(e)), "");
    ++n;
  }
}

// Judges the directory by name: files from before must be unchanged, the written ones must match,
// and each is struck off once checked, so whatever remains is a failure. A new message must
// therefore have a number that no remembered file had.
void Site::ExpectNetmailExactly(const std::map<int, ExpectedNetmail>& written) const {
  std::map<std::string, std::string> now;
  for (const auto& e : fs::directory_iterator(NetmailDir())) {
    now[e.path().filename().string()] = platform::ReadBytes(e.path().string());
  }
  for (const auto& [path, bytes] : tree_before_) {
    if (path.rfind("NETMAIL/", 0) != 0) continue;
    // "NETMAIL/" has eight characters; the rest is the bare name.
    const std::string name = path.substr(8);
    SCOPED_TRACE(name);
    ASSERT_TRUE(now.count(name)) << "file gone";
    EXPECT_EQ(CompareFile(name, now.at(name), bytes), "");
    now.erase(name);
  }
  for (const auto& [number, expected] : written) {
    const std::string name = std::to_string(number) + ".msg";
    SCOPED_TRACE(name + " (" + expected.subject + ")");
    ASSERT_TRUE(now.count(name));
    EXPECT_EQ(CompareNetmail(now.at(name), EncodeNetmail(expected)), "");
    now.erase(name);
  }
  for (const auto& [name, bytes] : now) ADD_FAILURE() << "new file in the netmail directory: " << name;
}

std::map<std::string, std::string> Site::TreeBytes() const {
  auto tree = SnapshotTree(root_);
  DropIndexCaches(&tree);
  return tree;
}

// Checks the base and all other files after the given messages were deleted, but passes over the
// netmail directory, which ExpectNetmail or ExpectNetmailExactly covers.
void Site::ExpectDeleted(const std::vector<int32_t>& numbers, bool consistent) const {
  std::set<std::string> erased;
  const BaseImage expected = Model(numbers, &erased);
  ExpectBase(expected);
  const std::set<std::string> base = {Rel(Hdr()), Rel(Msg()), Rel(Mbr())};
  const auto tree = TreeBytes();
  std::map<std::string, std::string> before = tree_before_;
  DropIndexCaches(&before);
  for (const auto& [path, bytes] : before) {
    if (base.count(path) || path.rfind("NETMAIL/", 0) == 0) continue;
    SCOPED_TRACE(path);
    // Model names the attached files that go with their messages. One that the BBS keeps is not in
    // the set and must still be there, unchanged.
    if (erased.count(path)) {
      EXPECT_FALSE(tree.count(path)) << "the deletion erases the attached file";
      continue;
    }
    ASSERT_TRUE(tree.count(path)) << "file gone";
    EXPECT_EQ(CompareFile(path, tree.at(path), bytes), "");
  }
  for (const auto& [path, bytes] : tree) {
    if (path.rfind("NETMAIL/", 0) == 0) continue;
    EXPECT_TRUE(before.count(path)) << "new file " << path;
  }
  if (consistent) {
    bbsfixture::CheckOptions options;
    options.drives['C'] = root_;
    const bbsfixture::CheckReport report = bbsfixture::CheckInstallation(Home(), options);
    EXPECT_TRUE(report.ok()) << report.ToString();
  }
}

// Compares names and bytes, the base and the netmail directory included, but not modes or times;
// Snapshot with CompareTrees shows those.
void Site::ExpectUnchanged() const {
  const auto tree = TreeBytes();
  std::map<std::string, std::string> before = tree_before_;
  DropIndexCaches(&before);
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(tree.count(path)) << "file gone";
    EXPECT_EQ(CompareFile(path, tree.at(path), bytes), "");
  }
  for (const auto& [path, bytes] : tree) EXPECT_TRUE(before.count(path)) << "new file " << path;
}

// Directory order is arbitrary, so both lists are sorted before they are compared.
void Site::ExpectRunDirClean(const std::vector<std::string>& also) const {
  std::vector<std::string> want;
  if (write_config) want.push_back("VANTOR.CFG");
  want.insert(want.end(), also.begin(), also.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(RunDir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);
}

const ExpectedExport& Site::OutboundNumber(int32_t n) const {
  for (const ExpectedExport& o : outbound_) {
    if (o.number == n) return o;
  }
  // A reference has to be returned, so after the failure is reported the first export stands in.
  // That needs a shape with outbound messages.
  ADD_FAILURE() << "no outbound message " << n;
  return outbound_.front();
}

// Applies the deletions one after another to a copy of the remembered base, so each starts from
// the result of the one before. ModelDeletion returns the attached file to be erased, or nothing;
// the names are gathered relative to the drive root, like the keys of the trees.
BaseImage Site::Model(const std::vector<int32_t>& numbers, std::set<std::string>* erased) const {
  BaseImage image = base_before_;
  for (int32_t n : numbers) {
    const std::string attach = ModelDeletion(&image, n);
    if (!attach.empty() && erased != nullptr) erased->insert(Rel(AttachHost(attach)));
  }
  return image;
}

void Site::ExpectBase(const BaseImage& want) const {
  const BaseImage now = ReadBase(Hdr(), Msg(), Mbr());
  EXPECT_EQ(CompareFile("MAIL.HDR", now.hdr, want.hdr), "");
  EXPECT_EQ(CompareFile("MAIL.MSG", now.msg, want.msg), "");
  EXPECT_EQ(CompareFile("MAIL.MBR", now.mbr, want.mbr), "");
}

const ExpectedExport* Site::NetmailOf(const std::string& bytes) const {
  // In a netmail header the sender and the addressee take 36 bytes each, so the subject starts at
  // 72 and is 72 bytes long.
  const std::string subject = NetmailField(bytes, 72, 72);
  const ExpectedExport* o = nullptr;
  for (const ExpectedExport& c : outbound_) {
    // Subjects identify the messages, so the outbound messages of a shape must all have different
    // ones.
    if (c.netmail.subject == subject) o = &c;
  }
  return o;
}

// Checks a whole outcome: each deleted message has exactly one netmail, the others have none, and
// the base and the remaining files are as the model says. numbers maps a netmail number to the
// message expected under it; empty, it leaves the numbering unchecked. expected_base replaces the
// model's base where a test expects another image, while the erased files still follow from
// deleted.
void Site::ExpectExported(const std::vector<int32_t>& deleted, const std::map<int, int32_t>& numbers,
                          const BaseImage* expected_base, bool consistent) const {
  std::set<std::string> erased;
  const BaseImage model = Model(deleted, &erased);
  ExpectBase(expected_base != nullptr ? *expected_base : model);

  // The netmail: each message once, every byte as it must be.
  const auto files = NetmailFiles(NetmailDir());
  std::map<int32_t, int> count;
  for (const auto& [number, path] : files) {
    const std::string bytes = platform::ReadBytes(path);
    const ExpectedExport* o = NetmailOf(bytes);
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
  // A message without netmail is counted as 0 here, and one exported twice as 2. With the equal
  // totals below, this also rules out netmail for a message still in the base.
  for (int32_t n : deleted) EXPECT_EQ(count[n], 1) << "netmail files of message " << n;
  EXPECT_EQ(files.size(), deleted.size());
  ExpectOtherFiles(erased);
  // In the mixed shape three messages are local and four outbound, so with two deleted 3 + (4 - 2)
  // = 5 must be live.
  if (consistent) ExpectConsistent(local_ + static_cast<int64_t>(outbound_.size() - deleted.size()));
}

// Requires write_config, since the run directory must hold VANTOR.CFG and nothing else.
void Site::ExpectOtherFiles(const std::set<std::string>& erased) const {
  // Nothing in the netmail directory but numbered messages.
  const auto files = NetmailFiles(NetmailDir());
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(NetmailDir())) {
    const std::string name = e.path().filename().string();
    bool numbered = false;
    // A name counts as a message only if NetmailFiles lists it, so a scratch file left behind ends
    // up among the others and fails the check.
    for (const auto& [number, path] : files) numbered |= BaseName(path) == name;
    if (!numbered) others.push_back(name);
  }
  EXPECT_EQ(others, std::vector<std::string>{}) << "left in the netmail directory";

  // Every other file below C: (no journal beside the base, the attached
  // files only where the deletion keeps them).
  const std::set<std::string> base = {Rel(Hdr()), Rel(Msg()), Rel(Mbr())};
  auto tree = SnapshotTree(root_);
  auto before = tree_before_;
  DropIndexCaches(&tree);
  DropIndexCaches(&before);
  for (const auto& [path, bytes] : before) {
    // The three base files and the netmail are compared by ExpectExported itself, against the
    // model and the expected messages.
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
  for (const auto& [path, bytes] : tree) {
    if (path.rfind("NETMAIL/", 0) == 0) continue;
    EXPECT_TRUE(before.count(path)) << "new file " << path;
  }
  std::vector<std::string> run;
  for (const auto& e : fs::directory_iterator(RunDir())) run.push_back(e.path().filename().string());
  EXPECT_EQ(run, std::vector<std::string>{"VANTOR.CFG"});
}

// live is the number of messages that the checker must find in the base, so a message lost without
// damage to the structure is noticed too.
void Site::ExpectConsistent(int64_t live) const {
  bbsfixture::CheckOptions options;
  options.drives['C'] = root_;
  options.expect_live = live;
  const bbsfixture::CheckReport report = bbsfixture::CheckInstallation(bbs_.HostDir(bbs_.BbsHome()), options);
  EXPECT_TRUE(report.ok()) << report.ToString();
}

// In the order in which the shape added them, which is also ascending by number: 2, 4, 7 and 9 for
// the mixed shape.
std::vector<int32_t> Site::AllOutbound() const {
  std::vector<int32_t> out;
  for (const ExpectedExport& o : outbound_) out.push_back(o.number);
  return out;
}

// Copies the number, sender, subject and attachment name from m, so those must be set before the
// call; a later change to m would not reach the expectation. The two addresses are likewise read
// from config during construction.
void Site::ExpectShaped(bbsfixture::MessageSpec* m, const std::string& address, const std::vector<std::string>& kept,
                  const std::string& reply) {
  m->mail_kind = bbsfixture::kMailOutbound;
  outbound_.push_back(ExpectedExport{m->number,
                               ExpectedNetmail{m->from, "UUCP", m->subject, config.GatewayAddr, config.OwnAddr,
                                               ExportBody(address, kept, reply)},
                               m->attach_name});
}

}  // namespace vantor::exporter::testing
