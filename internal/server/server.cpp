#include "internal/server/server.h"

#include "internal/server/admin_handlers.h"
#include "internal/server/error_handler.h"
#include "internal/server/metrics.h"
#include "internal/server/middleware.h"
#include "internal/server/public_handlers.h"
#include "internal/server/views.h"

namespace server {

namespace {

constexpr std::string_view kAppName = "quillbook";

// The framework prints no banner, so there is nothing to switch off.
http::Settings getConfig(const ServiceProvider& provider) {
  http::Settings s;
  s.app_name = kAppName;
  s.views = getViewsEngine(provider);
  s.error_handler = getErrorHandler();
  return s;
}

void initStatic(http::App& app) { app.Static("/", "../../web"); }

void initMetrics(http::App& app, const config::Service& cfg) {
  app.Get("/metrics",
          NewMetrics(std::string(kAppName), cfg.BasicAuthUser(), cfg.BasicAuthPassword()));
}

std::expected<void, errors::Error> initMiddleware(http::App& app, const config::Service& cfg) {
  auto cors = getCORSConfig(cfg);
  if (!cors) return std::unexpected(cors.error());
  app.Use(NewCORS(std::move(*cors)));
  app.Use(NewRecover());
  return {};
}

}  // namespace

std::expected<std::unique_ptr<http::App>, errors::Error> Init(const ServiceProvider& provider) {
  const config::Service& cfg = provider.ConfigService();
  auto app = std::make_unique<http::App>(getConfig(provider));
  // A request meets these in this order: a static file or the metrics page is answered before
  // the CORS and recovery layers run.
  initStatic(*app);
  initMetrics(*app, cfg);
  if (auto r = initMiddleware(*app, cfg); !r) return std::unexpected(r.error());
  initPublicHandlers(*app, provider);
  initAdminHandlers(*app, provider);
  return app;
}

}  // namespace server
