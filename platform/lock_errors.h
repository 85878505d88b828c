// How the POSIX answer of a region-lock call reads in DOS terms. Apart from
// the Env so that the cases that a test's file system cannot produce (an
// NFS mount without its lock daemon) are still checked.
#ifndef VANTOR_PLATFORM_LOCK_ERRORS_H_
#define VANTOR_PLATFORM_LOCK_ERRORS_H_

#include "platform/status.h"

namespace vantor::platform {

// kLockViolation for a region another open holds; kInvalidFunction when
// the file system cannot lock at all (ENOLCK, EINVAL, EOPNOTSUPP, ENOSYS),
// as DOS answered without SHARE; the plain file error otherwise.
Status FromLockErrno(int err);

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_LOCK_ERRORS_H_
