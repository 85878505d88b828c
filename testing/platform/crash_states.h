// The states a power cut can leave on the disk, built from the record of a
// run (FaultEnv::recorder): what each call changed, and which flushes made
// what durable. The model is the strict POSIX one: a file's data is
// durable only after a flush of that file, a directory entry only after a
// flush of its directory; any other change persists or not, in any subset
// (applied in the order it was made). From the record come every prefix
// (what a kill sees), at each flush each change not yet durable dropped
// alone and kept alone, and a seeded sample of random subsets.
#ifndef VANTOR_TESTING_PLATFORM_CRASH_STATES_H_
#define VANTOR_TESTING_PLATFORM_CRASH_STATES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/platform/fault_env.h"

namespace vantor::platform {

// The record of a run, kept in a file as the run goes (a run in a child
// process hands it back so), and read back.
void AppendChange(const std::string& log, const FaultEnv::FileChange& change);
std::vector<FaultEnv::FileChange> ReadChanges(const std::string& log);

// A state a power cut can leave: for every path below the root that the
// run touched, its bytes, or nothing (no entry).
struct CrashState {
  std::string label;  // how it was made, for a failure's message
  std::map<std::string, std::optional<std::string>> files;
};

struct CrashStateCounts {
  int changes = 0;    // calls of the record that change something
  int flushes = 0;
  int prefixes = 0;   // distinct states of each kind, before duplicates
  int alone = 0;      // of other kinds are removed
  int random = 0;
  int distinct = 0;
};

// root: only what lies below it is built (an absolute host path). The
// files there before the run are read from the disk when first needed:
// call it with the disk as it was before the recorded run.
std::vector<CrashState> BuildCrashStates(const std::vector<FaultEnv::FileChange>& record,
                                         const std::string& root, int random_samples, uint32_t seed,
                                         CrashStateCounts* counts);

// Writes a state over the disk as it was before the run: each file its
// bytes (a new file with mode 0600), each name without an entry removed.
void WriteCrashState(const CrashState& state);

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_CRASH_STATES_H_
