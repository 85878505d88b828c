// Why the BBS could not be opened, when the scan's openings failed: the
// file that stopped it, named with its DOS and host paths and the cause in
// words, and the DOS code of that failure for the exit report.
#ifndef VANTOR_EXPORTER_BBS_DIAGNOSIS_H_
#define VANTOR_EXPORTER_BBS_DIAGNOSIS_H_

#include <string>

#include "platform/status.h"

namespace vantor::exporter {

// The cause of a failed open in words ("Permission denied", "Is a
// directory"), for the file at path that answered s.
std::string OpenFailureCause(const std::string& path, Status s);

// After the openings of the scan: CONFIG.SL2 (opened or not, as
// OpenHostConfig answered), then the "MAIL" base's directory entry and its
// files. Writes one line on standard error naming what failed, and leaves
// its code for the exit report: the code of the first place where the
// file exists but cannot be opened, or 2 when no place has it.
void ReportUnopenedBbs(const std::string& configured_home, bool config_opened);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_BBS_DIAGNOSIS_H_
