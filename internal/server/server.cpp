#include "internal/server/server.h"

#include "basekit/logger/logger.h"
#include "internal/server/admin_handlers.h"
#include "internal/server/error_handler.h"
#include "internal/server/metrics.h"
#include "internal/server/middleware.h"
#include "internal/server/observe.h"
#include "internal/server/protect.h"
#include "internal/server/public_handlers.h"
#include "internal/server/template_engine.h"

namespace server {

namespace {

constexpr std::string_view kAppName = "quillbook";

// A cap set to 0 keeps the framework's default.
void setCap(std::size_t& cap, std::uint16_t setting) {
  if (setting != 0) cap = setting;
}

// The framework prints no banner, so there is nothing to switch off.
http::Settings getConfig(const ServiceProvider& provider) {
  const config::Service& cfg = provider.ConfigService();
  http::Settings s;
  s.app_name = kAppName;
  s.views = getViewsEngine(provider);
  s.error_handler = getErrorHandler();
  setCap(s.form_limits.fields, cfg.HTTPMaxFormFields());
  setCap(s.form_limits.parts, cfg.HTTPMaxFormParts());
  setCap(s.max_query_params, cfg.HTTPMaxQueryParams());
  setCap(s.max_cookies, cfg.HTTPMaxCookies());
  s.trusted_proxies = cfg.TrustedProxies();
  if (cfg.HTTPBodyBudgetMiB() != 0) {
    s.body_budget = static_cast<std::size_t>(cfg.HTTPBodyBudgetMiB()) * 1024 * 1024;
  }
  setCap(s.max_connections_per_address, cfg.HTTPMaxConnsPerAddress());
  s.max_waiting_requests = cfg.MaxWaitingRequests();
  s.idle_spin = cfg.HTTPIdleSpin();
  s.on_refused = [](const http::Ctx& c, const errors::Error& err) {
    basekit::logger::Info(c.Context(), err.Message());
  };
  return s;
}

// Compression and a long max-age for versioned URLs only when the settings ask for them.
void initStatic(http::App& app, const config::Service& cfg) {
  http::StaticOptions options;
  options.compress = cfg.Compression();
  const auto max_age = std::chrono::duration_cast<std::chrono::seconds>(cfg.StaticMaxAge());
  if (max_age.count() > 0) {
    options.max_age = max_age;
    options.version = std::to_string(cfg.StaticVersion());
  }
  app.Static("/", "../../web", std::move(options));
}

// Both metrics pages share the account, the count of failed attempts and the sampler.
void initMetrics(http::App& app, std::shared_ptr<const MetricsGate> gate,
                 std::shared_ptr<const MetricsSampler> sampler,
                 std::shared_ptr<const Figures> figures) {
  app.Get("/metrics", NewMetrics(std::string(kAppName), gate, std::move(sampler)));
  app.Get("/metrics/prometheus", NewPrometheusPage(std::move(gate), std::move(figures)));
}

errors::Result<> initMiddleware(http::App& app, const config::Service& cfg) {
  auto cors = getCORSConfig(cfg);
  if (!cors) return std::unexpected(cors.error());
  app.Use(NewCORS(std::move(*cors)));
  app.Use(NewRecover());
  return {};
}

}  // namespace

bool RedirectsOn(const ServiceProvider& provider) {
  return provider.ConfigService().URLRedirects() &&
         provider.Migrations().Has(migrations::kURLRedirect);
}

errors::Result<std::unique_ptr<http::App>> Init(const ServiceProvider& provider) {
  const config::Service& cfg = provider.ConfigService();
  auto app = std::make_unique<http::App>(getConfig(provider));
  auto sampler = std::make_shared<const MetricsSampler>(std::chrono::seconds(3));
  auto figures = std::make_shared<Figures>(provider, sampler);
  // The limiters count into series of the figures, which the routes keep alive.
  auto gate = std::make_shared<const MetricsGate>(
      cfg.BasicAuthUser(), cfg.BasicAuthPassword(),
      AuthFailureLimit{.max = cfg.MetricsAuthMaxFailures(),
                       .window = cfg.MetricsAuthWindow(),
                       .refused = &figures->refusals.With({"metrics_auth"})});
  prometheus::CounterValue& loginRefused = figures->refusals.With({"login"});
  // A request meets these in this order: the observer sees every request; a static file or a
  // metrics page is answered before the CORS and recovery layers run; the security headers go
  // on every answer of the chain.
  app->Use(NewObserver(figures, cfg.AccessLogEnabled(), getErrorHandler()));
  app->Use(NewSecurityHeaders());
  initStatic(*app, cfg);
  initMetrics(*app, std::move(gate), std::move(sampler), std::move(figures));
  if (auto r = initMiddleware(*app, cfg); !r) return std::unexpected(r.error());
  initPublicHandlers(*app, provider);
  initAdminHandlers(*app, provider, &loginRefused);
  return app;
}

}  // namespace server
