// Inside the framework: one accepted connection served from its first byte to its close.
//
// A session reads requests, runs each through the chain (respond.h) and writes the answers in
// order, pipelined requests included. Reads and writes are tried without blocking first and only
// wait on the reactor when the socket is not ready, so a keep-alive request costs one wake-up.
// While a connection idles it holds no buffers: its RequestState goes back to a per-thread pool
// and the session waits for readability alone. Its deadline (deadlines.h) moves with its phase:
// the head from its first byte (from accept for a new connection), the body once the head is in,
// the writing of each answer, the idle time between requests; none while a handler runs.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "platform/http/deadlines.h"
#include "platform/http/table.h"

namespace http::detail {

// What every session of a server shares.
struct SessionShared {
  const Table& table;
  DeadlineRegistry& deadlines;
  std::atomic<std::size_t>& open;  // sessions running; each takes one off as it ends
};

// Serves sock until either side closes it or a deadline shuts it; never throws.
boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket sock,
                                     const SessionShared& shared);

}  // namespace http::detail
