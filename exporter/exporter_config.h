// The record of VANTOR.CFG, shared by vantor (its reader) and vantorcf (its
// only writer). The file is exactly one 1042-byte record: no header, no
// version; integers little-endian, texts length-prefixed.
#ifndef VANTOR_EXPORTER_EXPORTER_CONFIG_H_
#define VANTOR_EXPORTER_EXPORTER_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/fido_address.h"

namespace vantor::exporter {

inline constexpr size_t kExporterConfigSize = 1042;

// The file's name, in the current directory, for both programs.
inline constexpr const char* kExporterConfigFile = "VANTOR.CFG";

// Field offsets; every text is an LStr of capacity 255 (256 bytes), every
// address four signed 16-bit fields: zone, net, node, point.
inline constexpr size_t kBbsPathOffset = 0;
inline constexpr size_t kNetmailPathOffset = 256;
inline constexpr size_t kDomainOffset = 512;
inline constexpr size_t kReservedOffset = 768;
inline constexpr size_t kOwnAddrOffset = 769;
inline constexpr size_t kGatewayAddrOffset = 777;
inline constexpr size_t kUuencodePathOffset = 785;
inline constexpr size_t kAttachEnabledOffset = 1041;
inline constexpr size_t kConfigTextCapacity = 255;

struct ExporterConfig {
  std::string BbsPath;      // directory of the BBS's CONFIG.SL2
  std::string NetmailPath;  // directory of the stored netmail messages
  std::string Domain;       // appended to the sender's name for replies
  uint8_t Reserved = 0;     // written as 0, never interpreted
  util::FidoAddress OwnAddr;      // origin of the exported messages
  util::FidoAddress GatewayAddr;  // the FidoNet-to-UUCP gateway
  std::string UuencodePath;  // directory of UUENCODE, no trailing backslash
  uint8_t AttachEnabled = 0;  // non-zero: attachments are sent

  bool operator==(const ExporterConfig&) const = default;
};

// Texts longer than 255 characters are cut to 255; the bytes after each
// text are zero.
void EncodeExporterConfig(const ExporterConfig& config,
                          uint8_t out[kExporterConfigSize]);

// Accepts every combination of bytes; nothing is checked.
ExporterConfig DecodeExporterConfig(const uint8_t in[kExporterConfigSize]);

// The reply address is the sender's name followed by the domain as it
// stands ("ines.jansen" + "@bbs.example.org"). A domain that begins with
// neither "@" nor "%" runs into the name ("ines.jansenbbs.example.org"):
// the programs warn of it, and keep the bytes as typed.
inline bool DomainJoinsTheName(const std::string& domain) {
  return !domain.empty() && domain[0] != '@' && domain[0] != '%';
}
// The warning's words, after "vantor: " or "vantorcf: ".
std::string DomainWarning(const std::string& domain);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORTER_CONFIG_H_
