#include "exporter/dry_run.h"

#include <algorithm>
#include <set>
#include <vector>

#include "exporter/attachment.h"
#include "exporter/export_journal.h"
#include "sharedio/journal.h"
#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "exporter/run_report.h"
#include "host/header_index.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/scratch_names.h"
#include "msgstore/stored_msg_header.h"
#include "platform/env.h"
#include "platform/held_console.h"
#include "platform/interrupts.h"
#include "platform/path_map.h"
#include "platform/read_only_env.h"
#include "util/names.h"

namespace vantor::exporter {

bool DryRun = false;
int32_t WouldExportCount = 0;
int32_t WouldStayCount = 0;

namespace {

using platform::CurrentEnv;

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

// Why a message stays, as the real run would say it, and what that means
// for the exit status; an empty why: it does not stay.
struct Verdict {
  std::string why;
  Trouble trouble = Trouble::kNeedsSysop;
  // A reason of the installation's, not of the message's: said once.
  struct SharedProblem* shared = nullptr;
};

// A reason that keeps every message it touches in the base (no netmail
// directory, no UUENCODE): one line, with the messages it holds back
// counted, whether or not any waits.
struct SharedProblem {
  Verdict verdict;
  int32_t held = 0;
  const char* idle = "";  // its line's beginning when it holds none back
};

// Why no netmail could be written at all, in the real run's words: the
// netmail directory must be there, and this user must be able to make
// files in it.
Verdict NetmailProblem(const std::string& dir) {
  Status s = CurrentEnv()->CheckAccess(dir.empty() ? "." : dir, platform::kMayCreateIn);
  if (s == kFileNotFound) s = kPathNotFound;  // as the store's write finds it
  if (s == kOk) return {};
  return {WriteFailure(s), Trouble::kNoOutput};
}

// What an interrupted run left: its journal beside the base, the netmail
// files it had not yet numbered, and the attachment's encoding. A run's
// scratch netmail file has a name of this installation's own (see
// PrepareSteps); the next run takes up only that one, the journal's.
// Answers the messages a whole journal will finish.
std::set<int32_t> ReportLeftovers(const std::string& netmail_dir) {
  std::set<int32_t> finished;
  std::string journal_dir, journal_name;
  platform::SplitDosPath(JournalPathFor(host::CurrentBase.HeaderFile.File.path), &journal_dir,
                         &journal_name);
  std::vector<std::string> journals;
  const std::string prefix = "   Left by an interrupted run: ";
  // A run's journal file stays between its steps, marked as holding none:
  // only a whole journal is a step to finish.
  for (const std::string& name : FilesMatching(journal_dir, journal_name)) {
    std::vector<uint8_t> bytes;
    sharedio::JournalRecord record;
    sharedio::JournalPosition position;
    const sharedio::JournalState state =
        sharedio::ReadJournalFile(journal_dir + name, &bytes) == kOk
            ? sharedio::DecodeJournalFile(bytes, &record, &position)
            : sharedio::JournalState::kNone;
    if (state == sharedio::JournalState::kWhole) {
      journals.push_back(name);
      const std::string shown = util::PrintablePath(journal_dir + name);
      NewsLine(prefix + shown + "; the next run finishes its export.");
      for (const sharedio::JournalGroup& g : record.groups) {
        if (!finished.insert(g.key).second) continue;
        NewsLine("   Message " + std::to_string(g.key) +
                 " was being exported when that run stopped; the next run finishes it with the "
                 "journal, and its netmail goes out once.");
      }
      if (!record.groups.empty()) {
        NewsLine("   Do not remove " + shown +
                 ": without it the next run would export " +
                 (record.groups.size() == 1 ? "that message" : "those messages") +
                 " again, and the netmail would go out twice.");
      }
    } else if (state == sharedio::JournalState::kOtherFormat) {
      journals.push_back(name);
      NewsLine(prefix + util::PrintablePath(journal_dir + name) +
               ", which is of another format; the next run leaves it alone and skips the scan.");
    } else {
      NewsLine(prefix + util::PrintablePath(journal_dir + name) + ", which holds no whole journal; the next run removes it.");
    }
  }
  for (const std::string& name : FilesMatching(netmail_dir, msgstore::kScratchPattern)) {
    std::string fate;
    const std::string& stem = RunNumbering.scratchStem;
    const bool ours = msgstore::ScratchSlot(stem, name) >= 0 ||
                      platform::EqualsIgnoringCase(name, msgstore::ProbeName(stem, 0)) ||
                      platform::EqualsIgnoringCase(name, msgstore::ProbeName(stem, 1));
    if (!ours) {
      fate = "; not this BBS's scratch name, so the next run leaves it.";
    } else if (journals.empty()) {
      fate = "; the next run removes it.";
    } else {
      fate = "; the next run finishes it with the journal.";
    }
    NewsLine(prefix + util::PrintablePath(netmail_dir + name) + fate);
  }
  for (const std::string& name : FilesMatching("", kUuencodeOutput)) {
    platform::FileInfo info;
    const bool ours = CurrentEnv()->Stat(name, false, &info) == kOk && info.OwnRegularFile();
    NewsLine(prefix + util::PrintablePath(name) + (ours ? "; the next run removes it."
                                   : "; not a file of this user's, so the next run leaves it."));
  }
  return finished;
}

// The attachment's part of a message's line, and why it keeps the message
// in the base, by the export's own checks. The encoded lines are not made:
// as uuencode writes four characters for every three bytes, a file is
// known not to fit when four thirds of its size exceed the room the text
// leaves.
Verdict CheckAttachment(const host::MessageHeader& h, int32_t text_end, SharedProblem* encoder,
                        std::string* part) {
  const std::string name = h.AttachName();
  if (name.empty()) return {};
  *part = ", attachment " + util::PrintableName(name);
  const bool sent = LoadedConfig.AttachEnabled != 0;
  AttachedFile file;
  Verdict v;
  const Status end = CheckAttachedFile(name, &file, &v.why);
  if (file.info.kind == platform::FileInfo::Kind::kRegular) {
    *part += " (" + std::to_string(file.info.size) + " bytes)";
  }
  if (!sent) {
    *part += " not sent: attachments are off";
    return {};
  }
  if (end != kOk) return v;
  if (!encoder->verdict.why.empty()) return encoder->verdict;
  // Two separator lines, then at least the encoded bytes.
  const int64_t least = 4 + (file.info.size + 2) / 3 * 4;
  if (text_end + least > msgstore::kMsgBufferSize) {
    return {"its text and attachment do not fit into one netmail message"};
  }
  return {};
}

// One outbound message: what the export would do with it. The conversion
// is prepared as the export prepares it, only without the attached file,
// which PrepareExport would run UUENCODE for; the store it builds in
// memory is dropped unwritten.
void DryRunMessage(const host::MessageHeader& h, SharedProblem* netmail, SharedProblem* encoder) {
  host::MessageHeader plain = h;
  plain.SetAttachName("");
  PreparedExport prepared;
  Verdict verdict;
  const Status end = PrepareExport(plain, &prepared, &verdict.why);
  int32_t text_end = 0;
  if (prepared.store) {
    text_end = prepared.store->GetTextPosition();
    prepared.store->CloseStore();
    prepared.store.reset();
  }
  std::string attachment;
  const Verdict attachment_verdict = CheckAttachment(h, text_end, encoder, &attachment);
  if (end == kOk) {
    verdict = !attachment_verdict.why.empty() ? attachment_verdict : netmail->verdict;
  } else {
    if (end == kEncodingFailed) verdict.trouble = Trouble::kNoOutput;
    if (verdict.why.empty()) verdict.why = "it cannot be converted";
  }

  std::string fields = "from " + util::PrintableName(h.FromName());
  fields += prepared.lines.empty() ? ", no address"
                                   : " to " + util::PrintableName(prepared.lines.front());
  fields += ", subject \"" + util::PrintableName(h.Subject()) + "\"" + attachment;
  const std::string number = "   Message " + std::to_string(h.MsgNumber());
  if (verdict.why.empty()) {
    ++WouldExportCount;
    NewsLine(number + " would be exported: " + fields + ".");
  } else if (verdict.shared != nullptr) {
    ++WouldStayCount;
    NoteTrouble(verdict.trouble);
    ++verdict.shared->held;
  } else {
    ++WouldStayCount;
    NoteTrouble(verdict.trouble);
    NewsLine(number + " would stay in the base: " + fields + "; " + verdict.why + ".");
  }
}

}  // namespace

void StartDryRun() {
  WouldExportCount = 0;
  WouldStayCount = 0;
  platform::UseForTheRun(new platform::ReadOnlyEnv(CurrentEnv()));
}

void DryRunScan() {
  const std::string netmail_dir = NetmailDirectory();
  const std::set<int32_t> finished = ReportLeftovers(netmail_dir);
  // What the installation lacks is looked at whether or not mail waits.
  SharedProblem netmail;
  netmail.idle = "No message waits, but a run could export none";
  netmail.verdict = NetmailProblem(netmail_dir);
  netmail.verdict.shared = &netmail;
  SharedProblem encoder;
  encoder.idle = "No message with an attached file waits, but a run could send no attachment";
  if (LoadedConfig.AttachEnabled != 0 && CheckEncoder(&encoder.verdict.why) != kOk) {
    encoder.verdict.trouble = Trouble::kNoOutput;
    encoder.verdict.shared = &encoder;
  }
  // The messages the export's scan visits, in its order; those the journal
  // finishes are the journal's.
  ForEachOutbound([&](const host::MessageHeader& h) {
    if (finished.count(h.MsgNumber()) == 0) DryRunMessage(h, &netmail, &encoder);
    return true;
  });
  for (const SharedProblem* p : {&encoder, &netmail}) {
    if (p->verdict.why.empty()) continue;
    if (p->held == 0) {
      NewsLine(std::string("   ") + p->idle + ": " + p->verdict.why + ".");
    } else {
      NewsLine("   " + std::to_string(p->held) + (p->held == 1 ? " message" : " messages") +
               " would stay in the base: " + p->verdict.why + ".");
    }
  }
}

void ShowDryRunSummary() {
  RoutineLine("   Dry run: " + std::to_string(WouldExportCount) +
       (WouldExportCount == 1 ? " message" : " messages") + " would be exported, " +
       std::to_string(WouldStayCount) + " would stay; nothing was changed.");
  RoutineLine("");
}

}  // namespace vantor::exporter
