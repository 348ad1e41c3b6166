// The HTTP/1.1 server under App: Boost.Asio and Beast stay inside this file.
//
// Each connection is one coroutine. Reads and writes are tried without blocking first and only
// wait on the reactor when the socket is not ready, so a keep-alive request costs one wake-up.
// While a connection idles it holds no buffers: its state goes back to a per-thread pool and
// the coroutine waits for readability alone. Deadlines are plain timestamps checked by one
// sweeper thread, which shuts the socket of a connection that overran its phase.
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/app.h"
#include "platform/http/status.h"
#include "platform/http/table.h"

namespace http {
namespace detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- deadlines ----

struct ConnNode {
  ConnNode* prev = nullptr;
  ConnNode* next = nullptr;
  int fd = -1;
  std::atomic<std::int64_t> deadline{0};  // steady ns; 0 = none

  void Expire(std::chrono::nanoseconds after) {
    deadline.store(NowNs() + after.count(), std::memory_order_relaxed);
  }
  void NoDeadline() { deadline.store(0, std::memory_order_relaxed); }
};

class Registry {
 public:
  Registry() { head_.prev = head_.next = &head_; }
  void Add(ConnNode* n) {
    std::lock_guard lock(mu_);
    n->next = &head_;
    n->prev = head_.prev;
    head_.prev->next = n;
    head_.prev = n;
  }
  void Remove(ConnNode* n) {
    std::lock_guard lock(mu_);
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }
  // Shuts the sockets whose deadline has passed (all of them when all is set). The lock keeps a
  // closing connection from giving its descriptor away meanwhile.
  void ShutExpired(bool all) {
    const std::int64_t now = NowNs();
    std::lock_guard lock(mu_);
    for (ConnNode* n = head_.next; n != &head_; n = n->next) {
      const std::int64_t d = n->deadline.load(std::memory_order_relaxed);
      if (all || (d != 0 && d <= now)) {
        n->deadline.store(0, std::memory_order_relaxed);
        ::shutdown(n->fd, SHUT_RDWR);
      }
    }
  }

 private:
  std::mutex mu_;
  ConnNode head_;
};

// ---- request parsing ----

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Ctx& c) : c_(c) {}
  int version = 11;
  bool expect_continue = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v,
                       boost::beast::error_code&) override {
    Access::Method(c_).assign(method.data(), method.size());
    Access::Target(c_).assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (f == bhttp::field::expect && boost::beast::iequals(value, "100-continue")) {
      expect_continue = true;
    }
    if (f == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    Access::AddRequestHeader(c_, std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
  }
  // A request body framed by another coding than chunked has no length we can know.
  void on_header_impl(boost::beast::error_code& ec) override {
    if (transfer_encoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const& length,
                         boost::beast::error_code&) override {
    // Reserve what is announced only up to a point: a client may claim a large body and stall.
    if (length) {
      Access::RequestBody(c_).reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*length, 256 * 1024)));
    }
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    Access::RequestBody(c_).append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    Access::RequestBody(c_).append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Ctx& c_;
  bool transfer_encoding_ = false;
};

// ---- per-connection working state, pooled while connections idle ----

struct State {
  explicit State(std::size_t cap) : buf(std::make_unique<char[]>(cap)), cap(cap) {}
  std::unique_ptr<char[]> buf;
  std::size_t cap;
  std::size_t begin = 0, end = 0;  // unparsed bytes
  // Head bytes the parser has taken so far. It takes whole fields as they come and checks its
  // limit against what it is given, so the limit left for the rest is set before each call.
  std::size_t head_used = 0;
  Ctx ctx;
  std::string head;
  std::optional<RequestParser> parser;
};

constexpr std::size_t kPoolPerThread = 8;
constexpr std::size_t kKeepCapacity = 64 * 1024;

thread_local std::vector<std::unique_ptr<State>> t_pool;

std::unique_ptr<State> AcquireState(std::size_t cap) {
  while (!t_pool.empty()) {
    auto st = std::move(t_pool.back());
    t_pool.pop_back();
    if (st->cap == cap) return st;
  }
  return std::make_unique<State>(cap);
}

