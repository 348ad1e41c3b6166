#include "platform/http/session.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/respond.h"
#include "platform/http/response_head.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(kAwaitable);

// ---- working state, pooled per thread while connections idle ----

constexpr std::size_t kPoolPerThread = 8;
constexpr std::size_t kKeepCapacity = 64 * 1024;

thread_local std::vector<std::unique_ptr<RequestState>> t_pool;

std::unique_ptr<RequestState> AcquireState(std::size_t cap) {
  while (!t_pool.empty()) {
    auto st = std::move(t_pool.back());
    t_pool.pop_back();
    if (st->reader.Capacity() == cap) return st;
  }
  return std::make_unique<RequestState>(cap);
}

void ReleaseState(std::unique_ptr<RequestState> st) {
  st->reader.Clear();
  Access::Reset(st->ctx, nullptr);
  for (std::string* s : {&Access::RequestBody(st->ctx), &st->ctx.ResponseBody(), &st->head}) {
    if (s->capacity() > kKeepCapacity) std::string().swap(*s);
  }
  if (t_pool.size() < kPoolPerThread) t_pool.push_back(std::move(st));
}

// One request's chain as a fiber's task.
class Chain final : public fiber::Task {
 public:
  Chain(RequestState& st, const std::atomic<bool>& draining) : st_(st), draining_(draining) {}

  void Run() override { response = Respond(st_, keep_alive, &draining_); }
  void Finished() override {
    finished = true;
    if (wake != nullptr) wake->cancel();
  }

  Response response;
  bool keep_alive = false;
  bool finished = false;
  Timer* wake = nullptr;  // cancelled when a chain that parked has finished

 private:
  RequestState& st_;
  const std::atomic<bool>& draining_;
};

// What a session knows of its connection between requests, and the coroutines that serve them.
// Only Session's own frame lives while the connection idles; these frames come and go with the
// requests (from the thread's recycled frames).
class Connection {
 public:
  Connection(Socket& sock, Deadline& deadline, const SessionShared& shared, fiber::Scheduler& sched)
      : sock_(sock),
        deadline_(deadline),
        shared_(shared),
        table_(shared.table),
        settings_(shared.table.settings),
        sched_(sched) {}

  void Open();
  // Serves the requests that have begun to arrive, pipelined ones included. True when the
  // connection is idle again, false when it is to close.
  Awaitable<bool> Serve();

 private:
  // Runs the chain on a fiber; when it parks, waits for it without holding the thread.
  Awaitable<Response> RunChain(RequestState& st, bool& keep_alive);
  Awaitable<bool> WriteAll(std::string_view a, std::string_view b);
  Awaitable<bool> SendFile(int fd, std::uint64_t size);
  Awaitable<void> Refuse(int status);
  Awaitable<void> LingeringClose();

  Socket& sock_;
  Deadline& deadline_;
  const SessionShared& shared_;
  const Table& table_;
  const Settings& settings_;
  fiber::Scheduler& sched_;
  std::string ip_;
  bool first_ = true;  // no request yet: the head deadline runs from accept
};

Awaitable<Response> Connection::RunChain(RequestState& st, bool& keep_alive) {
  Chain chain(st, shared_.draining);
  if (!sched_.Run(chain)) {
    // Its own frame: an idle connection keeps no room for the timer.
    Timer wake(sock_.get_executor(), Timer::time_point::max());
    chain.wake = &wake;
    while (!chain.finished) co_await wake.async_wait(kTuple);
  }
  keep_alive = chain.keep_alive;
  co_return chain.response;
}

Awaitable<bool> Connection::WriteAll(std::string_view a, std::string_view b) {
  deadline_.Expire(settings_.write_timeout);
  while (!a.empty() || !b.empty()) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                                 asio::buffer(b.data(), b.size())};
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await sock_.async_wait(Socket::wait_write, kTuple);
      if (wec) co_return false;
      continue;
    }
    if (ec) co_return false;
    const std::size_t from_a = std::min(n, a.size());
    a.remove_prefix(from_a);
    n -= from_a;
    b.remove_prefix(std::min(n, b.size()));
  }
  deadline_.Clear();
  co_return true;
}

Awaitable<bool> Connection::SendFile(int fd, std::uint64_t size) {
  deadline_.Expire(settings_.write_timeout);
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 20));
    const ssize_t n = ::sendfile(sock_.native_handle(), fd, &offset, chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [wec] = co_await sock_.async_wait(Socket::wait_write, kTuple);
      if (wec) co_return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // error, or the file shrank under us
  }
  deadline_.Clear();
  co_return true;
}

