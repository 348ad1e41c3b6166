// The HTTP/1.1 server under App: the run loop that binds, accepts, starts a session per
// connection (session.h) on its threads and stops. Boost.Asio stays inside the framework's own
// files.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/admission.h"
#include "platform/http/app.h"
#include "platform/http/deadlines.h"
#include "platform/http/respond.h"
#include "platform/http/response_head.h"
#include "platform/http/session.h"
#include "platform/http/table.h"

namespace http {
namespace detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A session that holds its address's slot while it runs.
asio::awaitable<void> CountedSession(tcp::socket sock, const SessionShared& shared,
                                     [[maybe_unused]] AddressLimit::Slot slot) {
  co_await Session(std::move(sock), shared);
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

  std::shared_ptr<const Table> table_;
  const Settings& settings_;
  DeadlineRegistry registry_;  // outlives io_: frames destroyed with io_ unregister here
  AddressLimit per_address_{settings_.max_connections_per_address, settings_.trusted_proxies};
  std::atomic<std::size_t> active_{0};
  const SessionShared shared_{*table_, registry_, active_};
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
  using std::chrono::nanoseconds;
  const nanoseconds shortest = std::min({settings_.read_head_timeout, settings_.read_body_timeout,
                                         settings_.write_timeout, settings_.idle_timeout});
  const nanoseconds interval = std::clamp<nanoseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                       std::chrono::milliseconds(250));
  sweeper_ =
      std::jthread([this, interval](std::stop_token stop) { registry_.Sweep(stop, interval); });
  return bound;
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
    boost::system::error_code pec;
    const auto peer = sock.remote_endpoint(pec);
    std::optional<AddressLimit::Slot> slot =
        active_.load(std::memory_order_relaxed) < settings_.max_connections
            ? per_address_.Admit(pec ? std::string() : peer.address().to_string())
            : std::nullopt;
    if (!slot) {
      static const std::string busy = PlainResponse(503);
      boost::system::error_code ignored;
      sock.non_blocking(true, ignored);
      sock.write_some(asio::buffer(busy), ignored);
      sock.close(ignored);
      continue;
    }
    active_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(io_, CountedSession(std::move(sock), shared_, std::move(*slot)), asio::detached);
  }
}

}  // namespace detail

// ---- App ----

App::App(Settings settings)
    : Router(std::make_shared<detail::Table>(detail::Table{std::move(settings), {}, {}}), "") {
  table_->bodies = std::make_unique<detail::BodyBudget>(table_->settings.body_budget);
}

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
