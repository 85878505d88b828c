#include "platform/env.h"

namespace vantor::platform {

namespace {
Env* current_env = nullptr;
}  // namespace

Env::~Env() = default;

Env* CurrentEnv() { return current_env != nullptr ? current_env : Env::Default(); }

ScopedEnv::ScopedEnv(Env* env) : previous_(current_env) { current_env = env; }
ScopedEnv::~ScopedEnv() { current_env = previous_; }

Status ReadExact(Env* env, Handle h, void* buf, uint32_t count) {
  // A read may deliver less than asked before the end of the file (a pipe,
  // a network share); only a read that delivers nothing marks the end.
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    Status s = env->Read(h, p + done, count - done, &got);
    if (s != kOk) return s;
    if (got == 0) return kReadPastEnd;
    done += got;
  }
  return kOk;
}

Status WriteExact(Env* env, Handle h, const void* buf, uint32_t count) {
  uint32_t put = 0;
  Status s = env->Write(h, buf, count, &put);
  if (s != kOk) return s;
  return put == count ? kOk : kDiskFull;
}

Status ReadExactAt(Env* env, Handle h, int64_t offset, void* buf, uint32_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    Status s = env->ReadAt(h, offset + done, p + done, count - done, &got);
    if (s != kOk) return s;
    if (got == 0) return kReadPastEnd;
    done += got;
  }
  return kOk;
}

Status WriteExactAt(Env* env, Handle h, int64_t offset, const void* buf, uint32_t count) {
  uint32_t put = 0;
  Status s = env->WriteAt(h, offset, buf, count, &put);
  if (s != kOk) return s;
  return put == count ? kOk : kDiskFull;
}

}  // namespace vantor::platform

namespace vantor::platform {

Status CreateAtOwnName(Env* env, const std::string& path, uint32_t mode, Handle* out) {
  Status s = env->CreateNew(path, out, mode, NewName::kLowerCase);
  if (s != kFileExists) return s;
  // Erase removes the entry itself, never what a link points to.
  env->Erase(path);
  return env->CreateNew(path, out, mode, NewName::kLowerCase);
}

}  // namespace vantor::platform
