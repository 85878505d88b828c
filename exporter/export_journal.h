// Where the exporter keeps the journal of its steps (sharedio/journal.h),
// and the files its ranges name. It lives beside the "MAIL" base, so any
// run finds it, and holds a step only while one is under way. The BBS
// never reads it.
#ifndef VANTOR_EXPORTER_EXPORT_JOURNAL_H_
#define VANTOR_EXPORTER_EXPORT_JOURNAL_H_

#include <cstdint>
#include <string>

#include "host/removal_stages.h"

namespace vantor::exporter {

inline constexpr char kJournalName[] = "VANTOR.JNL";
// The messages left to the sysop (held_messages.h), beside the journal.
inline constexpr char kHeldName[] = "VANTOR.HLD";

// The files of a base that a step changes: the journal's table of files.
using host::BaseFile;
using host::kBaseFiles;

// The journal's path beside the base whose header file is headerPath.
std::string JournalPathFor(const std::string& headerPath);
std::string HeldPathFor(const std::string& headerPath);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_JOURNAL_H_
