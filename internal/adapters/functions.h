// The provider as the template functions see it: the settings alone.
#pragma once

#include "internal/adapters/adapter.h"
#include "internal/services/config/config.h"
#include "internal/templates/functions/functions.h"

namespace adapters {

template <>
class Adapter<functions::ServiceProvider> final : public functions::ServiceProvider {
 public:
  explicit Adapter(const config::Service& s) : s_(s) {}
  const config::Service& ConfigService() const override { return s_; }

 private:
  const config::Service& s_;
};

}  // namespace adapters