void ReleaseState(std::unique_ptr<State> st) {
  st->parser.reset();
  Access::Reset(st->ctx, nullptr);
  for (std::string* s : {&Access::RequestBody(st->ctx), &st->ctx.ResponseBody(), &st->head}) {
    if (s->capacity() > kKeepCapacity) std::string().swap(*s);
  }
  st->begin = st->end = 0;
  if (t_pool.size() < kPoolPerThread) t_pool.push_back(std::move(st));
}

// ---- response writing ----

thread_local std::time_t t_date_sec = 0;
thread_local char t_date[32];

std::string_view DateNow() {
  const std::time_t now = std::time(nullptr);
  if (now != t_date_sec) {
    t_date_sec = now;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(t_date, sizeof t_date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return t_date;
}

bool Clean(std::string_view s) {
  for (const char ch : s) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  }
  return true;
}

bool IEquals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

void AppendNumber(std::string& out, std::uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(tmp + sizeof tmp - p));
}

void SerializeHead(const Ctx& c, std::size_t body_size, bool keep_alive, int version,
                   std::string& out) {
  out.clear();
  const int status = c.StatusCode();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  const std::string_view reason = StatusText(status);
  out += reason.empty() ? std::string_view("Unknown") : reason;
  out += "\r\n";
  for (const auto& h : c.ResponseHeaders()) {
    if (IEquals(h.name, "Content-Length") || IEquals(h.name, "Connection") ||
        IEquals(h.name, "Transfer-Encoding") || IEquals(h.name, "Date")) {
      continue;
    }
    if (h.name.empty() || !Clean(h.name) || !Clean(h.value)) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (status >= 200 && status != 204 && status != 304) {
    out += "Content-Length: ";
    AppendNumber(out, body_size);
    out += "\r\n";
  }
  out += "Date: ";
  out += DateNow();
  out += "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

std::string PlainResponse(int status) {
  const std::string_view reason = StatusText(status);
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(reason.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += reason;
  return out;
}

// ---- one request, shared by the server and Exchange ----

constexpr int kRequestDone = -2;

void StartRequest(State& st, const Table& table, const Settings& settings, std::string_view ip) {
  Ctx& c = st.ctx;
  Access::Reset(c, &table);
  Access::IP(c) = ip;
  RequestParser& parser = st.parser.emplace(c);
  st.head_used = 0;
  parser.header_limit(static_cast<std::uint32_t>(st.cap));
  parser.body_limit(settings.body_limit);
  parser.eager(true);
}

// Parses the bytes st holds and makes room for more. Returns kRequestDone once the request is
// complete, 0 when more bytes are needed, else the status to answer before closing.
int ParseBuffered(State& st) {
  RequestParser& parser = *st.parser;
  // Empty lines before a request line are ignored, as clients may send one after a body.
  while (!parser.got_some() && st.begin < st.end &&
         (st.buf[st.begin] == '\r' || st.buf[st.begin] == '\n')) {
    ++st.begin;
  }
  if (st.end > st.begin) {
    const bool in_head = !parser.is_header_done();
    if (in_head) parser.header_limit(static_cast<std::uint32_t>(st.cap - st.head_used));
    boost::beast::error_code pec;
    const std::size_t used =
        parser.put(asio::buffer(st.buf.get() + st.begin, st.end - st.begin), pec);
    st.begin += used;
    if (in_head && !parser.is_header_done()) {
      st.head_used += used;
      // Asking for more while holding what the limit leaves: the head does not end in it.
      const std::size_t left = st.cap - std::min(st.cap, st.head_used);
      if (pec == bhttp::error::need_more && st.end - st.begin >= left) return 431;
    }
    if (pec == bhttp::error::header_limit) return 431;
    if (pec == bhttp::error::body_limit) return 413;
    if (pec && pec != bhttp::error::need_more) return 400;
    if (parser.is_done()) return kRequestDone;
  }
  if (st.begin == st.end) {
    st.begin = st.end = 0;
  } else if (st.begin > 0) {
    std::memmove(st.buf.get(), st.buf.get() + st.begin, st.end - st.begin);
    st.end -= st.begin;
    st.begin = 0;
  }
  if (st.end == st.cap) return 431;  // a head that does not fit the buffer
  return 0;
}

// What follows the response head: the body, then the file when one is set.
struct Response {
  std::string_view body;
  int file = -1;
  std::uint64_t file_size = 0;
};

// Runs the chain on the parsed request and serialises the response head into st.head. Returns
// what to send after it; keep_alive tells whether the connection stays open.
Response Respond(State& st, bool& keep_alive) {
  Ctx& c = st.ctx;
  keep_alive = st.parser->keep_alive();
  const int version = st.parser->version;
  Access::Prepare(c);
  try {
    Access::Run(c);
  } catch (...) {
    // Last resort for what escaped the chain: answer 500 and drop the connection.
    c.ResetResponse();
    c.Status(500);
    c.SendString("Internal Server Error");
    keep_alive = false;
  }
  const std::string_view body = Access::Body(c);
  const int file = Access::FileFd(c);
  const bool head_only = c.Method() == "HEAD" || c.StatusCode() == 304 || c.StatusCode() == 204 ||
                         c.StatusCode() < 200;
  SerializeHead(c, file >= 0 ? Access::FileSize(c) : body.size(), keep_alive, version, st.head);
  if (head_only) return {};
  return {body, file, file >= 0 ? Access::FileSize(c) : 0};
}

// Appends size bytes of the file fd from its start to out; false when it shrank or failed.
bool AppendFile(int fd, std::uint64_t size, std::string& out) {
  char buf[64 * 1024];
  for (std::uint64_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, buf, std::min<std::uint64_t>(sizeof buf, size - done),
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string Exchange(const Table& table, std::string_view raw, std::string_view ip) {
  State st(table.settings.header_limit);
  std::string out;
  for (;;) {
    StartRequest(st, table, table.settings, ip);
    int parsed = 0;
    while ((parsed = ParseBuffered(st)) == 0) {
      if (raw.empty()) return out;  // the client closed
      const std::size_t n = std::min(raw.size(), st.cap - st.end);
      std::memcpy(st.buf.get() + st.end, raw.data(), n);
      raw.remove_prefix(n);
      st.end += n;
    }
    if (parsed != kRequestDone) return out + PlainResponse(parsed);
    bool keep_alive = false;
    const Response res = Respond(st, keep_alive);
    out += st.head;
    out += res.body;
    if (res.file >= 0 && !AppendFile(res.file, res.file_size, out)) return out;
    if (!keep_alive) return out;
  }
}

}  // namespace

class Server {
 public:
  explicit Server(std::shared_ptr<const Table> table)
      : table_(std::move(table)),
        settings_(table_->settings),
        acceptor_strand_(asio::make_strand(io_)),
        acceptor_(acceptor_strand_) {}

  ~Server() { Shutdown(); }

  std::expected<std::uint16_t, errors::Error> Start(std::string_view addr);
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  void Shutdown();
  std::size_t Connections() const { return active_.load(std::memory_order_relaxed); }

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(tcp::socket sock);
  asio::awaitable<void> Serve(tcp::socket& sock, ConnNode& node);
  asio::awaitable<bool> WriteAll(tcp::socket& sock, ConnNode& node, std::string_view a,
                                 std::string_view b);
  asio::awaitable<bool> SendFile(tcp::socket& sock, ConnNode& node, int fd, std::uint64_t size);
  asio::awaitable<void> LingeringClose(tcp::socket& sock, ConnNode& node);
  void Sweep(std::stop_token stop);

  std::shared_ptr<const Table> table_;
  const Settings& settings_;
  Registry registry_;  // outlives io_: frames destroyed with io_ unregister here
  std::atomic<std::size_t> active_{0};
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> acceptor_strand_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::jthread sweeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

namespace {

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

std::expected<std::uint16_t, errors::Error> Server::Start(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(errors::New("listen: address must be host:port"));
  }
  const std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  unsigned long port_num = 0;
  try {
    std::size_t used = 0;
    port_num = std::stoul(port, &used);
    if (used != port.size() || port_num > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return std::unexpected(errors::New("listen: invalid port \"" + port + "\""));
  }

  std::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  boost::system::error_code ec;
  asio::ip::address_v4 ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(tcp::v4(), host, port, ec);
    if (ec || results.empty()) {
      return std::unexpected(errors::New("listen: resolve " + host + ": " + ec.message()));
    }
    ip = results.begin()->endpoint().address().to_v4();
  }
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port_num));
  acceptor_.open(tcp::v4(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return std::unexpected(
        errors::New("listen tcp4 " + ep.address().to_string() + ":" + port + ": " + ec.message()));
  }
  const std::uint16_t bound = acceptor_.local_endpoint().port();

  asio::co_spawn(acceptor_strand_, AcceptLoop(), asio::detached);
  unsigned n = settings_.threads;
  if (n == 0) n = std::max(8u, std::thread::hardware_concurrency() + 4);
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // Nothing should get here; keep the thread serving if it does.
        }
      }
    });
  }
  sweeper_ = std::jthread([this](std::stop_token stop) { Sweep(stop); });
  return bound;
}

