// The records of the BBS's data files, kept as their file bytes. Each field
// is read and written at its offset; every byte this system does not know
// is carried unchanged when a record is written back.
#ifndef VANTOR_HOST_BBS_RECORDS_H_
#define VANTOR_HOST_BBS_RECORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/coding.h"

namespace vantor::host {

template <size_t N>
struct RecordBytes {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> bytes{};

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  void Clear() { bytes.fill(0); }

 protected:
  int16_t I16(size_t at) const { return util::DecodeI16(&bytes[at]); }
  int32_t I32(size_t at) const { return util::DecodeI32(&bytes[at]); }
  void SetI32(size_t at, int32_t v) { util::EncodeI32(&bytes[at], v); }
  std::string Text(size_t at, size_t capacity) const {
    return util::DecodeLStr(&bytes[at], capacity);
  }
  void SetText(size_t at, size_t capacity, const std::string& s) {
    util::PutLStr(&bytes[at], capacity, s);
  }
};

// The two keys by which message headers are found.
enum KeyKind : uint8_t { ByNumber = 0, ByThread = 1 };

// A freed record of a shared file begins with this byte (for a text block
// the reference count, so no block counts 255 sharers).
inline constexpr uint8_t kFreedStatus = 0xFF;

// One 256-byte record of a subboard's .HDR file.
struct MessageHeader : RecordBytes<256> {
  uint8_t Status() const { return bytes[0]; }
  int32_t MsgNumber() const { return I32(1); }
  int32_t ThreadKey() const { return I32(5); }
  int32_t NumberHashNext() const { return I32(9); }
  int32_t ThreadHashNext() const { return I32(13); }
  int32_t FirstTextBlock() const { return I32(17); }
  std::string FromName() const { return Text(21, 29); }
  std::string ToName() const { return Text(51, 29); }
  std::string Subject() const { return Text(81, 49); }
  int32_t ReplyCount() const { return I32(131); }
  uint8_t MailKind() const { return bytes[176]; }
  std::string AttachName() const { return Text(177, 12); }
  uint8_t AttachKept() const { return bytes[190]; }
  int32_t PrevNumber() const { return I32(198); }
  int32_t NextNumber() const { return I32(202); }
  int32_t PrevInThread() const { return I32(206); }
  int32_t NextInThread() const { return I32(210); }
  int32_t ThreadRoot() const { return I32(214); }
  int32_t LastReply() const { return I32(218); }
  int32_t ReplyTo() const { return I32(222); }
  int32_t PrevForRecipient() const { return I32(226); }
  int32_t NextForRecipient() const { return I32(230); }
  int32_t NextNumberHint() const { return I32(236); }
  int32_t NextForRecipientHint() const { return I32(240); }

  void SetMsgNumber(int32_t v) { SetI32(1, v); }
  void SetThreadKey(int32_t v) { SetI32(5, v); }
  void SetNumberHashNext(int32_t v) { SetI32(9, v); }
  void SetThreadHashNext(int32_t v) { SetI32(13, v); }
  void SetFromName(const std::string& s) { SetText(21, 29, s); }
  void SetToName(const std::string& s) { SetText(51, 29, s); }
  void SetSubject(const std::string& s) { SetText(81, 49, s); }
  void SetReplyCount(int32_t v) { SetI32(131, v); }
  void SetAttachName(const std::string& s) { SetText(177, 12, s); }
  void SetPrevNumber(int32_t v) { SetI32(198, v); }
  void SetNextNumber(int32_t v) { SetI32(202, v); }
  void SetPrevInThread(int32_t v) { SetI32(206, v); }
  void SetNextInThread(int32_t v) { SetI32(210, v); }
  void SetThreadRoot(int32_t v) { SetI32(214, v); }
  void SetLastReply(int32_t v) { SetI32(218, v); }
  void SetReplyTo(int32_t v) { SetI32(222, v); }
  void SetPrevForRecipient(int32_t v) { SetI32(226, v); }
  void SetNextForRecipient(int32_t v) { SetI32(230, v); }
  void SetNextNumberHint(int32_t v) { SetI32(236, v); }
  void SetNextForRecipientHint(int32_t v) { SetI32(240, v); }

  // The key of a kind and the bucket-chain link of the same kind.
  int32_t Key(KeyKind kind) const { return kind == ByNumber ? MsgNumber() : ThreadKey(); }
  void SetKey(KeyKind kind, int32_t v) { kind == ByNumber ? SetMsgNumber(v) : SetThreadKey(v); }
  int32_t HashNext(KeyKind kind) const {
    return kind == ByNumber ? NumberHashNext() : ThreadHashNext();
  }
  void SetHashNext(KeyKind kind, int32_t v) {
    kind == ByNumber ? SetNumberHashNext(v) : SetThreadHashNext(v);
  }
};

// The 128 bytes at offset 12 of a .HDR file.
struct SubboardHeader : RecordBytes<128> {
  uint8_t IndexByte() const { return bytes[0]; }
  std::array<uint8_t, 4> IndexFlags() const { return {bytes[2], bytes[3], bytes[4], bytes[5]}; }
  uint8_t TallyFlag() const { return bytes[80]; }
  int32_t MsgCount() const { return I32(83); }
  int32_t FirstMsg() const { return I32(91); }
  int32_t LastMsg() const { return I32(95); }
  int16_t Tally1() const { return I16(99); }
  int16_t Tally2() const { return I16(101); }
  int16_t Tally3() const { return I16(103); }
  int32_t LastMsgHint() const { return I32(114); }

