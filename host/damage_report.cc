/*
 * Counts each damage line in one program-wide total before passing it to the current environment.
 */
#include "host/damage_report.h"

#include "platform/env.h"

namespace vantor::host {

namespace {
int reports = 0;
}  // namespace

void ReportDamage(const std::string& line) {
  ++reports;
  platform::CurrentEnv()->ErrorLine(line);
}

int DamageReports() { return reports; }

}  // namespace vantor::host
