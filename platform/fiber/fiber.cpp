/*
 * Runs tasks on separately mapped stacks and switches between them and the thread's own stack with
 * Boost.Context. Run takes an idle or new fiber and enters it; when control comes back, Settle
 * either retires the fiber or gives a Resumer to the function that Park left behind. Resume posts
 * to the loop, and Continue then enters the fiber again on its own thread. The Fiber record
 * carries the state both sides of a switch need, and t_current names the fiber the thread is
 * running.
 */
#include "platform/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QB_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QB_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB_FIBER_TSAN 1
#endif
#endif

#if defined(QB_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(QB_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// The C++ runtime keeps the exceptions being handled per thread; each fiber keeps its own, so a
// fiber that parks inside a catch handler finds its exception again (Itanium C++ ABI).
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept;
}  // namespace __cxxabiv1

namespace fiber {

namespace ctx = boost::context::detail;

namespace {

// Matches the start of the runtime's per-thread record: the stack of caught exceptions, then the
// count of uncaught ones. Enter copies through this type, so the order and types of the fields
// must stay as they are.
struct EhState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

EhState* ThreadEh() { return reinterpret_cast<EhState*>(__cxxabiv1::__cxa_get_globals()); }

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fiber: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Sanitizers keep more on the stack: red zones around every local.
#if defined(QB_FIBER_ASAN) || defined(QB_FIBER_TSAN)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif

thread_local Fiber* t_current = nullptr;

}  // namespace

bool Limit::TryEnter() {
  std::size_t n = waiting_.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the cap is tested again against the fresh count. A separate
  // test and add could let two threads both take the last place.
  do {
    if (max_ != 0 && n >= max_) return false;
  } while (!waiting_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

struct Fiber {
  Scheduler* home = nullptr;
  ctx::fcontext_t self = nullptr;    // the fiber, while it is switched out
  ctx::fcontext_t caller = nullptr;  // the scheduler, while the fiber runs
  Task* task = nullptr;
  detail::ArmFn arm = nullptr;
  void* arm_data = nullptr;
  bool returned = false;  // the task returned
  bool quit = false;      // leave the loop for good
  bool admitted = false;  // counted by the limit
  bool refused = false;   // refused by the limit
  EhState eh;
  char* stack = nullptr;  // the mapping, guard page first
  std::size_t stack_size = 0;
  void* asan_fake = nullptr;
  void* tsan = nullptr;

  // The bottom of the usable stack (above the guard page).
  [[nodiscard]] char* Bottom() const { return stack + PageSize(); }

  // Switches from the fiber back to its scheduler; returns when resumed. last: never resumed.
  void SwitchOut(bool last) {
#if defined(QB_FIBER_ASAN)
    // A null first argument tells ASan that this stack is left for good, so its fake stack is
    // released rather than saved.
    __sanitizer_start_switch_fiber(last ? nullptr : &asan_fake, home->thread_stack_,
                                   home->thread_stack_size_);
#endif
#if defined(QB_FIBER_TSAN)
    __tsan_switch_to_fiber(home->thread_tsan_, 0);
#endif
    (void)last;
    // A context is good for one jump only, so the one handed back on resumption replaces caller
    // for the next switch.
    caller = ctx::jump_fcontext(caller, nullptr).fctx;
#if defined(QB_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(asan_fake, nullptr, nullptr);
#endif
  }

  static void Entry(ctx::transfer_t t) {
    auto* f = static_cast<Fiber*>(t.data);
    f->caller = t.fctx;
#if defined(QB_FIBER_ASAN)
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    // The stack just left is the thread's own. Its bounds are learned once, because SwitchOut must
    // name them as its destination.
    if (f->home->thread_stack_ == nullptr) {
      f->home->thread_stack_ = bottom;
      f->home->thread_stack_size_ = size;
    }
#endif
    // An idle fiber rests inside SwitchOut below. The next Enter returns there and goes round with
    // a new task, or leaves the loop if Destroy has set quit.
    while (!f->quit) {
      try {
        f->task->Run();
      } catch (...) {
        Die("an exception escaped a fiber's task");
      }
      f->returned = true;
      f->SwitchOut(false);
    }
    f->SwitchOut(true);
    Die("a finished fiber was resumed");
  }
};

Scheduler::Scheduler(Loop& loop, Options options)
    : loop_(loop), options_([&] {
        // Rounds up to whole pages: with 4096-byte pages, 10000 gives 14095 / 4096 = 3 pages, or
        // 12288 bytes.
        options.stack_size = (options.stack_size + PageSize() - 1) / PageSize() * PageSize();
        options.stack_size *= kStackFactor;
        return options;
      }()) {}

Scheduler::~Scheduler() {
  if (active_ != 0) Die("scheduler destroyed with fibers still running");
  for (Fiber* f : idle_) Destroy(f);
}

Fiber* Scheduler::Take() {
  if (!idle_.empty()) {
    Fiber* f = idle_.back();
    idle_.pop_back();
    return f;
  }
  auto* f = new Fiber;
  f->home = this;
  f->stack_size = options_.stack_size;
  const std::size_t total = f->stack_size + PageSize();
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) {
    delete f;
    throw std::bad_alloc();
  }
  f->stack = static_cast<char*>(p);
  // The guard page: running off the stack faults instead of overwriting the memory below.
  ::mprotect(f->stack, PageSize(), PROT_NONE);
  // The first argument is the high end of the stack, which grows down towards the guard page.
  f->self = ctx::make_fcontext(f->Bottom() + f->stack_size, f->stack_size, &Fiber::Entry);
#if defined(QB_FIBER_TSAN)
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

void Scheduler::Destroy(Fiber* f) {
  f->quit = true;
  // Enters the fiber one last time so that it leaves its loop and switches out for good; the stack
  // can be unmapped only after that.
  Enter(f);
#if defined(QB_FIBER_TSAN)
  __tsan_destroy_fiber(f->tsan);
#endif
#if defined(QB_FIBER_ASAN)
  // Frames left on the abandoned stack keep their poison; the mapping may come back as heap.
  ASAN_UNPOISON_MEMORY_REGION(f->Bottom(), f->stack_size);
#endif
  ::munmap(f->stack, f->stack_size + PageSize());
  delete f;
}

void Scheduler::Enter(Fiber* f) {
  Fiber* const outer = t_current;
  if (outer != nullptr) Die("a fiber may not run another fiber");
  t_current = f;
  // The thread's exception record is set aside in mine and the fiber's put in its place; after the
  // jump the two are exchanged back.
  EhState* const eh = ThreadEh();
  const EhState mine = *eh;
  *eh = f->eh;
#if defined(QB_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->Bottom(), f->stack_size);
#endif
#if defined(QB_FIBER_TSAN)
  thread_tsan_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  // Entry reads f on the first jump; later jumps come out inside SwitchOut, which ignores it. The
  // returned context is where the fiber stopped.
  f->self = ctx::jump_fcontext(f->self, f).fctx;
#if defined(QB_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  f->eh = *eh;
  *eh = mine;
  t_current = nullptr;
}

bool Scheduler::Run(Task& task) {
  Fiber* f = Take();
  f->task = &task;
  f->returned = false;
  f->admitted = false;
  f->refused = false;
  ++active_;
  Enter(f);
  return Settle(f);
}

bool Scheduler::Settle(Fiber* f) {
  if (!f->returned) {
    const detail::ArmFn arm = f->arm;
    f->arm = nullptr;
    // Enter has already saved the fiber's context, so the Resumer may be used even before arm
    // returns.
    arm(f->arm_data, Resumer(f));
    return false;
  }
  // Park sets admitted even when there is no limit, hence both tests.
  if (f->admitted && options_.limit != nullptr) options_.limit->Leave();
  --active_;
  f->task = nullptr;
  if (idle_.size() < options_.keep) {
    idle_.push_back(f);
  } else {
    Destroy(f);
  }
  return true;
}

void Scheduler::Continue(Fiber* f) {
  // Read before Enter, because Settle clears f->task and may delete f.
  Task* const task = f->task;
  Enter(f);
  if (Settle(f)) task->Finished();
}

void Resumer::Resume() && {
  Fiber* const f = f_;
  f_ = nullptr;
  if (f == nullptr) Die("a fiber was resumed twice");
  f->home->loop_.Post([f] { f->home->Continue(f); });
}

bool OnFiber() { return t_current != nullptr; }

bool Refused() { return t_current != nullptr && t_current->refused; }

namespace detail {

bool Park(ArmFn arm, void* data) {
  Fiber* const f = t_current;
  if (f == nullptr) Die("Park called off a fiber");
  if (f->refused) return false;
  // The limit is asked only at the first wait. A fiber once admitted keeps its place until its
  // task returns, so it is not refused halfway through its work.
  if (!f->admitted) {
    Limit* const limit = f->home->options_.limit;
    if (limit != nullptr && !limit->TryEnter()) {
      f->refused = true;
      return false;
    }
    f->admitted = true;
  }
  f->arm = arm;
  // data points into the frame of the Park caller on this fiber's stack, which stays intact while
  // the fiber is parked.
  f->arm_data = data;
  f->SwitchOut(false);
  return true;
}

}  // namespace detail

}  // namespace fiber
