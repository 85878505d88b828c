/*
 * Both paths are the directory part of the base's header path with a fixed name appended, so they
 * follow the base wherever it lies.
 */
#include "exporter/export_journal.h"

#include "platform/path_map.h"

namespace vantor::exporter {

std::string JournalPathFor(const std::string& headerPath) {
  std::string dir, name;
  platform::SplitDosPath(headerPath, &dir, &name);
  return dir + kJournalName;
}

std::string HeldPathFor(const std::string& headerPath) {
  std::string dir, name;
  platform::SplitDosPath(headerPath, &dir, &name);
  return dir + kHeldName;
}

}  // namespace vantor::exporter
