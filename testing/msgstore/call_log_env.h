// A platform double for the store's tests: forwards every call and keeps
// a log of the file calls that matter to the store ("CreateNew <path>",
// "Write <count>", "Commit", "Close", "CommitDirectory <dir>", ...). It
// fails nothing: stacked on a FaultEnv, it logs the calls that the FaultEnv
// below it then fails.
#ifndef VANTOR_TESTING_MSGSTORE_CALL_LOG_ENV_H_
#define VANTOR_TESTING_MSGSTORE_CALL_LOG_ENV_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::msgstore::testing {

class CallLogEnv : public platform::EnvWrapper {
 public:
  explicit CallLogEnv(platform::Env* target) : EnvWrapper(target) {}

  std::vector<std::string> log;
  // Patterns given to FindFirst, in order.
  std::vector<std::string> patterns;
  // Modes given to Open, in order.
  std::vector<uint8_t> open_modes;
  // Counts of the writes, in order.
  std::vector<uint32_t> writes;
  // Runs before each RenameNew, given the new name.
  std::function<void(const std::string&)> before_rename_new;

  Status Open(const std::string& p, uint8_t m, platform::Handle* o) override {
    log.push_back("Open " + p);
    open_modes.push_back(m);
    return EnvWrapper::Open(p, m, o);
  }
  Status Create(const std::string& p, platform::Handle* o) override {
    log.push_back("Create " + p);
    return EnvWrapper::Create(p, o);
  }
  Status CreateNew(const std::string& p, platform::Handle* o, uint32_t m, platform::NewName n) override {
    log.push_back("CreateNew " + p);
    return EnvWrapper::CreateNew(p, o, m, n);
  }
  Status Write(platform::Handle h, const void* b, uint32_t c,
               uint32_t* put) override {
    log.push_back("Write " + std::to_string(c));
    writes.push_back(c);
    return EnvWrapper::Write(h, b, c, put);
  }
  Status WriteAt(platform::Handle h, int64_t o, const void* b, uint32_t c,
                 uint32_t* put) override {
    log.push_back("Write " + std::to_string(c));
    writes.push_back(c);
    return EnvWrapper::WriteAt(h, o, b, c, put);
  }
  Status Commit(platform::Handle h) override {
    log.push_back("Commit");
    return EnvWrapper::Commit(h);
  }
  Status CommitData(platform::Handle h) override {
    log.push_back("CommitData");
    return EnvWrapper::CommitData(h);
  }
  Status StartWriteback(platform::Handle h) override {
    log.push_back("StartWriteback");
    return EnvWrapper::StartWriteback(h);
  }
  Status Close(platform::Handle h) override {
    log.push_back("Close");
    return EnvWrapper::Close(h);
  }
  Status Erase(const std::string& p) override {
    log.push_back("Erase " + p);
    return EnvWrapper::Erase(p);
  }
  Status Rename(const std::string& f, const std::string& t) override {
    log.push_back("Rename " + f + " " + t);
    return EnvWrapper::Rename(f, t);
  }
  Status RenameNew(const std::string& f, const std::string& t) override {
    log.push_back("RenameNew " + f + " " + t);
    if (before_rename_new) before_rename_new(t);
    return EnvWrapper::RenameNew(f, t);
  }
  Status LinkNew(const std::string& f, const std::string& t) override {
    log.push_back("LinkNew " + f + " " + t);
    return EnvWrapper::LinkNew(f, t);
  }
  Status EraseEntry(const std::string& p, const platform::FileInfo& e) override {
    log.push_back("Erase " + p);
    return EnvWrapper::EraseEntry(p, e);
  }
  Status CommitDirectory(const std::string& d) override {
    log.push_back("CommitDirectory " + d);
    return EnvWrapper::CommitDirectory(d);
  }
  Status FindFirst(const std::string& p, uint8_t a, platform::DirSearch* s,
                   platform::DirEntry* e) override {
    patterns.push_back(p);
    return EnvWrapper::FindFirst(p, a, s, e);
  }
};

}  // namespace vantor::msgstore::testing

#endif  // VANTOR_TESTING_MSGSTORE_CALL_LOG_ENV_H_
