// Calls that block (a database statement, bcrypt, a mail conversation) made from fibers without
// holding up the fiber's thread.
//
//   fiber::BlockingPool db_threads(20);
//   auto rows = fiber::Offload(db_threads, [&] { return conn.Query(sql, args); });
//
// On a fiber, Offload parks it while one of the pool's threads runs the call, and the fiber
// continues on its own thread with the result. Off a fiber (tests, background threads, start-up)
// the call simply runs where it is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fiber/fiber.h"

namespace fiber {

// A bounded set of threads for blocking calls, started as calls need them. Calls beyond the
// threads wait in order for one.
class BlockingPool {
 public:
  // A queued call; it lives with its caller until it has run.
  class Job {
   public:
    virtual void Run() = 0;

   protected:
    ~Job() = default;

   private:
    friend class BlockingPool;
    Job* next_ = nullptr;
  };

  explicit BlockingPool(std::size_t max_threads);
  // Runs the calls still queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(Job& job);
  // A new limit for threads started from now on (those running stay).
  void SetMaxThreads(std::size_t max_threads);

  // Threads started so far, and calls running or queued right now.
  [[nodiscard]] std::size_t Threads() const;
  [[nodiscard]] std::size_t Busy() const;

 private:
  void Work();

  std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  std::size_t idle_ = 0;    // threads waiting for a call
  std::size_t queued_ = 0;  // calls not yet taken by a thread
  std::size_t busy_ = 0;    // calls queued or running
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The processors this process may run on (taskset narrows them), at least one: the threads for
// calls that keep a processor busy rather than wait.
unsigned Processors();

// The error of a blocking call that a fiber may not make: as many requests as the limit allows
// wait already. It carries the HTTP status 503.
extern const errors::Error ErrBusy;

// Runs fn, which returns errors::Result<T> and may block: on a fiber, on one of
// pool's threads while the fiber is parked; elsewhere, here. A fiber that its limit refuses gets
// ErrBusy at once and fn does not run.
template <class F>
std::invoke_result_t<F&> Offload(BlockingPool& pool, F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (!OnFiber()) return fn();
  struct Call final : BlockingPool::Job {
    Call(F& f) : fn(f) {}
    void Run() override {
      out.emplace(fn());
      std::move(resumer).Resume();
    }
    F& fn;
    std::optional<R> out;
    Resumer resumer;
  } call(fn);
  const bool parked = Park([&](Resumer r) {
    call.resumer = std::move(r);
    pool.Submit(call);
  });
  if (!parked) return std::unexpected(ErrBusy);
  return std::move(*call.out);
}

}  // namespace fiber
