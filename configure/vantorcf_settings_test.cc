// Drives the real vantorcf with --set and --from, and with the dialogue fed
// the same answers, and compares the records they write and what they say.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/exporter_config.h"
#include "testing/platform/process.h"
#include "testing/platform/test_dir.h"

namespace vantor::configure {
namespace {

using platform::ProcessResult;

// The parameters start at argv[1], where main's loop begins, because the program's path is put in
// front of them. The run gets the test directory, so relative names such as settings.cf or the
// default VANTOR.CFG belong to that directory. The input is the whole of standard input: the
// answers for the dialogue, or the settings for --from -.
ProcessResult RunVantorcf(const platform::TestDir& work, const std::vector<std::string>& params,
                        const std::string& input = "") {
  std::vector<std::string> argv = {platform::BuiltProgram("vantorcf")};
  argv.insert(argv.end(), params.begin(), params.end());
  return platform::RunTestProcess(argv, work.path(), input);
}

// Turns an expected configuration into the bytes the program should write, using the exporter's
// own encoder. Comparing encoded records covers the whole file, also the bytes no single field
// check would look at.
std::string Encoded(const exporter::ExporterConfig& config) {
  uint8_t record[exporter::kExporterConfigSize];
  exporter::EncodeExporterConfig(config, record);
  // The length is given explicitly because the record may hold zero bytes, and a string built from
  // the pointer alone would end at the first of them. sizeof counts the full record here since
  // record is an array, not a pointer.
  return std::string(reinterpret_cast<const char*>(record), sizeof record);
}

// Gives the exact line expected on standard error, or an empty string when the domain needs no
// warning, so the result can be compared with the whole error text. The choice is the exporter's
// own predicate; which domains count is pinned separately, by the literal flags in the
// DomainWarning test.
std::string WarningLine(const std::string& domain) {
  return exporter::DomainJoinsTheName(domain)
             ? "vantorcf: " + exporter::DomainWarning(domain) + "\n"
             : "";
}

// One set of answers: as typed at the dialogue, and as settings.
struct Answers {
  // The rows of kAnswers fill the members by position, so a member added or moved here shifts the
  // values of each row.
  const char* name;
  std::string bbs, netmail, domain;
  std::vector<std::string> own, gateway;  // zone, net, node as typed
  std::string attach;          // the answer typed at the attachment question
  std::string attach_setting;  // attach=...; empty: not given
  std::string uuencode;        // asked only when attach is 1
  exporter::ExporterConfig want;

