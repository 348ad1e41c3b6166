// The admin route group: the access-token check over every path under "/admin", the sign-in
// rate limiter, and the account routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "internal/server/server.h"
#include "platform/errors/errors.h"
#include "platform/http/app.h"
#include "platform/prometheus/prometheus.h"
#include "platform/value/value.h"

namespace server {

// Settings of the token check.
struct JWTConfig {
  std::string cookie;      // the token is this request cookie's value
  std::string signingKey;  // HMAC-SHA256 key; empty rejects every token
  // Requests for which this is true pass unchecked.
  std::function<bool(const http::Ctx&)> filter;
  // The current moment; the system clock when empty.
  std::function<std::chrono::sys_seconds()> now;
  // Whether the verified claims still stand for their user (false: as if there were no token;
  // an error: the error page). Empty: every verified token stands.
  std::function<errors::Result<bool>(const http::Ctx&, const value::Map& claims)> current;
};

JWTConfig getJWTConfig(const ServiceProvider& provider);

// Verifies the token of the request (HS256 only, time claims without leeway), asks current
// whether it still stands for its user, and stores it under the local "user" for the handlers.
// A token that fails redirects to "/admin/login", logs nothing and leaves the cookie alone; a
// failure of current is returned.
http::Handler NewJWTMiddleware(JWTConfig cfg);

// Allows max requests per client address in each fixed window (see platform/ratelimit); a
// refused request gets 429 "Too Many Requests" with Retry-After, an allowed one the
// X-RateLimit-Limit, -Remaining and -Reset headers. now gives whole Unix seconds; empty uses
// a clock advanced once a second. refused, when given, counts the refusals; it must outlive
// the handler.
http::Handler NewLoginLimiter(std::int64_t max, std::chrono::nanoseconds window,
                              std::function<std::int64_t()> now = {},
                              prometheus::CounterValue* refused = nullptr);

// Registers the "/admin" group and its routes on app; loginRefused as in NewLoginLimiter.
void initAdminHandlers(http::App& app, const ServiceProvider& provider,
                       prometheus::CounterValue* loginRefused = nullptr);

}  // namespace server
