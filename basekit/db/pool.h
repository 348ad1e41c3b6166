// The connection pool of the database handle (internal): open and idle limits, lifetime and
// idle time, dead connections replaced before a statement is sent, and connections that failed
// or are still inside a transaction closed rather than kept.
//
// Every call that talks to the server runs on the pool's own threads when made on a fiber (a
// request of the web framework) while the fiber is parked, so a slow server holds up no I/O
// thread: a statement through Run(), the calls of a transaction through Blocking(). A caller that
// waits for a connection while the open limit is reached waits parked as well, in order of
// arrival, and for DB_CONN_WAIT_TIMEOUT at most.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "basekit/db/conn.h"
#include "basekit/db/dsn.h"
#include "basekit/db/limits.h"
#include "platform/errors/errors.h"
#include "platform/fiber/blocking.h"

namespace basekit::db::detail {

// Threads for the server's calls when the open limit does not bound them.
inline constexpr std::size_t kUnboundedPoolThreads = 64;
// A connection found dead before the statement reached the server is replaced this many times.
inline constexpr int kBadConnRetries = 2;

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

  // Runs fn(Conn&), one statement, on a pooled connection and gives the connection back; a
  // connection that failed before the statement reached the server is replaced, up to
  // kBadConnRetries times. On a fiber the call parks it once: it waits in line for a connection
  // (as Acquire does) and runs on the pool's threads, and a thread that gives a connection back
  // runs the next call in line on it at once, so a busy pool passes its connections on without
  // waking the callers' threads in between. Off a fiber: Acquire, fn, Release, here.
  template <class F>
  std::invoke_result_t<F&, Conn&> Run(F&& fn) {
    using R = std::invoke_result_t<F&, Conn&>;
    if (!fiber::OnFiber()) {
      for (int attempt = 0;; ++attempt) {
        auto conn = Acquire();
        if (!conn) return std::unexpected(conn.error());
        R r = fn(**conn);
        const bool retry = !r && (*conn)->FailedBeforeSend() && attempt < kBadConnRetries;
        Release(std::move(*conn));
        if (!retry) return r;
      }
    }
    struct Typed final : Call {
      Typed(Pool& p, F& f) : Call(p), fn(f) {}
      bool Use(Conn& c) override {
        out.emplace(fn(c));
        return !*out && c.FailedBeforeSend();
      }
      void Fail(errors::Error e) override { out.emplace(std::unexpected(std::move(e))); }
      F& fn;
      std::optional<R> out;
    } call(*this, fn);
    if (!Start(call)) return std::unexpected(fiber::ErrBusy);
    return std::move(*call.out);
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
  class Call;
  // One caller waiting for a connection: a parked fiber or a blocked thread.
  struct Waiter {
    std::chrono::steady_clock::time_point deadline;
    std::unique_ptr<Conn> conn;  // handed over by Release
    bool woken = false;          // handed a connection, or told to look again
    bool timed_out = false;
    fiber::Resumer fiber;                       // set for a fiber...
    std::condition_variable* thread = nullptr;  // ...or for a thread...
    Call* call = nullptr;                       // ...or for a fiber's statement, run by the pool

    void Wake() {
      woken = true;
      if (thread != nullptr) {
        thread->notify_one();
      } else {
        std::move(fiber).Resume();
      }
    }
  };
  // A statement of a parked fiber (Run): in line for a connection, or running on a pool thread.
  class Call : public fiber::BlockingPool::Job {
   public:
    explicit Call(Pool& p) : pool(p) {}
    // Runs the statement on c; true when it failed before reaching the server.
    virtual bool Use(Conn& c) = 0;
    // Ends the call with err, the statement not run.
    virtual void Fail(errors::Error err) = 0;
    void Run() override { pool.Serve(*this); }

    Pool& pool;
    std::unique_ptr<Conn> conn;  // handed over; none: open one in the room kept for it
    bool checkAlive = false;     // conn was idle: make sure the server has not closed it
    int attempt = 0;
    Waiter waiter;  // its place in line
    bool waited = false;
    fiber::Resumer resumer;

   protected:
    ~Call() = default;
  };
  // Parks the fiber with call in the pool's hands; false when the limit refused the wait.
  bool Start(Call& call);
  // Finds call a connection, a room to open one, or its place in line; again: in front, having
  // had a connection that failed. Called with mu_ held.
  void Enqueue(Call& call, bool again);
  // Runs call, and then every call handed the connection it gives back. On a pool thread.
  void Serve(Call& call);
  // Gives c back with mu_ held: to the longest waiter (a call in front takes it and is returned,
  // for the caller to run), to the idle ones, or back for the caller to close outside the lock.
  std::unique_ptr<Conn> PutBack(std::unique_ptr<Conn> c, Call*& taker);
  // Ends call with err and resumes its fiber.
  static void End(Call& call, errors::Error err);
  errors::Error WaitTimeoutError() const;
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
  void ExpireWaiters(const std::stop_token& stop);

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
  std::uint64_t queued_ = 0;  // wake-ups of the expiry thread asked for
  // When the expiry thread looks next; max: only when woken.
  std::chrono::steady_clock::time_point expiryAt_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t waits_ = 0;
  std::uint64_t waitTimeouts_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> statements_{0};
  std::atomic<std::uint64_t> statementErrors_{0};
  fiber::BlockingPool threads_{kUnboundedPoolThreads};
};

}  // namespace basekit::db::detail
