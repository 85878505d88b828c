// The conversion of one outbound BBS mail message into one FidoNet netmail
// message for the FidoNet-to-UUCP gateway: the "To: " line, the text, the
// reply address, the tagline and, when enabled, the attached file as
// uuencoded text.
#ifndef VANTOR_EXPORTER_EXPORT_MESSAGE_H_
#define VANTOR_EXPORTER_EXPORT_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exporter/export_status.h"
#include "host/bbs_records.h"
#include "host/message_text.h"
#include "platform/env.h"
#include "msgstore/fido_msg_dir.h"

namespace vantor::exporter {

// The program's parameters after its own "--" options were taken out; the
// first one may be the "-T" option.
extern std::vector<std::string> ExportParameters;

// The recipient name of the netmail messages, from the first parameter:
// "UUCP" without one; for "-T" and a separator, the rest of it. *unknown
// is set for a first parameter that is no "-T" option ("UUCP" then too).
std::string RecipientName(bool* unknown = nullptr);

// The sender's name in lower case with its first blank turned into ".",
// followed by the domain.
std::string ReplyAddress(const std::string& fromName, const std::string& domain);

// Text taken from the BBS message, made safe for netmail: plain text (see
// msgstore::PlainText), so no caller can forge a control line or cut the
// text short, and a tear line ("---" or "--- ..."), which FidoNet software
// and gateways take as the end of the message, gets "-+-" for its first
// three characters. A CR inside the text
// starts a line of its own for FidoNet software, so each part after one is
// treated as a line start too; the first part only when at_line_start.
std::string SafeBodyText(const std::string& text, bool at_line_start);


// A netmail message built in memory and not yet written, with the text
// lines it was built from (to see whether the BBS changed the message
// before it is written).
struct PreparedExport {
  std::unique_ptr<msgstore::FidoMsgDir> store;
  std::vector<std::string> lines;
  // The attached file that was encoded into it; empty: none.
  std::string attachment;
  int64_t attachment_size = 0;
  // The entry that was checked and encoded: the one to erase, and no other.
  platform::FileInfo attachment_entry;
  bool attachment_checked = false;
};


// The text of a message as the export reads it: no further than one
// netmail can hold (the list is cut beyond that).
void ReadExportedText(const host::MessageHeader& header, std::unique_ptr<host::LineList>* lines);

// Everything of the export that takes time and changes nothing in the
// base: reading the text, running UUENCODE, building the message with
// the store's calls in their order up to the last AppendLine. kOk, or an
// end of export_status.h with *why.
Status PrepareExport(const host::MessageHeader& header, PreparedExport* out,
                         std::string* why);

// The numbering of the run's netmail writes: one directory search, then
// the numbers that follow.
extern msgstore::NetmailNumbering RunNumbering;

// The directory the netmail store writes to, as the store keeps it.
std::string NetmailDirectory();

// The why-text of a netmail write that answered s.
std::string WriteFailure(Status s);

// The netmail write of a prepared message, and the release of its store:
// the store's status, kOk when the message is written; *why tells what
// went wrong otherwise.
Status WritePreparedExport(PreparedExport* prepared, std::string* why);

// Prepares and writes in one step; kOk (0) when the netmail message was
// written, else the preparation's or the write's status.
Status ExportMessage(const host::MessageHeader& header, std::string* why);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_MESSAGE_H_
