// Plain host file access for the fixture tools, beyond the whole files of
// file_bytes.h. They are not the product, so they reach the disk directly
// rather than through the platform layer.
#ifndef VANTOR_TESTING_BBSFIXTURE_FILE_IO_H_
#define VANTOR_TESTING_BBSFIXTURE_FILE_IO_H_

#include <cstdint>
#include <ctime>
#include <string>

#include "testing/platform/file_bytes.h"

namespace vantor::bbsfixture {

// Overwrites bytes at offset (the file must exist; it may grow).
bool PatchFileBytes(const std::string& path, int64_t offset,
                    const std::string& bytes);
bool TruncateFile(const std::string& path, int64_t size);
// Creates the directory and its missing parents.
bool MakeDirs(const std::string& path);
bool FileMTime(const std::string& path, time_t* t);
bool SetFileMTime(const std::string& path, time_t t);
// An existing host path whose components match path ignoring ASCII case
// (each component tried under its exact name first); "" when none.
std::string ResolveIgnoringCase(const std::string& path);

}  // namespace vantor::bbsfixture

#endif  // VANTOR_TESTING_BBSFIXTURE_FILE_IO_H_
