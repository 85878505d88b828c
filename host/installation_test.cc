// The exporter's whole read path over installations in each path style:
// the configuration, the user files, the subboard list and the "MAIL" base,
// every message found by number and the outbound ones' text decoded.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/header_chains.h"
#include "host/host_config.h"
#include "testing/host/host_test_support.h"
#include "host/message_base.h"
#include "host/message_text.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"

namespace vantor::host {
namespace {

using bbsfixture::Line;
using bbsfixture::TextLine;

// Two of the three styles store drive paths under the same directory; the lower-case style differs
// from the drive-letter one by a single further call.
enum class PathStyle { kDriveLetter, kHostPaths, kLowerCaseNames };

class InstallationTest : public BbsTest, public ::testing::WithParamInterface<PathStyle> {
 protected:
  // The path style is set here, before the test body adds a subboard or writes the installation.
  void SetUp() override {
    BbsTest::SetUp();
    switch (GetParam()) {
      case PathStyle::kDriveLetter: bbs().UseDrivePaths('C', "\\SLBBS\\"); break;
      case PathStyle::kHostPaths: bbs().UseHostPaths(); break;
      case PathStyle::kLowerCaseNames:
        bbs().UseDrivePaths('C', "\\SLBBS\\");
        bbs().UseLowerCaseNames();
        break;
    }
  }
};

// Keeps the text and drops how a line was encoded, so that the result compares directly with the
// decoded lines of a LineList.
std::vector<std::string> Texts(const std::vector<TextLine>& lines) {
  std::vector<std::string> out;
  for (const TextLine& l : lines) out.push_back(l.text);
  return out;
}

TEST_P(InstallationTest, ScanFindsEveryMessageAndDecodesTheOutboundText) {
  bbs().AddSubboard("GENERAL").AddMessage("SYSOP", "ALL", "Welcome", {Line("Hello")});
  // MAILBOX begins with the wanted name and EMAIL ends with it, so a lookup that matched by prefix
  // or by substring could open the wrong base.
  bbs().AddSubboard("MAILBOX");
  bbs().AddSubboard("EMAIL");
  bbsfixture::SubboardSpec& mail = bbs().AddSubboard("MAIL");
  mail.AddMember("JOHN DOE");
  mail.AddMember("MARY SMITH");
  bbs().AddUser("JOHN DOE");
  bbs().AddUser("MARY SMITH");
  bbs().AddAlias("MARY SMITH", "Molly");

  // Expected lines by message number. The scan fills a map of the same shape, so one comparison
  // covers both the numbers and the texts.
  std::map<int32_t, std::vector<std::string>> outbound;
  auto add = [&](int32_t number, uint8_t kind, std::vector<TextLine> lines, int fill) {
    bbsfixture::MessageSpec& m = mail.AddMessage("John Doe", "UUCP", "Note", lines);
    m.number = number;
    m.mail_kind = kind;
    m.block_fill = fill;
    if (kind == bbsfixture::kMailOutbound) outbound[number] = Texts(lines);
  };
  add(1, 4, {Line("someone@example.com"), Line("Hi there,"), Line(""), Line("Bye")}, 250);
  add(2, 0, {Line("local mail")}, 250);
  // Numbers 3 and 4 stay unused, which gives the scan a gap. The fill of 17, against 250 for the
  // other messages, cuts the text into many pieces, so lines run across block borders.
  add(5, 4,
      {Line("other@example.org"), Line("---------------------", bbsfixture::kRuns),
       Line("the end and the beginning", bbsfixture::kExpansion),
       Line("a b c d e f", bbsfixture::kSpaceMarks),
       Line(std::string(200, 'w') + " wrapped over blocks")},
      17);
  // A number read as a signed 16-bit value would turn 40000 into -25536.
  add(40000, 4, {Line("big@example.net"), Line("number above 32767")}, 250);
  add(40001, 3, {Line("not outbound")}, 250);
  // Index 1 is the second message added, number 2. The name is the alias of MARY SMITH, not a
  // member's name.
  mail.messages[1].to = "Molly";
  mail.free_header_records = 3;
  mail.free_text_blocks = 2;
  mail.record_shuffle_seed = 7;
  WriteBbs();

  OpenScanFiles();
  EXPECT_EQ(DataPath(), bbs().DataPath());
  EXPECT_EQ(AttachDir(), bbs().AttachDir());
  ASSERT_TRUE(OpenMail());
  EXPECT_EQ(CurrentBase.name, "MAIL");

  std::map<int32_t, std::vector<std::string>> found;
  std::vector<int32_t> live;
  MessageHeader h;
  const int32_t first = CurrentBase.header.FirstMsg();
  const int32_t last = CurrentBase.header.LastMsg();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 40001);
  for (int32_t n = first; n <= last; ++n) {
    // A hint of 0 names no record, so the number itself has to lead to the header. Misses are the
    // normal case here: 40001 numbers are tried and five exist.
    if (FindHeader(h, ByNumber, n, 0) == 0) continue;
    live.push_back(n);
    // This 4 must agree with kMailOutbound, which decided what went into the expected map.
    if (h.MailKind() != 4) continue;
    std::unique_ptr<LineList> list;
    ReadMessageLines(h.FirstTextBlock(), list, true);
    found[n] = list->lines;
  }
  EXPECT_EQ(live, (std::vector<int32_t>{1, 2, 5, 40000, 40001}));
  EXPECT_EQ(found, outbound);

  // The recipients' member records, directly and through an alias.
  MemberRecord member;
  int32_t rec = 0;
  // The name is given in mixed case and stored in upper case; the lookup has to match them all the
  // same.
  FindMember("John Doe", &member, &rec);
  EXPECT_EQ(rec, bbs().MemberRecordOf("MAIL", "JOHN DOE"));
  EXPECT_EQ(member.Name(), "JOHN DOE");
  AliasRecord alias;
  // An alias record leads to the user's name, not to a member record.
  FindAlias("Molly", &alias, &rec);
  EXPECT_EQ(rec, bbs().AliasRecordOf("Molly"));
  EXPECT_EQ(alias.UserName(), "MARY SMITH");
  CloseBase(CurrentBase);
}

// The names returned here become part of the test names, where GoogleTest accepts no spaces or
// punctuation and needs each to be unique.
INSTANTIATE_TEST_SUITE_P(PathStyles, InstallationTest,
                         ::testing::Values(PathStyle::kDriveLetter, PathStyle::kHostPaths,
                                           PathStyle::kLowerCaseNames),
                         [](const ::testing::TestParamInfo<PathStyle>& info) {
                           switch (info.param) {
                             case PathStyle::kDriveLetter: return "DriveLetter";
                             case PathStyle::kHostPaths: return "HostPaths";
                             case PathStyle::kLowerCaseNames: return "LowerCaseNames";
                           }
                           // Reached just for a value outside the enumeration; it gives the
                           // function a result on that path too.
                           return "Unknown";
                         });

}  // namespace
}  // namespace vantor::host
