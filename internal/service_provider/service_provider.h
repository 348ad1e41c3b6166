// The composition root: builds every service once, in a fixed order, and keeps them for the life
// of the process. After Init returns nothing is written, so request tasks read it without locks.
#pragma once

#include <expected>
#include <memory>

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "internal/helpers/errors/errors.h"
#include "internal/services/config/config.h"

namespace service_provider {

class ServiceProvider {
 public:
  [[nodiscard]] const config::Service& ConfigService() const { return *config; }
  // The page cache; it guards itself, so callers share it freely.
  [[nodiscard]] basekit::cache::Cache& CacheService() const { return *cache; }

 private:
  friend struct Steps;

  std::unique_ptr<const config::Service> config;
  std::shared_ptr<basekit::cache::Cache> cache;
};

// Runs the start-up steps in order; the first failing step ends start-up with its message, ": "
// and the cause (the services built before it are left as they are).
std::expected<std::unique_ptr<ServiceProvider>, errors::Error> Init();

}  // namespace service_provider
