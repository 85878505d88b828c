// The rules by which vantorcf takes each answer, whether it is typed at a
// question of the dialogue or given as a setting (--set, --from): both ways
// go through these functions, so that the same answers make the same record.
#ifndef VANTOR_CONFIGURE_ANSWERS_H_
#define VANTOR_CONFIGURE_ANSWERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "exporter/exporter_config.h"
#include "platform/status.h"

namespace vantor::configure {

// The longest text answer the record holds.
inline constexpr size_t kMaxAnswer = exporter::kConfigTextCapacity;
// The longest run of characters taken as a number.
inline constexpr size_t kMaxNumberText = 32;

// A number as the numeric questions take it: an optional "+" or "-" and
// decimal digits, or "$" and hexadecimal digits, at most 32 characters.
// The field receives the value's low 16 bits (70000 becomes 4464).
// kInvalidNumber, with the field unchanged, for anything else.
Status NumberAnswer(const std::string& text, int16_t& field);

// The attachment question's answer: 1 sends attachments, any other
// number does not.
inline constexpr int16_t kAttachYes = 1;
inline bool AttachAnswerIsYes(int16_t answer) { return answer == kAttachYes; }

// The record's attachment fields: on, with the UUENCODE directory as
// answered, or off, with the one-blank directory the exporter never uses.
void SetAttachments(exporter::ExporterConfig& config, bool on,
                    const std::string& uuencode_path = "");

// A domain that would run the sender's name into it is warned of on
// standard error as soon as it is taken; it is stored as given all the
// same.
void WarnOfDomain(const std::string& domain);

}  // namespace vantor::configure

#endif  // VANTOR_CONFIGURE_ANSWERS_H_
