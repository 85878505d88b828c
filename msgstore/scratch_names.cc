#include "msgstore/scratch_names.h"

#include "util/text.h"

namespace vantor::msgstore {

namespace {

std::string Named(uint32_t digits_of) {
  static const char kHex[] = "0123456789abcdef";
  std::string digits(6, '0');
  for (int i = 5; i >= 0; --i, digits_of >>= 4) digits[i] = kHex[digits_of & 15];
  return "vt" + digits + ".tmp";
}

}  // namespace

std::string InstallationScratchName(const std::string& path) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : util::UpperCopy(path)) hash = (hash ^ c) * 16777619u;
  return Named(hash);
}

std::string ProcessScratchName(uint32_t pid) { return Named(pid); }

std::string ProbeName(const std::string& scratch) {
  return scratch.empty() ? scratch : scratch.substr(0, scratch.size() - 1) + "$";
}

}  // namespace vantor::msgstore
