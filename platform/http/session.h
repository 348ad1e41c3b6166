// Inside the framework: one accepted connection served from its first byte to its close.
//
// A session reads requests, runs each through the chain (respond.h) and writes the answers in
// order, pipelined requests included. Reads and writes are tried without blocking first and only
// wait on the reactor when the socket is not ready, so a keep-alive request costs one wake-up.
// While a connection idles it holds no buffers: its RequestState goes back to a per-thread pool
// and the session waits for readability alone. Its deadline (deadlines.h) moves with its phase:
// the head from its first byte (from accept for a new connection), the body once the head is in,
// the writing of each answer, the idle time between requests; none while a handler runs. A
// handler that parks its fiber leaves the thread to the other connections until it resumes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "platform/fiber/fiber.h"
#include "platform/http/admission.h"
#include "platform/http/deadlines.h"
#include "platform/http/table.h"

namespace http::detail {

// Sessions and the run loop use the io_context's own executor rather than the type-erased
// default: it is one pointer, and every frame, socket and pending operation holds one, which an
// idle connection pays for.
using Executor = boost::asio::io_context::executor_type;
template <class T>
using Awaitable = boost::asio::awaitable<T, Executor>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
inline constexpr boost::asio::use_awaitable_t<Executor> kAwaitable{};

// What every session of a server shares.
struct SessionShared {
  const Table& table;
  DeadlineRegistry& deadlines;
  std::atomic<std::size_t>& open;  // sessions running; each takes one off as it ends
  // Set for a graceful stop: each session closes after its current answer, or at once if idle.
  const std::atomic<bool>& draining;
};

// Serves sock until either side closes it, a deadline shuts it or the server drains; never
// throws. Each request's chain runs on a fiber of sched, the scheduler of the session's thread.
// The session holds slot, its peer address's share of the connections, while it runs.
Awaitable<void> Session(Socket sock, const SessionShared& shared, fiber::Scheduler& sched,
                        AddressLimit::Slot slot);

}  // namespace http::detail
