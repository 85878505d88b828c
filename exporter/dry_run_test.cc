// --dry-run and --quiet on real vantor processes over fixture installations
// (drive C: mapped through VANTOR_DRIVE_C). A dry run must leave every byte,
// every name and every file time of the installation, the netmail
// directory and the exporter's directory as it found them, and say what the
// real run then does; a quiet run must print only when there is something
// to read, and on standard error when it fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/dry_run.h"
#include "exporter/export_message.h"
#include "exporter/export_step.h"
#include "exporter/exporter_run.h"
#include "exporter/export_journal.h"
#include "exporter/exporter_test_support.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/status.h"
#include "platform/test_dir.h"
#include "platform/test_process.h"
#include "tools/bbsfixture/bbs_fixture.h"

namespace vantor::exporter {
namespace {

namespace fs = std::filesystem;
using bbsfixture::BbsBuilder;
using bbsfixture::FileKind;
using bbsfixture::kMailOutbound;
using bbsfixture::Line;
using bbsfixture::MessageSpec;
using bbsfixture::SqxState;
using bbsfixture::SubboardSpec;
using bbsfixture::TextLine;
using platform::BuiltProgram;
using platform::ProcessResult;
using testing::Flock;
using testing::kHead;
using testing::Output;
using testing::ReadBytes;
using testing::WriteBytes;

// DOS paths as the program prints them, for the expected lines only; the tests reach the same
// directories on disk through Site's BaseDir and NetmailDir. Both end in the separator, so a file
// name can be appended as it is.
const std::string kBaseDir = "C:\\SLBBS\\MSGS\\";
const std::string kNetmailDir = "C:\\NETMAIL\\";

// ... and of a dry run.
std::string DryOutput(const std::vector<std::string>& lines, int exported, int stay) {
  // The wording must follow ShowDryRunSummary to the letter: 1 takes "message", while 0 and 2 take
  // "messages". The second count has no noun and so no such choice.
  return Output(lines, 0) + "   Dry run: " + std::to_string(exported) +
         (exported == 1 ? " message" : " messages") + " would be exported, " +
         std::to_string(stay) + " would stay; nothing was changed.\n\n";
}

// A real run's line for a message it does not export. The caller gives the reason without its full
// stop, which is added here.
std::string Left(int32_t number, const std::string& why) {
  return "   Message " + std::to_string(number) + " left in the base: " + why + ".";
}

// A final newline adds no empty line, so "x\n" counts as one line and empty text as none; the
// check for a single diagnostic relies on this.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that begin with prefix, by the message number after it, with
// what follows the number.
std::map<int32_t, std::string> LinesByNumber(const std::string& out, const std::string& prefix) {
  // For "   Message 12 left in the base: why." the entry is 12 with " left in the base: why.",
  // leading space and full stop included. If a number came twice the later line would win, so the
  // map's size counts messages rather than lines.
  std::map<int32_t, std::string> found;
  for (const std::string& line : SplitLines(out)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // "begins with" test.
    if (line.rfind(prefix, 0) != 0) continue;
    size_t end = 0;
    // Throws when no digit follows the prefix, which would end the test; use it only with prefixes
    // that a number always follows.
    const int32_t n = std::stoi(line.substr(prefix.size()), &end);
    found[n] = line.substr(prefix.size() + end);
  }
  return found;
}

void WriteScript(const std::string& path, const std::string& text) {
  WriteBytes(path, text);
  ::chmod(path.c_str(), 0755);
}

// Everything below a directory as the file system shows it: each entry's
// kind, permission bits, size and modification time, and a file's bytes.
struct Entry {
  bool dir = false;
  // The whole st_mode, so an entry that changed its kind differs here as well.
  mode_t mode = 0;
  int64_t size = 0;
  // In nanoseconds, so a file rewritten with the same bytes within the same second still shows.
  int64_t mtime_ns = 0;
  std::string bytes;
  // Compares all five fields; a field added later takes part without further work.
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Fills out with paths relative to root that begin with a slash, as the top call passes an empty
// rel. It returns nothing because ASSERT_EQ can only be used in a void function; a failed lstat
// ends just the level it happened in, and the levels above go on.
void Walk(const std::string& root, const std::string& rel, Tree* out) {
  for (const auto& e : fs::directory_iterator(root + rel)) {
    const std::string sub = rel + "/" + e.path().filename().string();
    struct stat st;
    // lstat describes a symbolic link itself and does not follow it to its target.
    ASSERT_EQ(::lstat((root + sub).c_str(), &st), 0) << sub;
    Entry entry;
    entry.dir = S_ISDIR(st.st_mode);
    entry.mode = st.st_mode;
    // A directory's own size depends on the file system, so it is left at 0. Names created or
    // removed in it show in its modification time and in the tree itself.
    entry.size = entry.dir ? 0 : st.st_size;
    entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!entry.dir) entry.bytes = ReadBytes(root + sub);
    (*out)[sub] = entry;
    if (entry.dir) Walk(root, sub, out);
  }
}

// The map sorts by path, so the order in which the file system lists a directory does not matter.
Tree Snapshot(const std::string& root) {
  Tree tree;
  Walk(root, "", &tree);
  return tree;
}

// "" when equal; else every path that is new, gone or different.
std::string CompareTrees(const Tree& now, const Tree& before) {
  // Two passes are needed: the first goes through the old tree and finds what is gone or changed,
  // the second finds paths that only the new tree has. A renamed file therefore appears twice, as
  // gone and as new.
  std::string diff;
  for (const auto& [path, entry] : before) {
    auto it = now.find(path);
    if (it == now.end()) {
      diff += " gone: " + path + ";";
    } else if (!(it->second == entry)) {
      // Differing bytes are named first; the other wording means the content is the same and only
      // what surrounds it changed.
      diff += " changed: " + path +
              (it->second.bytes != entry.bytes ? " (bytes)" : " (size, mode or time)") + ";";
    }
  }
  for (const auto& [path, entry] : now) {
    if (!before.count(path)) diff += " new: " + path + ";";
  }
  return diff;
}

// One installation on drive C:, the exporter's directory with its
// VANTOR.CFG; the netmail directory is C:\NETMAIL.
class Site {
 public:
  Site() : root_(dir_.Sub("c")), bbs_(root_) {
    mail_ = &testing::AddSiteMail(bbs_);
    // The processes run in "run", where they look for VANTOR.CFG and VANTOR.TMP. "scratch" lies
    // outside the two trees that Snapshot takes, so marks left there never count as a change to
    // the installation.
    dir_.MakeDir("run");
    dir_.MakeDir("scratch");
    config = testing::SiteConfig();
  }

