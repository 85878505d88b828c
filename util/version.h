// The release that vantor, vantorcf and vantorls report with --version.
// The programs' own titles keep their texts ("VANTOR v4.1", vantorcf's
// "VANTOR v4.0 Configuration Program.").
#ifndef VANTOR_UTIL_VERSION_H_
#define VANTOR_UTIL_VERSION_H_

namespace vantor::util {

inline constexpr const char* kVersion = "4.1";

}  // namespace vantor::util

#endif  // VANTOR_UTIL_VERSION_H_
