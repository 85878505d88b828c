#include "exporter/exporter_config.h"

#include "util/coding.h"
#include "util/names.h"

namespace vantor::exporter {

namespace {

// Fills eight bytes: at offset 769 the zone takes 769-770 and the point 775-776, just short of the
// gateway address at 777.
void EncodeAddress(uint8_t* p, const util::FidoAddress& a) {
  util::EncodeI16(p + 0, a.zone);
  util::EncodeI16(p + 2, a.net);
  util::EncodeI16(p + 4, a.node);
  util::EncodeI16(p + 6, a.point);
}

util::FidoAddress DecodeAddress(const uint8_t* p) {
  util::FidoAddress a;
  a.zone = util::DecodeI16(p + 0);
  a.net = util::DecodeI16(p + 2);
  a.node = util::DecodeI16(p + 4);
  a.point = util::DecodeI16(p + 6);
  return a;
}

}  // namespace

// The fields cover the record without gaps, so `out` need not be cleared first. The array bound is
// not enforced; the caller must supply all 1042 bytes.
void EncodeExporterConfig(const ExporterConfig& config,
                          uint8_t out[kExporterConfigSize]) {
  util::EncodeLStr(out + kBbsPathOffset, kConfigTextCapacity, config.BbsPath);
  util::EncodeLStr(out + kNetmailPathOffset, kConfigTextCapacity,
                   config.NetmailPath);
  util::EncodeLStr(out + kDomainOffset, kConfigTextCapacity, config.Domain);
  out[kReservedOffset] = config.Reserved;
  EncodeAddress(out + kOwnAddrOffset, config.OwnAddr);
  EncodeAddress(out + kGatewayAddrOffset, config.GatewayAddr);
  util::EncodeLStr(out + kUuencodePathOffset, kConfigTextCapacity,
                   config.UuencodePath);
  out[kAttachEnabledOffset] = config.AttachEnabled;
}

ExporterConfig DecodeExporterConfig(const uint8_t in[kExporterConfigSize]) {
  ExporterConfig config;
  config.BbsPath = util::DecodeLStr(in + kBbsPathOffset, kConfigTextCapacity);
  config.NetmailPath =
      util::DecodeLStr(in + kNetmailPathOffset, kConfigTextCapacity);
  config.Domain = util::DecodeLStr(in + kDomainOffset, kConfigTextCapacity);
  config.Reserved = in[kReservedOffset];
  config.OwnAddr = DecodeAddress(in + kOwnAddrOffset);
  config.GatewayAddr = DecodeAddress(in + kGatewayAddrOffset);
  config.UuencodePath =
      util::DecodeLStr(in + kUuencodePathOffset, kConfigTextCapacity);
  // Kept as the raw byte, not reduced to 0 or 1, so a stored 2 is written back as 2.
  config.AttachEnabled = in[kAttachEnabledOffset];
  return config;
}

std::string DomainWarning(const std::string& domain) {
  return "the domain \"" + util::PrintableName(domain) +
         "\" begins with neither @ nor %, so the reply address runs the sender's name into it "
         "(ines.jansen" + util::PrintableName(domain) + "); it is used as it stands";
}

}  // namespace vantor::exporter
