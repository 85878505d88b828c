/*
 * Checks the path from key=value settings to the record, and the splitting of a settings file,
 * without touching a console or a disk. The helpers make lists from a complete base set, adding or
 * leaving out settings, and the tables pair such lists with the record, the fault and message, or
 * the lines expected. Good settings, general faults, address faults and file lines have a test
 * each.
 */
#include "configure/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantor::configure {
namespace {

// An empty place stands for the command line, so messages from these settings carry no place in
// front.
std::vector<Setting> OnCommandLine(const std::vector<std::string>& texts) {
  std::vector<Setting> settings;
  for (const std::string& t : texts) settings.push_back({t, ""});
  return settings;
}

// The example but for attachments, which each case adds or not.
const std::vector<std::string> kBase = {
    "bbs=/srv/bbs", "netmail=/var/spool/ftn/netmail", "domain=@bbs.example.org",
    "own=2:250/7", "gateway=1:1/31"};

// The additions come after the base, which decides the order in which a repeated key's two
// settings are named.
std::vector<std::string> BaseWith(std::vector<std::string> more) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Comparing with the "=" included keeps a key from matching a longer one that begins alike. A key
// that is not in kBase leaves the list whole.
std::vector<std::string> BaseWithout(const std::string& key) {
  std::vector<std::string> all;
  for (const std::string& t : kBase) {
    if (!t.starts_with(key + "=")) all.push_back(t);
  }
  return all;
}

TEST(SettingsTest, RecordsAsTheDialogueMakesThem) {
  // The record for kBase alone. Cases that should change nothing compare with it directly.
  exporter::ExporterConfig example;
  example.BbsPath = "/srv/bbs";
  example.NetmailPath = "/var/spool/ftn/netmail";
  example.Domain = "@bbs.example.org";
  example.OwnAddr = {2, 250, 7, 0};
  example.GatewayAddr = {1, 1, 31, 0};
  // With attachments off the path is a single blank, not an empty text.
  example.UuencodePath = " ";
  example.AttachEnabled = 0;
  // Changes a copy, so example stays as it is and a case names just the fields in which it
  // differs.
  auto with = [&](auto change) {
    exporter::ExporterConfig c = example;
    change(c);
    return c;
  };
  auto attach_on = [](exporter::ExporterConfig& c) {
    c.AttachEnabled = 1;
    c.UuencodePath = "/usr/lib/vantor";
  };
  // uuencode before attach is accepted as well as after it, since the two are compared only once
  // the whole list has been read.
  const struct {
    const char* name;
    std::vector<std::string> settings;
    exporter::ExporterConfig want;
  } cases[] = {
      {"attach not given is no", kBase, example},
      {"attach=no", BaseWith({"attach=no"}), example},
      {"attach=yes with uuencode", BaseWith({"attach=yes", "uuencode=/usr/lib/vantor"}),
       with(attach_on)},
      {"yes in any case", BaseWith({"uuencode=/usr/lib/vantor", "attach=Yes"}), with(attach_on)},
      {"the dialogue's numbers: 1 is yes", BaseWith({"attach=1", "uuencode=/usr/lib/vantor"}),
       with(attach_on)},
      {"the dialogue's numbers: 2, 0, $7 are no", BaseWith({"attach=$7"}), example},
      {"any order", {"gateway=1:1/31", "own=2:250/7", "domain=@bbs.example.org",
                     "netmail=/var/spool/ftn/netmail", "bbs=/srv/bbs"}, example},
      {"point 0 written out",
       {"bbs=/srv/bbs", "netmail=/var/spool/ftn/netmail", "domain=@bbs.example.org",
        "own=2:250/7.0", "gateway=1:1/31.$0"},
       example},
      {"numbers as the dialogue reads them",
       {"bbs=/srv/bbs", "netmail=/var/spool/ftn/netmail", "domain=@bbs.example.org",
        "own=$FFFF:-1/+31.0", "gateway=0:70000/ 5 "},
       with([](auto& c) {
         // $FFFF is 65535, which as a signed 16-bit number is -1; the typed -1 gives the same, and
         // the + of +31 is allowed.
         c.OwnAddr = {-1, -1, 31, 0};
         // 70000 - 65536 = 4464, the low 16 bits. The blanks around the 5 are passed over, and
         // zone 0 is accepted.
         c.GatewayAddr = {0, 4464, 5, 0};
       })},
      {"texts as they stand: empty, blanks, = and # inside, 255 characters",
       {"bbs=", "netmail= /var/spool/ftn/netmail ", "domain=#x=y", "own=2:250/7",
        "gateway=1:1/31", "attach=yes", "uuencode=" + std::string(255, 'u')},
       with([](auto& c) {
         // Given but empty, which is not the same as missing.
         c.BbsPath = "";
         c.NetmailPath = " /var/spool/ftn/netmail ";
         // A # opens a comment only as the first character after any blanks on a line of a
         // settings file; inside a value it is plain text, as is a second =.
         c.Domain = "#x=y";
         c.AttachEnabled = 1;
         // The longest value taken; Faults tries 256 characters.
         c.UuencodePath = std::string(255, 'u');
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exporter::ExporterConfig config;
    const SettingsCheck check = ConfigFromSettings(OnCommandLine(c.settings), &config);
    // The message is printed when a fault turns up, which tells what was refused.
    EXPECT_EQ(check.fault, SettingsFault::kNone) << check.message;
    EXPECT_EQ(config, c.want);
  }
}

// Each fault is found in the order of the questions and named with its
// key and the setting as given.
TEST(SettingsTest, Faults) {
  const std::string kNoNumber = "; nothing was written";
  // One case holds two faults to pin the order: a missing own wins over the bad net in
  // gateway=1:x/31, because addresses are read only after the required keys are found. The case
  // with a line end is one setting whose value runs on past the LF; it does not count as two.
  const struct {
    const char* name;
    std::vector<std::string> settings;
    SettingsFault fault;
    std::string message;
  } cases[] = {
      {"no key=value", BaseWith({"/srv/bbs"}), SettingsFault::kUsage,
       "\"/srv/bbs\" is no key=value setting"},
      {"unknown key", BaseWith({"colour=red"}), SettingsFault::kUsage,
       "unknown key \"colour\" in \"colour=red\"; the keys are bbs, netmail, domain, own, "
       "gateway, attach and uuencode"},
      {"keys are lower case", BaseWith({"BBS=/x"}), SettingsFault::kUsage,
       "unknown key \"BBS\" in \"BBS=/x\"; the keys are bbs, netmail, domain, own, gateway, "
       "attach and uuencode"},
      {"a blank before =", BaseWith({"attach =no"}), SettingsFault::kUsage,
       "unknown key \"attach \" in \"attach =no\"; the keys are bbs, netmail, domain, own, "
       "gateway, attach and uuencode"},
      {"key given twice", BaseWith({"own=1:2/3"}), SettingsFault::kUsage,
       "own= is given twice: \"own=2:250/7\" and \"own=1:2/3\""},
      {"a line end in a value", BaseWith({"attach=no\nuuencode=/x"}), SettingsFault::kUsage,
       "the value of attach= holds a line end or Ctrl-Z, which no answer can"},
      {"Ctrl-Z in a value", BaseWith({"attach=no\x1a"}), SettingsFault::kUsage,
       "the value of attach= holds a line end or Ctrl-Z, which no answer can"},
      {"256 characters", BaseWith({"attach=yes", "uuencode=" + std::string(256, 'u')}),
       SettingsFault::kUsage,
       "the value of uuencode= is 256 characters long; VANTOR.CFG holds at most 255"},
      {"nothing at all", {}, SettingsFault::kUnanswered,
       "no bbs= was given (the directory of the BBS's CONFIG.SL2)"},
      {"no netmail", BaseWithout("netmail"), SettingsFault::kUnanswered,
       "no netmail= was given (the netmail directory)"},
      {"no own, and a bad gateway after it",
       {"bbs=/srv/bbs", "netmail=/n", "domain=@bbs.example.org", "gateway=1:x/31"},
       SettingsFault::kUnanswered, "no own= was given (the BBS's FidoNet address, zone:net/node)"},
      {"no gateway", BaseWithout("gateway"), SettingsFault::kUnanswered,
       "no gateway= was given (the gateway's FidoNet address, zone:net/node)"},
      {"attach=yes without uuencode", BaseWith({"attach=yes"}), SettingsFault::kUnanswered,
       "attachments are on, but no uuencode= was given (the directory of UUENCODE)"},
      {"uuencode without attach", BaseWith({"uuencode=/usr/lib/vantor"}), SettingsFault::kUsage,
       "\"uuencode=/usr/lib/vantor\" is given, but attachments are off; uuencode= goes with "
       "attach=yes"},
      {"uuencode with attach=2", BaseWith({"attach=2", "uuencode=/x"}), SettingsFault::kUsage,
       "\"uuencode=/x\" is given, but attachments are off; uuencode= goes with attach=yes"},
      {"attach neither yes, no nor a number", BaseWith({"attach=maybe"}),
       SettingsFault::kNotANumber,
       "the answer \"maybe\" in \"attach=maybe\" is neither yes nor no, nor a number" +
           kNoNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exporter::ExporterConfig config;
    const SettingsCheck check = ConfigFromSettings(OnCommandLine(c.settings), &config);
    // config is left incomplete after a fault, so only the check is compared.
    EXPECT_EQ(check.fault, c.fault);
    EXPECT_EQ(check.message, c.message);
  }
}

TEST(SettingsTest, AddressFaults) {
  // Misplaced or missing separators are usage errors, while the right separators around bad text
  // give a number fault: ":250/7" has its colon and slash, but an empty zone. 33 zeros are one
  // character more than a number may have; at the console the surplus would be discarded and the
  // answer would be 0.
  const struct {
    std::string own;
    SettingsFault fault;
    std::string message;  // after the setting's place
  } cases[] = {
      {"2-250-7", SettingsFault::kUsage,
       "\"own=2-250-7\" is no address of the form zone:net/node"},
      {"2:250", SettingsFault::kUsage, "\"own=2:250\" is no address of the form zone:net/node"},
      {"250/7", SettingsFault::kUsage, "\"own=250/7\" is no address of the form zone:net/node"},
      {"2/250:7", SettingsFault::kUsage,
       "\"own=2/250:7\" is no address of the form zone:net/node"},
      {"2:250/7/8", SettingsFault::kUsage,
       "\"own=2:250/7/8\" is no address of the form zone:net/node"},
      {"2.1:250/7", SettingsFault::kUsage,
       "\"own=2.1:250/7\" is no address of the form zone:net/node"},
      {"2:250/7.1.2", SettingsFault::kUsage,
       "\"own=2:250/7.1.2\" is no address of the form zone:net/node"},
      {"2:250/7@fidonet", SettingsFault::kNotANumber,
       "the node \"7@fidonet\" in \"own=2:250/7@fidonet\" is not a number; nothing was written"},
      {"2:abc/7", SettingsFault::kNotANumber,
       "the net \"abc\" in \"own=2:abc/7\" is not a number; nothing was written"},
      {":250/7", SettingsFault::kNotANumber,
       "the zone \"\" in \"own=:250/7\" is not a number; nothing was written"},
      {"2:250/7.", SettingsFault::kNotANumber,
       "the point \"\" in \"own=2:250/7.\" is not a number; nothing was written"},
      {"2:250/" + std::string(33, '0'), SettingsFault::kNotANumber,
       "the node \"" + std::string(33, '0') + "\" in \"own=2:250/" + std::string(33, '0') +
           "\" is not a number; nothing was written"},
      {"2:250/7.1", SettingsFault::kUsage,
       "\"own=2:250/7.1\" has a point; VANTOR.CFG holds node addresses (point 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    // own goes back in at the end with a place of its own, and the other settings have none, so
    // the prefix shows that the fault is laid to the right setting.
    std::vector<Setting> settings = OnCommandLine(BaseWithout("own"));
    settings.push_back({"own=" + c.own, "line 9 of my.cf"});
    exporter::ExporterConfig config;
    const SettingsCheck check = ConfigFromSettings(settings, &config);
    EXPECT_EQ(check.fault, c.fault);
    EXPECT_EQ(check.message, "line 9 of my.cf: " + c.message);
  }
}

TEST(SettingsTest, LinesOfASettingsFile) {
  // In "bbs=/a\r\n\r\nnetmail=/b\rdomain=@c" a CR LF counts as one line end, so the empty line is
  // 2, netmail 3 and domain 4. A # after blanks still marks a comment, but the one in "netmail=#x"
  // is part of the value.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> texts;
    std::vector<std::string> places;
  } cases[] = {
      {"one a line", "bbs=/a\nown=1:2/3\n", {"bbs=/a", "own=1:2/3"},
       {"line 1 of f", "line 2 of f"}},
      {"comments and blank lines are passed over, but counted",
       "# settings\n\n  \t\nbbs=/a\n  # indented\nnetmail=#x\n", {"bbs=/a", "netmail=#x"},
       {"line 4 of f", "line 6 of f"}},
      {"CR LF and CR", "bbs=/a\r\n\r\nnetmail=/b\rdomain=@c", {"bbs=/a", "netmail=/b", "domain=@c"},
       {"line 1 of f", "line 3 of f", "line 4 of f"}},
      {"texts as they stand", " bbs=/a \t\n", {" bbs=/a \t"}, {"line 1 of f"}},
      {"Ctrl-Z ends the text", "bbs=/a\n\x1a" "netmail=/b\n", {"bbs=/a"}, {"line 1 of f"}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Setting> settings = SettingsFromText(c.text, "f");
    // Setting has no comparison of its own, so texts and places are gathered in two lists; both
    // keep the order of the lines.
    std::vector<std::string> texts, places;
    for (const Setting& s : settings) {
      texts.push_back(s.text);
      places.push_back(s.place);
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(places, c.places);
  }
}

}  // namespace
}  // namespace vantor::configure
