// The settings of an application (App): its name, views and error handler, the limits it puts on
// every connection and its threads. Every field has the default a server needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/ctx.h"
#include "platform/http/views.h"
#include "platform/netaddr/netaddr.h"

namespace http {

// Answers a request whose chain returned an error (see App).
using ErrorHandler = std::function<errors::Result<>(Ctx&, const errors::Error&)>;

struct Settings {
  std::string app_name{};
  std::shared_ptr<const Views> views{};  // used by Ctx::Render
  ErrorHandler error_handler{};          // empty: DefaultErrorHandler

  std::size_t body_limit = 4 * 1024 * 1024;  // larger bodies: 413
  std::size_t header_limit = 4096;           // request line and headers; larger: 431
  std::size_t max_connections = 262144;      // further connections get 503 and are closed
  // Request bodies held in memory across all connections; a request whose body would pass it
  // gets 503 at once (0: no budget).
  std::size_t body_budget = 256 * 1024 * 1024;
  // Connections one client address may keep open (trusted proxies aside); further ones get 503
  // and are closed (0: no limit).
  std::size_t max_connections_per_address = 1000;

  // Caps on what one request may carry; past one the request is the 422 status error (for the
  // query and cookies before any entry runs, for a body when a handler decodes it).
  FormLimits form_limits{};
  std::size_t max_query_params = 1000;
  std::size_t max_cookies = 300;
  // Peers whose X-Forwarded-For names the client (see Ctx::ClientIP); empty: none.
  netaddr::Set trusted_proxies{};
  // Told of each request refused past the query or cookie cap, before the error handler runs.
  std::function<void(const Ctx&, const errors::Error&)> on_refused{};

  // Whole time allowed to receive a request head, counted from its first byte (or from accept).
  std::chrono::nanoseconds read_head_timeout = std::chrono::seconds(10);
  // Whole time allowed to receive a request body once its head is in.
  std::chrono::nanoseconds read_body_timeout = std::chrono::seconds(30);
  // Whole time allowed to write one response.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);

  // I/O threads, which also run every handler; 0: one per processor the process may run on.
  unsigned threads = 0;
  // How long an I/O thread that has run out of work may look for more before it sleeps, used
  // only while its work has been coming that quickly (see idle_spin.h); zero: it sleeps at once.
  // Spares busy keep-alive clients the wake-ups of sleeping threads, for processor time.
  std::chrono::nanoseconds idle_spin{};
  // Requests whose handlers wait on a blocking call at once; past it, a request that would wait
  // is answered 503 with Retry-After. 0: no cap.
  std::size_t max_waiting_requests = 1024;
  // The Retry-After of those answers.
  std::chrono::seconds busy_retry_after = std::chrono::seconds(1);
};

}  // namespace http
