// Where the exporter keeps the journal of its steps (sharedio/journal.h),
// and the files its ranges name. It lives beside the "MAIL" base, so any
// run finds it, and holds a step only while one is under way. The BBS
// never reads it.
#ifndef VANTOR_EXPORTER_EXPORT_JOURNAL_H_
#define VANTOR_EXPORTER_EXPORT_JOURNAL_H_

#include <cstdint>
#include <string>

namespace vantor::exporter {

inline constexpr char kJournalName[] = "VANTOR.JNL";

// The files of a base that a step changes: the journal's table of files.
enum class BaseFile : uint8_t { kHeader = 0, kText = 1, kMember = 2 };
inline constexpr int kBaseFiles = 3;

// The journal's path beside the base whose header file is headerPath.
std::string JournalPathFor(const std::string& headerPath);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_JOURNAL_H_
