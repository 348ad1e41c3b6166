// The connection pool of the database handle (internal): open and idle limits, lifetime and
// idle time, dead connections replaced before a statement is sent, and connections that failed
// or are still inside a transaction closed rather than kept.
//
// Every call that talks to the server runs through Blocking(): on a fiber (a request of the web
// framework) it runs on the pool's own threads while the fiber is parked, so a slow server holds
// up no I/O thread. A caller that waits for a connection while the open limit is reached waits
// parked as well, in order of arrival, and for DB_CONN_WAIT_TIMEOUT at most.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basekit/db/conn.h"
#include "basekit/db/dsn.h"
#include "basekit/db/limits.h"
#include "platform/errors/errors.h"
#include "platform/fiber/blocking.h"

namespace basekit::db::detail {

// Threads for the server's calls when the open limit does not bound them.
inline constexpr std::size_t kUnboundedPoolThreads = 64;

class Pool {
 public:
  explicit Pool(ConnParams params) : params_(std::move(params)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 0 or less: no limit. The idle limit follows the open limit down.
  void SetMaxOpenConns(int n);
  // 0 or less: keep no idle connection.
  void SetMaxIdleConns(int n);
  // Zero or negative: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  // The time limits of every connection opened from now on; limits.connWait also bounds the wait
  // for a connection while the open limit is reached.
  void SetLimits(const Limits& limits);

  // A connection that was alive when handed out, from the idle ones or newly opened; waits
  // while the open limit is reached, up to the wait timeout.
  errors::Result<std::unique_ptr<Conn>> Acquire();
  // Gives a connection back: handed to the longest waiter, kept when healthy and within the
  // limits, closed otherwise.
  void Release(std::unique_ptr<Conn> c);
  // Closes the idle connections and fails every waiter; connections in use are closed when
  // given back.
  void Close();

  // Runs fn (a call to the server) on the pool's threads when on a fiber, else here.
  template <class F>
  auto Blocking(F&& fn) {
    return fiber::Offload(threads_, std::forward<F>(fn));
  }

  // Figures: connections open right now (in use and idle), idle, and callers waiting for one;
  // waits since start and those that timed out.
  [[nodiscard]] int Open() const;
  [[nodiscard]] int Idle() const;
  [[nodiscard]] int Waiting() const;
  [[nodiscard]] std::uint64_t Waits() const;
  [[nodiscard]] std::uint64_t WaitTimeouts() const;

  // Statements the callers ran (a retry on a replaced connection is the same statement) and
  // those that failed; the handle and its transactions count each one once it has its result.
  template <class R>
  R Counted(R result) {
    statements_.fetch_add(1, std::memory_order_relaxed);
    if (!result) statementErrors_.fetch_add(1, std::memory_order_relaxed);
    return result;
  }
  [[nodiscard]] std::uint64_t Statements() const {
    return statements_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t StatementErrors() const {
    return statementErrors_.load(std::memory_order_relaxed);
  }

 private:
  struct Waiter;
  bool Expired(const Conn& c, std::chrono::steady_clock::time_point now) const;
  bool HasRoom() const { return maxOpen_ == 0 || open_ < maxOpen_; }
  // Waits until deadline for a connection handed over, or for a chance to open one (then
  // returns none); again: in front, having waited before. Called with mu_ held.
  errors::Result<std::unique_ptr<Conn>> Wait(std::unique_lock<std::mutex>& lock,
                                             std::chrono::steady_clock::time_point deadline,
                                             bool again);
  // Puts w in line (in front when again) and tells the expiry thread. Called with mu_ held.
  void Queue(Waiter& w, bool again);
  // Wakes the longest waiter with c (or with nothing: it looks again). Called with mu_ held.
  void Hand(std::unique_ptr<Conn> c);
  void ExpireWaiters(std::stop_token stop);

  const ConnParams params_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<Waiter*> waiters_;  // in order of arrival
  std::condition_variable_any expiry_cv_;
  std::jthread expiry_;  // started with the first wait
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::chrono::nanoseconds maxLifetime_{0};
  std::chrono::nanoseconds maxIdleTime_{0};
  Limits limits_;
  std::uint64_t queued_ = 0;  // waiters queued since start, for the expiry thread
  std::uint64_t waits_ = 0;
  std::uint64_t waitTimeouts_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> statements_{0};
  std::atomic<std::uint64_t> statementErrors_{0};
  fiber::BlockingPool threads_{kUnboundedPoolThreads};
};

}  // namespace basekit::db::detail
