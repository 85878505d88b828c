/*
 * Builds the bytes of a stored message by hand: Encode fills a zeroed 190-byte header at fixed
 * offsets and appends the text. Line and Kludge return the object so that calls chain, and Netmail
 * gives a filled-in header to start from.
 */
#include "testing/msgstore/msg_fixture.h"

#include <stdexcept>

namespace vantor::msgstore::testing {

namespace {

void PutText(std::string& out, size_t offset, size_t size,
             const std::string& text) {
  // The field holds the characters and at least one NUL.
  if (text.size() >= size) throw std::invalid_argument("field too long: " + text);
  // Replaces as many bytes as it writes, so the header keeps its length and the rest of the field
  // stays NUL.
  out.replace(offset, text.size(), text);
}

// Low byte first: 250 is stored as FA 00.
void PutU16(std::string& out, size_t offset, uint16_t v) {
  out[offset] = static_cast<char>(v & 0xFF);
  out[offset + 1] = static_cast<char>(v >> 8);
}

// High byte first, unlike PutU16: 0x12345678 is stored as 12 34 56 78.
void PutBigEndian32(std::string& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[offset + i] = static_cast<char>(v >> (24 - 8 * i));
  }
}

}  // namespace

MsgFixture& MsgFixture::Line(const std::string& line) {
  text += line + "\r";
  return *this;
}

MsgFixture& MsgFixture::Kludge(const std::string& line) {
  return Line("\x01" + line);
}

std::string MsgFixture::Encode() const {
  std::string out(190, '\0');
  PutText(out, 0, 36, from);
  PutText(out, 36, 36, to);
  PutText(out, 72, 72, subject);
  PutText(out, 144, 20, date_time);
  PutU16(out, 164, times_read);
  PutU16(out, 166, dest_node);
  PutU16(out, 168, orig_node);
  PutU16(out, 170, cost);
  PutU16(out, 172, orig_net);
  PutU16(out, 174, dest_net);
  PutBigEndian32(out, 176, message_stamp);
  PutBigEndian32(out, 180, written_stamp);
  PutU16(out, 184, reply_to);
  PutU16(out, 186, attribute);
  PutU16(out, 188, next_reply);
  out += text;
  if (terminated) out.push_back('\0');
  return out;
}

MsgFixture Netmail(const std::string& from, const std::string& to,
                   const std::string& subject) {
  MsgFixture m;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.date_time = "25 Dec 95  08:05:09";
  m.orig_net = 250;
  m.orig_node = 7;
  m.dest_net = 250;
  m.dest_node = 1;
  // Bit 0 is Private, bit 8 is Local.
  m.attribute = 0x0101;
  return m;
}

}  // namespace vantor::msgstore::testing
