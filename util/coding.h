// Fixed-width encoding of file fields: little-endian 16- and 32-bit
// integers, length-prefixed strings (LStr), and the one big-endian stamp of
// the stored netmail header. Every record layout is a list of named offsets
// used with these functions; no struct is ever laid over file bytes.
#ifndef VANTOR_UTIL_CODING_H_
#define VANTOR_UTIL_CODING_H_

#include <cstdint>
#include <cstring>
#include <string>

namespace vantor::util {

inline uint16_t DecodeU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t DecodeI16(const uint8_t* p) {
  return static_cast<int16_t>(DecodeU16(p));
}
inline uint32_t DecodeU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t DecodeI32(const uint8_t* p) {
  return static_cast<int32_t>(DecodeU32(p));
}
inline void EncodeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeI16(uint8_t* p, int16_t v) {
  EncodeU16(p, static_cast<uint16_t>(v));
}
inline void EncodeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void EncodeI32(uint8_t* p, int32_t v) {
  EncodeU32(p, static_cast<uint32_t>(v));
}

// The stored netmail stamps: most significant byte first.
inline void EncodeBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t DecodeBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// An LStr of capacity n occupies n + 1 bytes: a length byte, then the
// characters. A stored length above the capacity (a damaged file) is read
// as the capacity.
inline std::string DecodeLStr(const uint8_t* p, size_t capacity) {
  size_t len = p[0];
  if (len > capacity) len = capacity;
  return std::string(reinterpret_cast<const char*>(p + 1), len);
}
// Writes at most capacity characters and zero-fills the rest of the field.
inline void EncodeLStr(uint8_t* p, size_t capacity, const std::string& s) {
  size_t len = s.size() < capacity ? s.size() : capacity;
  p[0] = static_cast<uint8_t>(len);
  std::memcpy(p + 1, s.data(), len);
  std::memset(p + 1 + len, 0, capacity - len);
}
// Writes the length and characters only; the bytes after them keep their
// values (records whose other bytes must be carried unchanged).
inline void PutLStr(uint8_t* p, size_t capacity, const std::string& s) {
  size_t len = s.size() < capacity ? s.size() : capacity;
  p[0] = static_cast<uint8_t>(len);
  std::memcpy(p + 1, s.data(), len);
}

}  // namespace vantor::util

#endif  // VANTOR_UTIL_CODING_H_
