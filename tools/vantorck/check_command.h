// The command-line side of the installation check, shared by vantorck and
// mkbbs --check: the options both take, and the report as both print it.
#ifndef VANTOR_TOOLS_VANTORCK_CHECK_COMMAND_H_
#define VANTOR_TOOLS_VANTORCK_CHECK_COMMAND_H_

#include <cstdint>
#include <string>

#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::checktool {

// Exit statuses of both commands.
inline constexpr int kCheckSound = 0;
inline constexpr int kCheckUsage = 1;     // bad usage, or nothing to check
inline constexpr int kCheckFindings = 3;  // the check found problems

// A decimal count from 0 to max, digits only.
bool ParseCount(const std::string& text, int64_t max, int64_t* out);

// Whether arg is one of the options below, which take a value.
bool IsCheckOption(const std::string& arg);
// Takes the value of --drive (X=HOSTDIR) or --expect (a count) into
// options; false with the reason for the usage line in *why.
bool TakeCheckOption(const std::string& option, const std::string& value,
                     bbsfixture::CheckOptions* options, std::string* why);

// The notes (what was walked), then one line per problem and the verdict
// ("consistent" or "N problem(s)"), on standard output. Answers the exit
// status.
int PrintCheckReport(const bbsfixture::CheckReport& report);

}  // namespace vantor::checktool

#endif  // VANTOR_TOOLS_VANTORCK_CHECK_COMMAND_H_
