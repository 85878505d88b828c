// A temporary directory for tests, removed with everything in it. The
// whole-file helpers come with it.
#ifndef VANTOR_TESTING_PLATFORM_TEST_DIR_H_
#define VANTOR_TESTING_PLATFORM_TEST_DIR_H_

#include <string>
#include <vector>

#include "testing/platform/file_bytes.h"

namespace vantor::platform {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

  // Small file helpers working on host paths below path().
  void WriteFile(const std::string& name, const std::string& bytes) const;
  std::string ReadFile(const std::string& name) const;
  bool Exists(const std::string& name) const;
  void MakeDir(const std::string& name) const;
  // The names in the directory, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

}  // namespace vantor::platform

#endif  // VANTOR_TESTING_PLATFORM_TEST_DIR_H_