void Server::Sweep(std::stop_token stop) {
  using std::chrono::nanoseconds;
  nanoseconds shortest = std::min({settings_.read_head_timeout, settings_.read_body_timeout,
                                   settings_.write_timeout, settings_.idle_timeout});
  const nanoseconds interval = std::clamp<nanoseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                       std::chrono::milliseconds(250));
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
    registry_.ShutExpired(false);
  }
}

void Server::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) {
      stopped_ = true;
      cv_.notify_all();
      return;
    }
  }
  stopping_ = true;
  asio::post(acceptor_strand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  // Let the sessions see their sockets shut and end on their own, briefly.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  do {
    registry_.ShutExpired(true);
    if (active_.load() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < give_up);
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  sweeper_ = {};
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

asio::awaitable<void> Server::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer timer(acceptor_strand_);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(io_, kTuple);
    if (stopping_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      const int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait for connections to close instead of spinning.
        timer.expires_after(backoff);
        co_await timer.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (active_.load(std::memory_order_relaxed) >= settings_.max_connections) {
      static const std::string busy = PlainResponse(503);
      boost::system::error_code ignored;
      sock.non_blocking(true, ignored);
      sock.write_some(asio::buffer(busy), ignored);
      sock.close(ignored);
      continue;
    }
    active_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(io_, Session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Session(tcp::socket sock) {
  ConnNode node;
  node.fd = sock.native_handle();
  node.Expire(settings_.read_head_timeout);
  registry_.Add(&node);
  // Leave the registry before the descriptor is closed: once closed, its number may be reused by
  // a new connection, which the sweeper must never shut by mistake.
  struct Leave {
    Server* s;
    ConnNode* n;
    tcp::socket* sock;
    ~Leave() {
      s->registry_.Remove(n);
      boost::system::error_code ignored;
      sock->close(ignored);
      s->active_.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{this, &node, &sock};
  try {
    co_await Serve(sock, node);
  } catch (...) {
    // The connection is dropped; nothing reaches the io_context.
  }
}

asio::awaitable<bool> Server::WriteAll(tcp::socket& sock, ConnNode& node, std::string_view a,
                                       std::string_view b) {
  node.Expire(settings_.write_timeout);
  while (!a.empty() || !b.empty()) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                                 asio::buffer(b.data(), b.size())};
    boost::system::error_code ec;
    std::size_t n = sock.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
      if (wec) co_return false;
      continue;
    }
    if (ec) co_return false;
    const std::size_t from_a = std::min(n, a.size());
    a.remove_prefix(from_a);
    n -= from_a;
    b.remove_prefix(std::min(n, b.size()));
  }
  node.NoDeadline();
  co_return true;
}

asio::awaitable<bool> Server::SendFile(tcp::socket& sock, ConnNode& node, int fd,
                                       std::uint64_t size) {
  node.Expire(settings_.write_timeout);
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 20));
    const ssize_t n = ::sendfile(sock.native_handle(), fd, &offset, chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
      if (wec) co_return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // error, or the file shrank under us
  }
  node.NoDeadline();
  co_return true;
}

