// What the server tells about its own work: Prometheus figures of every request (by route
// pattern and status class, never by raw path) and of the services, and the access log.
//
//   auto figures = std::make_shared<Figures>(provider);   // families made, services read
//   app.Use(NewObserver(figures, cfg.AccessLogEnabled())); // first: sees every request
//   app.Get("/metrics/prometheus", NewPrometheusPage(gate, figures));
#pragma once

#include <memory>

#include "internal/server/metrics.h"
#include "internal/server/server.h"
#include "platform/http/ctx.h"
#include "platform/prometheus/prometheus.h"

namespace server {

class Figures {
 public:
  // The provider's services are read at each scrape; it must outlive the figures.
  Figures(const ServiceProvider& provider, const std::shared_ptr<const MetricsSampler>& sampler);

  prometheus::Registry registry;
  prometheus::Family<prometheus::CounterValue>& requests;
  prometheus::Family<prometheus::HistogramValue>& duration;
  prometheus::GaugeValue& inFlight;
  // Requests a rate limiter refused, by limiter: "login" (the sign-in form) and "metrics_auth"
  // (an address past its failed basic-auth attempts).
  prometheus::Family<prometheus::CounterValue>& refusals;
};

// Middleware for the very first place: counts and times every request that reaches the server,
// static files and the metrics pages included, and writes its access-log line. An error the rest
// of the chain returns is answered here through the framework's error handler, as the framework
// would, so that its status and size are known.
http::Handler NewObserver(std::shared_ptr<Figures> figures, bool accessLog,
                          http::ErrorHandler errorHandler);

// "/metrics/prometheus": the exposition, behind the metrics pages' basic auth.
http::Handler NewPrometheusPage(std::shared_ptr<const MetricsGate> gate,
                                std::shared_ptr<const Figures> figures);

}  // namespace server
