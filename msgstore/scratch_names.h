// The names a writer of netmail gives its files before they are numbered.
// They are 8.3 names that are never *.MSG, so that no mailer takes such a
// file for a message: a stem of "vt" and six hex digits, then ".t" and two
// hex digits of a slot, one per message of a batch. The digits of the stem
// belong to an installation (several BBSes may share one netmail
// directory, and a run must find its own files after a kill and never
// take another's) or, for a writer of no installation, to its process.
// New names are in lower case, the case they get on Linux, so that each
// later use finds the file under its exact name without a search of the
// directory; they differ in more than case, for a file system that
// ignores it.
#ifndef VANTOR_MSGSTORE_SCRATCH_NAMES_H_
#define VANTOR_MSGSTORE_SCRATCH_NAMES_H_

#include <cstdint>
#include <string>

namespace vantor::msgstore {

// Matches every scratch name (and probe name), of any installation or
// process.
inline constexpr const char* kScratchPattern = "VT??????.T??";
// Slots of one stem: .t00 to .t1f.
inline constexpr int kScratchSlots = 32;

// The stem of the installation whose MAIL header is at path (an absolute
// host path): the digits are of a hash of it, ignoring case.
std::string InstallationScratchStem(const std::string& path);
// The stem of a process.
std::string ProcessScratchStem(uint32_t pid);
// The scratch name of one slot (0 to kScratchSlots - 1) of a stem.
std::string ScratchName(const std::string& stem, int slot);
// The slot of a name of the stem, -1 when it is none.
int ScratchSlot(const std::string& stem, const std::string& name);
// The two names a probe takes for a moment to learn whether the directory
// can rename without replacing (".tp0", ".tp1"): never a slot's name.
std::string ProbeName(const std::string& stem, int which);

}  // namespace vantor::msgstore

#endif  // VANTOR_MSGSTORE_SCRATCH_NAMES_H_
