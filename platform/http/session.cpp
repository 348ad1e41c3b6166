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
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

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

class Connection {
 public:
  Connection(tcp::socket& sock, Deadline& deadline, const SessionShared& shared)
      : sock_(sock), deadline_(deadline), table_(shared.table), settings_(shared.table.settings) {}

  asio::awaitable<void> Serve();

 private:
  asio::awaitable<bool> WriteAll(std::string_view a, std::string_view b);
  asio::awaitable<bool> SendFile(int fd, std::uint64_t size);
  asio::awaitable<void> LingeringClose();

  tcp::socket& sock_;
  Deadline& deadline_;
  const Table& table_;
  const Settings& settings_;
};

asio::awaitable<bool> Connection::WriteAll(std::string_view a, std::string_view b) {
  deadline_.Expire(settings_.write_timeout);
  while (!a.empty() || !b.empty()) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                                 asio::buffer(b.data(), b.size())};
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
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

asio::awaitable<bool> Connection::SendFile(int fd, std::uint64_t size) {
  deadline_.Expire(settings_.write_timeout);
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 20));
    const ssize_t n = ::sendfile(sock_.native_handle(), fd, &offset, chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (wec) co_return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // error, or the file shrank under us
  }
  deadline_.Clear();
  co_return true;
}

asio::awaitable<void> Connection::LingeringClose() {
  // Read what the client is still sending for a moment, so that closing with unread data
  // (which resets the connection) does not destroy the answer before the client reads it.
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  deadline_.Expire(std::chrono::seconds(1));
  char sink[1024];
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    const std::size_t n = sock_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) break;
      continue;
    }
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> Connection::Serve() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  std::string ip;
  {
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) ip = ep.address().to_string();
  }
  const std::size_t cap = settings_.header_limit;
  std::unique_ptr<RequestState> st;
  bool first = true;

  for (;;) {
    if (!st) {
      // Idle: wait for the next request without holding any buffer.
      if (!first) deadline_.Expire(settings_.idle_timeout);
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return;
      st = AcquireState(cap);
    }
    // The head deadline runs from the request's first byte: from here when pipelined bytes are
    // waiting, else from the first read that brings any (a wake-up with nothing to read keeps
    // the idle deadline).
    bool head_started = first || st->reader.Pending();
    if (!first && head_started) deadline_.Expire(settings_.read_head_timeout);
    first = false;

    st->reader.Start(st->ctx, table_, ip);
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
        auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
        if (wec) co_return;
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
      const std::string resp = PlainResponse(parsed);
      if (co_await WriteAll(resp, {})) co_await LingeringClose();
      co_return;
    }
    if (parsed != kRequestDone) co_return;

    deadline_.Clear();
    bool keep_alive = false;
    const Response res = Respond(*st, keep_alive);
    st->reader.EndBody(st->ctx);
    if (!co_await WriteAll(st->head, res.body)) {
      co_return;
    }
    if (res.file >= 0 && !co_await SendFile(res.file, res.file_size)) {
      co_return;
    }
    if (!keep_alive) {
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (!st->reader.Pending()) ReleaseState(std::move(st));  // idle from here
  }
}

}  // namespace

asio::awaitable<void> Session(tcp::socket sock, const SessionShared& shared) {
  Deadline deadline(sock.native_handle());
  deadline.Expire(shared.table.settings.read_head_timeout);
  shared.deadlines.Add(deadline);
  // Leave the registry before the descriptor is closed (see DeadlineRegistry::Add).
  struct Leave {
    const SessionShared& shared;
    Deadline& deadline;
    tcp::socket& sock;
    ~Leave() {
      shared.deadlines.Remove(deadline);
      boost::system::error_code ignored;
      sock.close(ignored);
      shared.open.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{shared, deadline, sock};
  try {
    Connection conn(sock, deadline, shared);
    co_await conn.Serve();
  } catch (...) {
    // The connection is dropped; nothing reaches the io_context.
  }
}

}  // namespace http::detail
