/*
 * Turns a 32-bit number and a slot into 8.3 scratch names, and finds a name's slot again by
 * rebuilding each candidate and comparing without case.
 */
#include "msgstore/scratch_names.h"

#include "platform/path_map.h"
#include "util/text.h"

namespace vantor::msgstore {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Stem(uint32_t digits_of) {
  std::string digits(6, '0');
  // Fills from the right, low digit first; only the low 24 bits survive, so 0x12345678 gives
  // vt345678.
  for (int i = 5; i >= 0; --i, digits_of >>= 4) digits[i] = kHex[digits_of & 15];
  return "vt" + digits;
}

}  // namespace

std::string InstallationScratchStem(const std::string& path) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : util::UpperCopy(path)) hash = (hash ^ c) * 16777619u;
  return Stem(hash);
}

std::string ProcessScratchStem(uint32_t pid) { return Stem(pid); }

std::string ScratchName(const std::string& stem, int slot) {
  const unsigned s = static_cast<unsigned>(slot) & 0xff;
  return stem + ".t" + kHex[s >> 4] + kHex[s & 15];
}

int ScratchSlot(const std::string& stem, const std::string& name) {
  for (int slot = 0; slot < kScratchSlots; ++slot) {
    if (platform::EqualsIgnoringCase(name, ScratchName(stem, slot))) return slot;
  }
  return -1;
}

std::string ProbeName(const std::string& stem, int which) {
  // The p is no hex digit, so ScratchSlot answers -1 for both names.
  return stem + (which == 0 ? ".tp0" : ".tp1");
}

}  // namespace vantor::msgstore
