// The names a writer of netmail gives its files before they are numbered.
// They are 8.3 names that are never *.MSG, so that no mailer takes such a
// file for a message: "VT", six hex digits, ".TMP". The digits belong to
// an installation (several BBSes may share one netmail directory, and a
// run must find its own file after a kill and never take another's) or,
// for a writer of no installation, to its process. New names are in lower
// case, the case they get on Linux, so that each later use finds the file
// under its exact name without a search of the directory.
#ifndef VANTOR_MSGSTORE_SCRATCH_NAMES_H_
#define VANTOR_MSGSTORE_SCRATCH_NAMES_H_

#include <cstdint>
#include <string>

namespace vantor::msgstore {

// Matches every scratch name, of any installation or process.
inline constexpr const char* kScratchPattern = "VT*.TMP";

// The scratch name of the installation whose MAIL header is at path (an
// absolute host path): the digits are of a hash of it, ignoring case.
std::string InstallationScratchName(const std::string& path);
// The scratch name of a process.
std::string ProcessScratchName(uint32_t pid);
// The name a scratch file takes for a moment to learn whether the
// directory can rename without replacing: the scratch name with its last
// character "$".
std::string ProbeName(const std::string& scratch);

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_SCRATCH_NAMES_H_