  BbsBuilder& bbs() { return bbs_; }
  SubboardSpec& mail() { return *mail_; }
  const platform::TestDir& dir() const { return dir_; }
  std::string RunDir() const { return dir_.Sub("run"); }
  std::string NetmailDir() const { return root_ + "/NETMAIL"; }
  std::string BaseDir() const { return fs::path(bbs_.HostPath(FileKind::kHdr, "MAIL")).parent_path(); }
  std::string Hdr() const { return bbs_.HostPath(FileKind::kHdr, "MAIL"); }
  std::string Mark(const std::string& name) const { return dir_.Sub("scratch/" + name); }

  // With number left at 0 the messages come out numbered from 1 in the order they were added, as
  // the expected lines of the tests show. The reference returned is for setting the attachment;
  // the tests finish with it before adding another message.
  MessageSpec& Outbound(const std::string& from, const std::string& subject,
                        std::vector<TextLine> lines, int32_t number = 0) {
    MessageSpec& m = mail_->AddMessage(from, "UUCP", subject, std::move(lines));
    m.mail_kind = kMailOutbound;
    m.number = number;
    return m;
  }

  // An encoder in C:\TOOLS that leaves a mark when it runs: base64, which
  // writes four characters for every three bytes as uuencode does.
  void UseMarkingEncoder() {
    fs::create_directories(root_ + "/TOOLS");
    // The script takes its input from the second argument and writes to the third; the first is
    // ignored. The mark is made before the encoding, so it tells of a start even if base64 then
    // fails.
    WriteScript(root_ + "/TOOLS/UUENCODE",
                "#!/bin/sh\n: > '" + Mark("encoder.ran") + "'\nbase64 \"$2\" > \"$3\"\n");
    // Takes effect only through Write, and switches attachments on; a test that wants them off
    // must set AttachEnabled after this call.
    config.UuencodePath = "C:\\TOOLS";
    config.AttachEnabled = 1;
  }
  // The text is the whole script, "#!/bin/sh" included, as it is started as a program of its own.
  // It replaces an encoder set up earlier.
  void UseScript(const std::string& text) {
    fs::create_directories(root_ + "/TOOLS");
    WriteScript(root_ + "/TOOLS/UUENCODE", text);
    config.UuencodePath = "C:\\TOOLS";
    config.AttachEnabled = 1;
  }

