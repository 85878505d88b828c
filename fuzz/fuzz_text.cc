// DecodeLine over arbitrary stored lines, and ReadTextLines over an
// arbitrary .MSG image. Input: the first four bytes (little-endian) are the
// first block of the chain; the rest is the .MSG file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/message_text.h"
#include "host/text_decode.h"
#include "sharedio/shared_file.h"
#include "util/text.h"

using namespace vantor;

namespace {

constexpr char kTextPath[] = "C:\\SLBBS\\MSGS\\FUZZ.MSG";

void CheckDecode(const std::string& stored) {
  std::string line = stored;
  host::DecodeLine(line);
  if (line.size() > util::kMaxText) fuzz::Fail("DecodeLine gave " + std::to_string(line.size()) + " characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A stored line is at most 255 bytes as the reader hands it over; longer
  // ones must not break the decoder either.
  CheckDecode(input.substr(0, util::kMaxText));
  if (size <= 4096) CheckDecode(input);

  const int32_t first = fuzz::ImageI32(input, 0);
  const std::string image = size > 4 ? input.substr(4) : std::string();
  platform::MemEnv env;
  env.PutFile(kTextPath, image);
  fuzz::RunGuarded(env, [&] {
    sharedio::SharedFile text;
    sharedio::InitSharedFile(text);
    sharedio::AssignFile(text, kTextPath);
    if (!sharedio::OpenShared(text)) return;
    env.ResetCounters();
    std::unique_ptr<host::LineList> list;
    host::ReadTextLines(text, first, list, true);
    // Each block is read once: a seek and a read, and a second read when
    // the first came short (the length is checked again).
    const uint64_t blocks = image.size() / 256 + 1;
    fuzz::CheckReads(env, "ReadTextLines", 3 * blocks + 4, 2 * image.size() + 1024);
    fuzz::CheckChanges(env, "ReadTextLines", [](const platform::MemEnv::Change&) { return false; });
    if (!list) fuzz::Fail("ReadTextLines left no list");
    // Every line ends at a carriage return of a block that was read.
    if (list->lines.size() > image.size()) fuzz::Fail("more lines than bytes");
    for (const std::string& l : list->lines) {
      if (l.size() > util::kMaxText) fuzz::Fail("a line of " + std::to_string(l.size()));
    }
    sharedio::CloseShared(text);
  });
  return 0;
}
