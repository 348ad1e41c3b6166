// The HTTP/1.1 server under App: the run loop that binds, accepts, starts a session per
// connection (session.h) on its I/O threads, drains and stops. Boost.Asio stays inside the
// framework's own files.
//
// Every I/O thread runs an io_context of its own, nginx-style: the accept loop hands each new
// connection to the next thread in turn, and the connection lives there until it closes, its
// requests' handlers included (on fibers, which park instead of blocking the thread). With
// Settings::idle_spin, a thread out of work looks for more a moment before it sleeps.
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

#include "platform/fiber/blocking.h"
#include "platform/fiber/fiber.h"
#include "platform/http/admission.h"
#include "platform/http/app.h"
#include "platform/http/deadlines.h"
#include "platform/http/idle_spin.h"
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
constexpr auto kTuple = asio::experimental::as_tuple(kAwaitable);

}  // namespace

// One I/O thread: its own io_context, which only it runs, and the fibers that run request chains
// on it. A connection stays on the worker that accepted it for its whole life.
struct Worker final : fiber::Loop {
  explicit Worker(fiber::Limit& limit)
      : io(1), guard(asio::make_work_guard(io)), sched(*this, {.limit = &limit}) {}
  void Post(std::function<void()> fn) override { asio::post(io, std::move(fn)); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;  // runs until Shutdown
  fiber::Scheduler sched;
  std::thread thread;
};

class Server {
 public:
  explicit Server(std::shared_ptr<const Table> table)
      : table_(std::move(table)),
        settings_(table_->settings),
        limit_(settings_.max_waiting_requests) {
    const unsigned n = settings_.threads != 0 ? settings_.threads : fiber::Processors();
    for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>(limit_));
    acceptor_.emplace(workers_.front()->io.get_executor());
  }

  // Shutdown throws only when locking or joining fails, where ending the process is all that is
  // left.
  ~Server() { Shutdown(); }  // NOLINT(bugprone-exception-escape)

  errors::Result<std::uint16_t> Start(std::string_view addr);
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  bool Drain(std::chrono::nanoseconds timeout);
  void Shutdown();
  std::size_t Connections() const { return active_.load(std::memory_order_relaxed); }
  std::size_t Waiting() const { return limit_.Waiting(); }

 private:
  Awaitable<void> AcceptLoop();
  // The worker the next connection goes to, in turn.
  Worker& NextWorker();
  // Starts a session for sock on worker, or refuses it past the connection limits.
  void Admit(Socket sock, Worker& worker);
  void CloseAcceptor();