Awaitable<void> Connection::LingeringClose() {
  // Read what the client is still sending for a moment, so that closing with unread data
  // (which resets the connection) does not destroy the answer before the client reads it.
  boost::system::error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  deadline_.Expire(std::chrono::seconds(1));
  char sink[1024];
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    const std::size_t n = sock_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await sock_.async_wait(Socket::wait_read, kTuple);
      if (wec) break;
      continue;
    }
    if (ec) break;
    drained += n;
  }
}

void Connection::Open() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) ip_ = ep.address().to_string();
}

Awaitable<void> Connection::Refuse(int status) {
  const std::string resp = PlainResponse(status);
  if (co_await WriteAll(resp, {})) co_await LingeringClose();
}

Awaitable<bool> Connection::Serve() {
  boost::system::error_code ec;
  std::unique_ptr<RequestState> st = AcquireState(settings_.header_limit);
  for (;;) {
    // The head deadline runs from the request's first byte: from here when pipelined bytes are
    // waiting, else from the first read that brings any (a wake-up with nothing to read keeps
    // the idle deadline).
    bool head_started = first_ || st->reader.Pending();
    if (!first_ && head_started) deadline_.Expire(settings_.read_head_timeout);
    first_ = false;

    st->reader.Start(st->ctx, table_, ip_);
    bool in_body = false;

    // kRequestDone, a status to answer before closing, or -1 to close silently.
    int parsed = kNeedMore;
    for (;;) {
      parsed = st->reader.Parse();
      if (parsed != kNeedMore) break;
      if (st->reader.HeadDone() && !in_body) {
        in_body = true;
        deadline_.Expire(settings_.read_body_timeout);
        if (st->reader.ExpectContinue() && st->reader.Version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          sock_.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
        }
      }
      const std::span<char> space = st->reader.Space();
      const std::size_t n = sock_.read_some(asio::buffer(space.data(), space.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await sock_.async_wait(Socket::wait_read, kTuple);
        if (wec) co_return false;
        continue;
      }
      if (ec) {
        // The client closed (or the deadline shut the socket).
        parsed = -1;
        break;
      }
      st->reader.Received(n);
      if (!head_started && n > 0) {
        head_started = true;
        deadline_.Expire(settings_.read_head_timeout);
      }
    }
    if (parsed > 0) {
      co_await Refuse(parsed);
      co_return false;
    }
    if (parsed != kRequestDone) co_return false;

    deadline_.Clear();
    bool keep_alive = false;
    const Response res = co_await RunChain(*st, keep_alive);
    st->reader.EndBody(st->ctx);
    if (!co_await WriteAll(st->head, res.body)) co_return false;
    if (res.file >= 0 && !co_await SendFile(res.file, res.file_size)) co_return false;
    if (!keep_alive) {
      sock_.shutdown(Socket::shutdown_send, ec);
      co_return false;
    }
    if (!st->reader.Pending()) {
      ReleaseState(std::move(st));
      co_return true;
    }
  }
}

}  // namespace

Awaitable<void> Session(Socket sock, const SessionShared& shared, fiber::Scheduler& sched,
                        [[maybe_unused]] AddressLimit::Slot slot) {
  Deadline deadline(sock.native_handle());
  deadline.Expire(shared.table.settings.read_head_timeout);
  shared.deadlines.Add(deadline);
  // Leave the registry before the descriptor is closed (see DeadlineRegistry::Add).
  struct Leave {
    const SessionShared& shared;
    Deadline& deadline;
    Socket& sock;
    ~Leave() {
      shared.deadlines.Remove(deadline);
      boost::system::error_code ignored;
      sock.close(ignored);
      shared.open.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{shared, deadline, sock};
  try {
    Connection conn(sock, deadline, shared, sched);
    conn.Open();
    for (bool first = true;; first = false) {
      // Idle: wait for the next request holding no buffer, and nothing but this frame. A drain
      // shuts idle connections, or this one sees the drain before it waits.
      if (!first) deadline.Expire(shared.table.settings.idle_timeout);
      deadline.SetIdle(true);
      if (shared.draining.load()) co_return;
      auto [ec] = co_await sock.async_wait(Socket::wait_read, kTuple);
      deadline.SetIdle(false);
      if (ec || !co_await conn.Serve()) co_return;
    }
  } catch (...) {
    // The connection is dropped; nothing reaches the io_context.
  }
}

}  // namespace http::detail
