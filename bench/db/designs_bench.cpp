// Three designs for running many requests' database statements on a pool of 16 connections, each
// request the five reads of an uncached article page (page.h), in the same run:
//
//   nonblocking  the client's non-blocking interface (MYSQL_OPT_NONBLOCK, mysql_stmt_*_start and
//                _cont): one thread polls every connection and steps each page along; a
//                request waiting for a connection is a record in a queue
//   nonblock/cpu the same with a polling thread per processor, each with its share of the
//                connections and requests (as the coroutine design would run)
//   fibers       the server's design: each request on a fiber of an event-loop thread (as many
//                as processors; the test loop of platform/fiber/testing, not the server's own),
//                every statement run by fiber::Offload on a BlockingPool of one thread per
//                connection; a request waiting for a connection parks
//   fibers/page  the same with one Offload for the whole page: what the hand-offs cost
//   threads      a thread per request that blocks in the client: the reference
//
// For each number of requests at once (64 and 1024 unless given) and side: statements/s, the
// median and p99 time of a page (waiting for a connection included), threads and the growth of
// resident memory at the peak, and CPU time per page (client side); then each figure over the
// threads side's. Every side runs in a process of its own, so threads and memory are its own;
// the order of the sides turns from round to round and each figure is the median of the rounds.
//
// Uses the server named by the QB_TEST_DB_* variables, or starts a private one. Run by hand
// (bench/db_designs.sh pins it and the server to processors of their own):
//   build/bench/db/db_designs [seconds per round, default 5] [requests at once, default 64,1024]
//   QB_BENCH_ROUNDS=3 (default)
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/db/page.h"
#include "platform/errors/errors.h"
#include "platform/fiber/blocking.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/testing/loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::kConnections;
using bench::kStatements;

constexpr auto kWarmup = std::chrono::seconds(2);

// What the sides share: the database, and when to count and to stop.
struct Setup {
  const dbtest::Server& server;
  std::string db;
  std::atomic<bool> counting{false};
  std::atomic<bool> stop{false};
};

// One request of many, which asks for page after page; its times while counting.
struct Request {
  int id = 0;
  long iteration = 0;
  Clock::time_point start;
  std::vector<float> ms;
  long failures = 0;

  [[nodiscard]] std::uint8_t Lang() const { return 1 + (id + iteration) % 2; }
  [[nodiscard]] std::string URL() const { return bench::ArticleURL(iteration); }
  void Begin() { start = Clock::now(); }
  // The page ended with rows read; the next one is due.
  void Done(int rows, const Setup& s) {
    if (s.counting.load(std::memory_order_relaxed)) {
      ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - start).count());
    }
    if (rows != bench::kRowsPerPage) ++failures;
    ++iteration;
  }
};

[[noreturn]] void Fail(const char* what, MYSQL_STMT* st) {
  std::fprintf(stderr, "%s: %s\n", what, mysql_stmt_error(st));
  std::_Exit(2);
}

// ---- nonblocking ----

// One connection stepping one page at a time through the non-blocking calls.
struct Slot {
  std::unique_ptr<bench::Conn> conn;
  Request* req = nullptr;
  int step = 0;
  int rows = 0;
  bool storing = false;  // the statement has run; its result is being read
  int status = 0;        // what the last call waits for (MYSQL_WAIT_*), 0 when it finished
  int ret = 0;           // the finished call's return value
  std::optional<bench::Args> args;

  [[nodiscard]] MYSQL_STMT* Stmt() const { return conn->Statement(step); }
  void StartStatement() {
    args.emplace(step, req->Lang(), req->URL());
    if (!conn->Bind(step, *args)) Fail("bind", Stmt());
    storing = false;
    status = mysql_stmt_execute_start(&ret, Stmt());
  }
  void Continue(int ready) {
    status = storing ? mysql_stmt_store_result_cont(&ret, Stmt(), ready)
                     : mysql_stmt_execute_cont(&ret, Stmt(), ready);
  }
};

