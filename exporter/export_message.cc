#include "exporter/export_message.h"

#include <algorithm>

#include "exporter/exporter_run.h"
#include "host/host_config.h"
#include "host/message_delete.h"
#include "host/message_text.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "util/packed_date.h"
#include "util/text.h"
#include "util/names.h"

namespace vantor::exporter {

std::vector<std::string> ExportParameters;

namespace {

std::string Describe(Status s) { return DescribeStatus(s); }

constexpr char kCtrlA = 1;
constexpr char kCR = 13;
constexpr size_t kMaxLine = 255;
// More than the store's text buffer holds: such a file can never fit.
constexpr int64_t kMaxUuencodeOutput = 64 * 1024;

std::string Tagline() {
  return std::string(" -= ") + kProgramTitle + "  " + kMakersNotice + " =- ";
}

bool IsTearLine(const std::string& part) {
  return part == "---" || part.rfind("--- ", 0) == 0;
}

// Reads VANTOR.TMP into lines of at most 255 characters.
PrepareEnd ReadUuencodeOutput(std::vector<std::string>* lines, std::string* why) {
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h;
  Status s = env->Open(kUuencodeOutput, platform::kModeReadDenyNone, &h);
  if (s != kOk) {
    *why = "UUENCODE wrote no " + std::string(kUuencodeOutput);
    return PrepareEnd::kNoOutput;
  }
  int64_t size = 0;
  s = env->FileSize(h, &size);
  std::string data;
  if (s == kOk && size > kMaxUuencodeOutput) {
    env->Close(h);
    *why = "its attachment does not fit into one netmail message";
    return PrepareEnd::kRefused;
  }
  if (s == kOk) {
    data.resize(static_cast<size_t>(size));
    s = size > 0 ? platform::ReadExact(env, h, data.data(), static_cast<uint32_t>(size)) : kOk;
  }
  env->Close(h);
  if (s != kOk) {
    *why = std::string(kUuencodeOutput) + " could not be read (" + Describe(s) + ")";
    return PrepareEnd::kNoOutput;
  }
  if (data.empty()) {
    *why = "UUENCODE wrote an empty " + std::string(kUuencodeOutput);
    return PrepareEnd::kNoOutput;
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A longer line would be cut, and the attachment with it.
    if (line.size() > kMaxLine) {
      *why = "UUENCODE wrote a line longer than 255 characters";
      return PrepareEnd::kRefused;
    }
    lines->push_back(line);
    start = end + 1;
  }
  return PrepareEnd::kReady;
}

// Erases VANTOR.TMP; false when a file is left that could be taken for
// another message's attachment.
bool RemoveUuencodeOutput() {
  Status s = platform::CurrentEnv()->Erase(kUuencodeOutput);
  return s == kOk || s == kFileNotFound;
}

// The attachment step, before the base is held: the uuencoded lines of the
// header's attached file.
PrepareEnd EncodeAttachment(const host::MessageHeader& header, std::vector<std::string>* lines,
                            int64_t* size, std::string* why) {
  platform::Env* env = platform::CurrentEnv();
  const std::string name = header.AttachName();
  // The name comes from a header that a caller of the BBS can influence;
  // only a plain name inside the attachment directory is read.
  if (!util::IsPlainFileName(name)) {
    *why = "its attached file name \"" + util::PrintableName(name) + "\" is not a plain file name";
    return PrepareEnd::kRefused;
  }
  const std::string path = host::AttachDir() + name;
  std::string host_path;
  platform::Handle h;
  Status s = platform::MapPath(env, path, platform::PathUse::kExisting, &host_path);
  if (s == kOk) s = env->Open(path, platform::kModeReadDenyNone, &h);
  if (s != kOk) {
    *why = "its attached file " + path + " cannot be read (" + Describe(s) + ")";
    return PrepareEnd::kRefused;
  }
  env->FileSize(h, size);
  env->Close(h);

  // A file left by an earlier run that was stopped must never be attached
  // to this message.
  if (!RemoveUuencodeOutput()) {
    *why = std::string("a ") + kUuencodeOutput + " left from an earlier run cannot be removed";
    return PrepareEnd::kNoOutput;
  }
  const std::string program = UuencodeProgram();
  int code = 0;
  platform::Env::RunEnd end = platform::Env::RunEnd::kExited;
  s = env->RunProgramFor(program, {"-s", host_path, kUuencodeOutput}, kUuencodeSeconds, &code,
                         &end);
  PrepareEnd result = PrepareEnd::kNoOutput;
  if (s != kOk) {
    *why = "the UUENCODE program " + program + " could not be started (" + Describe(s) + ")";
  } else if (end == platform::Env::RunEnd::kInterrupted) {
    *why = "the run was asked to stop while UUENCODE was running";
    result = PrepareEnd::kInterrupted;
  } else if (end == platform::Env::RunEnd::kTimedOut) {
    *why = "UUENCODE ran longer than a minute and was stopped";
  } else if (code != 0) {
    *why = "UUENCODE failed (exit status " + std::to_string(code) + ")";
  } else {
    result = ReadUuencodeOutput(lines, why);
  }
  RemoveUuencodeOutput();
  return result;
}

}  // namespace

std::string UuencodeProgram() { return LoadedConfig.UuencodePath + "\\UUENCODE"; }

std::string RecipientName(bool* unknown) {
  if (unknown != nullptr) *unknown = false;
  if (ExportParameters.empty()) return "UUCP";
  const std::string& first = ExportParameters.front();
  if (util::UpperCopy(first.substr(0, 2)) == "-T") {
    // The third character, whatever it is, separates the name.
    return first.size() > 3 ? first.substr(3) : "";
  }
  if (unknown != nullptr) *unknown = true;
  return "UUCP";
}

std::string ReplyAddress(const std::string& fromName, const std::string& domain) {
  std::string name = util::LowerCopy(fromName);
  const size_t blank = name.find(' ');
  if (blank != std::string::npos) name[blank] = '.';
  return name + domain;
}

std::string SafeBodyText(const std::string& text, bool at_line_start) {
  std::string out = text;
  std::replace(out.begin(), out.end(), kCtrlA, '@');
  size_t start = 0;
  bool line_start = at_line_start;
  for (;;) {
    const size_t cr = out.find(kCR, start);
    const size_t end = cr == std::string::npos ? out.size() : cr;
    if (line_start && IsTearLine(out.substr(start, end - start))) out.replace(start, 3, "-+-");
    if (cr == std::string::npos) break;
    start = cr + 1;
    line_start = true;
  }
  return out;
}

PrepareEnd PrepareExport(const host::MessageHeader& header, PreparedExport* out,
                         std::string* why) {
  std::unique_ptr<host::LineList> list;
  host::ReadMessageLines(header.FirstTextBlock(), list, true, header.MsgNumber());
  out->lines = list->lines;
  if (out->lines.empty()) {
    *why = "it has no text, so no Internet address";
    return PrepareEnd::kRefused;
  }

  std::vector<std::string> attachment;
  if (!header.AttachName().empty() && LoadedConfig.AttachEnabled != 0) {
    const PrepareEnd end = EncodeAttachment(header, &attachment, &out->attachment_size, why);
    if (end != PrepareEnd::kReady) return end;
    out->attachment = header.AttachName();
  }

  auto store = std::make_unique<msgstore::FidoMsgDir>();
  msgstore::MsgStore& s = *store;
  s.SetDirectory(LoadedConfig.NetmailPath);
  const Status opened = s.OpenStore();
  if (opened != kOk) {
    s.CloseStore();
    *why = "the netmail store could not be opened (" + Describe(opened) + ")";
    return PrepareEnd::kNoOutput;
  }
  s.SpareSetting1(2);
  s.StartNewMessage();
  s.SetFromName(header.FromName());
  s.SetToName(RecipientName());
  s.SetSubject(header.Subject());
  s.SetDestAddress(GatewayAddress);
  s.SetOrigAddress(OwnAddress);
  s.SetLocalFlag(true);
  s.SetPrivateFlag(true);
  s.SetKillSentFlag(true);
  s.SetCrashFlag(false);
  s.SetDateText(util::PackedDateText(util::PackedNow()));
  s.SetTimeText(util::PackedTimeText(util::PackedNow()));
  s.SpareSetting2(0);
  s.SetReplyTo(0);

  // The store drops silently what does not fit; the position it reaches
  // tells whether every byte went in.
  int64_t expected = s.GetTextPosition();
  auto append = [&](const std::string& line) {
    s.AppendLine(line);
    expected += static_cast<int64_t>(line.size()) + 1;
  };
  const std::vector<std::string>& lines = out->lines;
  append("To: " + SafeBodyText(lines[0], false));
  append(" ");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (util::UpperCopy(lines[i].substr(0, 3)) == "CC:") continue;
    append(SafeBodyText(lines[i], true));
  }
  append(" ");
  append(" ");
  // The domain comes from VANTOR.CFG, which may be damaged as any file.
  append("Reply to: " + SafeBodyText(ReplyAddress(header.FromName(), LoadedConfig.Domain), false));
  append(" ");
  append(" ");
  append(Tagline());
  if (!attachment.empty()) {
    append(" ");
    append(" ");
    // What the encoder wrote is no BBS text, but no ^A may start a control
    // line from it either; a tear line cannot be told from encoded data,
    // and uuencode writes no ^A, so only that changes.
    for (std::string line : attachment) {
      std::replace(line.begin(), line.end(), kCtrlA, '@');
      append(line);
    }
  }
  if (s.GetTextPosition() != expected) {
    s.CloseStore();
    *why = attachment.empty() ? "its text does not fit into one netmail message"
                              : "its text and attachment do not fit into one netmail message";
    return PrepareEnd::kRefused;
  }
  out->store = std::move(store);
  return PrepareEnd::kReady;
}