  // One answer per line, in the order the dialogue asks: the three texts, the three numbers of
  // each address, then the attachment answer. The UUENCODE directory follows only after "1",
  // because for "2" or "7" the question is not asked and the line would be left over. One empty
  // line closes the input.
  std::string DialogueInput() const {
    std::string in = bbs + "\n" + netmail + "\n" + domain + "\n";
    for (const std::string& n : own) in += n + "\n";
    for (const std::string& n : gateway) in += n + "\n";
    in += attach + "\n";
    if (attach == "1") in += uuencode + "\n";
    return in + "\n";
  }
  // The same answers as key=value parameters. Both address vectors must hold three parts: {"2",
  // "250", "7"} becomes own=2:250/7. The texts are joined on unquoted, so blanks, # and = reach
  // the program as they stand.
  std::vector<std::string> Settings() const {
    std::vector<std::string> s = {"bbs=" + bbs, "netmail=" + netmail, "domain=" + domain,
                                  "own=" + own[0] + ":" + own[1] + "/" + own[2],
                                  "gateway=" + gateway[0] + ":" + gateway[1] + "/" + gateway[2]};
    if (!attach_setting.empty()) s.push_back("attach=" + attach_setting);
    // This looks at the dialogue's answer, not at attach_setting, so the two must agree in a row:
    // "1" goes with yes, YES or 1, while "2" and "7" go with a setting that means no, or with
    // none.
    if (attach == "1") s.push_back("uuencode=" + uuencode);
    return s;
  }
  // A settings file with a comment, a blank line and the given line ends.
  std::string FileText(const std::string& eol) const {
    std::string text = "# written by the provisioning script" + eol + eol;
    for (const std::string& s : Settings()) text += s + eol;
    return text;
  }
};

// Builds the record a row should lead to. Attachments count as on exactly when a UUENCODE
// directory is given, so this helper cannot express attachments on with an empty directory.
exporter::ExporterConfig Config(const std::string& bbs, const std::string& netmail,
                                const std::string& domain, util::FidoAddress own,
                                util::FidoAddress gateway, const std::string& uuencode) {
  exporter::ExporterConfig c;
  c.BbsPath = bbs;
  c.NetmailPath = netmail;
  c.Domain = domain;
  c.OwnAddr = own;
  c.GatewayAddr = gateway;
  c.AttachEnabled = uuencode.empty() ? 0 : 1;
  // With attachments off the path in the record is a single blank, not an empty string. The
  // comparison is byte for byte, so an empty string here could make the rows without attachments
  // fail.
  c.UuencodePath = uuencode.empty() ? " " : uuencode;
  return c;
}

// Row 0 is also the base of the other tests: it must stay valid, have attachments on and a domain
// that draws no warning. In the numbers row the parts wrap to signed 16 bits: $FFFF is 65535 and
// is stored as -1, 70000 - 65536 gives 4464, and $10 is hexadecimal 16. The last row shows that a
// setting is split at its first = only, and that # starts no comment inside a value.
const Answers kAnswers[] = {
    {"the issue's example", "/srv/bbs", "/var/spool/ftn/netmail", "@bbs.example.org",
     {"2", "250", "7"}, {"1", "1", "31"}, "1", "yes", "/usr/lib/vantor",
     Config("/srv/bbs", "/var/spool/ftn/netmail", "@bbs.example.org", {2, 250, 7, 0},
            {1, 1, 31, 0}, "/usr/lib/vantor")},
    {"DOS paths, a % domain, attachments off", "C:\\SLBBS", "C:\\MSGS\\NETMAIL\\",
     "%bbs@gateway.example.com", {"1", "100", "42"}, {"1", "1", "31"}, "2", "no", "",
     Config("C:\\SLBBS", "C:\\MSGS\\NETMAIL\\", "%bbs@gateway.example.com", {1, 100, 42, 0},
            {1, 1, 31, 0}, "")},
    {"attach not given is the dialogue's 2", "/srv/bbs", "/n", "@b.org", {"2", "250", "7"},
     {"1", "1", "31"}, "2", "", "",
     Config("/srv/bbs", "/n", "@b.org", {2, 250, 7, 0}, {1, 1, 31, 0}, "")},
    {"numbers as the dialogue reads them", "/srv/bbs", "/n", "@b.org", {"$FFFF", "-1", "+31"},
     {"0", "70000", "$10"}, "1", "1", "C:\\UTILITY\\",
     Config("/srv/bbs", "/n", "@b.org", {-1, -1, 31, 0}, {0, 4464, 16, 0}, "C:\\UTILITY\\")},
    {"texts as typed: empty, blanks, 8-bit, a domain without @", "",
     " /var/spool/ftn/netmail \t", "bbs.example.org", {"0", "0", "0"}, {"0", "0", "0"}, "7", "7",
     "", Config("", " /var/spool/ftn/netmail \t", "bbs.example.org", {}, {}, "")},
    {"255 characters, = and # in texts", std::string(255, 'b'), "#netmail=here", "@x=y",
     {"2", "250", "7"}, {"1", "1", "31"}, "1", "YES", "/opt/uu\x84",
     Config(std::string(255, 'b'), "#netmail=here", "@x=y", {2, 250, 7, 0}, {1, 1, 31, 0},
            "/opt/uu\x84")},
};

// The required comparison: for each set of answers, the dialogue, --set,
// --from FILE (LF and CR LF lines) and --from - write the same record, and
// the one the answers mean.
TEST(VantorcfSettingsTest, SameAnswersSameRecordEveryWay) {
  for (const Answers& a : kAnswers) {
    SCOPED_TRACE(a.name);
    const std::string want = Encoded(a.want);
    const std::string warning = WarningLine(a.domain);

    // This directory outlives the inner loop, because the dialogue's file is compared with the
    // result of the other ways below.
    platform::TestDir dialogue;
    const ProcessResult asked = RunVantorcf(dialogue, {}, a.DialogueInput());
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_EQ(asked.err, warning);
    EXPECT_EQ(dialogue.ReadFile("vantor.cfg"), want);

    std::vector<std::string> set = {"--set"};
    for (const std::string& s : a.Settings()) set.push_back(s);
    // The four ways of giving settings without questions. The two --from forms take different
    // branches in main: --from FILE reads the next parameter, while --from=FILE cuts off the seven
    // characters of "--from=".
    const struct {
      const char* way;
      std::vector<std::string> params;
      std::string file;  // written as settings.cf first when not empty
      std::string input;
    } ways[] = {
        {"--set", set, "", ""},
        {"--from FILE", {"--from", "settings.cf"}, a.FileText("\n"), ""},
        {"--from=FILE, CR LF", {"--from=settings.cf"}, a.FileText("\r\n"), ""},
        {"--from -", {"--from", "-"}, "", a.FileText("\n")},
    };
    for (const auto& w : ways) {
      SCOPED_TRACE(w.way);
      // A fresh directory for each way, so a record left by an earlier way cannot pass for this
      // one's.
      platform::TestDir work;
      if (!w.file.empty()) work.WriteFile("settings.cf", w.file);
      const ProcessResult run = RunVantorcf(work, w.params, w.input);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      // With nothing asked, the closing message is the whole of standard output. The dialogue's
      // output is not compared above.
      EXPECT_EQ(run.out, "Configuration Saved!\n");
      EXPECT_EQ(run.err, warning);
      EXPECT_EQ(work.ReadFile("vantor.cfg"), want);
      // The checks do not stop the test when they fail, so this one still tells whether the ways
      // agree with the dialogue when both differ from the expected record.
      EXPECT_EQ(work.ReadFile("vantor.cfg"), dialogue.ReadFile("vantor.cfg"));
    }
  }
}

// A domain that would run the sender's name into it is warned of, once,
// by every way of giving it; the record holds it as given.
TEST(VantorcfSettingsTest, DomainWarning) {
  // The warned flags are written out by hand, so a change in what the exporter warns of shows up
  // here, where WarningLine would simply follow it.
  const struct {
    const char* name;
    std::string domain;
    bool warned;
  } cases[] = {
      {"@", "@bbs.example.org", false},
      {"%", "%bbs@gateway.example.com", false},
      {"empty", "", false},
      {"no @", "bbs.example.org", true},
      {"a blank before the @", " @bbs.example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line =
        c.warned ? "vantorcf: " + exporter::DomainWarning(c.domain) + "\n" : "";
    Answers a = kAnswers[0];
    // Both the answer and the expected record have to change: want was built from the row's old
    // domain and does not follow this field.
    a.domain = c.domain;
    a.want.Domain = c.domain;
    {
      platform::TestDir work;
      const ProcessResult run = RunVantorcf(work, {}, a.DialogueInput());
      EXPECT_EQ(run.exit_code, 0) << run.err;
      // Comparing the whole error text also proves that the warning comes once and with nothing
      // else.
      EXPECT_EQ(run.err, line);
      EXPECT_EQ(work.ReadFile("vantor.cfg"), Encoded(a.want));
    }
    {
      platform::TestDir work;
      std::vector<std::string> params = {"--set"};
      for (const std::string& s : a.Settings()) params.push_back(s);
      const ProcessResult run = RunVantorcf(work, params);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, line);
      EXPECT_EQ(work.ReadFile("vantor.cfg"), Encoded(a.want));
    }
    {
      platform::TestDir work;
      const ProcessResult run = RunVantorcf(work, {"--from", "-"}, a.FileText("\n"));
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, line);
      EXPECT_EQ(work.ReadFile("vantor.cfg"), Encoded(a.want));
    }
  }
  // The dialogue warns as soon as the domain is typed: before a later
  // answer stops it.
  platform::TestDir work;
  // The fourth answer, abc, is the zone of the BBS's address and is not a number. The lines after
  // it would complete the dialogue, so the stop comes from the bad number (106) and not from input
  // that ends too early (65).
  const ProcessResult run =
      RunVantorcf(work, {}, "/srv/bbs\n/n\nbbs.example.org\nabc\n250\n7\n1\n1\n31\n2\n\n");
  EXPECT_EQ(run.exit_code, 106);
  EXPECT_TRUE(run.err.starts_with(WarningLine("bbs.example.org") + "vantorcf: run-time error 106"))
      << run.err;
}

// Every fault stops before anything is written: the old VANTOR.CFG stays,
// standard output stays empty, and one line (two for a run-time error)
// on standard error says what is wrong.
TEST(VantorcfSettingsTest, FaultsWriteNothing) {
  const std::vector<std::string> base = kAnswers[0].Settings();
  // Builds a --set command line from the valid base: settings whose key is in drop are left out,
  // then add goes at the end. For example, dropping own and adding own=2:abc/7 leaves a full set
  // with one bad number. With nothing dropped, bbs=/other comes after bbs=/srv/bbs, and the "given
  // twice" message quotes them in that order.
  auto set_with = [&](const std::vector<std::string>& drop, std::vector<std::string> add) {
    std::vector<std::string> params = {"--set"};
    for (const std::string& s : base) {
      bool dropped = false;
      // The = is part of the prefix, so a key matches only as a whole and not as the beginning of
      // a longer one.
      for (const std::string& d : drop) dropped = dropped || s.starts_with(d + "=");
      if (!dropped) params.push_back(s);
    }
    params.insert(params.end(), add.begin(), add.end());
    return params;
  };
  const std::string usage = " (vantorcf --help tells the usage)\n";
  const std::string keys = "; the keys are bbs, netmail, domain, own, gateway, attach and uuencode";
  const struct {
    const char* name;
    std::vector<std::string> params;
    std::string file;   // settings.cf, when not empty
    std::string input;
    int exit_code;
    // The error text is checked at both ends only, which leaves room between them for a part that
    // varies, such as the path shown for the directory in "--from a directory".
    std::string err_start;  // the whole error text but for the end below
    std::string err_end;
  } cases[] = {
      {"unknown key", set_with({}, {"colour=red"}), "", "", 64,
       "vantorcf: unknown key \"colour\" in \"colour=red\"" + keys, usage},
      {"unknown key in a file",
       {"--from", "settings.cf"}, "bbs=/srv/bbs\n\ncolour=red\n", "", 64,
       "vantorcf: line 3 of settings.cf: unknown key \"colour\" in \"colour=red\"" + keys, usage},
      {"missing own", set_with({"own"}, {}), "", "", 65,
       "vantorcf: no own= was given (the BBS's FidoNet address, zone:net/node); VANTOR.CFG",
       " was not written, and an old one is as it was\n"},
      {"missing keys in a file", {"--from", "-"}, "", "# nothing yet\n", 65,
       "vantorcf: no bbs= was given (the directory of the BBS's CONFIG.SL2); VANTOR.CFG",
       " was not written, and an old one is as it was\n"},
      {"bad address form", set_with({"gateway"}, {"gateway=1-1-31"}), "", "", 64,
       "vantorcf: \"gateway=1-1-31\" is no address of the form zone:net/node", usage},
      {"bad address number", set_with({"own"}, {"own=2:abc/7"}), "", "", 106,
       "vantorcf: run-time error 106 (invalid numeric format)\n"
       "vantorcf: the net \"abc\" in \"own=2:abc/7\" is not a number; nothing was written",
       "\n"},
      {"bad address number in a file", {"--from", "-"}, "",
       "bbs=/srv/bbs\nnetmail=/n\ndomain=@b.org\ngateway=1:1/31\nown=2:250/x\n", 106,
       "vantorcf: run-time error 106 (invalid numeric format)\n"
       "vantorcf: line 5 of standard input: the node \"x\" in \"own=2:250/x\" is not a number; "
       "nothing was written",
       "\n"},
      {"a point", set_with({"own"}, {"own=2:250/7.1"}), "", "", 64,
       "vantorcf: \"own=2:250/7.1\" has a point; VANTOR.CFG holds node addresses (point 0)", usage},
      {"key twice", set_with({}, {"bbs=/other"}), "", "", 64,
       "vantorcf: bbs= is given twice: \"bbs=/srv/bbs\" and \"bbs=/other\"", usage},
      {"attach=yes without uuencode", set_with({"uuencode"}, {}), "", "", 65,
       "vantorcf: attachments are on, but no uuencode= was given (the directory of UUENCODE); "
       "VANTOR.CFG",
       " was not written, and an old one is as it was\n"},
      {"--set alone", {"--set"}, "", "", 64, "vantorcf: --set needs key=value settings", usage},
      {"--set and --from", {"--set", "bbs=/x", "--from", "-"}, "", "", 64,
       "vantorcf: --set and --from do not go together", usage},
      {"--from twice", {"--from", "a", "--from", "b"}, "", "", 64,
       "vantorcf: --from is given twice", usage},
      {"--from without a name", {"--from"}, "", "", 64,
       "vantorcf: --from needs a file name, or - for standard input", usage},
      {"a setting beside --from", {"--from", "settings.cf", "bbs=/x"}, "bbs=/srv/bbs\n", "", 64,
       "vantorcf: the parameter \"bbs=/x\" beside --from: the settings come from settings.cf",
       usage},
      {"--from a missing file", {"--from", "missing.cf"}, "", "", 2,
       "vantorcf: run-time error 2 (file not found)\nvantorcf: on file missing.cf",
       "; nothing was written\n"},
      {"--from a directory", {"--from", "."}, "", "", 5,
       "vantorcf: run-time error 5 (access denied)\nvantorcf: on file ",
       "; nothing was written\n"},
      {"--from a file too long", {"--from", "settings.cf"},
       std::string(65537, '#'), "", 64,
       "vantorcf: settings.cf is longer than 65536 bytes, too long for a list of settings",
       usage},
      {"--from - too long", {"--from", "-"}, "", "bbs=" + std::string(70000, 'x'), 64,
       "vantorcf: standard input is longer than 65536 bytes, too long for a list of settings",
       usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir work;
    // The old content is no valid record, so a write of any kind would show in the comparison
    // below.
    work.WriteFile("VANTOR.CFG", "old settings");
    if (!c.file.empty()) work.WriteFile("settings.cf", c.file);
    const ProcessResult run = RunVantorcf(work, c.params, c.input);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    EXPECT_TRUE(run.err.ends_with(c.err_end)) << run.err;
    EXPECT_EQ(work.ReadFile("VANTOR.CFG"), "old settings");
    std::vector<std::string> names = {"VANTOR.CFG"};
    if (!c.file.empty()) names.push_back("settings.cf");
    // The list of names also catches a VANTORCF.$$$ left behind. The comparison depends on order,
    // with VANTOR.CFG before settings.cf.
    EXPECT_EQ(work.Names(), names);
  }
}

// --config chooses the file with --set and --from as with the dialogue;
// the write goes the same way, a read-only file stopping both with 5.
TEST(VantorcfSettingsTest, WritesTheFileTheDialogueWould) {
  std::vector<std::string> set = {"--set"};
  for (const std::string& s : kAnswers[0].Settings()) set.push_back(s);
  const std::string want = Encoded(kAnswers[0].want);
  {
    platform::TestDir work;
    work.MakeDir("etc");
    std::vector<std::string> params = set;
    // --config goes in front of --set here and after --from in the next block: main collects the
    // options wherever they stand and acts on them only after its loop.
    params.insert(params.begin(), {"--config", work.Sub("etc/vantor.cfg")});
    const ProcessResult run = RunVantorcf(work, params);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(work.ReadFile("etc/vantor.cfg"), want);
    // Only etc may be in the current directory: no default VANTOR.CFG beside the chosen file, and
    // no temporary file.
    EXPECT_EQ(work.Names(), std::vector<std::string>{"etc"});
  }
  {
    platform::TestDir work;
    work.WriteFile("settings.cf", kAnswers[0].FileText("\n"));
    const ProcessResult run =
        RunVantorcf(work, {"--from", "settings.cf", "--config=out.cfg"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(work.ReadFile("out.cfg"), want);
    EXPECT_FALSE(work.Exists("vantor.cfg"));
  }
  {
    platform::TestDir work;
    // The old file is longer than the 1042-byte record on purpose. A write over its beginning
    // would leave 1958 old bytes at the end, and the comparison with want would fail.
    work.WriteFile("VANTOR.CFG", std::string(3000, 'x'));
    const ProcessResult run = RunVantorcf(work, set);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The new record takes the place of the old file under the same name, and the temporary file
    // is gone.
    EXPECT_EQ(work.Names(), std::vector<std::string>{"VANTOR.CFG"});
    EXPECT_EQ(work.ReadFile("VANTOR.CFG"), want);
  }
  for (const bool dialogue : {true, false}) {
    SCOPED_TRACE(dialogue ? "dialogue" : "--set");
    platform::TestDir work;
    work.WriteFile("VANTOR.CFG", "old settings");
    // Only the file is made read-only, not its directory. POSIX lets a rename replace a read-only
    // file in a writable directory, so status 5 shows that the file's own mode is respected.
    // Without the mode set the rest would prove nothing, hence ASSERT.
    ASSERT_EQ(chmod(work.Sub("VANTOR.CFG").c_str(), 0444), 0);
    const ProcessResult run = dialogue ? RunVantorcf(work, {}, kAnswers[0].DialogueInput()) : RunVantorcf(work, set);
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_TRUE(run.err.starts_with("vantorcf: run-time error 5 (access denied)\n"
                                    "vantorcf: on file VANTOR.CFG"))
        << run.err;
    EXPECT_EQ(work.ReadFile("VANTOR.CFG"), "old settings");
    EXPECT_EQ(work.Names(), std::vector<std::string>{"VANTOR.CFG"});
  }
}

// The record goes first to VANTORCF.$$$ beside the configuration file;
// when that cannot be made (here a directory holds the name), the error
// names it, not the file it was to replace, which is left as it was.
TEST(VantorcfSettingsTest, ATemporaryFileThatCannotBeMadeIsNamed) {
  std::vector<std::string> set = {"--set"};
  for (const std::string& s : kAnswers[0].Settings()) set.push_back(s);
  for (const bool dialogue : {true, false}) {
    // Runs the dialogue and --set, each with the default file and with one in etc, since the
    // temporary file has to be made beside the file it replaces and its name is shown differently
    // in the two places.
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(std::string(dialogue ? "dialogue" : "--set") +
                   (elsewhere ? ", --config etc/vantor.cfg" : ""));
      platform::TestDir work;
      std::vector<std::string> params = dialogue ? std::vector<std::string>{} : set;
      // A name in the current directory is shown with its whole path.
      std::string named = "VANTORCF.$$$ (" + work.Sub("VANTORCF.$$$") + ")";
      std::string file = "VANTOR.CFG";
      if (elsewhere) {
        work.MakeDir("etc");
        // Here the name already carries its directory, so the message is expected to show the path
        // once, without the part in parentheses.
        named = work.Sub("etc/VANTORCF.$$$");
        file = "etc/vantor.cfg";
        params.insert(params.begin(), {"--config", work.Sub(file)});
      }
      work.WriteFile(file, "old settings");
      // A directory under the temporary file's name keeps the program from creating that file.
      work.MakeDir(elsewhere ? "etc/VANTORCF.$$$" : "VANTORCF.$$$");
      const ProcessResult run =
          RunVantorcf(work, params, dialogue ? kAnswers[0].DialogueInput() : "");
      EXPECT_EQ(run.exit_code, 80);  // file exists, as DOS answers
      // The line break in front means that the file is named on a line after the first, and the
      // one behind it that nothing follows the name.
      EXPECT_NE(run.err.find("\nvantorcf: on file " + named + "\n"), std::string::npos) << run.err;
      EXPECT_EQ(work.ReadFile(file), "old settings");
    }
  }
}

// --help and --version still answer first, and a --set that would fail
// is not looked at then.
TEST(VantorcfSettingsTest, HelpComesFirst) {
  platform::TestDir work;
  // main only collects colour=red while it goes through the parameters, and --help ends the
  // program before the settings are read. That is why the unknown key leads to neither status 64
  // nor a message.
  const ProcessResult run = RunVantorcf(work, {"--set", "colour=red", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out.starts_with("Usage: vantorcf [--config FILE]\n")) << run.out;
  EXPECT_NE(run.out.find("--set KEY=VALUE"), std::string::npos);
  EXPECT_NE(run.out.find("--from FILE"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(work.Names().empty());
}

}  // namespace
}  // namespace vantor::configure
