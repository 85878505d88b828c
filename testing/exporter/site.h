// The installation every whole-run test of the exporter works on: a BBS on
// drive C: (VANTOR_DRIVE_C) with a "MAIL" subboard, the netmail directory
// C:\NETMAIL and the exporter's directory with its VANTOR.CFG. A test fills
// the subboard, or asks for one of the fixed shapes, writes it, runs the
// built vantor (as a process, as another user, or in a forked child on the
// fault double) and checks what the run left, byte for byte: the netmail,
// the BBS's files against the deletion model, every other file, and the
// checker's verdict.
#ifndef VANTOR_TESTING_EXPORTER_SITE_H_
#define VANTOR_TESTING_EXPORTER_SITE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exporter/exporter_config.h"
#include "sharedio/journal.h"
#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/bbs_node.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/process.h"
#include "testing/platform/test_dir.h"

namespace vantor::exporter::testing {

bool HaveUuencode();

// What one outbound message of a shaped site must become.
struct ExpectedExport {
  int32_t number;
  ExpectedNetmail netmail;
  std::string attachment;  // AttachName; "" none
};

// One call that changes a file, as a run makes it.
struct Call {
  platform::FaultEnv::Op op;
  std::string path, other;
  int nth = 0;  // the calls of op before it
  std::string Label() const;
};

// The name of an operation, for labels.
const char* OpName(platform::FaultEnv::Op op);
bool ChangesFiles(platform::FaultEnv::Op op);

std::string BaseName(const std::string& path);
std::string Upper(std::string s);
bool IsJournal(const std::string& path);
bool IsScratch(const std::string& path);

// The line of a journal that a run finished.
std::string Finished(int32_t n);
// The line of a message that stays.
std::string Left(int32_t number, const std::string& why);
// The lines of a text, each without its end (end: '\n' or '\r').
std::vector<std::string> SplitLines(const std::string& text, char end = '\n');
// The lines that begin with prefix, by the message number after it, with
// what follows the number.
std::map<int32_t, std::string> LinesByNumber(const std::string& out, const std::string& prefix);
// A file with the bytes, mode 0755.
void WriteScript(const std::string& path, const std::string& text);

// Everything below a directory as the file system shows it: each entry's
// kind, permission bits, size and modification time, and a file's bytes.
struct Entry {
  bool dir = false;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;
Tree Snapshot(const std::string& root);
// "" when equal; else every path that is new, gone or different.
std::string CompareTrees(const Tree& now, const Tree& before);

// Whether a process may become nobody here (root, with setpriv).
bool CanRunAsNobody();

// The fixed installations a site can be.
enum class SiteShape {
  // "MAIL" with the members UUCP and SYSOP and nothing else: the test
  // fills it.
  kEmpty,
  // Local messages among the outbound ones: a reply to a local message, a
  // thread start with a local reply (the thread gets a new root), one with
  // an attached file, and the last in the base.
  kMixed,
  // One thread whose messages answer each other: outbound ones above and
  // below a local one, the last with an attached file the BBS keeps, text
  // in many small blocks, and a second thread after it.
  kReplyChain,
  // Text shared between messages (an outbound one that goes on into a
  // local one's blocks, and two outbound ones that share), local mail to
  // an alias, and an outbound reply to it.
  kSharedText,
};

class Site {
 public:
  static constexpr char kLong[] = "a line long enough to fill some text blocks of the base on its own";
  // RunInChild's answer for a child that the time limit ended.
  static constexpr int kHung = -1;

  explicit Site(SiteShape shape = SiteShape::kEmpty);

  // --- Before Write. ---
  bbsfixture::BbsBuilder& bbs() { return bbs_; }
  const bbsfixture::BbsBuilder& bbs() const { return bbs_; }
  bbsfixture::SubboardSpec& mail() { return *mail_; }
  bbsfixture::MessageSpec& Outbound(const std::string& from, const std::string& subject,
                                    std::vector<bbsfixture::TextLine> lines, int32_t number = 0);
  // The attachment encoder: the adapter of tools/ in C:\TOOLS, under the
  // name given (any case is found).
  void UseAdapter(const std::string& name = "UUENCODE");
  // A UUENCODE of the test's own in C:\TOOLS.
  void UseScript(const std::string& text);
  // An encoder that leaves a mark when it runs: base64, which writes four
  // characters for every three bytes as uuencode does.
  void UseMarkingEncoder();

