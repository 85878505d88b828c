/*
 * Turns a status code into a short fixed phrase for error lines.
 */
#include "platform/status.h"

namespace vantor {

// The result points to a string literal, which lives as long as the program and must not be freed
// or changed.
const char* DescribeStatus(Status code) {
  // Status is a plain 16-bit integer, not an enum, so the compiler does not report a constant
  // without a case here; such a code, 7 for example, reads as "I/O error".
  switch (code) {
    case kOk: return "no error";
    case kInvalidFunction: return "invalid function";
    case kFileNotFound: return "file not found";
    case kPathNotFound: return "path not found";
    case kTooManyOpenFiles: return "too many open files";
    case kAccessDenied: return "access denied";
    case kInvalidHandle: return "invalid file handle";
    case kNotEnoughMemory: return "not enough memory";
    case kNoMoreFiles: return "no more files";
    case kWriteFault: return "write fault";
    case kReadFault: return "read fault";
    case kGeneralFailure: return "general failure";
    case kSharingViolation: return "sharing violation";
    case kLockViolation: return "lock violation";
    case kSharingBufferExceeded: return "sharing buffer exceeded";
    case kFileExists: return "file exists";
    case kCannotMakeEntry: return "cannot make directory entry";
    case kReadPastEnd: return "read past end of file";
    case kDiskFull: return "disk full";
    case kFileNotOpen: return "file not open";
    case kInvalidNumber: return "invalid numeric format";
    case kHeapOverflow: return "heap overflow";
    default: return "I/O error";
  }
}

}  // namespace vantor