// One polling thread's share: its connections and the requests that queue for them.
void Poll(Setup& s, std::span<Request> reqs, int connections) {
  std::vector<Slot> slots(static_cast<std::size_t>(connections));
  for (Slot& sl : slots) sl.conn = std::make_unique<bench::Conn>(s.server, s.db, true);
  std::deque<Request*> waiting;
  for (Request& r : reqs) {
    r.Begin();
    waiting.push_back(&r);
  }
  // Gives a free slot the longest-waiting request; false when none waits.
  auto take = [&](Slot& sl) {
    if (waiting.empty() || s.stop.load(std::memory_order_relaxed)) return false;
    sl.req = waiting.front();
    waiting.pop_front();
    sl.step = 0;
    sl.rows = 0;
    sl.StartStatement();
    return true;
  };
  // Steps the slot's page along until a call has to wait.
  auto advance = [&](Slot& sl) {
    while (sl.req != nullptr && sl.status == 0) {
      if (sl.ret != 0) Fail(sl.storing ? "store" : "execute", sl.Stmt());
      if (!sl.storing) {
        sl.storing = true;
        sl.status = mysql_stmt_store_result_start(&sl.ret, sl.Stmt());
        continue;
      }
      // Stored: the rows are in memory, fetching them does not wait.
      sl.rows += sl.conn->Drain(sl.step);
      if (++sl.step < kStatements) {
        sl.StartStatement();
        continue;
      }
      sl.req->Done(sl.rows, s);
      sl.req->Begin();
      waiting.push_back(sl.req);
      sl.req = nullptr;
      take(sl);
    }
  };
  for (Slot& sl : slots) {
    if (take(sl)) advance(sl);
  }
  std::vector<pollfd> fds;
  std::vector<Slot*> busy;
  for (;;) {
    fds.clear();
    busy.clear();
    int timeout = -1;
    for (Slot& sl : slots) {
      if (sl.req == nullptr && !take(sl)) continue;
      advance(sl);
      if (sl.req == nullptr) continue;
      short events = 0;
      if (sl.status & MYSQL_WAIT_READ) events |= POLLIN;
      if (sl.status & MYSQL_WAIT_WRITE) events |= POLLOUT;
      if (sl.status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
      if (sl.status & MYSQL_WAIT_TIMEOUT) {
        const int t = static_cast<int>(mysql_get_timeout_value_ms(sl.conn->Handle()));
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      fds.push_back({mysql_get_socket(sl.conn->Handle()), events, 0});
      busy.push_back(&sl);
    }
    if (busy.empty()) break;  // stopping, and every page in flight has ended
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("poll");
      std::_Exit(2);
    }
    for (std::size_t i = 0; i < busy.size(); ++i) {
      int ready = 0;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (fds[i].revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (fds[i].revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      if (ready == 0 && n == 0 && (busy[i]->status & MYSQL_WAIT_TIMEOUT)) {
        ready = MYSQL_WAIT_TIMEOUT;
      }
      if (ready != 0) busy[i]->Continue(ready);
    }
  }
}

void NonBlocking(Setup& s, std::vector<Request>& reqs) { Poll(s, reqs, kConnections); }

// As the coroutine design would run: a polling thread for each processor (at most one for each
// connection), each with its share of the connections and of the requests.
void NonBlockingPerProcessor(Setup& s, std::vector<Request>& reqs) {
  const auto n = std::min<std::size_t>(fiber::Processors(), kConnections);
  std::vector<std::thread> pollers;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = reqs.size() * i / n, to = reqs.size() * (i + 1) / n;
    const int conns = static_cast<int>((kConnections * (i + 1) / n) - (kConnections * i / n));
    pollers.emplace_back(
        [&s, &reqs, from, to, conns] { Poll(s, std::span(reqs).subspan(from, to - from), conns); });
  }
  for (auto& t : pollers) t.join();
}

// ---- fibers ----

// Connections for fibers: a fiber that finds none free parks until one is given back, in order
// of arrival.
class ParkingConns {
 public:
  explicit ParkingConns(std::vector<std::unique_ptr<bench::Conn>>& all) {
    for (auto& c : all) free_.push_back(c.get());
  }
  bench::Conn* Take() {
    {
      const std::lock_guard lock(mu_);
      if (!free_.empty()) return Pop();
    }
    Waiter w;
    fiber::Park([&](fiber::Resumer r) {
      std::unique_lock lock(mu_);
      if (!free_.empty()) {
        w.conn = Pop();
        lock.unlock();
        std::move(r).Resume();
        return;
      }
      w.resumer = std::move(r);
      waiters_.push_back(&w);
    });
    return w.conn;
  }
  void Give(bench::Conn* c) {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      free_.push_back(c);
      return;
    }
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = c;
    fiber::Resumer r = std::move(w->resumer);
    lock.unlock();
    std::move(r).Resume();
  }

 private:
  struct Waiter {
    bench::Conn* conn = nullptr;
    fiber::Resumer resumer;
  };
  bench::Conn* Pop() {
    bench::Conn* c = free_.back();
    free_.pop_back();
    return c;
  }
  std::mutex mu_;
  std::vector<bench::Conn*> free_;
  std::deque<Waiter*> waiters_;
};

// perStatement: an Offload for each statement, as the server does; else one for the whole page,
// which shows what the hand-offs between the threads cost.
void Fibers(Setup& s, std::vector<Request>& reqs, bool perStatement) {
  std::vector<std::unique_ptr<bench::Conn>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<bench::Conn>(s.server, s.db));
  }
  ParkingConns pool(conns);
  fiber::BlockingPool threads(kConnections);
  std::latch ended(static_cast<std::ptrdiff_t>(reqs.size()));
  struct Pages final : fiber::Task {
    Pages(Setup& setup, Request& r, ParkingConns& p, fiber::BlockingPool& t, std::latch& e,
          bool each)
        : s(setup), req(r), pool(p), threads(t), ended(e), perStatement(each) {}
    void Run() override {
      while (!s.stop.load(std::memory_order_relaxed)) {
        req.Begin();
        bench::Conn* c = pool.Take();
        int rows = 0;
        if (perStatement) {
          for (int step = 0; step < kStatements; ++step) {
            const auto n = fiber::Offload(threads, [&]() -> errors::Result<int> {
              return c->Run(step, req.Lang(), req.URL());
            });
            rows += *n;
          }
        } else {
          rows = *fiber::Offload(
              threads, [&]() -> errors::Result<int> { return c->Page(req.Lang(), req.URL()); });
        }
        pool.Give(c);
        req.Done(rows, s);
      }
    }
    void Finished() override { ended.count_down(); }
    Setup& s;
    Request& req;
    ParkingConns& pool;
    fiber::BlockingPool& threads;
    std::latch& ended;
    const bool perStatement;
  };
  std::vector<std::unique_ptr<Pages>> tasks;
  for (Request& r : reqs) {
    tasks.push_back(std::make_unique<Pages>(s, r, pool, threads, ended, perStatement));
  }
  {
    std::vector<std::unique_ptr<fiber::testing::LoopThread>> loops;
    for (unsigned i = 0; i < fiber::Processors(); ++i) {
      loops.push_back(std::make_unique<fiber::testing::LoopThread>());
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (loops[i % loops.size()]->Spawn(*tasks[i])) ended.count_down();
    }
    ended.wait();
  }
}