  ExporterConfig config;
  bool write_config = true;
  // More environment for the runs.
  platform::Environment extra_env;

  // Writes the installation, the netmail directory (with these files) and
  // VANTOR.CFG, remembers every byte and keeps a copy ("pristine") to
  // start again from.
  void Write(const std::map<std::string, std::string>& netmail_files = {});
  // Takes what the files hold now as the state before the run.
  void Remember();
  // Copies of the whole state (drive C: and the exporter's directory).
  // A restore keeps the directories as the entries they are, and writes
  // a file's bytes back into it where it is there.
  void Save(const std::string& name);
  void Restore(const std::string& name);
  // A state built anew from a run's record (crash_states.h) brings back
  // the attached files the run erased, but as new files, which no harness
  // can give their old entries: the journal left beside the base names
  // each such file (its bytes those it had before the run) by its entry
  // now, as it would after a real crash.
  void KeepAttachedFilesTheJournalNames() const;

  // --- Where things are. ---
  const platform::TestDir& dir() const { return dir_; }
  const std::string& Root() const { return root_; }
  std::string RunDir() const { return dir_.Sub("run"); }
  std::string NetmailDir() const { return root_ + "/NETMAIL"; }
  std::string ToolsDir() const { return root_ + "/TOOLS"; }
  std::string Home() const { return bbs_.HostDir(bbs_.BbsHome()); }
  std::string BaseDir() const;
  std::string Hdr() const { return bbs_.HostPath(bbsfixture::FileKind::kHdr, "MAIL"); }
  std::string Msg() const { return bbs_.HostPath(bbsfixture::FileKind::kMsg, "MAIL"); }
  std::string Mbr() const { return bbs_.HostPath(bbsfixture::FileKind::kMbr, "MAIL"); }
  std::string AttachHost(const std::string& name) const {
    return bbs_.HostFile(bbs_.AttachDir() + name);
  }
  // A file of the test's own, outside the installation.
  std::string Mark(const std::string& name) const { return dir_.Sub("scratch/" + name); }
  // A host path below C:, relative to it.
  std::string Rel(const std::string& host) const;
  // The base's files, for a node of the tests (bbs_node.h).
  bbsfixture::NodeFiles NodeFiles() const;
  // The netmail directory's entry, as a journal of a step records it.
  sharedio::JournalEntryId NetmailDirEntry() const;
  // The journal on the disk, in whatever case it was created; "" none.
  std::string JournalOnDisk() const;
  std::vector<std::string> ScratchOnDisk() const;
  // The name this installation's runs give the first netmail of a batch
  // before it is numbered, as a run works it out (its base open).
  std::string OwnScratchName() const;

  // --- Runs. ---
  platform::Environment Env() const;
  std::vector<std::string> Argv(const std::vector<std::string>& args) const;
  // The real program, from the start.
  platform::ProcessResult Run(const std::vector<std::string>& args = {}) const;
  std::unique_ptr<platform::TestProcess> Start(const std::vector<std::string>& args = {}) const;
  // The test directory, private to its maker, opened to others, and every
  // file and directory below it made writable by all: for runs as nobody,
  // which then meet only what a test takes away again.
  void OpenToAll() const;
  // As the user nobody (setpriv).
  platform::ProcessResult RunAsNobody(const std::vector<std::string>& args = {}) const;
  // The exporter in a child of this process, on a FaultEnv that setup
  // prepares (it may end the child at any call). Its monotonic clock
  // stands still, so that every run of a site makes the same calls in
  // batches of the same sizes. Answers the exit status
  // (128 + N when a signal N ended it); *out gets standard output. With a
  // time limit, a child still running after it is killed and the answer
  // is kHung.
  int RunInChild(const std::function<void(platform::FaultEnv&)>& setup, std::string* out = nullptr,
                 int time_limit_seconds = 0, const std::vector<std::string>& args = {}) const;
  // The calls that change files, of a whole run in a child.
  std::vector<Call> Trace(int* status) const;

