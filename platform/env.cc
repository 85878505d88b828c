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
  uint32_t got = 0;
  Status s = env->Read(h, buf, count, &got);
  if (s != kOk) return s;
  return got == count ? kOk : kReadPastEnd;
}

Status WriteExact(Env* env, Handle h, const void* buf, uint32_t count) {
  uint32_t put = 0;
  Status s = env->Write(h, buf, count, &put);
  if (s != kOk) return s;
  return put == count ? kOk : kDiskFull;
}

}  // namespace vantor::platform