void FibersPerStatement(Setup& s, std::vector<Request>& reqs) { Fibers(s, reqs, true); }
void FibersPerPage(Setup& s, std::vector<Request>& reqs) { Fibers(s, reqs, false); }

// ---- threads ----

void Threads(Setup& s, std::vector<Request>& reqs) {
  std::vector<std::unique_ptr<bench::Conn>> conns;
  std::vector<bench::Conn*> free;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<bench::Conn>(s.server, s.db));
    free.push_back(conns.back().get());
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> ts;
  for (Request& req : reqs) {
    ts.emplace_back([&, r = &req] {
      while (!s.stop.load(std::memory_order_relaxed)) {
        r->Begin();
        bench::Conn* c = nullptr;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !free.empty(); });
          c = free.back();
          free.pop_back();
        }
        const int rows = c->Page(r->Lang(), r->URL());
        {
          const std::lock_guard lock(mu);
          free.push_back(c);
        }
        cv.notify_one();
        r->Done(rows, s);
      }
    });
  }
  for (auto& t : ts) t.join();
}

// ---- measuring ----

struct Figures {
  double statementsPerSecond = 0;
  double p50 = 0, p99 = 0;  // ms per page
  double threads = 0;
  double rssGrowthKiB = 0;
  double cpuPerPageUs = 0;
  double failures = 0;
};

// A field of /proc/self/status in its own unit (kB for memory).
long Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using SideFn = void (*)(Setup&, std::vector<Request>&);

// Runs one side with `concurrency` requests in this process: warm-up, then the window counted.
Figures Measure(SideFn side, Setup& s, int concurrency, std::chrono::seconds window) {
  const long rss0 = Status("VmRSS");
  std::vector<Request> reqs(static_cast<std::size_t>(concurrency));
  for (int i = 0; i < concurrency; ++i) reqs[static_cast<std::size_t>(i)].id = i;
  std::thread runner([&] { side(s, reqs); });
  std::this_thread::sleep_for(kWarmup);
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  s.counting = true;
  std::this_thread::sleep_for(window);
  s.counting = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  Figures f;
  f.threads = static_cast<double>(Status("Threads"));
  f.rssGrowthKiB = static_cast<double>(Status("VmHWM") - rss0);
  s.stop = true;
  runner.join();
  std::vector<float> all;
  for (const Request& r : reqs) {
    all.insert(all.end(), r.ms.begin(), r.ms.end());
    f.failures += static_cast<double>(r.failures);
  }
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  const double pages = static_cast<double>(all.size());
  f.statementsPerSecond = pages * kStatements / elapsed;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.cpuPerPageUs = cpu / pages * 1e6;
  return f;
}

