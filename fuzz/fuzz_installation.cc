/*
 * Describes one small BBS to the fixture builder and turns the files it writes into a map from DOS
 * path to bytes. Callers make a scratch directory, describe and write the installation there, read
 * the tree into memory and only then remove the directory. The order in which messages are added
 * matters, because make_corpus looks them up in MAIL by number.
 */
#include "fuzz/fuzz_installation.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "testing/exporter/exporter_test_support.h"

namespace vantor::fuzz {

namespace bf = bbsfixture;

void DescribeInstallation(bf::BbsBuilder& bbs, int variant) {
  bbs.UseDrivePaths('C', "\\SLBBS\\");
  bbs.config().NodeCount = 2;
  bbs.AddUser("SYSOP");
  bbs.AddUser("UUCP");
  bbs.AddUser("ALICE BAKER");
  bbs.AddAlias("ALICE BAKER", "ALI");
  bf::SubboardSpec& mail = bbs.AddSubboard("MAIL");
  mail.AddMember("UUCP");
  mail.AddMember("SYSOP");
  mail.AddMember("ALICE BAKER");
  bbs.AddSubboard("BULLETIN").AddMember("SYSOP");

  bf::MessageSpec& first = mail.AddMessage(
      "Alice Baker", "UUCP", "Hello",
      {bf::Line("bob@example.com"), bf::Line("CC: carol@example.org"),
       bf::Line("A line with     runs and spaces", bf::kRuns | bf::kSpaceMarks),
       bf::Line("the mail and the gateway", bf::kExpansion), bf::Line("---")});
  first.mail_kind = bf::kMailOutbound;
  bf::MessageSpec& local = mail.AddMessage("SYSOP", "ALI", "Local note",
                                           {bf::Line("Just for you.")});
  local.mail_kind = 0;
  bf::MessageSpec& attached = mail.AddMessage("SYSOP", "UUCP", "With a file",
                                              {bf::Line("dave@example.net")});
  attached.mail_kind = bf::kMailOutbound;
  attached.attach_name = "FILE.ZIP";
  // Both first and mail are used after further Add calls, so the builder has to keep earlier
  // references valid. A number of 0 falls back to 1, the number by which make_corpus finds this
  // message.
  mail.AddReply(first.number == 0 ? 1 : first.number, "SYSOP", "Alice Baker", "Re: Hello",
                {bf::Line("alice@example.com"), bf::Line("answered")})
      .mail_kind = bf::kMailOutbound;
  mail.free_header_records = 1;
  mail.free_text_blocks = 1;

  if (variant >= 1) {
    // A long text across blocks, text shared between two messages, and
    // records out of number order.
    std::vector<bf::TextLine> lines = {bf::Line("erin@example.com")};
    // Twelve lines of 40 to 51 characters, 546 in all, which is more than two blocks of 256 bytes
    // hold.
    for (int i = 0; i < 12; ++i) lines.push_back(bf::Line(std::string(40 + i, 'a' + i)));
    bf::MessageSpec& longer = mail.AddMessage("ALICE BAKER", "UUCP", "Long", lines);
    longer.mail_kind = bf::kMailOutbound;
    longer.block_fill = 60;
    bf::MessageSpec& shared = mail.AddMessage("SYSOP", "UUCP", "Shared", {bf::Line("x@y.z")});
    shared.mail_kind = bf::kMailOutbound;
    shared.share_text_of = 1;
    mail.record_shuffle_seed = 7;
  }
  // Variants add up: 2 also has the messages of 1.
  if (variant >= 2) bbs.SetSqx(bf::SqxState::kNewer);
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : exporter::testing::SnapshotTree(root)) {
    // SLBBS/MSGS/MAIL.HDR becomes C:\SLBBS\MSGS\MAIL.HDR, so the result can be looked up with
    // kMailHdr and its neighbours.
    std::string dos = "C:\\" + rel;
    for (char& c : dos) {
      if (c == '/') c = '\\';
    }
    out[dos] = bytes;
  }
  return out;
}

std::string MakeScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vantor-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. An
  // empty result means failure.
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveTree(const std::string& root) {
  std::error_code ignored;
  // With an error_code a failed removal does not throw.
  std::filesystem::remove_all(root, ignored);
}

}  // namespace vantor::fuzz
