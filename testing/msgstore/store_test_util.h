// Shared pieces of the store's tests.
#ifndef VANTOR_TESTING_MSGSTORE_STORE_TEST_UTIL_H_
#define VANTOR_TESTING_MSGSTORE_STORE_TEST_UTIL_H_

#include <string>

#include "msgstore/fido_msg_dir.h"
#include "testing/msgstore/msg_fixture.h"

namespace vantor::msgstore::testing {

// Writes msg as <number>.MSG into dir and has store read it.
inline void LoadMessage(FidoMsgDir& store, const TempDir& dir,
                        const MsgFixture& msg, int32_t number = 1) {
  dir.WriteMsg(std::to_string(number) + ".MSG", msg);
  store.SetDirectory(dir.path());
  store.SetLocation(number);
  store.ReadCurrent();
}

// The bytes of the store's buffer from offset, count of them.
inline std::string BufferBytes(FidoMsgDir& store, uint16_t offset,
                               uint16_t count) {
  std::string bytes;
  for (uint16_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>(store.HeaderByte(offset + i)));
  }
  return bytes;
}

// Every line of the text, read with NextTextLine(maxLen) until the text
// is exhausted.
inline std::string AllText(FidoMsgDir& store, uint16_t maxLen = 79) {
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    std::string line = store.NextTextLine(maxLen);
    if (store.TextExhausted() && line.empty()) break;
    out += line + "|";
  }
  return out;
}

}  // namespace vantor::msgstore::testing

#endif  // VANTOR_TESTING_MSGSTORE_STORE_TEST_UTIL_H_
