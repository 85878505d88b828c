// FidoMsgDir: last-read pointers, one unsigned 16-bit little-endian word
// per user index in the file "LastRead" of the message directory. The file
// only grows; every failure is silent.
#include "msgstore/fido_msg_dir.h"
#include "util/coding.h"

namespace vantor::msgstore {

namespace {

// Indexes whose word lies beyond a 32-bit file offset are not valid either.
bool ValidUser(int32_t user) { return user >= 0 && user < INT32_MAX / 2; }

}  // namespace

int32_t FidoMsgDir::GetLastRead(int32_t user) {
  if (!ValidUser(user)) return 0;
  const std::string path = work_->directory + "LastRead";
  if (FileSizeByName(path) < (user + 1) * 2) return 0;
  uint8_t word[2] = {0, 0};
  if (ReadBlockAt(path, word, 2, user * 2) != kOk) return 0;
  return util::DecodeU16(word);
}

void FidoMsgDir::SetLastRead(int32_t user, int32_t value) {
  if (!ValidUser(user)) return;
  const std::string path = work_->directory + "LastRead";
  // Writing past the end would leave whatever the disk held in the gap.
  if (FileSizeByName(path) < (user + 1) * 2) {
    ExtendWithZeros(path, (user + 1) * 2);
  }
  uint8_t word[2] = {0, 0};
  if (ReadBlockAt(path, word, 2, user * 2) != kOk) return;
  util::EncodeU16(word, static_cast<uint16_t>(value));
  WriteBlockAt(path, word, 2, user * 2);
}

}  // namespace vantor::msgstore
