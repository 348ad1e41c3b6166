// The metrics page: process and host figures behind HTTP basic authentication, as JSON or as a
// page of live charts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/ctx.h"
#include "platform/procstat/procstat.h"
#include "platform/prometheus/prometheus.h"
#include "platform/ratelimit/ratelimit.h"

namespace server {

// The user name and password of a basic "Authorization" header value; nullopt when the scheme is
// not basic, the base64 text is malformed or holds no ":".
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuth(std::string_view header);

// Compares in time that depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Samples the figures at once (in the constructor) and then every period on a thread of its own,
// which stops as soon as the sampler is destroyed.
class MetricsSampler {
 public:
  explicit MetricsSampler(std::chrono::nanoseconds period);
  ~MetricsSampler();
  MetricsSampler(const MetricsSampler&) = delete;
  MetricsSampler& operator=(const MetricsSampler&) = delete;

  [[nodiscard]] procstat::Figures Latest() const;

 private:
  void Run(const std::stop_token& stop, std::chrono::nanoseconds period,
           procstat::Sampler& sampler);

  mutable std::mutex mu_;
  procstat::Figures latest_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The figures as the JSON object of the page.
std::string MetricsJSON(const procstat::Figures& f);

// Failed basic-auth attempts allowed per client address in each window; a maximum of 0 counts
// nothing.
struct AuthFailureLimit {
  std::int64_t max = 30;
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  // Whole Unix seconds; empty: a clock advanced once a second.
  std::function<std::int64_t()> now{};
  // Counts the requests refused with 429, when given; it must outlive the gate.
  prometheus::CounterValue* refused = nullptr;
};

// The basic-auth check of the metrics pages: one account and one count of failed attempts for
// all of them. An empty user or password locks every page for everybody. An address past its
// failed attempts gets 429 with Retry-After, the right credentials included, until its window
// ends.
class MetricsGate {
 public:
  MetricsGate(std::string user, std::string password, AuthFailureLimit limit = {});
  // True when the request may see the figures; otherwise it has been answered (401 or 429).
  [[nodiscard]] bool Admit(http::Ctx& c) const;

 private:
  std::string user_, password_;
  bool locked_;
  std::shared_ptr<ratelimit::SecondClock> clock_;
  std::shared_ptr<ratelimit::Limiter> failures_;
  prometheus::CounterValue* refused_;
};

// The page handler, behind the gate, showing the sampler's figures.
http::Handler NewMetrics(const std::string& appName, std::shared_ptr<const MetricsGate> gate,
                         std::shared_ptr<const MetricsSampler> sampler);
// The same with a gate and a sampler of its own.
http::Handler NewMetrics(const std::string& appName, std::string user, std::string password,
                         AuthFailureLimit limit = {});

}  // namespace server
