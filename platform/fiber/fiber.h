// Stackful fibers for code that may wait, run on threads that must not.
//
// A Scheduler runs fibers on the one thread that owns it: an I/O thread with an event loop. A
// fiber runs a Task until the task returns or parks. Parking switches back to the thread, which
// goes on with other work; a parked fiber costs its stack and no thread, and whoever holds its
// Resumer makes it continue, from any thread, on its own thread again. A fiber never moves
// between threads, so thread-local state stays the fiber's.
//
//   struct Answer final : fiber::Task {
//     void Run() override { Handle(request); }    // on the fiber; may park
//     void Finished() override { Send(request); }  // on the thread, only after a park
//   } task;
//   if (sched.Run(task)) Send(request);            // returned without parking
//
// Code that waits does so through Park; blocking.h's Offload is the usual way, and off a fiber
// (tests, background threads, start-up) it simply blocks the caller as before.
//
// Each fiber keeps its own exception state, so a fiber may park inside a catch handler. Stacks
// have a guard page below them; the ASan and TSan builds are told of every switch.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace fiber {

// What a scheduler needs of its thread's event loop.
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs fn on the loop's thread soon; called from any thread.
  virtual void Post(std::function<void()> fn) = 0;
};

// A cap on fibers that wait at once, shared by the schedulers of one server. A fiber counts from
// its first Park until its task returns; past the cap, Park refuses it.
class Limit {
 public:
  // 0: no cap.
  explicit Limit(std::size_t max) : max_(max) {}
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  // Fibers that count right now: every fiber that has parked and not yet returned.
  [[nodiscard]] std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t Max() const { return max_; }

  bool TryEnter();
  void Leave() { waiting_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> waiting_{0};
};

// Work for one fiber.
class Task {
 public:
  // Runs on the fiber; must not throw.
  virtual void Run() = 0;
  // Runs on the scheduler's thread once Run has returned, when it parked on the way.
  virtual void Finished() = 0;

 protected:
  ~Task() = default;
};

struct Options {
  // Usable bytes of each stack (more under the sanitizers, whose frames are larger); the pages a
  // fiber never touches cost no memory.
  std::size_t stack_size = 256 * 1024;
  // Fibers kept, with their stacks, for the next tasks.
  std::size_t keep = 16;
  // Shared cap on waiting fibers; null: none.
  Limit* limit = nullptr;
};

struct Fiber;
class Resumer;

namespace detail {
using ArmFn = void (*)(void* data, Resumer r);
bool Park(ArmFn arm, void* data);
}  // namespace detail

class Scheduler {
 public:
  explicit Scheduler(Loop& loop, Options options = {});
  // No fiber of this scheduler may still be running or parked.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs task on a fiber until it returns or parks; call on the loop's thread. Returns true when
  // it has returned; else task.Finished() runs on this thread once it has.
  bool Run(Task& task);

  // Tasks started and not yet returned (running or parked).
  [[nodiscard]] std::size_t Active() const { return active_; }

 private:
  friend struct Fiber;
  friend class Resumer;
  friend bool detail::Park(detail::ArmFn arm, void* data);
  Fiber* Take();
  void Enter(Fiber* f);
  // After a switch back from f: retires it when its task returned (true), else runs its arm.
  bool Settle(Fiber* f);
  void Continue(Fiber* f);
  void Destroy(Fiber* f);

  Loop& loop_;
  const Options options_;
  std::vector<Fiber*> idle_;
  std::size_t active_ = 0;
  // The thread's own stack and sanitizer fiber, learned at the first switch.
  const void* thread_stack_ = nullptr;
  std::size_t thread_stack_size_ = 0;
  [[maybe_unused]] void* thread_tsan_ = nullptr;  // read and set in ThreadSanitizer builds only
};

// Makes a parked fiber continue; move-only, used once.
class Resumer {
 public:
  Resumer() = default;
  Resumer(Resumer&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  Resumer& operator=(Resumer&& o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;

  // Posts the fiber's continuation to its thread; from any thread, once.
  void Resume() &&;

 private:
  friend class Scheduler;
  explicit Resumer(Fiber* f) : f_(f) {}
  Fiber* f_ = nullptr;
};

// True while the calling code runs on a fiber.
bool OnFiber();

// Parks the calling fiber. arm(Resumer) runs on the fiber's thread once the fiber has left its
// stack, so whoever arm hands the Resumer to may resume it at once, and Park returns when the
// Resumer is used. Returns false at once, without calling arm, when the scheduler's limit
// refuses the fiber (and for every later Park of it). Only on a fiber.
template <class Arm>
bool Park(Arm&& arm) {
  return detail::Park(
      [](void* data, Resumer r) {
        (*static_cast<std::remove_reference_t<Arm>*>(data))(std::move(r));
      },
      &arm);
}

// True when the limit has refused the calling fiber a wait.
bool Refused();

}  // namespace fiber
