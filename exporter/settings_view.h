// The settings of VANTOR.CFG as a run uses them, for `vantor --show-config`
// and the first lines of a dry run: a sysop sees what the record says (a
// domain typed without its "@", a wrong -T name) before any netmail goes
// out with it.
#ifndef VANTOR_EXPORTER_SETTINGS_VIEW_H_
#define VANTOR_EXPORTER_SETTINGS_VIEW_H_

#include <string>
#include <vector>


namespace vantor::exporter {

// The lines of LoadedConfig and the command line's -T, without their ends:
// the file read, then one line a setting, each path in its DOS form with
// the host path it reaches.
std::vector<std::string> SettingsLines();

// The warnings the settings deserve, without "vantor: " (a domain that runs
// into the sender's name).
std::vector<std::string> SettingsWarnings();

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_SETTINGS_VIEW_H_
