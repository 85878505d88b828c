// Whole files on the host, read and written directly rather than through
// the platform layer: the one way the tests, the fixture and its tools
// look at the bytes a run leaves, and put down the bytes a test needs.
#ifndef VANTOR_TESTING_PLATFORM_FILE_BYTES_H_
#define VANTOR_TESTING_PLATFORM_FILE_BYTES_H_

#include <string>

namespace vantor::platform {

// A whole file's bytes into *bytes; false when it cannot be read (a
// directory cannot).
bool ReadBytes(const std::string& path, std::string* bytes);
// A whole file's bytes; empty when it cannot be read.
std::string ReadBytes(const std::string& path);
// Creates or replaces a file with the bytes; false when that fails.
bool WriteBytes(const std::string& path, const std::string& bytes);
// Whether anything is at path (a link is followed).
bool Exists(const std::string& path);

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_FILE_BYTES_H_
