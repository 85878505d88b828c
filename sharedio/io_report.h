// Error lines of the shared-file layer and the report printed at every end
// of the program.
#ifndef VANTOR_SHAREDIO_IO_REPORT_H_
#define VANTOR_SHAREDIO_IO_REPORT_H_

#include <cstdint>

#include "sharedio/shared_file.h"

namespace vantor::sharedio {

enum FileErrorKind : uint8_t { kLock = 0, kUnlock = 1, kRead = 2, kWrite = 3 };

// The layer's last open, read or write result.
extern uint16_t LastIoResult;

// One line; READ and WRITE then stop the program with exit status 2.
void ReportFileError(const FileHandle& file, FileErrorKind kind,
                     uint16_t code);
void ReportShareFailure(uint16_t code);
[[noreturn]] void RequireDos33();
void InstallIoExitReport();
void IoExitReport();

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_IO_REPORT_H_
