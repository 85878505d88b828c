// Result codes used throughout the system: DOS error codes, the run-time
// codes of the program's own stops, and a few codes of single operations.
// Operations answer a 16-bit status; 0 is success.
#ifndef VANTOR_PLATFORM_STATUS_H_
#define VANTOR_PLATFORM_STATUS_H_

#include <cstdint>

namespace vantor {

using Status = uint16_t;

// DOS error codes.
inline constexpr Status kOk = 0;
inline constexpr Status kInvalidFunction = 1;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kPathNotFound = 3;
inline constexpr Status kTooManyOpenFiles = 4;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kInvalidHandle = 6;
inline constexpr Status kNotEnoughMemory = 8;
inline constexpr Status kNoMoreFiles = 18;
inline constexpr Status kWriteFault = 29;
inline constexpr Status kReadFault = 30;
inline constexpr Status kGeneralFailure = 31;
inline constexpr Status kSharingViolation = 32;
inline constexpr Status kLockViolation = 33;
inline constexpr Status kSharingBufferExceeded = 36;
inline constexpr Status kFileExists = 80;
inline constexpr Status kCannotMakeEntry = 82;

// Run-time error codes; they also become the exit status of a run-time stop.
inline constexpr Status kReadPastEnd = 100;
inline constexpr Status kDiskFull = 101;
inline constexpr Status kFileNotOpen = 103;
inline constexpr Status kInvalidNumber = 106;
inline constexpr Status kHeapOverflow = 203;

// Exit statuses of the programs' own stops. Beside the DOS I/O codes of a
// run-time error, the programs end with those of sysexits.h for what went
// wrong as a whole.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitHostConfig = 1;
inline constexpr int kExitSharedFile = 2;
inline constexpr int kExitUsage = 64;        // a command line it does not know: nothing done
inline constexpr int kExitNeedsSysop = 65;   // messages stayed for their own reasons, or a repair is due
inline constexpr int kExitNoBbs = 66;        // the BBS or its "MAIL" base could not be opened
inline constexpr int kExitBaseHeld = 69;     // a node held the base past the retries
inline constexpr int kExitNoOutput = 73;     // netmail, journal, log or encoding could not be made
inline constexpr int kExitBusy = 75;         // another run holds the installation
inline constexpr int kExitNoConfig = 78;     // no usable VANTOR.CFG: nothing done

// A short description of a code, for error lines.
const char* DescribeStatus(Status code);

}  // namespace vantor

#endif  // VANTOR_PLATFORM_STATUS_H_
