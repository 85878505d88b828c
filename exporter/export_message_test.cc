// The conversion of one BBS message into one netmail message, in-process on
// a fixture installation: the recipient option, the reply address, the
// cleaning of BBS text, and every byte of the netmail written.
#include "exporter/export_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "exporter/exporter_run.h"
#include "testing/exporter/exporter_test_support.h"
#include "host/header_chains.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "testing/platform/fault_env.h"
#include "testing/platform/test_dir.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::exporter {
namespace {

using bbsfixture::BbsBuilder;
using bbsfixture::kExpansion;
using bbsfixture::kMailOutbound;
using bbsfixture::kRuns;
using bbsfixture::kSpaceMarks;
using bbsfixture::Line;
using bbsfixture::RawLine;
using bbsfixture::TextLine;
using platform::Exists;
using platform::ReadBytes;
using platform::WriteBytes;
using namespace testing;

TEST(RecipientNameTest, FirstParameterDecidesTheName) {
  struct Case {
    std::vector<std::string> params;
    std::string name;
    bool unknown;
  } cases[] = {
      {{}, "UUCP", false},
      {{"-T:GATE"}, "GATE", false},
      {{"-t:gate"}, "gate", false},
      {{"-T"}, "", false},
      {{"-T:"}, "", false},
      {{"-t="}, "", false},
      {{"-TxName"}, "Name", false},  // any third character separates
      {{"-T Name Two"}, "Name Two", false},
      {{"-T:a:b"}, "a:b", false},
      {{"-T:GATE", "ignored"}, "GATE", false},
      {{"hello"}, "UUCP", true},
      {{"-X:GATE"}, "UUCP", true},
      {{"T:GATE"}, "UUCP", true},
      {{""}, "UUCP", true},
      {{"ignored-first", "-T:GATE"}, "UUCP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "(none)" : c.params.front());
    ExportParameters = c.params;
    bool unknown = !c.unknown;
    EXPECT_EQ(RecipientName(&unknown), c.name);
    EXPECT_EQ(unknown, c.unknown);
    EXPECT_EQ(RecipientName(), c.name);
  }
  ExportParameters.clear();
}

TEST(ReplyAddressTest, LowerCaseAndOnlyTheFirstBlankBecomesADot) {
  struct Case {
    std::string from, domain, reply;
  } cases[] = {
      {"JOHN SMITH", "@bbs.example.org", "john.smith@bbs.example.org"},
      {"Ann Lee Ray", "@bbs.example.org", "ann.lee ray@bbs.example.org"},
      {"Sysop", "@bbs.example.org", "sysop@bbs.example.org"},
      {"John Smith", "%gw@relay.example.net", "john.smith%gw@relay.example.net"},
      {"A  B", "@x", "a. b@x"},
      {" Lead", "", ".lead"},
      {"", "@x", "@x"},
      // Only A to Z change case.
      {"\x8E" "BERG \x99ZIL", "@x", "\x8E" "berg.\x99zil@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(ReplyAddress(c.from, c.domain), c.reply);
  }
}

TEST(SafeBodyTextTest, ControlLinesAndTearLinesCannotBeForged) {
  struct Case {
    std::string text;
    bool at_line_start;
    std::string safe;
  } cases[] = {
      {"---", true, "-+-"},
      {"--- Tosser 1.0", true, "-+- Tosser 1.0"},
      {"--- ", true, "-+- "},
      {"---", false, "---"},
      {"----------", true, "----------"},
      {"-- ", true, "-- "},
      {"---x", true, "---x"},
      {" ---", true, " ---"},
      {"", true, ""},
      {"a\x01" "b\x01", true, "a@b@"},
      {"\x01INTL 1:1/1 2:2/2", true, "@INTL 1:1/1 2:2/2"},
      {"\x01", false, "@"},
      // A CR inside a line starts a line for FidoNet software.
      {"abc\r---", false, "abc\r-+-"},
      {"abc\r--- x\r---", false, "abc\r-+- x\r-+-"},
      {"\r---", false, "\r-+-"},
      {"---\r---", false, "---\r-+-"},
      {"--- \r", true, "-+- \r"},
      {"x\r\x01" "AREA:X", true, "x\r@AREA:X"},
      {"x\r----------", true, "x\r----------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SafeBodyText(c.text, c.at_line_start), c.safe);
  }
}

// The DOS packed date and time, as the netmail stamps hold it.
uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

void PutStamp(std::string& file, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// What a netmail written at 25 Dec 1995 08:05:08 holds in its date fields.
std::string Dated(std::string file) {
  const std::string dt = "25 Dec 95  08:05:08";
  for (size_t i = 0; i < dt.size(); ++i) file[144 + i] = dt[i];
  PutStamp(file, 176, Packed(1995, 12, 25, 8, 5, 0));
  PutStamp(file, 180, Packed(1995, 12, 25, 8, 5, 8));
  return file;
}

class ExportMessageTest : public ::testing::Test {
 protected:
  ExportMessageTest() : bbs_(dir_.Sub("bbs")) {
    bbs_.config().delay_method = 7;
    mail_ = &bbs_.AddSubboard("MAIL");
    dir_.MakeDir("net");
    clock_.fake_clock = true;
    clock_.read_step_ms = 0;
    clock_.fake_date = {1995, 12, 25, 1};
    clock_.fake_ms = ((8 * 60 + 5) * 60 + 8) * 1000;
  }
  void SetUp() override { ResetLayers(); }
  void TearDown() override { ResetLayers(); }

  bbsfixture::MessageSpec& Outbound(const std::string& from, const std::string& subject,
                                    std::vector<TextLine> lines) {
    bbsfixture::MessageSpec& m = mail_->AddMessage(from, "UUCP", subject, std::move(lines));
    m.mail_kind = kMailOutbound;
    return m;
  }

  // Writes the installation, opens what the scan opens and configures the
  // run as VANTOR.CFG would.
  void Open() {
    ASSERT_EQ(bbs_.Write(), kOk) << bbs_.error();
    host::SetBbsHome(bbs_.BbsHome());
    ASSERT_TRUE(host::OpenHostConfig(host::kConfigPart));
    ASSERT_TRUE(host::OpenUserFiles());
    ASSERT_TRUE(host::OpenDirectory(host::kSubboards, ""));
    ASSERT_TRUE(host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts));
    LoadedConfig.NetmailPath = dir_.Sub("net");
    LoadedConfig.Domain = "@bbs.example.org";
    GatewayAddress = {1, 1, 31, 0};
    OwnAddress = {2, 250, 7, 0};
  }

  // ExportMessage on the header of message n, on the fake clock.
  Status Export(int32_t n, std::string* why) {
    host::MessageHeader h;
    EXPECT_NE(host::FindHeader(h, host::ByNumber, n, 0), 0) << n;
    platform::ScopedEnv scoped(&clock_);
    return ExportMessage(h, why);
  }

  std::map<int, std::string> Netmail() const { return NetmailFiles(dir_.Sub("net")); }

  ExpectedNetmail Expect(const std::string& from, const std::string& subject,
                         std::vector<std::string> lines) const {
    return ExpectedNetmail{from, "UUCP", subject, {1, 1, 31, 0}, {2, 250, 7, 0}, std::move(lines)};
  }

  platform::TestDir dir_;
  BbsBuilder bbs_;
  bbsfixture::SubboardSpec* mail_;
  platform::FaultEnv clock_;
};

TEST_F(ExportMessageTest, EveryByteOfTheNetmailMessage) {
  bbsfixture::MessageSpec& m = Outbound(
      "JOHN SMITH", "Greetings",
      {Line("jane@example.com"), Line("Hello Jane,"), Line("CC: boss@example.com"),
       Line("cc:other@example.com"), Line("Cc: x"), Line("cC: y"), Line("CC boss"),
       Line(" CC: kept"), Line("C"), Line("CC"), Line(""), Line("---"), Line("--- Tosser 1.0"),
       Line("----------"), Line("-- "), Line("---x"), RawLine("ends in ctrl-A\x01"),
       Line("the theme and the thing", kExpansion), Line("aaaaaaaab", kRuns),
       Line("x y z w", kSpaceMarks), Line(std::string(240, 'L'))});
  m.block_fill = 100;  // lines that go on into the next block
  Open();
  std::string why;
  ASSERT_EQ(Export(1, &why), 0) << why;

  const auto files = Netmail();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files.begin()->first, 2);  // an empty directory counts as holding 1
  const std::string expected = Dated(EncodeNetmail(Expect(
      "JOHN SMITH", "Greetings",
      ExportBody("jane@example.com",
                 {"Hello Jane,", "CC boss", " CC: kept", "C", "CC", "", "-+-", "-+- Tosser 1.0",
                  "----------", "-- ", "---x", "ends in ctrl-A@", "the theme and the thing",
                  "aaaaaaaab", "x y z w", std::string(240, 'L')},
                 "john.smith@bbs.example.org"))));
  EXPECT_EQ(CompareFile("netmail", ReadBytes(files.begin()->second), expected), "");
}

TEST_F(ExportMessageTest, OneLineMessageAndSenderNames) {
  Outbound("Ann Lee Ray", "Only the address", {Line("bob@example.org")});
  Outbound("Sysop", "", {Line("---")});
  Outbound("A\x01" "B", "ctrl", {Line("x@y.z")});
  Open();
  for (int32_t n : {1, 2, 3}) {
    std::string why;
    ASSERT_EQ(Export(n, &why), 0) << why;
  }
  const auto files = Netmail();
  ASSERT_EQ(files.size(), 3u);
  const std::string expected[] = {
      // The address line, one separator, no text lines, two separators,
      // the reply line, two separators and the tagline.
      Dated(EncodeNetmail(Expect("Ann Lee Ray", "Only the address",
                                 ExportBody("bob@example.org", {}, "ann.lee ray@bbs.example.org")))),
      // The first line follows "To: ", so it is no tear line.
      Dated(EncodeNetmail(Expect("Sysop", "", ExportBody("---", {}, "sysop@bbs.example.org")))),
      // Neither the header nor the text gets a ^A.
      Dated(EncodeNetmail(Expect("A@B", "ctrl", ExportBody("x@y.z", {}, "a@b@bbs.example.org")))),
  };
  int i = 0;
  for (const auto& [number, path] : files) {
    SCOPED_TRACE(number);
    EXPECT_EQ(number, 2 + i);
    EXPECT_EQ(CompareFile("netmail", ReadBytes(path), expected[i]), "");
    ++i;
  }
}

// The domain comes from VANTOR.CFG: a damaged one starts no line of its
// own in the reply line, so no control line and no tear line either.
TEST_F(ExportMessageTest, ADamagedDomainForgesNoControlLine) {
  Outbound("Sysop", "domain", {Line("x@y.z")});
  Open();
  LoadedConfig.Domain = "@x\r\x01INTL 1:1/1 2:2/2\r--- y";
  std::string why;
  ASSERT_EQ(Export(1, &why), 0) << why;
  const auto files = Netmail();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(CompareFile("netmail", ReadBytes(files.begin()->second),
                        Dated(EncodeNetmail(Expect("Sysop", "domain",
                                                   ExportBody("x@y.z", {}, "sysop@x @INTL 1:1/1 2:2/2 --- y"))))),
            "");
}

TEST_F(ExportMessageTest, AddressesWithPointsAndTheRecipientOption) {
  Outbound("Ann Lee", "Points", {Line("a@b.c"), Line("text")});
  Open();
  struct Case {
    util::FidoAddress gateway, own;
    std::vector<std::string> params;
    std::string to;
  } cases[] = {
      {{1, 1, 31, 5}, {2, 250, 7, 3}, {"-T:GATEWAY"}, "GATEWAY"},
      {{1, 1, 31, 0}, {2, 250, 7, 3}, {"-t"}, ""},
      {{0, 1, 31, 0}, {2, 250, 7, 0}, {}, "UUCP"},  // no zone: no INTL line
      {{-1, -2, -3, -4}, {0, 0, 0, 0}, {"other"}, "UUCP"},  // read as unsigned
      {{1, 1, 31, 0}, {1, 2, 3, 0}, {"-T:" + std::string(40, 'N')}, std::string(35, 'N')},
  };
  int number = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    GatewayAddress = c.gateway;
    OwnAddress = c.own;
    ExportParameters = c.params;
    std::string why;
    ASSERT_EQ(Export(1, &why), 0) << why;
    ExpectedNetmail e = Expect("Ann Lee", "Points", ExportBody("a@b.c", {"text"}, "ann.lee@bbs.example.org"));
    e.dest = c.gateway;
    e.orig = c.own;
    e.to = c.to;
    const auto files = Netmail();
    ASSERT_TRUE(files.count(number));
    EXPECT_EQ(CompareFile("netmail", ReadBytes(files.at(number)), Dated(EncodeNetmail(e))), "");
    ++number;
  }
}

TEST_F(ExportMessageTest, MessagesThatCannotBeExportedWriteNothing) {
  Outbound("No Text", "empty", {});
  Open();
  std::string why;
  EXPECT_EQ(Export(1, &why), kCannotExport);
  EXPECT_NE(why.find("no text"), std::string::npos) << why;
  EXPECT_TRUE(Netmail().empty());
  EXPECT_FALSE(Exists(dir_.Sub("VANTOR.TMP")));
}

// The text buffer holds 32,811 bytes: a message that fills it to the last
// byte is written whole; one byte more and it is not written at all.
TEST_F(ExportMessageTest, TheStoreBufferIsCheckedToTheLastByte) {
  const std::string filler(250, 'f');
  std::vector<std::string> kept(130, filler);
  kept.push_back("");
  ExpectedNetmail probe = Expect("Full Up", "full", ExportBody("a@b.c", kept, "full.up@bbs.example.org"));
  const int64_t text_without_last = static_cast<int64_t>(EncodeNetmail(probe).size()) - 191;
  const int64_t last = 32811 - text_without_last;
  ASSERT_GE(last, 0);
  ASSERT_LT(last, 250);
  for (int extra : {0, 1}) {
    std::vector<TextLine> lines = {Line("a@b.c")};
    for (int i = 0; i < 130; ++i) lines.push_back(Line(filler));
    lines.push_back(Line(std::string(static_cast<size_t>(last + extra), 'z')));
    Outbound("Full Up", "full", lines);
  }
  Open();
  std::string why;
  ASSERT_EQ(Export(1, &why), 0) << why;
  auto files = Netmail();
  ASSERT_EQ(files.size(), 1u);
  kept.back() = std::string(static_cast<size_t>(last), 'z');
  probe.lines = ExportBody("a@b.c", kept, "full.up@bbs.example.org");
  const std::string written = ReadBytes(files.begin()->second);
  EXPECT_EQ(written.size(), 33002u);
  EXPECT_EQ(CompareFile("netmail", written, Dated(EncodeNetmail(probe))), "");

  why.clear();
  EXPECT_EQ(Export(2, &why), kCannotExport);
  EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
  EXPECT_EQ(Netmail().size(), 1u);
}

// What the netmail directory answers decides; an exported message is one
// whose file and directory entry are on the disk.
TEST_F(ExportMessageTest, NetmailDirectoryOutcomes) {
  Outbound("John Smith", "dir", {Line("a@b.c")});
  Open();
  host::MessageHeader h;
  ASSERT_NE(host::FindHeader(h, host::ByNumber, 1, 0), 0);
  struct Case {
    const char* name;
    Status sync;
    std::string netmail_path;  // below the test dir
    std::vector<std::string> present;
    uint8_t status;  // 0 written, 1 any failure
    int written_number;
    const char* why;
  } cases[] = {
      {"cannot sync a directory", kInvalidFunction, "a", {}, 0, 2, ""},
      {"directory sync fails", kWriteFault, "b", {}, 1, 0, "could not be written"},
      {"no such directory", kOk, "missing", {}, 1, 0, "could not be written"},
      {"numbers in use", kOk, "c", {"1.MSG", "7.MSG", "README.MSG", "lastread"}, 0, 8, ""},
      {"65535 taken", kOk, "d", {"65535.MSG"}, 1, 0, "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Sub(c.netmail_path);
    if (c.netmail_path != "missing") dir_.MakeDir(c.netmail_path);
    for (const std::string& name : c.present) WriteBytes(dir + "/" + name, "old " + name);
    LoadedConfig.NetmailPath = dir;
    platform::FaultEnv env;
    if (c.sync != kOk) env.FailNext(platform::FaultEnv::Op::kCommitDirectory, c.sync, -1);
    env.fake_clock = true;
    env.read_step_ms = 0;
    env.fake_date = {1995, 12, 25, 1};
    env.fake_ms = ((8 * 60 + 5) * 60 + 8) * 1000;
    std::string why;
    Status status;
    {
      platform::ScopedEnv scoped(&env);
      status = ExportMessage(h, &why);
    }
    const auto files = NetmailFiles(dir);
    if (c.status == 0) {
      EXPECT_EQ(status, 0) << why;
      ASSERT_TRUE(files.count(c.written_number));
      EXPECT_EQ(CompareFile("netmail", ReadBytes(files.at(c.written_number)),
                            Dated(EncodeNetmail(Expect("John Smith", "dir",
                                                       ExportBody("a@b.c", {}, "john.smith@bbs.example.org"))))),
                "");
    } else {
      EXPECT_NE(status, 0);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // Nothing but what was there and the one message written.
    EXPECT_EQ(files.size(), c.present.size() - (c.netmail_path == "c" ? 2 : 0) + (c.status == 0 ? 1 : 0))
        << c.name;
    for (const std::string& name : c.present) EXPECT_EQ(ReadBytes(dir + "/" + name), "old " + name);
  }
}

// A program that ends the moment its netmail file exists, as a kill -9, a
// crash or a power cut can end it: before the first byte is written.
// Dies right after the netmail write creates its first file, whichever
// way it creates it.
class DiesAfterCreatingNetmail : public platform::FaultEnv {
 public:
  Status Create(const std::string& p, platform::Handle* o) override {
    const Status s = FaultEnv::Create(p, o);
    if (s == kOk) ::_exit(9);
    return s;
  }
  Status CreateNew(const std::string& p, platform::Handle* o, uint32_t m, platform::NewName n) override {
    const Status s = FaultEnv::CreateNew(p, o, m, n);
    if (s == kOk) ::_exit(9);
    return s;
  }
};

// No mailer may ever find a netmail file that is not a whole message: a
// run that dies between creating the file and writing it must not leave
// it under a name that matches *.MSG.
TEST_F(ExportMessageTest, ARunThatDiesWhileWritingLeavesNoPartialNetmail) {
  Outbound("John Smith", "cut short", {Line("a@b.c"), Line("text")});
  Open();
  host::MessageHeader h;
  ASSERT_NE(host::FindHeader(h, host::ByNumber, 1, 0), 0);
  // The child of a fast death test shares this test's directories.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        DiesAfterCreatingNetmail env;
        platform::ScopedEnv scoped(&env);
        std::string why;
        ExportMessage(h, &why);
      },
      ::testing::ExitedWithCode(9), "");
  for (const auto& [number, path] : Netmail()) {
    const std::string bytes = ReadBytes(path);
    EXPECT_TRUE(bytes.size() >= 191 && bytes.back() == '\0')
        << path << " is a netmail file of " << bytes.size() << " bytes";
  }
}

// Each call builds its own message from nothing: two calls give two equal
// messages under the next two numbers.
TEST_F(ExportMessageTest, EachCallStartsFromNothing) {
  Outbound("John Smith", "first", {Line("a@b.c"), Line("one")});
  Outbound("Jane Roe", "second", {Line("d@e.f")});
  Open();
  for (int32_t n : {1, 2, 1}) {
    std::string why;
    ASSERT_EQ(Export(n, &why), 0) << why;
  }
  const auto files = Netmail();
  ASSERT_EQ(files.size(), 3u);
  const std::string first = Dated(EncodeNetmail(
      Expect("John Smith", "first", ExportBody("a@b.c", {"one"}, "john.smith@bbs.example.org"))));
  EXPECT_EQ(CompareFile("2", ReadBytes(files.at(2)), first), "");
  EXPECT_EQ(CompareFile("3", ReadBytes(files.at(3)),
                        Dated(EncodeNetmail(Expect("Jane Roe", "second",
                                                   ExportBody("d@e.f", {}, "jane.roe@bbs.example.org"))))),
            "");
  EXPECT_EQ(CompareFile("4", ReadBytes(files.at(4)), first), "");
}

// Preparing changes nothing on disk; only the write does.
TEST_F(ExportMessageTest, PreparingWritesNothingUntilTheWrite) {
  Outbound("John Smith", "prepared", {Line("a@b.c"), Line("body")});
  Open();
  host::MessageHeader h;
  ASSERT_NE(host::FindHeader(h, host::ByNumber, 1, 0), 0);
  const auto before = SnapshotTree(dir_.path());
  PreparedExport prepared;
  std::string why;
  {
    platform::ScopedEnv scoped(&clock_);
    ASSERT_EQ(PrepareExport(h, &prepared, &why), kOk) << why;
  }
  EXPECT_EQ(prepared.lines, (std::vector<std::string>{"a@b.c", "body"}));
  EXPECT_EQ(SnapshotTree(dir_.path()), before);
  {
    platform::ScopedEnv scoped(&clock_);
    ASSERT_EQ(WritePreparedExport(&prepared, &why), 0) << why;
  }
  EXPECT_EQ(prepared.store, nullptr);
  const auto files = Netmail();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(CompareFile("netmail", ReadBytes(files.begin()->second),
                        Dated(EncodeNetmail(Expect("John Smith", "prepared",
                                                   ExportBody("a@b.c", {"body"}, "john.smith@bbs.example.org"))))),
            "");
}

// A netmail written as the clock passes midnight at a year's end: every
// date field is of one moment, never the date before midnight with the
// time after it. The clock moves a millisecond with every reading, the
// start stepping across midnight, or stands just after midnight with the
// date of its own reading 5 ms behind, as time()'s coarse clock is.
TEST_F(ExportMessageTest, EveryStampIsOfOneMomentAcrossMidnight) {
  Outbound("John Smith", "midnight", {Line("a@b.c")});
  Open();
  constexpr uint64_t kMidnight = 86400000;
  struct Case {
    std::string name;
    uint64_t ms;
    uint32_t step_ms;
    uint32_t date_lag_ms;
  };
  std::vector<Case> cases;
  for (uint64_t before = 12; before > 0; --before) {
    cases.push_back({std::to_string(before) + " ms before midnight", kMidnight - before, 1, 0});
  }
  cases.push_back({"at midnight, the date 5 ms behind", kMidnight + 2, 0, 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.fake_date = {2026, 12, 31, 4};
    clock_.fake_ms = c.ms;
    clock_.read_step_ms = c.step_ms;
    clock_.date_lag_ms = c.date_lag_ms;
    const int newest = Netmail().empty() ? 0 : Netmail().rbegin()->first;
    std::string why;
    ASSERT_EQ(Export(1, &why), 0) << why;
    const auto files = Netmail();
    ASSERT_EQ(files.rbegin()->first, newest == 0 ? 2 : newest + 1);
    const std::string file = ReadBytes(files.rbegin()->second);
    ASSERT_GE(file.size(), 190u);

    const std::string date_time = file.substr(144, 19);
    const bool after = date_time.substr(11, 5) == "00:00";
    EXPECT_TRUE(after || date_time.substr(11, 5) == "23:59") << date_time;
    EXPECT_EQ(date_time.substr(0, 9), after ? "01 Jan 27" : "31 Dec 26") << date_time;
    const uint32_t stamp = (static_cast<uint8_t>(file[176]) << 24) |
                           (static_cast<uint8_t>(file[177]) << 16) |
                           (static_cast<uint8_t>(file[178]) << 8) | static_cast<uint8_t>(file[179]);
    EXPECT_EQ(stamp, after ? Packed(2027, 1, 1, 0, 0, 0) : Packed(2026, 12, 31, 23, 59, 0));
    // The moment the file was written, a reading later: the same day as
    // its hour says.
    const uint32_t written = (static_cast<uint8_t>(file[180]) << 24) |
                             (static_cast<uint8_t>(file[181]) << 16) |
                             (static_cast<uint8_t>(file[182]) << 8) | static_cast<uint8_t>(file[183]);
    const uint32_t written_day = written & 0xFFFF0000u;
    const uint32_t written_hour = (written >> 11) & 0x1F;
    EXPECT_TRUE((written_day == (Packed(2027, 1, 1, 0, 0, 0) & 0xFFFF0000u) && written_hour == 0) ||
                (written_day == (Packed(2026, 12, 31, 0, 0, 0) & 0xFFFF0000u) && written_hour == 23))
        << std::hex << written;
    if (after) {
      EXPECT_EQ(written_day, Packed(2027, 1, 1, 0, 0, 0) & 0xFFFF0000u);
    }
  }
}

}  // namespace
}  // namespace vantor::exporter
