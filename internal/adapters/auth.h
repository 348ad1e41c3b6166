// The settings as the auth service reads them.
#pragma once

#include "internal/adapters/adapter.h"
#include "internal/services/auth/auth.h"
#include "internal/services/config/config.h"

namespace adapters {

// Gives the auth service its token lifetime and secret key out of the config service, asking anew
// on each call and keeping no copy in the adapter.
template <>
class Adapter<auth::Config> final : public auth::Config {
 public:
  explicit Adapter(const config::Service& s) : s_(s) {}
  std::chrono::nanoseconds JWTLifeTime() const override { return s_.JWTLifeTime(); }
  std::string JWTSecretKey() const override { return s_.JWTSecretKey(); }

 private:
  const config::Service& s_;
};

}  // namespace adapters
