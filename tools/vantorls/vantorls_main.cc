// vantorls: the reader of a netmail directory.
//   vantorls DIR              one line per message, in number order
//   vantorls DIR N            message N: its header, then its text
//   vantorls --to NAME DIR    only the unreceived messages addressed to NAME
// List lines are tab-separated: number, from, to, subject, date, time,
// origin, destination, attribute word (four hex digits).
// Exit status 1 after any error; a message that cannot be read is reported
// on standard error and left out of a list.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "util/version.h"
#include "msgstore/fido_msg_dir.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "util/fido_address.h"
#include "util/numbers.h"

namespace {

using vantor::msgstore::FidoMsgDir;
using vantor::msgstore::MsgStore;
namespace platform = vantor::platform;

constexpr int kExitError = 1;

void Out(const std::string& text) { platform::CurrentEnv()->ConsoleWrite(text); }

int Fail(const std::string& message) {
  platform::CurrentEnv()->ErrorLine("vantorls: " + message);
  return kExitError;
}

int Usage() {
  return Fail("usage: vantorls [--to NAME] DIR [N]  (vantorls --help tells more)");
}

const char kHelp[] =
    "Usage: vantorls DIR              list the netmail messages of DIR\n"
    "       vantorls DIR N            show message N: its header, then its text\n"
    "       vantorls --to NAME DIR    list the unreceived messages addressed to NAME\n"
    "       vantorls --help | --version\n"
    "List lines are tab-separated: number, from, to, subject, date, time, origin,\n"
    "destination, attribute word (four hex digits). DIR may be a DOS path with a\n"
    "drive letter (see VANTOR_DRIVE_X). Exit status 0, or 1 after any error.\n";

// A header text on one line: control characters (a tab, a stray CR)
// would break the line or the fields apart.
std::string Field(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// A text line as a terminal can show it: the ^A of a control line as "@",
// the other control characters (but TAB and LF) as ^X, so that no escape
// sequence in a message reaches the terminal.
std::string Visible(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == vantor::msgstore::kCtrlA) {
      out += '@';
    } else if ((c < 0x20 && ch != '\t' && ch != '\n') || c == 0x7F) {
      out += '^';
      out += static_cast<char>(c == 0x7F ? '?' : c + 0x40);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Hex4(uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

std::string AttributeNames(uint16_t word) {
  static const char* const kNames[16] = {
      "Private", "Crash", "Received", "Sent", "FileAttached", "InTransit",
      "Orphan", "KillSent", "Local", "HoldForPickup", "Reserved",
      "FileRequest", "ReceiptRequest", "IsReceipt", "AuditRequest",
      "FileUpdateRequest"};
  std::string names;
  for (int bit = 0; bit < 16; ++bit) {
    if (word & (1u << bit)) names += std::string(" ") + kNames[bit];
  }
  return names;
}

uint16_t Attributes(MsgStore& store) {
  return store.HeaderWord(vantor::msgstore::kAttributeOffset);
}

void ListLine(MsgStore& store) {
  Out(std::to_string(store.GetMessageNumber()) + "\t" +
      Field(store.GetFromName()) + "\t" + Field(store.GetToName()) + "\t" +
      Field(store.GetSubject()) + "\t" + Field(store.GetDateText()) + "\t" +
      Field(store.GetTimeText()) + "\t" +
      vantor::util::FormatFidoAddress(store.GetOrigAddress()) + "\t" +
      vantor::util::FormatFidoAddress(store.GetDestAddress()) + "\t" +
      Hex4(Attributes(store)) + "\n");
}

void Show(MsgStore& store) {
  const uint16_t attr = Attributes(store);
  Out("Message: " + std::to_string(store.GetMessageNumber()) + "\n");
  Out("From:    " + Field(store.GetFromName()) + "\n");
  Out("To:      " + Field(store.GetToName()) + "\n");
  Out("Subject: " + Field(store.GetSubject()) + "\n");
  Out("Date:    " + Field(store.GetDateText()) + " " +
      Field(store.GetTimeText()) + "\n");
  Out("Orig:    " + vantor::util::FormatFidoAddress(store.GetOrigAddress()) + "\n");
  Out("Dest:    " + vantor::util::FormatFidoAddress(store.GetDestAddress()) + "\n");
  Out("Attr:    " + Hex4(attr) + AttributeNames(attr) + "\n");
  Out("\n");
  // Each line as stored, however long: a CR ends it, and an LF right
  // after a CR belongs to that line end.
  std::string line;
  bool after_cr = false;
  for (;;) {
    const char c = store.NextTextChar();
    if (store.TextExhausted()) break;
    if (c == '\r') {
      Out(Visible(line) + "\n");
      line.clear();
      after_cr = true;
      continue;
    }
    if (!(c == '\n' && after_cr)) line.push_back(c);
    after_cr = false;
  }
  if (!line.empty()) Out(Visible(line) + "\n");
}

// True when the last ReadCurrent succeeded; otherwise an error line.
bool ReportedReadResult(FidoMsgDir& store, const std::string& dir) {
  const vantor::Status s = store.ReadResult();
  if (s == vantor::kOk) return true;
  const std::string number = std::to_string(store.GetMessageNumber());
  if (s == vantor::msgstore::NoMessageCode) {
    Fail("no message " + number + " in " + dir);
  } else {
    Fail("cannot read message " + number + ": " + vantor::DescribeStatus(s));
  }
  return false;
}

// Reads the current message; false, after an error line, when it could
// not be read (gone since the search, a name that reads as the number but
// is not its file name, or a file that another program keeps locked), so
// that no unread message is shown as an empty one.
bool ReadOrReport(FidoMsgDir& store, const std::string& dir) {
  store.ReadCurrent();
  return ReportedReadResult(store, dir);
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramName("vantorls");
  std::vector<std::string> args;
  std::string to_name;
  bool by_name = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      Out(kHelp);
      return 0;
    }
    if (arg == "--version") {
      Out(std::string("vantorls ") + vantor::util::kVersion + "\n");
      return 0;
    }
    if (arg == "--to") {
      if (by_name || i + 1 >= argc) return Usage();
      by_name = true;
      to_name = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      Fail("unknown option " + arg);
      return Usage();
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty() || args.size() > 2 || (by_name && args.size() != 1)) {
    return Usage();
  }

  const std::string& dir = args[0];
  if (dir.size() > vantor::msgstore::kMaxDirectoryLength) {
    return Fail("directory name longer than " +
                std::to_string(vantor::msgstore::kMaxDirectoryLength) +
                " characters: " + dir);
  }
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '\\') pattern += '\\';
  platform::DirSearch search;
  platform::DirEntry entry;
  const vantor::Status s = platform::CurrentEnv()->FindFirst(
      pattern + "*.*", vantor::msgstore::kMsgSearchAttributes, &search, &entry);
  if (s != vantor::kOk && s != vantor::kNoMoreFiles) {
    return Fail("cannot read directory " + dir + ": " + vantor::DescribeStatus(s));
  }

  FidoMsgDir store;
  store.SetDirectory(dir);

  if (args.size() == 2) {
    int32_t number = 0;
    if (!vantor::util::ParseLong(args[1], &number) || number < 1) {
      return Fail("not a message number: " + args[1]);
    }
    store.SetLocation(number);
    if (!ReadOrReport(store, dir)) return kExitError;
    Show(store);
    return 0;
  }

  // Messages that cannot be read are reported and left out; the others
  // are still listed, and the run ends with status 1.
  int status = 0;
  if (by_name) {
    for (store.StartAddresseeSearch(to_name, to_name); store.AddresseeFound();
         store.ContinueAddresseeSearch()) {
      // Only an empty NAME matches a message that could not be read.
      if (!ReportedReadResult(store, dir)) {
        status = kExitError;
        continue;
      }
      ListLine(store);
    }
    return status;
  }

  // The message numbers, taken from one search as the store's seeks take
  // them. Seeking from each message to the next would search the whole
  // directory once per message, which a folder of thousands cannot afford.
  std::vector<int32_t> numbers;
  platform::DirSearch messages;
  for (vantor::Status found = platform::CurrentEnv()->FindFirst(
           pattern + "*.MSG", vantor::msgstore::kMsgSearchAttributes, &messages, &entry);
       found == vantor::kOk; found = platform::CurrentEnv()->FindNext(&messages, &entry)) {
    int32_t number = 0;
    if (vantor::util::ParseLong(entry.name.substr(0, entry.name.find('.')), &number) &&
        number >= 1) {
      numbers.push_back(number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (int32_t number : numbers) {
    store.SetLocation(number);
    if (!ReadOrReport(store, dir)) {
      status = kExitError;
      continue;
    }
    ListLine(store);
  }
  return status;
}
