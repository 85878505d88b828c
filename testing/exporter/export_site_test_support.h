// A fixture installation for whole runs of the exporter: a BBS on drive C:
// with outbound and local messages in "MAIL", the netmail directory and the
// exporter's directory; the exporter run in a forked child on a FaultEnv;
// a trace of the calls that change files; and the end state that a
// finished export must leave, checked byte for byte.
#ifndef VANTOR_TESTING_EXPORTER_EXPORT_SITE_TEST_SUPPORT_H_
#define VANTOR_TESTING_EXPORTER_EXPORT_SITE_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exporter/exporter_config.h"
#include "testing/exporter/exporter_test_support.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::exporter::testing {

bool HaveUuencode();

// What one outbound message must become.
struct Outbound {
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

// The installations a Site can be.
enum class SiteShape {
  // Local messages among the outbound ones: a reply to a local message, a
  // thread start with a local reply (the thread gets a new root), one with
  // an attached file, and the last in the base.
  kMixed,
  // One thread whose messages answer each other: outbound ones above and
  // below a local one, the last with an attached file the BBS keeps, text
  // in many small blocks, and a second thread after it.
  kReplyChain,
};

class Site {
 public:
  static constexpr char kLong[] = "a line long enough to fill some text blocks of the base on its own";
  // RunInChild's answer for a child that the time limit ended.
  static constexpr int kHung = -1;

  explicit Site(SiteShape shape = SiteShape::kMixed);

  // The installation, to change before Write.
  bbsfixture::BbsBuilder& bbs() { return bbs_; }
  // Writes the installation and keeps a copy of it to start again from.
  void Write();

  // Copies of the whole state (drive C: and the exporter's directory).
  void Save(const std::string& name);
  void Restore(const std::string& name);

  std::string RunDir() const { return dir_.Sub("run"); }
  std::string NetmailDir() const { return root_ + "/NETMAIL"; }
  std::string Hdr() const { return bbs_.HostPath(bbsfixture::FileKind::kHdr, "MAIL"); }
  std::string Msg() const { return bbs_.HostPath(bbsfixture::FileKind::kMsg, "MAIL"); }
  std::string Mbr() const { return bbs_.HostPath(bbsfixture::FileKind::kMbr, "MAIL"); }
  std::string BaseDir() const;
  std::string AttachHost(const std::string& name) const {
    return bbs_.HostFile(bbs_.AttachDir() + name);
  }
  // The journal on the disk, in whatever case it was created; "" none.
  std::string JournalOnDisk() const;
  std::vector<std::string> ScratchOnDisk() const;

  const std::vector<Outbound>& outbound() const { return outbound_; }
  const Outbound& OutboundNumber(int32_t n) const;
  int64_t local() const { return local_; }
  bool attachments() const { return attachments_; }
  const BaseImage& base_before() const { return base_before_; }

  // The real program, from the start.
  platform::ProcessResult Run(const std::vector<std::string>& args = {}) const;

  // The exporter in a child of this process, on a FaultEnv that setup
  // prepares (it may end the child at any call). Answers the exit status
  // (128 + N when a signal N ended it); *out gets standard output. With a
  // time limit, a child still running after it is killed and the answer
  // is kHung.
  int RunInChild(const std::function<void(platform::FaultEnv&)>& setup, std::string* out = nullptr,
                 int time_limit_seconds = 0, const std::vector<std::string>& args = {}) const;

  // The calls that change files, of a whole run in a child.
  std::vector<Call> Trace(int* status) const;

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

  // The parts of ExpectExported, for callers that check the netmail their
  // own way. The BBS files against want:
  void ExpectBase(const BaseImage& want) const;
  // Every file below C: but the base and the netmail directory as it was,
  // but the attached files in `erased`; no file new there; VANTOR.CFG alone
  // in the exporter's directory.
  void ExpectOtherFiles(const std::set<std::string>& erased) const;
  // The checker finds the base sound with this many live messages.
  void ExpectConsistent(int64_t live) const;
  // The outbound message whose netmail this file is (by its subject);
  // nullptr when none.
  const Outbound* NetmailOf(const std::string& bytes) const;

  std::vector<int32_t> AllOutbound() const;
  std::string Rel(const std::string& host) const;

 private:
  void Expect(bbsfixture::MessageSpec* m, const std::string& address, const std::vector<std::string>& kept,
              const std::string& reply);

  platform::TestDir dir_;
  std::string root_;
  bbsfixture::BbsBuilder bbs_;
  ExporterConfig config_;
  bool attachments_ = false;
  std::vector<Outbound> outbound_;
  int64_t local_ = 0;
  BaseImage base_before_;
  std::map<std::string, std::string> tree_before_;
};

}  // namespace vantor::exporter::testing

#endif  // VANTOR_TESTING_EXPORTER_EXPORT_SITE_TEST_SUPPORT_H_
