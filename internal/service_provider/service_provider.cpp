#include "internal/service_provider/service_provider.h"

#include <string_view>

namespace service_provider {

using StepResult = std::expected<void, errors::Error>;

// One function per start-up step. A step builds its service from those of the steps before it.
struct Steps {
  static StepResult Config(ServiceProvider& p) {
    auto cfg = config::Init();
    if (!cfg) return std::unexpected(cfg.error());
    p.config = std::make_unique<const config::Service>(std::move(*cfg));
    return {};
  }

  // Starts the sweep; a setting left out arrives as zero.
  static StepResult Cache(ServiceProvider& p) {
    namespace cache = basekit::cache;
    p.cache = cache::NewCache(
        cache::NewConfig(cache::WithExpiration(p.config->CacheDefaultDuration()),
                         cache::WithCleanupInterval(p.config->CacheCleanupInterval())));
    return {};
  }
};

namespace {

struct Step {
  // Prefix of the error when the step fails; empty for steps that cannot fail.
  std::string_view failure;
  StepResult (*run)(ServiceProvider&);
};

// The start-up order.
constexpr Step kSteps[] = {
    {"can't init config", &Steps::Config},
    {"", &Steps::Cache},
};

}  // namespace

std::expected<std::unique_ptr<ServiceProvider>, errors::Error> Init() {
  auto p = std::make_unique<ServiceProvider>();
  for (const auto& step : kSteps) {
    if (auto r = step.run(*p); !r) {
      if (step.failure.empty()) return std::unexpected(r.error());
      return std::unexpected(errors::Wrap(step.failure, r.error()));
    }
  }
  return p;
}

}  // namespace service_provider
