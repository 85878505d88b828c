#include "exporter/exporter_config.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantor::exporter {
namespace {

// Builds the bytes of a VANTOR.CFG record straight from the file layout,
// so that the codec is checked against the layout and not against itself.
class RecordBytes {
 public:
  explicit RecordBytes(uint8_t fill = 0) : bytes_(kExporterConfigSize, fill) {}
  RecordBytes& Text(size_t offset, const std::string& text) {
    bytes_[offset] = static_cast<uint8_t>(text.size());
    std::memcpy(&bytes_[offset + 1], text.data(), text.size());
    return *this;
  }
  RecordBytes& Word(size_t offset, uint16_t value) {
    bytes_[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes_[offset + 1] = static_cast<uint8_t>(value >> 8);
    return *this;
  }
  RecordBytes& Address(size_t offset, uint16_t zone, uint16_t net,
                       uint16_t node, uint16_t point) {
    return Word(offset, zone).Word(offset + 2, net).Word(offset + 4, node)
        .Word(offset + 6, point);
  }
  RecordBytes& Byte(size_t offset, uint8_t value) {
    bytes_[offset] = value;
    return *this;
  }
  const uint8_t* data() const { return bytes_.data(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> Encoded(const ExporterConfig& config, uint8_t fill) {
  std::vector<uint8_t> out(kExporterConfigSize, fill);
  EncodeExporterConfig(config, out.data());
  return out;
}

TEST(ExporterConfigTest, FieldsSitAtTheirOffsets) {
  const RecordBytes record = RecordBytes()
                                 .Text(0, "C:\\SLBBS")
                                 .Text(256, "C:\\MSGS\\NETMAIL")
                                 .Text(512, "@bbs.example.com")
                                 .Address(769, 2, 250, 7, 0)
                                 .Address(777, 1, 1, 31, 3)
                                 .Text(785, "C:\\UTILITY")
                                 .Byte(1041, 1);
  const ExporterConfig config = DecodeExporterConfig(record.data());
  EXPECT_EQ(config.BbsPath, "C:\\SLBBS");
  EXPECT_EQ(config.NetmailPath, "C:\\MSGS\\NETMAIL");
  EXPECT_EQ(config.Domain, "@bbs.example.com");
  EXPECT_EQ(config.Reserved, 0);
  EXPECT_EQ(config.OwnAddr, (util::FidoAddress{2, 250, 7, 0}));
  EXPECT_EQ(config.GatewayAddr, (util::FidoAddress{1, 1, 31, 3}));
  EXPECT_EQ(config.UuencodePath, "C:\\UTILITY");
  EXPECT_EQ(config.AttachEnabled, 1);

  // Written over a dirty buffer, the record comes out byte for byte, with
  // zeros after every text.
  EXPECT_EQ(Encoded(config, 0xAA), record.bytes());
}

TEST(ExporterConfigTest, EveryByteValueIsTakenAsItStands) {
  // All bits set: full-length texts, addresses of -1, Reserved and
  // AttachEnabled 255. Nothing is rejected and nothing is lost.
  const RecordBytes record(0xFF);
  const ExporterConfig config = DecodeExporterConfig(record.data());
  EXPECT_EQ(config.BbsPath, std::string(255, '\xFF'));
  EXPECT_EQ(config.UuencodePath, std::string(255, '\xFF'));
  EXPECT_EQ(config.OwnAddr, (util::FidoAddress{-1, -1, -1, -1}));
  EXPECT_EQ(config.Reserved, 0xFF);
  EXPECT_EQ(config.AttachEnabled, 0xFF);
  EXPECT_EQ(Encoded(config, 0), record.bytes());

  // The all-zero record is the empty configuration.
  EXPECT_EQ(DecodeExporterConfig(RecordBytes(0).data()), ExporterConfig{});

  // Any non-zero AttachEnabled is carried as it is (2 is "enabled" too).
  EXPECT_EQ(DecodeExporterConfig(RecordBytes().Byte(1041, 2).data())
                .AttachEnabled,
            2);
}

TEST(ExporterConfigTest, TextsAreStoredAsGivenAndCutAt255) {
  ExporterConfig config;
  config.BbsPath = std::string(300, 'B');
  config.UuencodePath = "C:\\UTILITY\\";  // a trailing backslash stays
  config.Domain = " %site@x ";            // blanks are not trimmed
  const std::vector<uint8_t> bytes = Encoded(config, 0xAA);
  EXPECT_EQ(bytes[0], 255);
  EXPECT_EQ(bytes[255], 'B');
  EXPECT_EQ(bytes[256], 0);  // the next field starts right after
  const ExporterConfig back = DecodeExporterConfig(bytes.data());
  EXPECT_EQ(back.BbsPath, std::string(255, 'B'));
  EXPECT_EQ(back.UuencodePath, "C:\\UTILITY\\");
  EXPECT_EQ(back.Domain, " %site@x ");
}

}  // namespace
}  // namespace vantor::exporter
