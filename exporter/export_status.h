// The exporter's own ends of preparing one message, beside kOk (the message
// is built) and the DOS codes the layers below answer. Each comes with a
// reason for the sysop, which the caller passes on; what the number tells
// is how the run counts the message that stays.
#ifndef VANTOR_EXPORTER_EXPORT_STATUS_H_
#define VANTOR_EXPORTER_EXPORT_STATUS_H_

#include "platform/status.h"

namespace vantor::exporter {

// The message itself cannot be exported (no text, too long, an attachment
// that may not be sent); only the sysop can change that.
inline constexpr Status kCannotExport = 300;
// Its attachment could not be encoded, or no netmail store opened: output
// could not be made.
inline constexpr Status kEncodingFailed = 301;
// A termination request ended a wait; the run stops.
inline constexpr Status kInterrupted = 302;

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_STATUS_H_