  void Write() {
    // Call this once the messages and config are complete: both are put on disk here, and later
    // changes to them reach no process. A failed ASSERT leaves only this method, so the test
    // itself goes on.
    ASSERT_EQ(bbs_.Write(), kOk) << bbs_.error();
    fs::create_directories(NetmailDir());
    if (write_config) WriteBytes(RunDir() + "/VANTOR.CFG", testing::ConfigBytes(config));
  }
  // The installation (the netmail directory with it) and the exporter's
  // directory.
  Tree Snapshot() const {
    // Keys look like "c/NETMAIL/9.msg" or "run/VANTOR.CFG": the part's name, then the path with
    // its leading slash. The free function must be named with its namespace, as this method hides
    // it.
    Tree tree;
    for (const std::string& part : {std::string("c"), std::string("run")}) {
      for (auto& [path, entry] : vantor::exporter::Snapshot(dir_.Sub(part))) tree[part + path] = entry;
    }
    return tree;
  }

  std::vector<std::pair<std::string, std::string>> Env() const { return bbs_.Environment(); }
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {BuiltProgram("vantor")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Waits for the process to end. Use Start for a run that has to be signalled while it works.
  ProcessResult Run(const std::vector<std::string>& args = {}) const {
    return platform::RunTestProcess(Argv(args), RunDir(), "", Env());
  }
  std::unique_ptr<testing::BackgroundProcess> Start(const std::vector<std::string>& args) const {
    return std::make_unique<testing::BackgroundProcess>(Argv(args), RunDir(), Env(),
                                                        dir_.Sub("scratch"));
  }

  size_t NetmailCount() const { return testing::NetmailFiles(NetmailDir()).size(); }

  // The name this installation's runs give their netmail before it is
  // numbered, as a run works it out (its base open).
  std::string OwnScratchName() const {
    // Works the name out inside the test process by opening the same layers a run opens:
    // configuration, user files, subboard directory, then the base that PrepareSteps needs. The
    // layers are reset before and after, so that no state passes between this and the rest of the
    // test. The result is empty when the base does not open, and the caller has to check for that.
    testing::ResetLayers();
    std::string name;
    {
      // Sets the drive mapping for this process, as Run does for its children; it has to be in
      // place before the first path below is opened.
      host::ScopedEnvVars vars;
      for (const auto& [k, v] : Env()) vars.Set(k, v);
      host::SetBbsHome(config.BbsPath);
      host::OpenHostConfig(host::kConfigPart);
      host::OpenUserFiles();
      host::OpenDirectory(host::kSubboards, "");
      if (host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) {
        PrepareSteps();
        name = RunNumbering.scratchName;
      }
      testing::ResetLayers();
    }
    return name;
  }

  ExporterConfig config;
  bool write_config = true;

 private:
  // The order of these members matters: root_ is made from dir_ and bbs_ from root_, and members
  // are constructed in the order they are declared.
  platform::TestDir dir_;
  std::string root_;
  BbsBuilder bbs_;
  SubboardSpec* mail_;
};

std::string Describe(Status s) { return DescribeStatus(s); }

// ---------------------------------------------------------------------------
// The dry run

// Messages of every kind of outcome; the dry run names each outbound one in
// scan order and changes nothing, and the real run that follows does what
// it said, for the reasons it gave.
TEST(DryRunTest, ListsWhatARunWouldDoAndChangesNothing) {
  // The dry run option has to be the last of args, because the real run is started with the same
  // arguments less the last one.
  struct Case {
    const char* name;
    bool attachments;
    SqxState sqx;
    bool lower_case;
    std::vector<std::string> args;
  } cases[] = {
      {"attachments on, no subboard index yet", true, SqxState::kNone, false, {"--dry-run"}},
      {"attachments off, an index older than the list", false, SqxState::kOlder, false,
       {"--dry-run"}},
      {"names on disk in lower case, the option after -T", true, SqxState::kSameTime, true,
       {"-T:GATE", "--dry-run"}},
  };
  const std::string attach_dir = "C:\\SLBBS\\FILES\\ATTACH\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.UseMarkingEncoder();
    // Must come after UseMarkingEncoder, which turns attachments on. The encoder is installed in
    // every case, so the missing mark proves that it was not run rather than that it was not
    // there.
    site.config.AttachEnabled = c.attachments ? 1 : 0;
    site.bbs().SetSqx(c.sqx);
    site.bbs().UseLowerCaseNames(c.lower_case);
    site.Outbound("JOHN SMITH", "Re: Welcome", {Line("jane@example.com"), Line("Hi Jane,")}, 1);
    // Takes number 2 but is not outbound, so neither run may name it: seven of the eight messages
    // are listed.
    site.mail().AddMessage("SYSOP", "SYSOP", "Local", {Line("not outbound")}).number = 2;
    MessageSpec& report = site.Outbound("Sysop", "Report", {Line("carol@example.net")}, 3);
    report.attach_name = "REPORT.TXT";
    // Small enough to fit: CheckAttachment reckons 4 + (768 + 2) / 3 * 4 = 4 + 256 * 4 = 1028
    // bytes at least.
    report.attachment_content = std::string(768, 'r');
    site.Outbound("No Text", "empty", {}, 4);
    MessageSpec& gone = site.Outbound("Ann Lee Ray", "missing", {Line("bob@example.org")}, 5);
    gone.attach_name = "GONE.ZIP";
    // The header names a file that is not on disk. It keeps the message only while attachments are
    // on, since CheckAttachment gives no reason when they are off.
    gone.write_attachment = false;
    MessageSpec& huge = site.Outbound("JOHN SMITH", "huge", {Line("a@b.c")}, 6);
    huge.attach_name = "HUGE.BIN";
    // The text is short, but the encoding is not: 4 + (30000 + 2) / 3 * 4 = 4 + 10000 * 4 = 40004
    // bytes at least, which together with the text exceeds the message buffer.
    huge.attachment_content = std::string(30000, 'h');
    std::vector<TextLine> big = {Line("a@b.c")};
    // 160 lines of 250 characters are 40000 characters of text, too many without an attachment, so
    // this message stays in every case.
    for (int i = 0; i < 160; ++i) big.push_back(Line(std::string(250, 'b')));
    site.Outbound("JOHN SMITH", "too long", big, 7);
    // Control characters in name, subject and address must be printed as \x07. In these literals
    // the letter after the escape must not be a hexadecimal digit, or the compiler would take it
    // into the escape; S, j and y are not.
    MessageSpec& odd = site.Outbound("JOHN\x07SMITH", "Sub\x07ject", {Line("x\x07y@b.c")}, 8);
    odd.attach_name = "A/B";
    odd.write_attachment = false;
    site.Write();
    const Tree before = site.Snapshot();

    const std::string off = c.attachments ? "" : " not sent: attachments are off";
    // These three come out alike in all cases but for the suffix: a message without an attachment
    // never has it, and message 4 fails for want of an address before attachments matter.
    std::vector<std::string> lines = {
        "   Message 1 would be exported: from JOHN SMITH to jane@example.com, subject "
        "\"Re: Welcome\".",
        "   Message 3 would be exported: from Sysop to carol@example.net, subject \"Report\", "
        "attachment REPORT.TXT (768 bytes)" + off + ".",
        "   Message 4 would stay in the base: from No Text, no address, subject \"empty\"; it has "
        "no text, so no Internet address.",
    };
    if (c.attachments) {
      lines.push_back("   Message 5 would stay in the base: from Ann Lee Ray to bob@example.org, "
                      "subject \"missing\", attachment GONE.ZIP; its attached file " + attach_dir +
                      "GONE.ZIP cannot be read (" + Describe(kFileNotFound) + ").");
      lines.push_back("   Message 6 would stay in the base: from JOHN SMITH to a@b.c, subject "
                      "\"huge\", attachment HUGE.BIN (30000 bytes); its text and attachment do "
                      "not fit into one netmail message.");
    } else {
      // No size is shown, as the file could not be opened. Message 6 below does show one, because
      // the size is read before the setting is looked at.
      lines.push_back("   Message 5 would be exported: from Ann Lee Ray to bob@example.org, "
                      "subject \"missing\", attachment GONE.ZIP" + off + ".");
      lines.push_back("   Message 6 would be exported: from JOHN SMITH to a@b.c, subject \"huge\", "
                      "attachment HUGE.BIN (30000 bytes)" + off + ".");
    }
    lines.push_back("   Message 7 would stay in the base: from JOHN SMITH to a@b.c, subject "
                    "\"too long\"; its text does not fit into one netmail message.");
    if (c.attachments) {
      lines.push_back("   Message 8 would stay in the base: from JOHN\\x07SMITH to x\\x07y@b.c, "
                      "subject \"Sub\\x07ject\", attachment A/B; its attached file name \"A/B\" is "
                      "not a plain file name.");
    } else {
      // An unsuitable file name does no harm while attachments are off, and no size is given since
      // the file is not looked for.
      lines.push_back("   Message 8 would be exported: from JOHN\\x07SMITH to x\\x07y@b.c, subject "
                      "\"Sub\\x07ject\", attachment A/B" + off + ".");
    }
    // With attachments on, 1 and 3 go and five stay; with them off, 1, 3, 5, 6 and 8 go and only 4
    // and 7 stay.
    const int exported = c.attachments ? 2 : 5;
    const ProcessResult dry = site.Run(c.args);
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    // Compares the whole output, so a stray line about a leftover or about message 2 would fail
    // here too.
    EXPECT_EQ(dry.out, DryOutput(lines, exported, 7 - exported));
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
    EXPECT_FALSE(testing::Exists(site.Mark("encoder.ran"))) << "the dry run ran UUENCODE";

    // The real run exports what the dry run said it would, and leaves the
    // others for the same reasons.
    const ProcessResult real = site.Run(std::vector<std::string>(c.args.begin(), c.args.end() - 1));
    EXPECT_EQ(real.exit_code, 0) << real.err;
    const auto would_stay = LinesByNumber(dry.out, "   Message ");
    const auto left = LinesByNumber(real.out, "   Message ");
    std::set<int32_t> stayed;
    for (const auto& [n, rest] : would_stay) {
      const std::string mark = " would stay in the base: ";
      if (rest.rfind(mark, 0) != 0) continue;
      stayed.insert(n);
      SCOPED_TRACE("message " + std::to_string(n));
      ASSERT_TRUE(left.count(n)) << real.out;
      // The reason follows the first "; " of the line, so no name, subject or address in these
      // messages may contain one. For message 4 this gives "it has no text, so no Internet
      // address.", its full stop included, as the real run prints it.
      const std::string why = rest.substr(rest.find("; ") + 2);
      EXPECT_EQ(left.at(n), " left in the base: " + why);
    }
    // The loop finds messages the real run failed to leave; equal sizes show that it left no
    // others.
    EXPECT_EQ(left.size(), stayed.size()) << real.out;
    EXPECT_EQ(site.NetmailCount(), static_cast<size_t>(exported));
    EXPECT_NE(real.out.find("   Processed " + std::to_string(exported) + " Messages."),
              std::string::npos)
        << real.out;
  }
}

// A journal, scratch netmail files and a VANTOR.TMP that interrupted runs
// left are named, each with what the next run does about it, and left as
// they are; the real run then does what the lines said.
TEST(DryRunTest, ReportsWhatAnInterruptedRunLeftAndLeavesIt) {
  struct Case {
    const char* name;
    bool journal, own_scratch, lower_case;
    bool whole = false;  // the journal is a whole one (else: bytes that are none)
  } cases[] = {
      {"a journal and this BBS's scratch file", true, true, false},
      {"this BBS's scratch file without a journal", false, true, false},
      {"a journal alone, names in lower case", true, false, true},
      {"a scratch file without a journal, in lower case", false, true, true},
      {"a whole journal and this BBS's scratch file", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Outbound("JOHN SMITH", "waiting", {Line("a@b.c")});
    site.Write();
    // Files are planted in lower case to show that the search ignores case while the report gives
    // each name as it stands on disk.
    auto named = [&](const std::string& name) {
      std::string n = name;
      if (c.lower_case) {
        // tolower is undefined for negative values, and a plain char may be negative, hence the
        // cast.
        for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      return n;
    };
    // Needs the installation on disk, and comes before the snapshot, so that whatever opening the
    // base may touch is not laid to the dry run.
    const std::string own = site.OwnScratchName();
    // An empty name would mean that the base did not open. Twelve characters are a full eight, the
    // dot and "TMP".
    ASSERT_EQ(own.size(), 12u);
    const std::string journal = named("VANTOR.JNL");
    // Eleven characters long, so it can never equal this installation's own name of twelve, yet it
    // matches the VT*.TMP the report searches for.
    const std::string foreign = named("VT12345.TMP");
    const std::string mine = named(own);
    if (c.journal && c.whole) {
      // A step that had numbered its netmail and changed nothing yet.
      exporter::Journal j;
      // No message of the base has this number, the only one being 1, so finishing this journal
      // cannot be mistaken for the export of the waiting message.
      j.msgNumber = 77;
      j.baseName = "MAIL.HDR";
      j.netmail = site.NetmailDir() + "/9.msg";
      const std::vector<uint8_t> bytes = exporter::EncodeJournal(j);
      WriteBytes(site.BaseDir() + "/" + journal, std::string(bytes.begin(), bytes.end()));
    } else if (c.journal) {
      // DecodeJournal must refuse these bytes. The file is then reported, but does not count as a
      // journal when the fate of the scratch file is decided.
      WriteBytes(site.BaseDir() + "/" + journal, "no journal a run could finish");
    }
    if (c.own_scratch) WriteBytes(site.NetmailDir() + "/" + mine, "half a netmail");
    WriteBytes(site.NetmailDir() + "/" + foreign, "another BBS's netmail");
    // Planted in the exporter's directory in every case, because the encoder's output is looked
    // for in the current directory.
    WriteBytes(site.RunDir() + "/VANTOR.TMP", "begin 644 STALE\n`\nend\n");
    const Tree before = site.Snapshot();

    const std::string prefix = "   Left by an interrupted run: ";
    std::vector<std::string> lines;
    if (c.journal) {
      lines.push_back(prefix + kBaseDir + journal +
                      (c.whole ? "; the next run finishes its export."
                               : ", which holds no whole journal; the next run removes it."));
    }
    // A sorted map, because the report sorts the names it finds and the installation's own may
    // fall on either side of the foreign one.
    std::map<std::string, std::string> vt = {
        {foreign, "; not this BBS's scratch name, so the next run leaves it."}};
    if (c.own_scratch) {
      vt[mine] = c.whole ? "; the next run finishes it with the journal."
                         : "; the next run removes it.";
    }
    for (const auto& [name, fate] : vt) lines.push_back(prefix + kNetmailDir + name + fate);
    lines.push_back(prefix + "VANTOR.TMP; the next run removes it.");
    lines.push_back("   Message 1 would be exported: from JOHN SMITH to a@b.c, subject \"waiting\".");

    const ProcessResult dry = site.Run({"--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.out, DryOutput(lines, 1, 0));
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");

    // The real run finishes a whole journal, clears the rest away and
    // exports the message; another BBS's file stays.
    const ProcessResult real = site.Run();
    EXPECT_EQ(real.exit_code, 0) << real.err;
    EXPECT_FALSE(testing::Exists(site.BaseDir() + "/" + journal));
    EXPECT_FALSE(testing::Exists(site.NetmailDir() + "/" + mine));
    EXPECT_TRUE(testing::Exists(site.NetmailDir() + "/" + foreign));
    EXPECT_FALSE(testing::Exists(site.RunDir() + "/VANTOR.TMP"));
  }
}

// Without the netmail directory no message can be exported; the real run
// leaves them all too.
TEST(DryRunTest, MissingNetmailDirectoryKeepsEveryMessage) {
  Site site;
  // Write still creates C:\NETMAIL but not this directory, so the configured path leads nowhere.
  site.config.NetmailPath = "C:\\NONE";
  site.Outbound("JOHN SMITH", "one", {Line("a@b.c")});
  site.Outbound("No Text", "two", {});
  site.Write();
  const Tree before = site.Snapshot();
  const ProcessResult dry = site.Run({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // Message 2 keeps its own reason: the missing directory is given only for a message that could
  // otherwise be converted.
  EXPECT_EQ(dry.out,
            DryOutput({"   Message 1 would stay in the base: from JOHN SMITH to a@b.c, subject "
                       "\"one\"; the netmail directory C:\\NONE cannot be found (" +
                           Describe(kPathNotFound) + ").",
                       "   Message 2 would stay in the base: from No Text, no address, subject "
                       "\"two\"; it has no text, so no Internet address."},
                      0, 2));
  EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
  const ProcessResult real = site.Run();
  EXPECT_EQ(real.exit_code, 0) << real.err;
  EXPECT_EQ(LinesByNumber(real.out, "   Message ").size(), 2u) << real.out;
  // Counts the files in C:\NETMAIL, which does exist: nothing may end up there in place of the
  // missing directory.
  EXPECT_EQ(site.NetmailCount(), 0u);
}

// The dry run takes no lock on the mail base: it goes on while another run
// holds it, which a real run does not.
TEST(DryRunTest, RunsWhileAnotherRunHoldsTheBase) {
  Site site;
  site.Outbound("JOHN SMITH", "held", {Line("a@b.c")});
  site.Write();
  // Held by the test process until the end of the test, so both runs below meet it.
  Flock held(site.Hdr());
  ASSERT_TRUE(held.locked());
  const Tree before = site.Snapshot();
  const ProcessResult dry = site.Run({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, DryOutput({"   Message 1 would be exported: from JOHN SMITH to a@b.c, "
                                "subject \"held\"."},
                               1, 0));
  EXPECT_EQ(CompareTrees(site.Snapshot(), before), "");
  const ProcessResult real = site.Run();
  EXPECT_EQ(real.exit_code, kExitBusy) << real.err;
}

// ---------------------------------------------------------------------------
// Quiet

TEST(QuietTest, PrintsOnlyWhenThereIsSomethingToRead) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; null means the site is left
    // as it is.
    void (*setup)(Site&);
    std::vector<std::string> args;
    // Also steers the preparation below: kExitBusy has the run directory locked and kReadPastEnd
    // has VANTOR.CFG cut short.
    int exit_code;
    std::string out;
    std::string err;  // "*": one line
  } cases[] = {
      {"nothing to export", [](Site& s) { s.mail().AddMessage("SYSOP", "SYSOP", "Local", {Line("x")}); },
       {"--quiet"}, 0, "", ""},
      {"a missing BBS: its exit report is held too",
       [](Site& s) { s.config.BbsPath = "C:\\NOBBS"; }, {"--quiet"}, 0, "", ""},
      {"a message exported", [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); },
       {"--quiet"}, 0, Output({}, 1), ""},
      {"a message stays", [](Site& s) { s.Outbound("No Text", "empty", {}); }, {"--quiet"}, 0,
       Output({Left(1, "it has no text, so no Internet address")}, 0), ""},
      {"before -T, and exports", [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); },
       {"--quiet", "-T:UUCP"}, 0, Output({}, 1), ""},
      {"a dry run with something to list",
       [](Site& s) { s.Outbound("JOHN SMITH", "out", {Line("a@b.c")}); },
       {"-T:GATE", "--quiet", "--dry-run"}, 0,
       DryOutput({"   Message 1 would be exported: from JOHN SMITH to a@b.c, subject \"out\"."}, 1, 0),
       ""},
      {"a dry run with nothing to list", nullptr, {"--dry-run", "--quiet"}, 0, "", ""},
      {"another run is busy: only its diagnostic", nullptr, {"--quiet"}, kExitBusy, "", "*"},
      {"a VANTOR.CFG too short: the run-time error", nullptr, {"--quiet"}, kReadPastEnd, "",
       "vantor: run-time error 100 (" + Describe(kReadPastEnd) + ")\n"},
      {"a BBS of another version: what was held goes to standard error",
       [](Site& s) {
         s.bbs().config().Version = 100;
         s.Outbound("JOHN SMITH", "out", {Line("a@b.c")});
       },
       {"--quiet"}, kExitHostConfig, "", kHead + host::kVersionMismatch + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // Has to come before Write, which puts the changed configuration and messages on disk.
    if (c.setup != nullptr) c.setup(site);
    site.Write();
    // An existing but empty directory, so that the case with this BbsPath finds a place without a
    // BBS in it; the other cases do not refer to it.
    fs::create_directories(site.dir().Sub("c/NOBBS"));
    // Overwrites the good file that Write has just made, so it has to follow it.
    if (c.exit_code == kReadPastEnd) WriteBytes(site.RunDir() + "/VANTOR.CFG", "short");
    std::unique_ptr<Flock> busy;
    if (c.exit_code == kExitBusy) {
      // Locks the exporter's directory, not the mail base. The pointer outlives the block, so the
      // lock is still held while the process runs.
      busy = std::make_unique<Flock>(site.RunDir());
      ASSERT_TRUE(busy->locked());
    }
    const ProcessResult r = site.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err == "*") {
      EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A run stopped by SIGTERM has not failed: what it held goes to standard
// output, as the message it was working on stays.
TEST(QuietTest, RunStoppedByATerminationSignalIsNoFailure) {
  Site site;
  const std::string started = site.Mark("encoder.started");
  // exec puts sleep in the place of the shell, so the encoder stays a single process. It writes no
  // output and lasts long enough for the signal to arrive while it runs.
  site.UseScript("#!/bin/sh\n: > '" + started + "'\nexec sleep 30\n");
  MessageSpec& m = site.Outbound("JOHN SMITH", "Slow", {Line("a@b.c")});
  m.attach_name = "DATA.BIN";
  site.Write();
  auto run = site.Start({"--quiet"});
  // The mark shows that the encoder is running; a signal sent earlier could stop the run before it
  // reached the message, and the expected line would be missing.
  ASSERT_TRUE(testing::WaitForFile(started, 20000));
  run->Signal(SIGTERM);
  ASSERT_TRUE(run->Wait(20000));
  const ProcessResult& r = run->result();
  // SIGTERM is 15, so the status is 143. EndQuiet takes a status of 128 plus the caught signal as
  // a stop and not a failure, and so releases the held text to standard output.
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.out, Output({Left(1, "the run was asked to stop while UUENCODE was running")}, 0) +
                       "   Interrupted by SIGTERM: the run stopped after its current message.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vantor::exporter
