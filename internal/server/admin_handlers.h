// The admin route group: the access-token check over every path under "/admin", the sign-in
// rate limiter, and the account routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/server/server.h"
#include "platform/http/app.h"

namespace server {

// Settings of the token check.
struct JWTConfig {
  std::string cookie;      // the token is this request cookie's value
  std::string signingKey;  // HMAC-SHA256 key; empty rejects every token
  // Requests for which this is true pass unchecked.
  std::function<bool(const http::Ctx&)> filter;
  // The current moment; the system clock when empty.
  std::function<std::chrono::sys_seconds()> now;
};

JWTConfig getJWTConfig(const ServiceProvider& provider);

// Verifies the token of the request (HS256 only, time claims without leeway) and stores it under
// the local "user" for the handlers. Any failure redirects to "/admin/login", logs nothing and
// leaves the cookie alone.
http::Handler NewJWTMiddleware(JWTConfig cfg);

// Allows max requests per client address in each fixed window (see platform/ratelimit); a
// refused request gets 429 "Too Many Requests" with Retry-After, an allowed one the
// X-RateLimit-Limit, -Remaining and -Reset headers. now gives whole Unix seconds; empty uses
// a clock advanced once a second.
http::Handler NewLoginLimiter(std::int64_t max, std::chrono::nanoseconds window,
                              std::function<std::int64_t()> now = {});

// Registers the "/admin" group and its routes on app.
void initAdminHandlers(http::App& app, const ServiceProvider& provider);

}  // namespace server
