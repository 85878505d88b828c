// Mapping of the system's DOS-style paths to host paths.
//
// Inside the system paths stay DOS strings, so the length and backslash
// rules of the file formats apply to them as written; the mapping happens at
// each call into the OS. Both "\" and "/" separate components. A leading
// drive "X:" stands for the directory named by VANTOR_DRIVE_X (the letter
// in either case); a path without a drive is a host path, relative to the
// current directory or absolute.
//
// DOS names ignore case and Linux names do not: each component that does
// not exist under its exact name is matched ignoring the case of ASCII
// letters, so an existing file is always reused under its own name. A name
// that does not exist at all is given its last component in lower case,
// which is what Linux FidoNet software expects of "*.msg", and what DOS
// emulators and file servers show to DOS in upper case.
#ifndef VANTOR_PLATFORM_PATH_MAP_H_
#define VANTOR_PLATFORM_PATH_MAP_H_

#include <string>

#include "platform/status.h"

namespace vantor::platform {

class Env;

enum class PathUse {
  kExisting,       // the file must exist: kFileNotFound otherwise
  kCreate,         // reuse an existing name, else the lower-case new name
  kCreateAsGiven,  // reuse an existing name, else the new name as given
};

// Maps path to a host path. Errors: kPathNotFound for an unmapped drive or
// a missing directory component, kFileNotFound for a missing last
// component when use is kExisting, kAccessDenied when a directory on the
// way may not be searched (or not be read where a name must be matched
// ignoring case). The first failure for each unmapped drive writes one
// line on standard error through env naming the variable.
Status MapPath(Env* env, const std::string& path, PathUse use,
               std::string* host_path);

// Maps path as MapPath does (kCreate) and makes it absolute, so that it
// names the same file from any current directory.
Status AbsoluteHostPath(Env* env, const std::string& path, std::string* host_path);

// A path as an error line names it: the path as the program holds it and,
// in brackets, the absolute host path it maps to ("C:\\SLBBS\\CONFIG.SL2
// (/srv/dos/c/SLBBS/CONFIG.SL2)"); the host path alone when the two are
// the same, and the reason when it maps to none.
std::string NamePath(Env* env, const std::string& path);

// A path as the program shows it: a host path (one without a drive) with
// "/" between all its components, even those the program joined with the
// DOS "\\"; a DOS path with "\\" throughout.
std::string ShownPath(const std::string& path);

// Splits a DOS path into its directory part (with the separator, possibly
// empty) and its last component.
void SplitDosPath(const std::string& path, std::string* dir,
                  std::string* name);

// ASCII case-insensitive comparison, the only case rule of the system.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

// DOS wildcard match of a name against a pattern with "*" and "?",
// ignoring case. "*.*" matches every name, with or without an extension.
bool WildcardMatch(const std::string& pattern, const std::string& name);

// For tests: forget which drives have already been reported.
void ResetDriveWarningsForTest();

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_PATH_MAP_H_