msgstore::NetmailNumbering RunNumbering;

std::string NetmailDirectory() { return msgstore::StoreDirectory(LoadedConfig.NetmailPath); }

std::string WriteFailure(Status written) {
  if (written == msgstore::kNoFreeNumber) {
    return "the netmail directory holds a message numbered 65535 (or a file that counts as one), "
           "so no message number is left";
  }
  const std::string dir =
      LoadedConfig.NetmailPath.empty() ? "the current directory" : LoadedConfig.NetmailPath;
  return "the netmail message could not be written in " + dir + " (" + Describe(written) +
         ", code " + std::to_string(written) + ")";
}

Status StagePreparedExport(PreparedExport* prepared, msgstore::StagedMessage* staged,
                           std::string* why) {
  prepared->store->UseNumbering(&RunNumbering);
  const Status s = prepared->store->StageNewMessage(staged);
  if (s != kOk) {
    *why = WriteFailure(s);
    prepared->store->CloseStore();
    prepared->store.reset();
  }
  return s;
}

Status PublishPreparedExport(PreparedExport* prepared, msgstore::StagedMessage* staged,
                             std::string* why) {
  const Status s = prepared->store->PublishStaged(staged);
  if (s != kOk) *why = WriteFailure(s);
  prepared->store->CloseStore();
  prepared->store.reset();
  return s;
}

uint8_t WritePreparedExport(PreparedExport* prepared, std::string* why) {
  msgstore::MsgStore& s = *prepared->store;
  const Status written = s.WriteNewMessage();
  s.CloseStore();
  prepared->store.reset();
  if (written != kOk) *why = WriteFailure(written);
  if (written == kOk) return 0;
  // The low byte, as the status byte has it; never 0 for a failure.
  const uint8_t low = static_cast<uint8_t>(written & 0xFF);
  return low != 0 ? low : kNotExported;
}

uint8_t ExportMessage(const host::MessageHeader& header, std::string* why) {
  PreparedExport prepared;
  if (PrepareExport(header, &prepared, why) != PrepareEnd::kReady) return kNotExported;
  return WritePreparedExport(&prepared, why);
}

}  // namespace vantor::exporter