  void SetIndexByte(uint8_t v) { bytes[0] = v; }
  void SetIndexFlags(const std::array<uint8_t, 4>& f) {
    for (size_t i = 0; i < 4; ++i) bytes[2 + i] = f[i];
  }
  void SetTallyFlag(uint8_t v) { bytes[80] = v; }
  void SetMsgCount(int32_t v) { SetI32(83, v); }
  void SetFirstMsg(int32_t v) { SetI32(91, v); }
  void SetLastMsg(int32_t v) { SetI32(95, v); }
  void SetLastMsgHint(int32_t v) { SetI32(114, v); }
};

// One 256-byte record of a .MSG file.
struct TextBlock : RecordBytes<256> {
  static constexpr size_t kTextCapacity = 250;
  uint8_t RefCount() const { return bytes[0]; }
  std::string Text() const { return RecordBytes::Text(1, kTextCapacity); }
  int32_t NextBlock() const { return I32(252); }

  void SetRefCount(uint8_t v) { bytes[0] = v; }
  void SetText(const std::string& s) { RecordBytes::SetText(1, kTextCapacity, s); }
};

// The child links every record of a name-tree file carries.
inline int32_t LeftChildOf(const uint8_t* record) { return util::DecodeI32(record + 1); }
inline int32_t RightChildOf(const uint8_t* record) { return util::DecodeI32(record + 5); }

// One 128-byte record of a .MBR file; the tree is ordered by Name.
struct MemberRecord : RecordBytes<128> {
  static constexpr size_t kNameAt = 17;
  static constexpr size_t kNameCapacity = 25;
  uint8_t Status() const { return bytes[0]; }
  int32_t LeftChild() const { return I32(1); }
  int32_t RightChild() const { return I32(5); }
  std::string Name() const { return Text(kNameAt, kNameCapacity); }
  int32_t FirstMail() const { return I32(53); }
  int32_t LastMail() const { return I32(57); }
  int32_t LastMailHint() const { return I32(61); }

  void SetName(const std::string& s) { SetText(kNameAt, kNameCapacity, s); }
  void SetFirstMail(int32_t v) { SetI32(53, v); }
  void SetLastMail(int32_t v) { SetI32(57, v); }
  void SetLastMailHint(int32_t v) { SetI32(61, v); }
};

// A record of ALIAS.SL2 (at most 256 bytes); the tree is ordered by Alias.
struct AliasRecord : RecordBytes<256> {
  static constexpr size_t kUserNameAt = 17;
  static constexpr size_t kAliasAt = 43;
  static constexpr size_t kNameCapacity = 25;
  int32_t LeftChild() const { return I32(1); }
  int32_t RightChild() const { return I32(5); }
  std::string UserName() const { return Text(kUserNameAt, kNameCapacity); }
  std::string Alias() const { return Text(kAliasAt, kNameCapacity); }

  void SetAlias(const std::string& s) { SetText(kAliasAt, kNameCapacity, s); }
};

// A record of SUBBOARD.SL2 or FILEDIR.SL2, as far as the buffer holds it.
struct DirectoryRecord : RecordBytes<160> {
  static constexpr size_t kNameCapacity = 8;
  // The fields used end here; a file with shorter records is damaged.
  static constexpr size_t kUsedSize = 114;
  int32_t LeftChild() const { return I32(1); }
  int32_t RightChild() const { return I32(5); }
  std::string Name() const { return Text(17, kNameCapacity); }
  std::string Path() const { return Text(26, 81); }
  uint8_t IndexByte() const { return bytes[108]; }
  std::array<uint8_t, 4> IndexFlags() const {
    return {bytes[110], bytes[111], bytes[112], bytes[113]};
  }

  void SetName(const std::string& s) { SetText(17, kNameCapacity, s); }
};

// One entry of a directory index, and the record of a .SQX file.
struct IndexEntry : RecordBytes<16> {
  uint16_t Record() const { return util::DecodeU16(&bytes[0]); }
  std::string Name() const { return Text(2, 8); }
  uint8_t IndexByte() const { return bytes[11]; }
  std::array<uint8_t, 4> IndexFlags() const {
    return {bytes[12], bytes[13], bytes[14], bytes[15]};
  }

  void SetRecord(uint16_t v) { util::EncodeU16(&bytes[0], v); }
  void SetName(const std::string& s) { util::EncodeLStr(&bytes[2], 8, s); }
  void SetIndexByte(uint8_t v) { bytes[11] = v; }
  void SetIndexFlags(const std::array<uint8_t, 4>& f) {
    for (size_t i = 0; i < 4; ++i) bytes[12 + i] = f[i];
  }
};

}  // namespace vantor::host

#endif  // VANTOR_HOST_BBS_RECORDS_H_
