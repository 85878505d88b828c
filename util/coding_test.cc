/*
 * Checks the stored bytes as well as the round trip, since an encoder and a decoder with the same
 * wrong byte order would still agree with each other. The string test works on one buffer
 * throughout, so its steps depend on the bytes left by the step before and must keep their order.
 */
#include "util/coding.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace vantor::util {
namespace {

TEST(CodingTest, IntegersAreLittleEndian) {
  uint8_t b[4] = {};
  EncodeU16(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  // As a 16-bit pattern -2 is 0xFFFE, so the low byte FE comes first and the unsigned reading is
  // 65534.
  EncodeI16(b, -2);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(DecodeI16(b), -2);
  EXPECT_EQ(DecodeU16(b), 0xFFFE);

  EncodeU32(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(DecodeU32(b), 0x12345678u);
  EncodeI32(b, INT32_MIN);
  EXPECT_EQ(b[3], 0x80);
  EXPECT_EQ(DecodeI32(b), INT32_MIN);
  const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(DecodeU32(high), 0xFFFFFFFFu);
  EXPECT_EQ(DecodeI32(high), -1);
}

TEST(CodingTest, StampIsBigEndian) {
  uint8_t b[4] = {};
  EncodeBigEndian32(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[3], 0x78);
  EXPECT_EQ(DecodeBigEndian32(b), 0x12345678u);
}

TEST(CodingTest, LStrFields) {
  // A field of capacity 4 between two guard bytes.
  uint8_t b[7];
  std::memset(b, 0xAA, sizeof b);
  EncodeLStr(b + 1, 4, "ab");
  const uint8_t zero_filled[7] = {0xAA, 2, 'a', 'b', 0, 0, 0xAA};
  EXPECT_EQ(0, std::memcmp(b, zero_filled, sizeof b));
  EXPECT_EQ(DecodeLStr(b + 1, 4), "ab");

  EncodeLStr(b + 1, 4, "abcdef");  // cut to the capacity
  EXPECT_EQ(b[1], 4);
  EXPECT_EQ(b[6], 0xAA);
  EXPECT_EQ(DecodeLStr(b + 1, 4), "abcd");

  // The buffer still holds "abcd"; the length and the "a" are replaced, which leaves "bcd" behind
  // the new text.
  PutLStr(b + 1, 4, "x");  // the bytes after the text stay
  const uint8_t kept[7] = {0xAA, 1, 'x', 'b', 'c', 'd', 0xAA};
  EXPECT_EQ(0, std::memcmp(b, kept, sizeof b));

  b[1] = 200;  // a damaged length reads as the capacity
  EXPECT_EQ(DecodeLStr(b + 1, 4), "xbcd");
  b[1] = 0;
  EXPECT_EQ(DecodeLStr(b + 1, 4), "");
}

}  // namespace
}  // namespace vantor::util
