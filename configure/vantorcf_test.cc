// Drives the real vantorcf with scripted standard input in a directory of
// its own and compares what it writes with the record the answers describe.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/exporter_config.h"
#include "testing/platform/test_dir.h"
#include "testing/platform/process.h"

namespace vantor::configure {
namespace {

using platform::ProcessResult;

// Runs vantorcf with its current directory in work, the input on stdin and
// the given parameters.
ProcessResult RunVantorcf(const platform::TestDir& work, const std::string& input,
                          const std::vector<std::string>& params = {}) {
  // The program's path comes first, so the parameters reach main as argv[1] and up.
  std::vector<std::string> argv = {platform::BuiltProgram("vantorcf")};
  argv.insert(argv.end(), params.begin(), params.end());
  return platform::RunTestProcess(argv, work.path(), input);
}

// The bytes of a VANTOR.CFG record, set field by field at the file's
// offsets; it starts as the record of the example answers.
class Record {
 public:
  // The size is the sum of the layout: three text fields of 256 bytes up to 768, one byte at 768
  // that stays 0, two addresses of 8 bytes at 769 and 777, the UUENCODE path of 256 bytes at 785,
  // and the attachment flag at 1041.
  Record() : bytes_(1042, '\0') {
    BbsPath("C:\\SLBBS").NetmailPath("C:\\MSGS\\NETMAIL")
        .Domain("@vantor.example.com").Own(2, 250, 7).Gateway(1, 1, 31)
        .Uuencode("C:\\UTILITY").Attach(1);
  }
  // Each setter returns the record, so a case can start from the example answers and change only
  // the fields in which it differs.
  Record& BbsPath(const std::string& t) { return Text(0, t); }
  Record& NetmailPath(const std::string& t) { return Text(256, t); }
  Record& Domain(const std::string& t) { return Text(512, t); }
  // Takes unsigned words, so an answer of -1 is written as 0xFFFF here.
  Record& Own(uint16_t zone, uint16_t net, uint16_t node) {
    return Address(769, zone, net, node);
  }
  Record& Gateway(uint16_t zone, uint16_t net, uint16_t node) {
    return Address(777, zone, net, node);
  }
  Record& Uuencode(const std::string& t) { return Text(785, t); }
  Record& Attach(uint8_t on) {
    // The flag is the last byte of the record.
    bytes_[1041] = static_cast<char>(on);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Record& Text(size_t at, const std::string& t) {
    // The whole field is cleared first, or a shorter text would leave the end of the longer one it
    // replaces behind it.
    std::fill(bytes_.begin() + at, bytes_.begin() + at + 256, '\0');
    // One length byte and then the characters, so t may have at most 255 of them. "C:\\SLBBS"
    // gives an 8 followed by eight characters and 247 zeros.
    bytes_[at] = static_cast<char>(t.size());
    bytes_.replace(at + 1, t.size(), t);
    return *this;
  }
  // Low byte first: 4464 is 0x1170 and is stored as 0x70, 0x11.
  Record& Word(size_t at, uint16_t v) {
    bytes_[at] = static_cast<char>(v & 0xFF);
    bytes_[at + 1] = static_cast<char>(v >> 8);
    return *this;
  }
  // The point, the fourth field, is always 0.
  Record& Address(size_t at, uint16_t zone, uint16_t net, uint16_t node) {
    // Four words in a row: for the own address the zone is at 769, the net at 771, the node at 773
    // and the point at 775.
    return Word(at, zone).Word(at + 2, net).Word(at + 4, node).Word(at + 6, 0);
  }
  std::string bytes_;
};

// The example answers: the texts, then the numbers, then the UUENCODE path
// and the RETURN at the end.
const char kExampleInput[] =
    "C:\\SLBBS\n"
    "C:\\MSGS\\NETMAIL\n"
    "@vantor.example.com\n"
    "2\n250\n7\n"
    "1\n1\n31\n"
    "1\n"
    "C:\\UTILITY\n"
    "\n";

// Standard output up to the attachment answer. The typed answers are not part of it, so prompts
// that end without a line end run together. The text is spelled out here and not shared with the
// dialogue, so a changed prompt, even a trailing blank, has to be changed in both places.
const char kTranscriptToAttachQuestion[] =
    "VANTOR v4.0 Configuration Program.  (C) The Vantor Project\n"
    "\n"
    "\n"
    "Enter path to config.sl2 file (ex: C:\\SLBBS): "
    "Enter path to netmail messages (ex: C:\\MSGS\\NETMAIL): "
    "Enter your Internet domain name: \n"
    "    Examples: \n"
    "         @vantor.example.com \n"
    "         %vantor@gateway.example.com \n"
    ":> "
    "Enter your network zone (ex: 1 for FIDO): "
    "Enter your network net (ex: 100 for 1:100/42): "
    "Enter your network node (ex: 42 for 1:100/42); "
    "Enter the Gateway zone (ex: 1 for 1:1/31): "
    "Enter the Gateway net (ex: 1 for 1:1/31): "
    "Enter the gateway node (ex: 31 for 1:1/31): "
    "Do you wish to enable file attaches?\n"
    "          (1) Yes \n"
    "          (2) No \n"
    ":> ";

// Kept apart because it is asked only when the attachment answer is 1.
const char kUuencodeQuestion[] =
    "Enter path to UUENCODE/UUDECODE (ex: C:\\UTILITY): ";
// The program writes nothing after this prompt, so the output ends without a line end.
const char kTranscriptEnd[] = "Configuration Saved!\nPress RETURN..... ";

TEST(VantorcfTest, ExampleAnswersGiveTheRecordAndTheTranscript) {
  platform::TestDir work;
  const ProcessResult run = RunVantorcf(work, kExampleInput);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Compares the whole output, so an extra, missing or reordered question fails the test.
  EXPECT_EQ(run.out, std::string(kTranscriptToAttachQuestion) +
                         kUuencodeQuestion + kTranscriptEnd);
  EXPECT_EQ(run.err, "");
  // A new file gets the lower-case name Linux mail software expects.
  ASSERT_EQ(work.Names(), std::vector<std::string>{"vantor.cfg"});
  const std::string bytes = work.ReadFile("vantor.cfg");
  // The record is built here from offsets, without the program's encoder, so an error in the
  // encoder's layout cannot cancel itself out.
  EXPECT_EQ(bytes, Record().bytes());
  // Spot checks straight from the layout: length bytes, Reserved, points.
  ASSERT_EQ(bytes.size(), 1042u);
  // The length bytes of the first two texts: "C:\\SLBBS" has 8 characters and "C:\\MSGS\\NETMAIL"
  // has 15.
  EXPECT_EQ(bytes[0], 8);
  EXPECT_EQ(bytes[256], 15);
  // The byte between the domain field, which ends at 767, and the own address at 769.
  EXPECT_EQ(bytes[768], 0);
  // The points of the two addresses, each 6 bytes after the start of its address: 769 + 6 and 777
  // + 6.
  EXPECT_EQ(bytes.substr(775, 2), std::string(2, '\0'));
  EXPECT_EQ(bytes.substr(783, 2), std::string(2, '\0'));
}

// Each case is a whole run: input in, exit status and record out.
TEST(VantorcfTest, Dialogues) {
  const std::string no_attach_tail =
      "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@vantor.example.com\n"
      "2\n250\n7\n1\n1\n31\n";
  const Record no_attach = Record().Uuencode(" ").Attach(0);
  const struct {
    const char* name;
    std::string input;
    std::string record;
    bool uuencode_asked;
    std::string err = "";
  } cases[] = {
      {"attachments: 2", no_attach_tail + "2\n\n", no_attach.bytes(), false},
      {"attachments: 0", no_attach_tail + "0\n\n", no_attach.bytes(), false},
      {"attachments: 7", no_attach_tail + "7\n\n", no_attach.bytes(), false},
      {"empty lines at a numeric question",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@vantor.example.com\n\n\n  \n2\n250\n7\n"
       "1\n1\n31\n1\nC:\\UTILITY\n\n",
       Record().bytes(), true},
      {"1 2 on one line",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@vantor.example.com\n1 2\n250\n7\n"
       "1\n1\n31\n1\nC:\\UTILITY\n\n",
       Record().Own(1, 250, 7).bytes(), true},
      {"node 70000",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@vantor.example.com\n2\n250\n70000\n"
       "1\n1\n31\n1\nC:\\UTILITY\n\n",
       Record().Own(2, 250, 4464).bytes(), true},
      {"texts as typed, empty and with a trailing backslash",
       "\n C:\\MSGS\\NETMAIL\\ \nvantor.example.com\n0\n0\n0\n$FFFF\n-1\n0\n"
       "1\nC:\\UTILITY\\\n\n",
       Record().BbsPath("").NetmailPath(" C:\\MSGS\\NETMAIL\\ ")
           .Domain("vantor.example.com").Own(0, 0, 0).Gateway(0xFFFF, 0xFFFF, 0)
           .Uuencode("C:\\UTILITY\\").bytes(),
       true,
       // The domain runs into the sender's name: said, and kept as typed.
       "vantorcf: " + exporter::DomainWarning("vantor.example.com") + "\n"},
      {"no RETURN at the end",
       std::string(kExampleInput, sizeof kExampleInput - 2),
       Record().bytes(), true},
      {"CR LF line ends",
       "C:\\SLBBS\r\nC:\\MSGS\\NETMAIL\r\n@vantor.example.com\r\n2\r\n250\r\n"
       "7\r\n1\r\n1\r\n31\r\n1\r\nC:\\UTILITY\r\n\r\n",
       Record().bytes(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir work;
    const ProcessResult run = RunVantorcf(work, c.input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kTranscriptToAttachQuestion) +
                           (c.uuencode_asked ? kUuencodeQuestion : "") +
                           kTranscriptEnd);
    EXPECT_EQ(run.err, c.err);
    ASSERT_EQ(work.Names(), std::vector<std::string>{"vantor.cfg"});
    EXPECT_EQ(work.ReadFile("vantor.cfg"), c.record);
  }
}

// The old file is longer than the record's 1042 bytes, so the comparison would catch a leftover
// tail. It also keeps its upper-case name, where a new file would get a lower-case one.
TEST(VantorcfTest, ExistingFileIsReplacedByOneRecord) {
  platform::TestDir work;
  work.WriteFile("VANTOR.CFG", std::string(3000, 'x'));
  const ProcessResult run = RunVantorcf(work, kExampleInput);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(work.Names(), std::vector<std::string>{"VANTOR.CFG"});
  EXPECT_EQ(work.ReadFile("VANTOR.CFG"), Record().bytes());
}

// A stop before the record is complete leaves an existing VANTOR.CFG as it
// was, and creates none where there was none: a rejected number (106,
// with the question and the answer named on the next line), input that
// ends before the last question is answered (65, after the questions
// that follow it took nothing; the RETURN asked for after "Configuration
// Saved!" is no answer), a read-only VANTOR.CFG.
TEST(VantorcfTest, StopsLeaveTheOldFile) {
  const struct {
    const char* name;
    std::string input;
    bool read_only;
    int exit_code;
    std::string out_end;
    std::string err_has;
  } cases[] = {
      {"abc at the zone",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@x\nabc\n250\n7\n1\n1\n31\n2\n\n", false,
       106, "Enter your network zone (ex: 1 for FIDO): ",
       "vantorcf: run-time error 106 (invalid numeric format)\nvantorcf: the answer \"abc\" to \"Enter "
       "your network zone (ex: 1 for FIDO):\" is not a number; nothing was written\n"},
      {"a whole address at the zone",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@x\n2:250/7\n250\n7\n1\n1\n31\n2\n\n", false, 106,
       "Enter your network zone (ex: 1 for FIDO): ",
       "vantorcf: run-time error 106 (invalid numeric format)\nvantorcf: the answer \"2:250/7\" to \"Enter "
       "your network zone (ex: 1 for FIDO):\" is not a number; nothing was written\n"},
      {"a bad number at the attachment question",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@x\n2\n250\n7\n1\n1\n31\nyes\n\n", false,
       106, "(2) No \n:> ", "the answer \"yes\" to \":>\" is not a number"},
      {"the input ends after the own net",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@vantor.example.com\n2\n250\n", false, 65,
       "(2) No \n:> ", "the input ended before every question was answered"},
      {"the input ends after the second answer", "C:\\\n/x\n", false, 65, ":> ",
       "the input ended before every question was answered"},
      {"the input ends at once", "", false, 65, "(2) No \n:> ",
       "the input ended before every question was answered"},
      {"the input ends before the UUENCODE directory",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@x\n2\n250\n7\n1\n1\n31\n1\n", false, 65, kUuencodeQuestion,
       "the input ended before every question was answered"},
      {"Ctrl-Z ends the input; later lines are not read",
       "C:\\SLBBS\nC:\\MSGS\\NETMAIL\n@vantor.example.com\n2\n250\x1a\n7\n1\n1\n31\n1\nC:\\UTILITY\n\n",
       false, 65, "(2) No \n:> ", "the input ended before every question was answered"},
      {"read-only VANTOR.CFG", kExampleInput, true, 5, kUuencodeQuestion, "run-time error 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool existing : {true, false}) {
      if (c.read_only && !existing) continue;
      SCOPED_TRACE(existing ? "with VANTOR.CFG" : "without VANTOR.CFG");
      platform::TestDir work;
      if (existing) {
        work.WriteFile("VANTOR.CFG", "old settings");
        if (c.read_only) {
          ASSERT_EQ(chmod(work.Sub("VANTOR.CFG").c_str(), 0444), 0);
        }
      }
      const ProcessResult run = RunVantorcf(work, c.input);
      EXPECT_EQ(run.exit_code, c.exit_code);
      EXPECT_TRUE(run.out.ends_with(c.out_end)) << run.out;
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
      if (existing) {
        ASSERT_EQ(work.Names(), std::vector<std::string>{"VANTOR.CFG"});
        EXPECT_EQ(work.ReadFile("VANTOR.CFG"), "old settings");
      } else {
        EXPECT_TRUE(work.Names().empty());
      }
    }
  }
}

// --config FILE writes FILE, its temporary file beside it, and leaves the
// current directory alone.
TEST(VantorcfTest, ConfigOptionWritesTheFileNamed) {
  platform::TestDir work;
  work.MakeDir("etc");
  work.MakeDir("here");
  work.WriteFile("here/VANTOR.CFG", "old settings");
  std::vector<std::string> argv = {platform::BuiltProgram("vantorcf"), "--config",
                                   work.Sub("etc/vantor.cfg")};
  const ProcessResult run = platform::RunTestProcess(argv, work.Sub("here"), kExampleInput);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(work.ReadFile("etc/vantor.cfg"), Record().bytes());
  EXPECT_EQ(work.ReadFile("here/VANTOR.CFG"), "old settings");
  EXPECT_FALSE(work.Exists("etc/VANTORCF.$$$"));
}

// Parameters that begin with "--" are options wherever they stand; they
// answer at once, ask nothing and leave VANTOR.CFG as it was. Any other
// parameter is ignored and the dialogue runs. Every case gets the example
// answers on its standard input, so a dialogue run by mistake would show.
TEST(VantorcfTest, Options) {
  const std::string help_start = "Usage: vantorcf [--config FILE]\n";
  const std::string version = "vantorcf 4.1\n";
  enum class Answer { kHelp, kVersion, kUsageError, kDialogue };
  const struct {
    const char* name;
    std::vector<std::string> params;
    Answer answer;
  } cases[] = {
      {"--help", {"--help"}, Answer::kHelp},
      {"--version", {"--version"}, Answer::kVersion},
      {"--help after another parameter", {"C:\\SLBBS", "--help"}, Answer::kHelp},
      {"the first of two options answers", {"--version", "--help"}, Answer::kVersion},
      {"--help twice", {"--help", "--help"}, Answer::kHelp},
      {"unknown option", {"--bogus"}, Answer::kUsageError},
      {"unknown option after --help", {"--help", "--bogus"}, Answer::kUsageError},
      {"unknown option before --version", {"--x", "--version"}, Answer::kUsageError},
      {"-- alone", {"--"}, Answer::kUsageError},
      {"options are lower case", {"--HELP"}, Answer::kUsageError},
      {"an option with a value", {"--help=all"}, Answer::kUsageError},
      {"another parameter is ignored", {"extra"}, Answer::kDialogue},
      {"one dash is no option of ours", {"-h"}, Answer::kDialogue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestDir work;
    work.WriteFile("VANTOR.CFG", "old settings");
    const ProcessResult run = RunVantorcf(work, kExampleInput, c.params);
    ASSERT_EQ(work.Names(), std::vector<std::string>{"VANTOR.CFG"});
    const std::string file = work.ReadFile("VANTOR.CFG");
    switch (c.answer) {
      case Answer::kHelp:
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.out.starts_with(help_start)) << run.out;
        EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
        EXPECT_EQ(run.out.find("Enter "), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(file, "old settings");
        break;
      case Answer::kVersion:
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, version);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(file, "old settings");
        break;
      case Answer::kUsageError: {
        EXPECT_EQ(run.exit_code, 64);
        EXPECT_EQ(run.out, "");
        // One line, naming the first unknown option.
        ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        std::string unknown;
        for (const std::string& p : c.params) {
          if (p.starts_with("--") && p != "--help" && p != "--version") {
            unknown = p;
            break;
          }
        }
        EXPECT_NE(run.err.find("unknown option " + unknown + " "), std::string::npos)
            << run.err;
        EXPECT_EQ(file, "old settings");
        break;
      }
      case Answer::kDialogue:
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, std::string(kTranscriptToAttachQuestion) +
                               kUuencodeQuestion + kTranscriptEnd);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(file, Record().bytes());
        break;
    }
  }
}

// Neighbours who may write the exporter's directory: whatever they plant
// at the temporary file's name, or at VANTOR.CFG, no file outside is
// written through it, and the configuration lands in a file of its own.
TEST(VantorcfTest, NothingOutsideIsWrittenThroughAPlantedName) {
  namespace fs = std::filesystem;
  enum class Plant { kLinkToVictim, kDanglingLink, kHardLink, kFifo, kDirectory };
  const std::string victim_text = "the victim's own bytes";
  for (const char* name : {"VANTORCF.$$$", "VANTOR.CFG"}) {
    for (const Plant plant : {Plant::kLinkToVictim, Plant::kDanglingLink, Plant::kHardLink,
                              Plant::kFifo, Plant::kDirectory}) {
      SCOPED_TRACE(std::string(name) + ", plant " + std::to_string(static_cast<int>(plant)));
      platform::TestDir top;
      top.MakeDir("work");
      top.MakeDir("outside");
      const std::string victim = top.Sub("outside/victim");
      const std::string missing = top.Sub("outside/not-there");
      top.WriteFile("outside/victim", victim_text);
      const std::string at = top.Sub("work/") + name;
      switch (plant) {
        case Plant::kLinkToVictim: fs::create_symlink(victim, at); break;
        case Plant::kDanglingLink: fs::create_symlink(missing, at); break;
        case Plant::kHardLink: fs::create_hard_link(victim, at); break;
        case Plant::kFifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
        case Plant::kDirectory: fs::create_directory(at); break;
      }
      const ProcessResult run = platform::RunTestProcess({platform::BuiltProgram("vantorcf")},
                                                         top.Sub("work"), kExampleInput);
      EXPECT_EQ(top.ReadFile("outside/victim"), victim_text);
      EXPECT_FALSE(fs::exists(missing));
      if (plant == Plant::kDirectory) {
        EXPECT_NE(run.exit_code, 0);
        continue;
      }
      EXPECT_EQ(run.exit_code, 0) << run.err;
      // The new file's name is in lower case unless one was there.
      std::string written;
      for (const auto& e : fs::directory_iterator(top.Sub("work"))) {
        std::string n = e.path().filename().string();
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (n == "VANTOR.CFG") written = e.path().string();
        EXPECT_NE(n, "VANTORCF.$$$") << "the temporary file is left";
      }
      ASSERT_NE(written, "");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
      EXPECT_EQ(top.ReadFile("work/" + fs::path(written).filename().string()), Record().bytes());
    }
  }
}

}  // namespace
}  // namespace vantor::configure
