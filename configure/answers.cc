#include "configure/answers.h"

#include "platform/env.h"
#include "util/numbers.h"

namespace vantor::configure {

Status NumberAnswer(const std::string& text, int16_t& field) {
  // The dialogue never takes more than 32 characters as a number; a
  // longer setting would mean another value there than here.
  int32_t value = 0;
  if (text.size() > kMaxNumberText || !util::ParseLong(text, &value)) {
    return kInvalidNumber;
  }
  field = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
  return kOk;
}

void SetAttachments(exporter::ExporterConfig& config, bool on,
                    const std::string& uuencode_path) {
  config.AttachEnabled = on ? 1 : 0;
  config.UuencodePath = on ? uuencode_path : std::string(1, ' ');
}

void WarnOfDomain(const std::string& domain) {
  if (!exporter::DomainJoinsTheName(domain)) return;
  platform::CurrentEnv()->ErrorLine("vantorcf: " + exporter::DomainWarning(domain));
}

}  // namespace vantor::configure
