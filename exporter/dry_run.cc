#include "exporter/dry_run.h"

#include <algorithm>
#include <vector>

#include "exporter/export_journal.h"
#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "host/header_index.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/stored_msg_header.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"

namespace vantor::exporter {

bool DryRun = false;
bool Quiet = false;
int32_t WouldExportCount = 0;
int32_t WouldStayCount = 0;

namespace {

using platform::CurrentEnv;

void Line(const std::string& text) { CurrentEnv()->ConsoleWrite(text + "\n"); }

// --- The dry run -------------------------------------------------------------

// Refuses every call that would change a file or start a program; reading,
// searching and the locks of reading go through.
class ReadOnlyEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Status Create(const std::string&, platform::Handle*) override { return kAccessDenied; }
  Status CreateNew(const std::string&, platform::Handle*) override { return kAccessDenied; }
  Status Write(platform::Handle, const void*, uint32_t, uint32_t* put) override {
    if (put != nullptr) *put = 0;
    return kAccessDenied;
  }
  Status SetFileTime(platform::Handle, uint32_t) override { return kAccessDenied; }
  Status Erase(const std::string&) override { return kAccessDenied; }
  Status Rename(const std::string&, const std::string&) override { return kAccessDenied; }
  Status RenameNew(const std::string&, const std::string&) override { return kAccessDenied; }
  Status RunProgram(const std::string&, const std::vector<std::string>&, int*) override {
    return kAccessDenied;
  }
  Status RunProgramFor(const std::string&, const std::vector<std::string>&, uint32_t, int*,
                       RunEnd*) override {
    return kAccessDenied;
  }
};

// The lines of a dry run that the sysop should read.
void ReportLine(const std::string& text) {
  Line(text);
  NoteMessageReport();
}

// The names on disk of the files in dir (a DOS directory with its
// separator, or empty for the current one) that match pattern, in any
// case, sorted.
std::vector<std::string> FilesMatching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  platform::Env* env = CurrentEnv();
  platform::DirSearch search;
  platform::DirEntry e;
  for (Status s = env->FindFirst(dir + pattern, platform::kAttrHidden | platform::kAttrSystem,
                                 &search, &e);
       s == kOk; s = env->FindNext(&search, &e)) {
    if ((e.attributes & platform::kAttrDirectory) == 0) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Why no netmail could be written at all; empty when the directory is there.
std::string NetmailProblem(const std::string& dir) {
  platform::DirSearch search;
  platform::DirEntry e;
  const Status s =
      CurrentEnv()->FindFirst(dir + "*.*", platform::kAttrDirectory | platform::kAttrHidden,
                              &search, &e);
  if (s == kOk || s == kNoMoreFiles) return "";
  return "the netmail directory " + LoadedConfig.NetmailPath + " cannot be found (" +
         DescribeStatus(s) + ")";
}

// What an interrupted run left: its journal beside the base, the netmail
// files it had not yet numbered, and the attachment's encoding. A run's
// scratch netmail file has a name of this installation's own (see
// PrepareSteps); the next run takes up only that one, the journal's.
void ReportLeftovers(const std::string& netmail_dir) {
  std::string journal_dir, journal_name;
  platform::SplitDosPath(JournalPathFor(host::CurrentBase.HeaderFile.File.path), &journal_dir,
                         &journal_name);
  std::vector<std::string> journals;
  const std::string prefix = "   Left by an interrupted run: ";
  // A run's journal file stays between its steps, marked as holding none:
  // only a whole journal is a step to finish.
  for (const std::string& name : FilesMatching(journal_dir, journal_name)) {
    std::vector<uint8_t> bytes;
    Journal j;
    if (ReadJournalFile(journal_dir + name, &bytes) == kOk && DecodeJournal(bytes, &j)) {
      journals.push_back(name);
      ReportLine(prefix + journal_dir + name + "; the next run finishes its export.");
    } else {
      ReportLine(prefix + journal_dir + name + ", which holds no whole journal; the next run removes it.");
    }
  }
  for (const std::string& name : FilesMatching(netmail_dir, "VT*.TMP")) {
    std::string fate;
    if (!platform::EqualsIgnoringCase(name, RunNumbering.scratchName)) {
      fate = "; not this BBS's scratch name, so the next run leaves it.";
    } else if (journals.empty()) {
      fate = "; the next run removes it.";
    } else {
      fate = "; the next run finishes it with the journal.";
    }
    ReportLine(prefix + netmail_dir + name + fate);
  }
  for (const std::string& name : FilesMatching("", kUuencodeOutput)) {
    ReportLine(prefix + name + "; the next run removes it.");
  }
}

// The attachment's part of a message's line, and why it keeps the message
// in the base (empty when it does not). The encoded lines are not made: as
// uuencode writes four characters for every three bytes, a file is known
// not to fit when four thirds of its size exceed the room the text leaves.
std::string CheckAttachment(const host::MessageHeader& h, int32_t text_end, std::string* part) {
  const std::string name = h.AttachName();
  if (name.empty()) return "";
  *part = ", attachment " + host::PrintableName(name);
  const bool sent = LoadedConfig.AttachEnabled != 0;
  if (!host::IsPlainFileName(name)) {
    if (!sent) *part += " not sent: attachments are off";
    return sent ? "its attached file name \"" + host::PrintableName(name) +
                      "\" is not a plain file name"
                : "";
  }
  platform::Env* env = CurrentEnv();
  const std::string path = host::AttachDir() + name;
  std::string host_path;
  platform::Handle handle = platform::kNoHandle;
  int64_t size = -1;
  Status s = platform::MapPath(env, path, platform::PathUse::kExisting, &host_path);
  if (s == kOk) s = env->Open(path, platform::kModeReadDenyNone, &handle);
  if (s == kOk) {
    s = env->FileSize(handle, &size);
    env->Close(handle);
  }
  if (s == kOk) *part += " (" + std::to_string(size) + " bytes)";
  if (!sent) {
    *part += " not sent: attachments are off";
    return "";
  }
  if (s != kOk) return "its attached file " + path + " cannot be read (" + DescribeStatus(s) + ")";
  // Two separator lines, then at least the encoded bytes.
  const int64_t least = 4 + (size + 2) / 3 * 4;
  if (text_end + least > msgstore::kMsgBufferSize) {
    return "its text and attachment do not fit into one netmail message";
  }
  return "";
}

// One outbound message: what the export would do with it. The conversion
// is prepared as the export prepares it, only without the attached file,
// which PrepareExport would run UUENCODE for; the store it builds in
// memory is dropped unwritten.
void DryRunMessage(const host::MessageHeader& h, const std::string& netmail_problem) {
  host::MessageHeader plain = h;
  plain.SetAttachName("");
  PreparedExport prepared;
  std::string why;
  const bool ready = PrepareExport(plain, &prepared, &why) == PrepareEnd::kReady;
  int32_t text_end = 0;
  if (prepared.store) {
    text_end = prepared.store->GetTextPosition();
    prepared.store->CloseStore();
    prepared.store.reset();
  }
  std::string attachment;
  const std::string attachment_why = CheckAttachment(h, text_end, &attachment);
  if (ready) {
    why = !attachment_why.empty() ? attachment_why : netmail_problem;
  } else if (why.empty()) {
    why = "it cannot be converted";
  }

  std::string fields = "from " + host::PrintableName(h.FromName());
  fields += prepared.lines.empty() ? ", no address"
                                   : " to " + host::PrintableName(prepared.lines.front());
  fields += ", subject \"" + host::PrintableName(h.Subject()) + "\"" + attachment;
  const std::string number = "   Message " + std::to_string(h.MsgNumber());
  if (why.empty()) {
    ++WouldExportCount;
    ReportLine(number + " would be exported: " + fields + ".");
  } else {
    ++WouldStayCount;
    ReportLine(number + " would stay in the base: " + fields + "; " + why + ".");
  }
}

// --- Quiet -------------------------------------------------------------------

// Holds the console's output in the order it came, colours and clears
// included, until the program ends.
class HeldConsoleEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;

  void ConsoleWrite(const std::string& text) override {
    if (released_) return target()->ConsoleWrite(text);
    held_.push_back({Op::kWrite, text, 0});
  }
  void ConsoleClear() override {
    if (released_) return target()->ConsoleClear();
    held_.push_back({Op::kClear, "", 0});
  }
  void ConsoleSetColor(uint8_t color) override {
    if (released_) return target()->ConsoleSetColor(color);
    held_.push_back({Op::kColor, "", color});
  }

  // To standard output, as it would have gone there.
  void Release() {
    for (const Held& h : held_) {
      switch (h.op) {
        case Op::kWrite: target()->ConsoleWrite(h.text); break;
        case Op::kClear: target()->ConsoleClear(); break;
        case Op::kColor: target()->ConsoleSetColor(h.color); break;
      }
    }
    Done();
  }
  // The text alone, line by line, to standard error.
  void ReleaseToErrors() {
    std::string text;
    for (const Held& h : held_) {
      if (h.op == Op::kWrite) text += h.text;
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      target()->ErrorLine(text.substr(start, end - start));
      start = end + 1;
    }
    Done();
  }
  void Drop() { Done(); }

 private:
  enum class Op { kWrite, kClear, kColor };
  struct Held {
    Op op;
    std::string text;
    uint8_t color;
  };
  void Done() {
    held_.clear();
    released_ = true;
  }

  std::vector<Held> held_;
  bool released_ = false;
};

HeldConsoleEnv* held_console = nullptr;
bool something_to_read = false;

void EndQuiet() {
  const int status = platform::EndingStatus();
  const int signal = platform::TerminationSignal();
  const bool stopped = signal != 0 && status == 128 + signal;
  if (status != kExitNormal && status != kExitBusy && !stopped) {
    held_console->ReleaseToErrors();
  } else if (ExportCount > 0 || something_to_read) {
    held_console->Release();
  } else {
    held_console->Drop();
  }
}

// Puts env in the place of the current Env for the rest of the program.
void UseForTheRun(platform::Env* env) {
  // Never destroyed: exit actions still print through it.
  static std::vector<platform::ScopedEnv*>* scopes = new std::vector<platform::ScopedEnv*>;
  scopes->push_back(new platform::ScopedEnv(env));
}

}  // namespace

void StartDryRun() {
  WouldExportCount = 0;
  WouldStayCount = 0;
  UseForTheRun(new ReadOnlyEnv(CurrentEnv()));
}

void DryRunScan() {
  const std::string netmail_dir = NetmailDirectory();
  ReportLeftovers(netmail_dir);
  const std::string netmail_problem = NetmailProblem(netmail_dir);
  // The messages the export's scan visits, in its order.
  ForEachOutbound([&](const host::MessageHeader& h) {
    DryRunMessage(h, netmail_problem);
    return true;
  });
}

void ShowDryRunSummary() {
  Line("   Dry run: " + std::to_string(WouldExportCount) +
       (WouldExportCount == 1 ? " message" : " messages") + " would be exported, " +
       std::to_string(WouldStayCount) + " would stay; nothing was changed.");
  Line("");
}

void StartQuiet() {
  something_to_read = false;
  held_console = new HeldConsoleEnv(CurrentEnv());
  UseForTheRun(held_console);
  platform::InstallExitAction(EndQuiet);
}

void NoteMessageReport() { something_to_read = true; }

}  // namespace vantor::exporter
