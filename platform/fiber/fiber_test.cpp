/*
 * Tests fibers together with the blocking pool and the limit, using a loop on a real thread. Spawn
 * returns true when a task ended without parking; when it returns false, the task's second
 * function fulfils a promise that the test waits for. Latches hold offloaded calls back so that
 * the parked state can be examined. The results are plain variables written on other threads, so
 * they are read only after Spawn or the future has ordered those writes.
 */
#include "platform/fiber/fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber/blocking.h"
#include "platform/fiber/testing/loop.h"

namespace {

using namespace std::chrono_literals;

using fiber::testing::FnTask;
using fiber::testing::LoopThread;

TEST(Fiber, AFiberThatNeverParksFinishesInline) {
  LoopThread loop;
  bool on_fiber = false, finished = false;
  FnTask task([&] { on_fiber = fiber::OnFiber(); }, [&] { finished = true; });
  EXPECT_TRUE(loop.Spawn(task));
  EXPECT_TRUE(on_fiber);
  EXPECT_FALSE(finished);  // Finished is only for tasks that parked
  EXPECT_FALSE(fiber::OnFiber());
}

TEST(Fiber, OffloadParksTheFiberAndResumesItOnItsOwnThread) {
  LoopThread loop;
  fiber::BlockingPool pool(2);
  std::latch release(1);
  std::promise<void> finished;
  std::thread::id before, during, after;
  errors::Result<int> got;
  FnTask task(
      [&] {
        before = std::this_thread::get_id();
        got = fiber::Offload(pool, [&]() -> errors::Result<int> {
          during = std::this_thread::get_id();
          release.wait();
          return 42;
        });
        after = std::this_thread::get_id();
      },
      [&] { finished.set_value(); });
  EXPECT_FALSE(loop.Spawn(task));
  // While the call blocks, the loop runs other fibers to their end.
  FnTask other([] {});
  EXPECT_TRUE(loop.Spawn(other));
  release.count_down();
  finished.get_future().get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
  EXPECT_EQ(before, loop.Id());
  EXPECT_EQ(after, loop.Id());
  EXPECT_NE(during, loop.Id());
}

TEST(Fiber, AResumerUsedInsideTheArmResumesTheFiber) {
  LoopThread loop;
  std::promise<void> finished;
  int steps = 0;
  FnTask task(
      [&] {
        ++steps;
        // Resume only posts to the loop, whose thread is still busy running the arm, so the fiber
        // continues after the arm has returned and never from within it.
        EXPECT_TRUE(fiber::Park([](fiber::Resumer r) { std::move(r).Resume(); }));
        ++steps;
      },
      [&] { finished.set_value(); });
  EXPECT_FALSE(loop.Spawn(task));
  finished.get_future().get();
  EXPECT_EQ(steps, 2);
}

TEST(Fiber, OffloadOffAFiberRunsHere) {
  fiber::BlockingPool pool(1);
  std::thread::id ran;
  auto r = fiber::Offload(pool, [&]() -> errors::Result<int> {
    ran = std::this_thread::get_id();
    return 7;
  });
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_EQ(r.value_or(0), 7);
  // Only Submit starts threads, and off a fiber Offload returns before reaching it.
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(Fiber, TheLimitRefusesWaitsPastItAtOnce) {
  fiber::Limit limit(1);
  LoopThread loop({.limit = &limit});
  fiber::BlockingPool pool(4);
  std::latch release(1);
  std::promise<void> first_done;
  errors::Result<int> first;
  FnTask waiter(
      [&] {
        first = fiber::Offload(pool, [&]() -> errors::Result<int> {
          release.wait();
          return 1;
        });
      },
      [&] { first_done.set_value(); });
  EXPECT_FALSE(loop.Spawn(waiter));
  // The place is taken inside Park, before the switch back, so the count is already exact when
  // Spawn returns, whatever the pool's thread has done by then.
  EXPECT_EQ(limit.Waiting(), 1u);

  // The second may not wait: refused at once, its call never runs, and so is its next one.
  bool ran = false, refused = false;
  errors::Result<int> second, again;
  FnTask refusee([&] {
    second = fiber::Offload(pool, [&]() -> errors::Result<int> {
      ran = true;
      return 2;
    });
    // The refusal sticks to the fiber for the rest of its task, so this Park returns false without
    // asking the limit again.
    again = fiber::Offload(pool, [&]() -> errors::Result<int> { return 3; });
    refused = fiber::Refused();
  });
  EXPECT_TRUE(loop.Spawn(refusee));
  EXPECT_FALSE(ran);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(fiber::ErrBusy));
  EXPECT_EQ(errors::CodeOf(second.error()), 503);
  EXPECT_FALSE(again.has_value());
  EXPECT_TRUE(refused);
  // A fiber that never waits is neither counted nor refused.
  bool plain_refused = true;
  // This task reuses the refused fiber, the only idle one, so it also checks that Run clears the
  // refused mark.
  FnTask plain([&] { plain_refused = fiber::Refused(); });
  EXPECT_TRUE(loop.Spawn(plain));
  EXPECT_FALSE(plain_refused);

  release.count_down();
  first_done.get_future().get();
  ASSERT_TRUE(first.has_value());
  // Settle gives the place back before Finished runs, so the count has dropped by the time the
  // promise is fulfilled.
  EXPECT_EQ(limit.Waiting(), 0u);
  // Once the first has returned, waiting is allowed again.
  std::promise<void> third_done;
  errors::Result<int> third;
  FnTask later([&] { third = fiber::Offload(pool, []() -> errors::Result<int> { return 4; }); },
               [&] { third_done.set_value(); });
  EXPECT_FALSE(loop.Spawn(later));
  third_done.get_future().get();
  EXPECT_EQ(third.value_or(0), 4);
}

TEST(Fiber, EachFiberKeepsTheExceptionItIsHandling) {
  LoopThread loop;
  fiber::BlockingPool pool(2);
  // Two fibers each park inside a catch handler; the first resumes while the second still
  // handles its exception, which the thread's own record would put on top of the first's.
  struct Handler {
    std::latch release{1};
    std::promise<void> done;
    std::string seen;
    int uncaught = -1;
    std::unique_ptr<FnTask> task;
  };
  Handler handlers[2];
  fiber::BlockingPool* const threads = &pool;
  for (int i = 0; i < 2; ++i) {
    Handler& h = handlers[i];
    h.task = std::make_unique<FnTask>(
        [&h, threads, i] {
          try {
            throw std::runtime_error(i == 0 ? "first" : "second");
          } catch (const std::exception&) {
            (void)fiber::Offload(*threads, [&]() -> errors::Result<int> {
              h.release.wait();
              return 0;
            });
            try {
              // A bare throw rethrows whatever the runtime's record has on top, so the text seen
              // shows whose record is in place after the park.
              throw;
            } catch (const std::exception& again) {
              h.seen = again.what();
            }
          }
          // Both handlers have ended here, so the count must be 0; the starting value of -1 would
          // show that this line was never reached.
          h.uncaught = std::uncaught_exceptions();
        },
        [&h] { h.done.set_value(); });
    EXPECT_FALSE(loop.Spawn(*h.task));
  }
  handlers[0].release.count_down();
  handlers[0].done.get_future().get();
  handlers[1].release.count_down();
  handlers[1].done.get_future().get();
  EXPECT_EQ(handlers[0].seen, "first");
  EXPECT_EQ(handlers[1].seen, "second");
  EXPECT_EQ(handlers[0].uncaught, 0);
  EXPECT_EQ(handlers[1].uncaught, 0);
}

TEST(Fiber, ManyFibersOnSeveralThreadsWaitAndResume) {
  constexpr int kLoops = 4, kFibers = 500;
  fiber::BlockingPool pool(8);
  std::atomic<long> sum{0};
  std::atomic<int> left{kLoops * kFibers};
  std::promise<void> all;
  std::vector<std::unique_ptr<FnTask>> tasks;
  for (int v = 0; v < kLoops * kFibers; ++v) {
    tasks.push_back(std::make_unique<FnTask>(
        [&, v] {
          // Two waits in a row, with state on the fiber's stack across them.
          int local = v;
          for (int k = 0; k < 2; ++k) {
            auto r = fiber::Offload(pool, [&]() -> errors::Result<int> { return local + 1; });
            // Each wait adds one, so v = 10 ends as 12. A refused or failed call would put a large
            // negative number into the sum.
            local = r.value_or(-1000000);
          }
          sum += local;
        },
        [&] {
          if (--left == 0) all.set_value();
        }));
  }
  {
    // The inner block joins the loop threads before the sum is read and before the tasks they use
    // are destroyed.
    std::vector<std::unique_ptr<LoopThread>> loops;
    for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<LoopThread>());
    for (int l = 0; l < kLoops; ++l) {
      // All 500 fibers of a loop start within one posted call, so their continuations queue up
      // behind it and none resumes until the last has parked.
      loops[l]->Call([&, l](fiber::Scheduler& s) {
        for (int i = 0; i < kFibers; ++i) {
          // Each loop gets its own slice of the tasks: loop 2 runs 1000 to 1499.
          FnTask& t = *tasks[l * kFibers + i];
          // Run does not call Finished for a task that never parked; without this call left could
          // stay above zero and the wait below would not end.
          if (s.Run(t)) t.Finished();
        }
        return 0;
      });
    }
    all.get_future().get();
  }
  long want = 0;
  for (int v = 0; v < kLoops * kFibers; ++v) want += v + 2;
  EXPECT_EQ(sum.load(), want);
}

// Each frame is volatile and handed to the next call, which keeps the compiler from dropping it.
// At 1 KiB a frame, a depth of 100000 needs about 100 MB, far more than the 64 KiB stack asked for
// below.
void Recurse(volatile char* parent, int depth) {
  volatile char frame[1024];
  frame[0] = parent != nullptr ? parent[0] : 1;
  if (depth > 0) Recurse(frame, depth - 1);
}

TEST(FiberDeathTest, RunningOffTheStackHitsTheGuardPage) {
  // This style runs the test binary afresh for the child instead of relying on a bare fork, which
  // suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LoopThread loop({.stack_size = 64 * 1024});
        FnTask deep([] { Recurse(nullptr, 100000); });
        loop.Spawn(deep);
      },
      "");
}

}  // namespace
