// Test support for code that runs on fibers: an event loop on a thread of its own with a
// scheduler on it, and a task made of two functions.
//
//   fiber::testing::LoopThread loop;
//   fiber::testing::FnTask task([&] { r = db.Query(...); }, [&] { done.set_value(); });
//   if (loop.Spawn(task)) done.set_value();   // returned without parking
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fiber/fiber.h"

namespace fiber::testing {

// An event loop on a thread of its own, with a scheduler on it.
class LoopThread final : public Loop {
 public:
  explicit LoopThread(Options options = {}) {
    thread_ = std::thread([this, options] {
      Scheduler sched(*this, options);
      sched_ = &sched;
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty() || (stop_ && sched.Active() == 0); });
          if (queue_.empty()) break;
          fn = std::move(queue_.front());
          queue_.pop_front();
        }
        fn();
      }
      sched_ = nullptr;
    });
  }
  ~LoopThread() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> fn) override {
    // Notified under the lock: the loop may be gone as soon as the lock is free.
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs fn on the loop thread and waits for it.
  template <class F>
  auto Call(F fn) {
    std::packaged_task<decltype(fn(std::declval<Scheduler&>()))()> task(
        [this, fn = std::move(fn)]() mutable { return fn(*sched_); });
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }
  // Runs task on a fiber of the loop; true when it returned without parking.
  bool Spawn(Task& task) {
    return Call([&task](Scheduler& s) { return s.Run(task); });
  }
  [[nodiscard]] std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  Scheduler* sched_ = nullptr;
  std::thread thread_;
};

// A task of two functions; it must outlive the fiber that runs it.
struct FnTask final : Task {
  FnTask(std::function<void()> body, std::function<void()> then = {})
      : run(std::move(body)), finished(std::move(then)) {}
  void Run() override { run(); }
  void Finished() override {
    if (finished) finished();
  }
  std::function<void()> run, finished;
};

}  // namespace fiber::testing
