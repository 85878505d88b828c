/*
 * Makes a uniquely named directory for a test and deletes it when the object dies. The member
 * functions turn a name into a path with Sub and hand it to the whole-file helpers; a directory
 * that cannot be made aborts the test program.
 */
#include "testing/platform/test_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace vantor::platform {

TestDir::TestDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/vantor-test-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = made;
}

TestDir::~TestDir() {
  std::error_code ec;
  // Read-only files and folders made by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adding the owner's bits before increment lets the iterator open a locked folder when it
    // descends.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void TestDir::WriteFile(const std::string& name, const std::string& bytes) const {
  WriteBytes(Sub(name), bytes);
}

std::string TestDir::ReadFile(const std::string& name) const { return ReadBytes(Sub(name)); }

// The qualifier is needed, as the member hides the namespace's function.
bool TestDir::Exists(const std::string& name) const { return platform::Exists(Sub(name)); }

void TestDir::MakeDir(const std::string& name) const { ::mkdir(Sub(name).c_str(), 0777); }

std::vector<std::string> TestDir::Names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantor::platform