asio::awaitable<void> Server::LingeringClose(tcp::socket& sock, ConnNode& node) {
  // Read what the client is still sending for a moment, so that closing with unread data
  // (which resets the connection) does not destroy the answer before the client reads it.
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  node.Expire(std::chrono::seconds(1));
  char sink[1024];
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    const std::size_t n = sock.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) break;
      continue;
    }
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> Server::Serve(tcp::socket& sock, ConnNode& node) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  sock.set_option(tcp::no_delay(true), ec);
  std::string ip;
  {
    auto ep = sock.remote_endpoint(ec);
    if (!ec) ip = ep.address().to_string();
  }
  const std::size_t cap = settings_.header_limit;
  std::unique_ptr<State> st;
  bool first = true;

  for (;;) {
    if (!st) {
      // Idle: wait for the next request without holding any buffer.
      if (!first) node.Expire(settings_.idle_timeout);
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return;
      st = AcquireState(cap);
    }
    // The head deadline runs from the request's first byte: from here when pipelined bytes are
    // waiting, else from the first read that brings any (a wake-up with nothing to read keeps
    // the idle deadline).
    bool head_started = first || st->end > st->begin;
    if (!first && head_started) node.Expire(settings_.read_head_timeout);
    first = false;

    StartRequest(*st, *table_, settings_, ip);
    bool in_body = false;

    // kRequestDone, a status to answer before closing, or -1 to close silently.
    int parsed = 0;
    for (;;) {
      parsed = ParseBuffered(*st);
      if (parsed != 0) break;
      if (st->parser->is_header_done() && !in_body) {
        in_body = true;
        node.Expire(settings_.read_body_timeout);
        if (st->parser->expect_continue && st->parser->version >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          sock.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
        }
      }
      const std::size_t n =
          sock.read_some(asio::buffer(st->buf.get() + st->end, st->cap - st->end), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
        if (wec) co_return;
        continue;
      }
      if (ec) {
        // The client closed (or the deadline shut the socket).
        parsed = -1;
        break;
      }
      st->end += n;
      if (!head_started && n > 0) {
        head_started = true;
        node.Expire(settings_.read_head_timeout);
      }
    }
    if (parsed > 0) {
      const std::string resp = PlainResponse(parsed);
      if (co_await WriteAll(sock, node, resp, {})) co_await LingeringClose(sock, node);
      co_return;
    }
    if (parsed != kRequestDone) co_return;

    node.NoDeadline();
    bool keep_alive = false;
    const Response res = Respond(*st, keep_alive);
    if (!co_await WriteAll(sock, node, st->head, res.body)) {
      co_return;
    }
    if (res.file >= 0 && !co_await SendFile(sock, node, res.file, res.file_size)) {
      co_return;
    }
    if (!keep_alive) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (st->end == st->begin) ReleaseState(std::move(st));  // idle from here
  }
}

}  // namespace detail

// ---- App ----

App::App(Settings settings)
    : Router(std::make_shared<detail::Table>(detail::Table{std::move(settings), {}}), "") {}

App::~App() = default;

const Settings& App::Config() const { return table_->settings; }

std::expected<std::uint16_t, errors::Error> App::Start(std::string_view addr) {
  if (server_) return std::unexpected(errors::New("listen: already serving"));
  server_ = std::make_unique<detail::Server>(table_);
  auto port = server_->Start(addr);
  if (!port) server_.reset();
  return port;
}

void App::Wait() {
  if (server_) server_->Wait();
}

Result App::Listen(std::string_view addr) {
  auto port = Start(addr);
  if (!port) return std::unexpected(port.error());
  Wait();
  return {};
}

void App::Shutdown() {
  if (server_) server_->Shutdown();
}

std::size_t App::Connections() const { return server_ ? server_->Connections() : 0; }

std::string App::Exchange(std::string_view raw, std::string_view ip) const {
  return detail::Exchange(*table_, raw, ip);
}

}  // namespace http
