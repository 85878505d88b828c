#include "exporter/export_message.h"

#include "exporter/attachment.h"
#include "exporter/exporter_run.h"
#include "host/host_config.h"
#include "host/message_delete.h"
#include "host/message_text.h"
#include "msgstore/stored_msg_header.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "util/packed_date.h"
#include "util/text.h"
#include "util/names.h"

namespace vantor::exporter {

std::vector<std::string> ExportParameters;

namespace {

std::string Describe(Status s) { return DescribeStatus(s); }

constexpr char kCR = 13;

std::string Tagline() {
  return std::string(" -= ") + kProgramTitle + "  " + kMakersNotice + " =- ";
}

bool IsTearLine(const std::string& part) {
  return part == "---" || part.rfind("--- ", 0) == 0;
}

// A header field for the gateway, which makes RFC 822 headers of them:
// no control line may start in it, and no CR or LF may start a header of
// its own, so it is plain text, and every other control character becomes
// a blank.
std::string HeaderField(const std::string& text) {
  std::string out = msgstore::PlainText(text);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// A body line that must stay one line (the "To: " and "Reply to: "
// lines): a CR or LF in it becomes a blank.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == kCR || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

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
  std::string out = msgstore::PlainText(text);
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

void ReadExportedText(const host::MessageHeader& header, std::unique_ptr<host::LineList>* lines) {
  host::ReadMessageLines(header.FirstTextBlock(), *lines, true, header.MsgNumber(),
                         msgstore::kMsgBufferSize - msgstore::kTextStart);
}

namespace {

// The message's text, which must fit into one netmail and must begin with
// the address.
Status TakeText(const host::MessageHeader& header, PreparedExport* out, std::string* why) {
  std::unique_ptr<host::LineList> list;
  ReadExportedText(header, &list);
  out->lines = list->lines;
  if (list->cut) {
    *why = "its text does not fit into one netmail message";
    return kCannotExport;
  }
  if (out->lines.empty()) {
    *why = "it has no text, so no Internet address";
    return kCannotExport;
  }
  return kOk;
}

// The attached file's encoded lines, when the message has one and
// attachments are sent; the checked entry is kept for its erasure.
Status TakeAttachment(const host::MessageHeader& header, PreparedExport* out,
                      std::vector<std::string>* encoded, std::string* why) {
  if (header.AttachName().empty() || LoadedConfig.AttachEnabled == 0) return kOk;
  AttachedFile file;
  Status s = CheckAttachedFile(header.AttachName(), &file, why);
  if (s == kOk) s = EncodeAttachment(file, encoded, why);
  if (s != kOk) return s;
  out->attachment = header.AttachName();
  out->attachment_size = file.info.size;
  out->attachment_entry = file.info;
  out->attachment_checked = true;
  return kOk;
}

// A store for the new netmail in the netmail directory, with the header
// set for the gateway.
Status StartNetmail(const host::MessageHeader& header, std::unique_ptr<msgstore::FidoMsgDir>* out,
                    std::string* why) {
  auto store = std::make_unique<msgstore::FidoMsgDir>();
  msgstore::MsgStore& s = *store;
  s.SetDirectory(LoadedConfig.NetmailPath);
  const Status opened = s.OpenStore();
  if (opened != kOk) {
    s.CloseStore();
    *why = "the netmail store could not be opened (" + Describe(opened) + ")";
    return kEncodingFailed;
  }
  s.SpareSetting1(2);
  s.StartNewMessage();
  s.SetFromName(HeaderField(header.FromName()));
  s.SetToName(HeaderField(RecipientName()));
  s.SetSubject(HeaderField(header.Subject()));
  s.SetDestAddress(GatewayAddress);
  s.SetOrigAddress(OwnAddress);
  s.SetLocalFlag(true);
  s.SetPrivateFlag(true);
  s.SetKillSentFlag(true);
  s.SetCrashFlag(false);
  // Date and time of one reading: two readings around midnight would date
  // the message a day early.
  const util::PackedDateTime now = util::PackedNow();
  s.SetDateText(util::PackedDateText(now));
  s.SetTimeText(util::PackedTimeText(now));
  s.SpareSetting2(0);
  s.SetReplyTo(0);
  *out = std::move(store);
  return kOk;
}

// The body in the gateway's convention: the address line, the text without
// its "CC:" lines, the reply address, the tagline, and the encoded
// attachment. False when the store dropped any of it: the store drops
// silently what does not fit, and only the position it reaches tells.
bool AppendBody(msgstore::MsgStore& s, const host::MessageHeader& header,
                const std::vector<std::string>& lines, const std::vector<std::string>& attachment) {
  int64_t expected = s.GetTextPosition();
  auto append = [&](const std::string& line) {
    s.AppendLine(line);
    expected += static_cast<int64_t>(line.size()) + 1;
  };
  append("To: " + SafeBodyText(OneLine(lines[0]), false));
  append(" ");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (util::UpperCopy(lines[i].substr(0, 3)) == "CC:") continue;
    append(SafeBodyText(lines[i], true));
  }
  append(" ");
  append(" ");
  // The domain comes from VANTOR.CFG, which may be damaged as any file.
  append("Reply to: " +
         SafeBodyText(OneLine(ReplyAddress(header.FromName(), LoadedConfig.Domain)), false));
  append(" ");
  append(" ");
  append(Tagline());
  if (!attachment.empty()) {
    append(" ");
    append(" ");
    // What the encoder wrote is no BBS text, but it must be plain text
    // too; a tear line cannot be told from encoded data, and uuencode
    // writes no ^A, so only that changes.
    for (const std::string& line : attachment) append(msgstore::PlainText(line));
  }
  return s.GetTextPosition() == expected;
}

}  // namespace

Status PrepareExport(const host::MessageHeader& header, PreparedExport* out,
                     std::string* why) {
  Status s = TakeText(header, out, why);
  std::vector<std::string> attachment;
  if (s == kOk) s = TakeAttachment(header, out, &attachment, why);
  std::unique_ptr<msgstore::FidoMsgDir> store;
  if (s == kOk) s = StartNetmail(header, &store, why);
  if (s != kOk) return s;
  if (!AppendBody(*store, header, out->lines, attachment)) {
    store->CloseStore();
    *why = attachment.empty() ? "its text does not fit into one netmail message"
                              : "its text and attachment do not fit into one netmail message";
    return kCannotExport;
  }
  out->store = std::move(store);
  return kOk;
}

msgstore::NetmailNumbering RunNumbering;

std::string NetmailDirectory() { return msgstore::StoreDirectory(LoadedConfig.NetmailPath); }

std::string WriteFailure(Status written) {
  if (written == msgstore::kScratchReplaced) {
    return "another program replaced its netmail under the scratch name before it was numbered, "
           "so nothing was published";
  }
  if (written == msgstore::kNoFreeNumber) {
    return "the netmail directory holds a message numbered 65535 (or a file that counts as one), "
           "so no message number is left";
  }
  const std::string dir =
      LoadedConfig.NetmailPath.empty() ? "the current directory" : util::PrintablePath(LoadedConfig.NetmailPath);
  return "the netmail message could not be written in " + dir + " (" + Describe(written) +
         ", code " + std::to_string(written) + ")";
}

Status WritePreparedExport(PreparedExport* prepared, std::string* why) {
  msgstore::MsgStore& s = *prepared->store;
  const Status written = s.WriteNewMessage();
  s.CloseStore();
  prepared->store.reset();
  if (written != kOk) *why = WriteFailure(written);
  return written;
}

Status ExportMessage(const host::MessageHeader& header, std::string* why) {
  PreparedExport prepared;
  const Status prepared_end = PrepareExport(header, &prepared, why);
  if (prepared_end != kOk) return prepared_end;
  return WritePreparedExport(&prepared, why);
}

}  // namespace vantor::exporter
