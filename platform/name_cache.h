// The search of a directory for a name spelled in another case. A name that
// is not there under its exact spelling (every new file's name) would cost
// a listing of the whole directory each time; the names of large
// directories are kept, current by inotify, so that such a name is ruled
// out at once.
#ifndef VANTOR_PLATFORM_NAME_CACHE_H_
#define VANTOR_PLATFORM_NAME_CACHE_H_

#include <string>

namespace vantor::platform {

// The entry of dir (a host path; empty: the current directory) whose name
// equals name ignoring ASCII case; the first in byte order when several
// do, so the choice does not depend on directory order. False when there
// is none (*error 0) or dir cannot be listed (*error the listing's errno,
// EACCES for a directory this process may not read: whether the name is
// there cannot be told then).
bool FindIgnoringCase(const std::string& dir, const std::string& name, std::string* found, int* error);

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_NAME_CACHE_H_