  // --- What a run left. ---
  // The installation (the netmail directory with it) and the exporter's
  // directory, as the file system shows them.
  Tree Snapshot() const;
  std::map<int, std::string> Netmail() const { return NetmailFiles(NetmailDir()); }
  size_t NetmailCount() const { return Netmail().size(); }
  // The netmail a message of this site must become.
  ExpectedNetmail Expect(const std::string& from, const std::string& subject,
                         std::vector<std::string> lines) const;
  // The netmail files are exactly these, in this order of numbers.
  void ExpectNetmail(int first_number, const std::vector<ExpectedNetmail>& expected) const;
  // The netmail directory holds exactly the files it held before and these
  // messages under these numbers.
  void ExpectNetmailExactly(const std::map<int, ExpectedNetmail>& written) const;
  // The BBS files hold their original bytes with exactly the deletion of
  // these messages applied, in this order; nothing else below C: changed
  // apart from the netmail directory and the attached files the deletions
  // erase; and (when consistent) the checker is content.
  void ExpectDeleted(const std::vector<int32_t>& numbers, bool consistent = true) const;
  // Nothing below C: changed, the netmail directory included.
  void ExpectUnchanged() const;
  // The exporter's directory holds VANTOR.CFG (if there was one) and
  // whatever the test names.
  void ExpectRunDirClean(const std::vector<std::string>& also = {}) const;

  // --- The shaped sites' outbound messages and the end state they reach. ---
  const std::vector<ExpectedExport>& outbound() const { return outbound_; }
  const ExpectedExport& OutboundNumber(int32_t n) const;
  std::vector<int32_t> AllOutbound() const;
  int64_t local() const { return local_; }
  bool attachments() const { return attachments_; }
  const BaseImage& base_before() const { return base_before_; }
  // The BBS files as the deletion of these messages, in this order, makes
  // them from the original bytes; *erased gets the attached files it
  // erases (paths below drive C:).
  BaseImage Model(const std::vector<int32_t>& numbers, std::set<std::string>* erased = nullptr) const;
  // The state a finished export of `deleted` (in this order) must leave:
  // the BBS files hold exactly the deletions' bytes (or `expected_base`),
  // the netmail directory holds the messages in `numbers` (netmail number
  // -> message number; empty: each of `deleted` once, any numbers) and
  // nothing else, every other file below C: is as it was but the attached
  // files the deletions erase, the exporter's directory holds VANTOR.CFG
  // alone, and (when `consistent`) the checker finds the base sound with
  // the local messages left.
  void ExpectExported(const std::vector<int32_t>& deleted, const std::map<int, int32_t>& numbers,
                      const BaseImage* expected_base = nullptr, bool consistent = true) const;
  // The parts of ExpectExported. The BBS files against want:
  void ExpectBase(const BaseImage& want) const;
  // Every file below C: but the base and the netmail directory as it was,
  // but the attached files in `erased`; no file new there; VANTOR.CFG alone
  // in the exporter's directory.
  void ExpectOtherFiles(const std::set<std::string>& erased) const;
  // The checker finds the base sound with this many live messages.
  void ExpectConsistent(int64_t live) const;
  // The outbound message whose netmail this file is (by its subject);
  // nullptr when none.
  const ExpectedExport* NetmailOf(const std::string& bytes) const;

 private:
  void ExpectShaped(bbsfixture::MessageSpec* m, const std::string& address,
                    const std::vector<std::string>& kept, const std::string& reply);
  // The files below C: but the subboard index cache, which the directory
  // reader builds and refreshes.
  std::map<std::string, std::string> TreeBytes() const;

  platform::TestDir dir_;
  std::string root_;
  bbsfixture::BbsBuilder bbs_;
  bbsfixture::SubboardSpec* mail_;
  bool shaped_ = false;
  bool attachments_ = false;
  std::vector<ExpectedExport> outbound_;
  int64_t local_ = 0;
  BaseImage base_before_;
  std::map<std::string, std::string> tree_before_;
};

}  // namespace vantor::exporter::testing

#endif  // VANTOR_TESTING_EXPORTER_SITE_H_
