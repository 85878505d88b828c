// The release of the configuration program, as "vantorcf --version" shows
// it; the same release as the exporter's title "VANTOR v4.1".
#ifndef VANTOR_CONFIGURE_VERSION_H_
#define VANTOR_CONFIGURE_VERSION_H_

namespace vantor::configure {

inline constexpr const char* kVersion = "4.1";

}  // namespace vantor::configure

#endif  // VANTOR_CONFIGURE_VERSION_H_