  std::shared_ptr<const Table> table_;
  const Settings& settings_;
  fiber::Limit limit_;
  DeadlineRegistry registry_;  // outlives the workers: sessions they destroy unregister here
  AddressLimit per_address_{settings_.max_connections_per_address, settings_.trusted_proxies};
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> draining_{false};
  const SessionShared shared_{*table_, registry_, active_, draining_};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_worker_ = 0;  // the accept loop's alone
  std::optional<asio::basic_socket_acceptor<tcp, Executor>> acceptor_;
  std::jthread sweeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

namespace {

// Runs io until it is stopped, as io.run() does; with a spin, an idle thread first looks for work
// without sleeping for as long as its IdleSpin allows (yielding to any other thread that would
// run on its processor).
void Run(asio::io_context& io, std::chrono::nanoseconds spin) {
  if (spin <= std::chrono::nanoseconds(0)) {
    io.run();
    return;
  }
  IdleSpin policy(spin);
  while (!io.stopped()) {
    if (io.poll() != 0) continue;
    const auto idle = Clock::now();
    const auto until = idle + policy.Budget();
    auto now = idle;
    bool ran = false;
    while (now < until && !io.stopped()) {
      if (io.poll() != 0) {
        ran = true;
        break;
      }
      std::this_thread::yield();
      now = Clock::now();
    }
    if (!ran) {
      io.run_one();
      now = Clock::now();
    }
    policy.Waited(now - idle);
  }
}

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

errors::Result<std::uint16_t> Server::Start(std::string_view addr) {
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
    tcp::resolver resolver(workers_.front()->io);
    auto results = resolver.resolve(tcp::v4(), host, port, ec);
    if (ec || results.empty()) {
      return std::unexpected(errors::New("listen: resolve " + host + ": " + ec.message()));
    }
    ip = results.begin()->endpoint().address().to_v4();
  }
  auto& acceptor = *acceptor_;
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port_num));
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(
        errors::New("listen tcp4 " + ep.address().to_string() + ":" + port + ": " + ec.message()));
  }
  const std::uint16_t bound = acceptor.local_endpoint().port();

  asio::co_spawn(workers_.front()->io, AcceptLoop(), asio::detached);
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  for (auto& w : workers_) {
    w->thread = std::thread([&io = w->io, spin = settings_.idle_spin] {
      for (;;) {
        try {
          Run(io, spin);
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
  sweeper_ = std::jthread(
      [this, interval](const std::stop_token& stop) { registry_.Sweep(stop, interval); });
  return bound;
}

void Server::CloseAcceptor() {
  asio::post(workers_.front()->io, [this] {
    boost::system::error_code ec;
    acceptor_->close(ec);
  });
}

bool Server::Drain(std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return true;
  }
  // Sessions look at the flag before they wait for a next request and when they answer; the
  // idle ones that looked before it was set are shut here.
  draining_ = true;
  CloseAcceptor();
  registry_.ShutIdle();
  const auto give_up = Clock::now() + timeout;
  while (active_.load() != 0) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
  CloseAcceptor();
  // Let the sessions see their sockets shut and end on their own, briefly. A request parked on a
  // blocking call holds on to its fiber until that call returns (every such call is bounded):
  // the threads keep running until then, since the fiber must resume where it parked.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    registry_.ShutExpired(true);
    if (active_.load() == 0) break;
    if (Clock::now() >= give_up && limit_.Waiting() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  sweeper_ = {};
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

Worker& Server::NextWorker() {
  Worker& worker = *workers_[next_worker_];
  next_worker_ = (next_worker_ + 1) % workers_.size();
  return worker;
}

Awaitable<void> Server::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  Timer timer(workers_.front()->io);
  // The accept loop shares its thread with that thread's connections: one accept per turn of
  // the thread's queue would pace a burst of new connections by the thread's load (a thousand
  // connections took seconds to be taken). Each turn takes what is waiting, up to a batch.
  constexpr int kBatch = 256;
  boost::system::error_code nb;
  acceptor_->non_blocking(true, nb);
  for (;;) {
    // The socket is made on its worker's io_context.
    Worker& worker = NextWorker();
    auto [ec, sock] = co_await acceptor_->async_accept(worker.io.get_executor(), kTuple);
    if (stopping_ || draining_) co_return;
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
    Admit(std::move(sock), worker);
    // Errors here (nothing waiting, out of descriptors) are left to the next async_accept.
    for (int i = 1; !nb && i < kBatch && !stopping_ && !draining_; ++i) {
      Worker& next = NextWorker();
      boost::system::error_code aec;
      Socket more = acceptor_->accept(next.io.get_executor(), aec);
      if (aec) break;
      Admit(std::move(more), next);
    }
  }
}

void Server::Admit(Socket sock, Worker& worker) {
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
    return;
  }
  active_.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(worker.io, Session(std::move(sock), shared_, worker.sched, std::move(*slot)),
                 asio::detached);
}

}  // namespace detail

// ---- App ----

App::App(Settings settings)
    : Router(std::make_shared<detail::Table>(detail::Table{std::move(settings), {}, {}}), "") {
  table_->bodies = std::make_unique<detail::BodyBudget>(table_->settings.body_budget);
}

App::~App() = default;

const Settings& App::Config() const { return table_->settings; }

errors::Result<std::uint16_t> App::Start(std::string_view addr) {
  if (server_) return std::unexpected(errors::New("listen: already serving"));
  server_ = std::make_unique<detail::Server>(table_);
  auto port = server_->Start(addr);
  if (!port) server_.reset();
  return port;
}

void App::Wait() {
  if (server_) server_->Wait();
}

errors::Result<> App::Listen(std::string_view addr) {
  auto port = Start(addr);
  if (!port) return std::unexpected(port.error());
  Wait();
  return {};
}

bool App::Drain(std::chrono::nanoseconds timeout) {
  return server_ ? server_->Drain(timeout) : true;
}

void App::Shutdown() {
  if (server_) server_->Shutdown();
}

std::size_t App::Connections() const { return server_ ? server_->Connections() : 0; }

std::size_t App::Waiting() const { return server_ ? server_->Waiting() : 0; }

std::string App::Exchange(std::string_view raw, std::string_view ip) const {
  return detail::Exchange(*table_, raw, ip);
}

}  // namespace http
