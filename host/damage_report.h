// Damage that the host layer found in the BBS's files and walked around
// (a chain that loops, a text chain that runs into another message's): one
// line on standard error each, and a count, so that a run can tell the
// sysop that the base needs the BBS's own repair.
#ifndef VANTOR_HOST_DAMAGE_REPORT_H_
#define VANTOR_HOST_DAMAGE_REPORT_H_

#include <string>

namespace vantor::host {

void ReportDamage(const std::string& line);
// Lines reported since the program started.
int DamageReports();

}  // namespace vantor::host

#endif  // VANTOR_HOST_DAMAGE_REPORT_H_
