// vantorcf: asks the sysop for the exporter's settings and writes
// VANTOR.CFG in the current directory. It takes no parameters.
#include "configure/dialogue.h"
#include "platform/exit_actions.h"
#include "platform/status.h"

int main() {
  vantor::platform::SetProgramName("vantorcf");
  vantor::configure::RunConfiguration();
  vantor::platform::Terminate(vantor::kExitNormal);
}
