// ReadCurrent (with ParseDateStamp and the control lines) and the readers
// of the text over an arbitrary stored message. Input: the bytes of
// C:\NETMAIL\1.MSG, the only message of the netmail directory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/stored_msg_header.h"
#include "util/text.h"

using namespace vantor;
using platform::MemEnv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image(reinterpret_cast<const char*>(data), size);
  MemEnv env;
  env.AddDirectory(fuzz::kNetmailDir);
  env.PutFile(std::string(fuzz::kNetmailDir) + "1.MSG", image);

  fuzz::RunGuarded(env, [&] {
    auto store = std::make_unique<msgstore::FidoMsgDir>();
    msgstore::MsgStore& s = *store;
    s.SetDirectory("C:\\NETMAIL");
    if (s.OpenStore() != kOk) fuzz::Fail("the netmail store did not open");
    env.ResetCounters();
    s.SeekFrom(1);
    if (!s.HasCurrent() || s.GetMessageNumber() != 1) fuzz::Fail("message 1 was not found");
    s.ReadCurrent();
    // The file is read in one piece (a short read is asked once more).
    fuzz::CheckReads(env, "ReadCurrent", 4, msgstore::kMsgBufferSize);
    const size_t readable = std::min<size_t>(size, msgstore::kMsgBufferSize);

    // Every way of reading the text ends within its bytes.
    for (uint16_t width : {uint16_t{0}, uint16_t{1}, uint16_t{79}, uint16_t{300}}) {
      s.RewindText();
      size_t lines = 0;
      while (!s.TextExhausted()) {
        const std::string line = s.NextTextLine(width);
        if (line.size() > std::max<size_t>(1, std::min<size_t>(width, util::kMaxText))) {
          fuzz::Fail("a line of " + std::to_string(line.size()) + " for width " + std::to_string(width));
        }
        if (++lines > readable + 2) fuzz::Fail("NextTextLine does not get to the end of the text");
      }
    }
    s.RewindText();
    size_t chars = 0;
    while (!s.TextExhausted()) {
      s.NextTextChar();
      if (++chars > readable + 2) fuzz::Fail("NextTextChar does not get to the end of the text");
    }
    s.ParseDateStamp();
    if (s.GetFromName().size() > 36 || s.GetToName().size() > 36 || s.GetSubject().size() > 72) {
      fuzz::Fail("a header text longer than its field");
    }
    s.GetDateText();
    s.GetTimeText();
    s.GetOrigAddress();
    s.GetDestAddress();
    s.IsPrivate();
    s.StartAddresseeSearch("UUCP", "SYSOP");
    for (int i = 0; i < 4 && s.AddresseeFound(); ++i) s.ContinueAddresseeSearch();
    fuzz::CheckChanges(env, "reading a stored message", [](const MemEnv::Change&) { return false; });
    s.CloseStore();
  });
  return 0;
}