// Measure in a child process of its own; nullopt when it failed.
std::optional<Figures> InChild(SideFn side, const dbtest::Server& server, const std::string& db,
                               int concurrency, std::chrono::seconds window) {
  int fd[2];
  if (::pipe(fd) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fd[0]);
    Setup s{server, db};
    const Figures f = Measure(side, s, concurrency, window);
    const bool ok = ::write(fd[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    std::_Exit(ok ? 0 : 1);
  }
  ::close(fd[1]);
  Figures f;
  const bool got = ::read(fd[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Side {
  const char* name;
  SideFn fn;
};
constexpr Side kSides[] = {{"nonblocking", &NonBlocking},
                           {"nonblock/cpu", &NonBlockingPerProcessor},
                           {"fibers", &FibersPerStatement},
                           {"fibers/page", &FibersPerPage},
                           {"threads", &Threads}};
constexpr int kReference = 4;  // threads

int Run(int argc, char** argv) {
  const std::chrono::seconds window(argc > 1 ? std::atoi(argv[1]) : 5);
  std::vector<int> concurrencies;
  for (std::string list = argc > 2 ? argv[2] : "64,1024"; !list.empty();) {
    const auto comma = list.find(',');
    concurrencies.push_back(std::atoi(list.substr(0, comma).c_str()));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const char* roundsEnv = std::getenv("QB_BENCH_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 3;

  const bench::Database database = bench::OpenDatabase();
  bench::Fill(*database.temp);
  std::printf(
      "page of %d statements on %d connections; %d rounds of %lld s after %lld s warm-up per "
      "side; fibers on %u event-loop threads, nonblock/cpu on %u polling threads\nload at "
      "start: %s\n",
      kStatements, kConnections, rounds, static_cast<long long>(window.count()),
      static_cast<long long>(kWarmup.count()), fiber::Processors(),
      std::min<unsigned>(fiber::Processors(), kConnections), Load().c_str());
  int status = 0;
  constexpr int kSideCount = std::size(kSides);
  for (const int concurrency : concurrencies) {
    std::vector<Figures> got[kSideCount];
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < kSideCount; ++k) {
        const int i = (r + k) % kSideCount;
        auto f =
            InChild(kSides[i].fn, *database.server, database.temp->Name(), concurrency, window);
        if (!f) {
          std::printf("%s at %d requests failed\n", kSides[i].name, concurrency);
          status = 1;
          continue;
        }
        got[i].push_back(*f);
      }
    }
    Figures med[kSideCount];
    for (int i = 0; i < kSideCount; ++i) {
      auto median = [&](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : got[i]) v.push_back(f.*field);
        return v.empty() ? 0 : Median(v);
      };
      med[i] = {median(&Figures::statementsPerSecond),
                median(&Figures::p50),
                median(&Figures::p99),
                median(&Figures::threads),
                median(&Figures::rssGrowthKiB),
                median(&Figures::cpuPerPageUs),
                median(&Figures::failures)};
      if (med[i].failures > 0) status = 1;
    }
    std::printf("\n%d requests at once (medians of %d rounds)\n", concurrency, rounds);
    std::printf("  %-12s %12s %8s %8s %8s %10s %12s\n", "side", "statements/s", "p50 ms", "p99 ms",
                "threads", "RSS+ KiB", "CPU us/page");
    for (int i = 0; i < kSideCount; ++i) {
      const Figures& f = med[i];
      std::printf("  %-12s %12.0f %8.2f %8.2f %8.0f %10.0f %12.0f%s\n", kSides[i].name,
                  f.statementsPerSecond, f.p50, f.p99, f.threads, f.rssGrowthKiB, f.cpuPerPageUs,
                  f.failures > 0 ? "  (wrong pages!)" : "");
    }
    const Figures& ref = med[kReference];
    std::printf("  over %s:  %12s %8s %8s %8s %10s %12s\n", kSides[kReference].name, "rate", "p50",
                "p99", "threads", "RSS+", "CPU");
    for (int i = 0; i < kSideCount; ++i) {
      if (i == kReference) continue;
      const Figures& f = med[i];
      std::printf("  %-12s %12.2f %8.2f %8.2f %8.2f %10.2f %12.2f\n", kSides[i].name,
                  f.statementsPerSecond / ref.statementsPerSecond, f.p50 / ref.p50, f.p99 / ref.p99,
                  f.threads / ref.threads, f.rssGrowthKiB / ref.rssGrowthKiB,
                  f.cpuPerPageUs / ref.cpuPerPageUs);
    }
  }
  std::printf("\nload at end: %s\n", Load().c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_designs: %s\n", e.what());
    return 1;
  }
}
