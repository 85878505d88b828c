// Shared pieces of the exporter's tests: the host layer in its start-up
// state, the netmail an export must produce (built from the stored-message
// format, not by our store), a model of what deleting a message does to the
// bytes of a message base, and a program started in the background.
#ifndef VANTOR_TESTING_EXPORTER_EXPORTER_TEST_SUPPORT_H_
#define VANTOR_TESTING_EXPORTER_EXPORTER_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter_config.h"
#include "exporter/exporter_run.h"
#include "testing/host/host_test_support.h"
#include "testing/platform/process.h"
#include "testing/platform/test_dir.h"
#include "util/fido_address.h"

namespace vantor::exporter::testing {

// Every module of the host layer (and the shared-file globals it sets) in
// its start-up state, no exit action installed; the exporter's run-wide
// state cleared too.
void ResetLayers();

// Sets environment variables for the life of the object.
using host::ScopedEnvVars;

// What every run prints first: the banner and the scanning line.
inline const std::string kHead = "VANTOR v4.1  Searchlight BBS Internet E-Mail Export Utility \n" +
                                 std::string(kMakersNotice) + "\n\n\n" +
                                 "   Scanning For Outbound UUCP Mail..... \n";
// The whole console output of a run that ends normally, with these lines
// and `processed` messages counted.
std::string Output(const std::vector<std::string>& lines, int processed);

// Holds an flock on a path for the life of the object, as another run does.
class Flock {
 public:
  explicit Flock(const std::string& path);
  ~Flock();
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// The VANTOR.CFG bytes of a configuration.
std::string ConfigBytes(const ExporterConfig& config);
// Every regular file below root, by path relative to root, with its bytes.
std::map<std::string, std::string> SnapshotTree(const std::string& root);

// --- The tests' installation ---------------------------------------------
// The BBS on drive C: in \SLBBS\, with a "MAIL" subboard whose members are
// UUCP and SYSOP (the subboard, for the test to fill).
bbsfixture::SubboardSpec& AddSiteMail(bbsfixture::BbsBuilder& bbs);
// Its VANTOR.CFG: the BBS in C:\SLBBS, netmail into C:\NETMAIL, the domain
// @bbs.example.org, own address 2:250/7, gateway 1:1/31, no UUENCODE
// directory, attachments off.
ExporterConfig SiteConfig();

// --- Netmail -------------------------------------------------------------

// A netmail message as the exporter must write it.
struct ExpectedNetmail {
  std::string from, to, subject;
  util::FidoAddress dest, orig;
  std::vector<std::string> lines;  // the body lines after the control lines
};

// The file bytes, written by the store's fixture (MsgFixture): the
// 190-byte header (DateTime and the two stamps zero), the TOPT, FMPT and
// INTL lines the addresses call for, the lines, each ended by a CR, and
// the closing NUL.
std::string EncodeNetmail(const ExpectedNetmail& m);

// The tagline of every exported message.
std::string Tagline();

// The body lines of an export: "To: " and the address line, a separator,
// the kept text lines, two separators, the reply line, two separators, the
// tagline and, when there are attachment lines, two separators and them.
std::vector<std::string> ExportBody(const std::string& address_line,
                                    const std::vector<std::string>& kept,
                                    const std::string& reply,
                                    const std::vector<std::string>& attachment = {});

// "" when actual is expected apart from the DateTime field and the two
// stamps; otherwise where they differ. The DateTime field must have the
// form "DD Mon YY  HH:MM:SS" and the message stamp must hold the same
// date, hour and minute, seconds 0.
std::string CompareNetmail(const std::string& actual, const std::string& expected);

// The netmail files of a directory (names that are a number and ".msg" in
// any case), by number.
std::map<int, std::string> NetmailFiles(const std::string& dir);
// A netmail header text field (from 0, to 36, subject 72).
std::string NetmailField(const std::string& file, size_t offset, size_t size);

// --- The message base --------------------------------------------------------

// The bytes of a subboard's three files.
struct BaseImage {
  std::string hdr, msg, mbr;
};
BaseImage ReadBase(const std::string& hdr, const std::string& msg, const std::string& mbr);

// Applies to the image exactly what deleting message number does to the
// files (the fixture's deletion model, with no alias file: the recipient's
// member record is found by name). Answers the attached file name that the
// deletion erases ("" when none). A number that no live header has changes
// nothing.
std::string ModelDeletion(BaseImage* base, int32_t number);

// "" when equal; else the first differing offsets, with the record they
// fall in.
std::string CompareFile(const std::string& name, const std::string& actual,
                        const std::string& expected);

// --- A program in the background -------------------------------------------

using BackgroundProcess = platform::TestProcess;

// Polls until the file exists; false after timeout_ms.
bool WaitForFile(const std::string& path, int timeout_ms);

// The attachment encoder of tools/ as C:\TOOLS\UUENCODE below drive C:'s
// root, and config set to run it.
void InstallUuencodeAdapter(const std::string& root, ExporterConfig* config);

// Exit status -> runs, as the soaks report them: "12x0, 3x2".
std::string StatusCounts(const std::map<int, int>& statuses);

}  // namespace vantor::exporter::testing

#endif  // VANTOR_TESTING_EXPORTER_EXPORTER_TEST_SUPPORT_H_
