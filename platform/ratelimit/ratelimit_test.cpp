/*
 * Drives the limiter with a hand-set clock, so window edges are tested to the second without
 * sleeping. The fixture holds that clock as an atomic, which each limiter reads through a
 * callback; a test moves time by assigning to it. The cases cover the window sequence, Peek,
 * separate keys, replaced settings, forgetting and concurrent hits. Only the SecondClock test at
 * the end runs on real time.
 */
#include "platform/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  ratelimit::Limiter Make(std::int64_t max, std::chrono::nanoseconds window) {
    // Returned as a temporary built in place, since the limiter's mutex makes it impossible to
    // move. The callback keeps this, so the limiter must not outlive the fixture.
    return ratelimit::Limiter(max, window, [this] { return now.load(); });
  }
  std::atomic<std::int64_t> now{1'000'000};
};

TEST_F(LimiterTest, FixedWindowSequence) {
  auto limiter = Make(5, 60s);
  struct Step {
    std::int64_t at;  // seconds after the first hit
    bool allowed;
    std::int64_t remaining, reset;
  };
  const Step steps[] =
      {
          {0, true, 4, 60},  {0, true, 3, 60},  {1, true, 2, 59},   {1, true, 1, 59},
          {2, true, 0, 58},  {2, false, 0, 58}, {30, false, 0, 30}, {59, false, 0, 1},
          {60, true, 4, 60},  // the window ended: counting starts again
          {61, true, 3, 59},
      };
  const std::int64_t start = now;
  for (const auto& s : steps) {
    now = start + s.at;
    const auto d = limiter.Take("10.0.0.1");
    EXPECT_EQ(d.allowed, s.allowed) << "at +" << s.at;
    EXPECT_EQ(d.limit, 5);
    EXPECT_EQ(d.remaining, s.remaining) << "at +" << s.at;
    EXPECT_EQ(d.reset, s.reset) << "at +" << s.at;
  }
}

TEST_F(LimiterTest, PeekCountsNothing) {
  auto limiter = Make(2, 60s);
  const std::int64_t start = now;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Peek("a").allowed);
  EXPECT_TRUE(limiter.Take("a").allowed);
  now = start + 10;
  auto d = limiter.Peek("a");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.remaining, 1);
  EXPECT_TRUE(limiter.Take("a").allowed);
  d = limiter.Peek("a");  // the maximum is spent: the next hit would be refused
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.remaining, 0);
  EXPECT_EQ(d.reset, 50);
  EXPECT_TRUE(limiter.Peek("b").allowed);
  now = start + 60;  // the window ended
  EXPECT_TRUE(limiter.Peek("a").allowed);
}

TEST_F(LimiterTest, KeysAreCountedApart) {
  auto limiter = Make(1, 60s);
  EXPECT_TRUE(limiter.Take("a").allowed);
  EXPECT_FALSE(limiter.Take("a").allowed);
  EXPECT_TRUE(limiter.Take("b").allowed);
  EXPECT_TRUE(limiter.Take("").allowed);
}

TEST_F(LimiterTest, ReplacesMaximumAndWindowBelowOne) {
  struct Case {
    std::int64_t max;
    std::chrono::nanoseconds window;
    std::int64_t want_max, want_window;
  };
  // The window is cut to whole seconds before it is checked: 1500ms becomes 1 and is kept, 500ms
  // becomes 0 and is replaced by 60.
  const Case cases[] = {
      {0, 60s, 5, 60},   {-3, 60s, 5, 60}, {3, 500ms, 3, 60}, {3, 0s, 3, 60},
      {3, 1500ms, 3, 1}, {1, 2s, 1, 2},    {3, -5s, 3, 60},
  };
  for (const auto& c : cases) {
    const auto limiter = Make(c.max, c.window);
    EXPECT_EQ(limiter.Max(), c.want_max) << c.max;
    EXPECT_EQ(limiter.Window(), c.want_window) << c.window.count();
  }
  auto limiter = Make(0, 500ms);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Take("k").allowed) << i;
  const auto sixth = limiter.Take("k");
  EXPECT_FALSE(sixth.allowed);
  EXPECT_EQ(sixth.reset, 60);
}

TEST_F(LimiterTest, ForgetsAKeyOneWindowAfterItsLastHit) {
  auto limiter = Make(5, 60s);
  const std::int64_t start = now;
  limiter.Take("old");
  now = start + 59;
  limiter.Take("recent");
  EXPECT_EQ(limiter.Size(), 2u);
  now = start + 60;
  // Size does not sweep, so a hit is needed to trigger it. "old" was last hit at +0 and goes at 0
  // + 60; at +59 it was still held.
  limiter.Take("recent");
  EXPECT_EQ(limiter.Size(), 1u);
  now = start + 60 + 59;
  limiter.Take("other");
  EXPECT_EQ(limiter.Size(), 2u);  // "recent" was hit at +60
  now = start + 120;
  // "recent" expires at 60 + 60 = 120, while "other", hit at +119, stays.
  limiter.Take("other");
  EXPECT_EQ(limiter.Size(), 1u);
}

TEST_F(LimiterTest, ConcurrentHitsAreEachCountedOnce) {
  auto limiter = Make(100'000, 60s);
  constexpr int kThreads = 8, kHits = 2000;
  std::atomic<int> allowed{0};
  {
    // The inner scope joins the threads at its end, before the totals are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kHits; ++i) {
          if (limiter.Take(i % 2 ? "shared" : "own" + std::to_string(t)).allowed) ++allowed;
        }
      });
    }
  }
  EXPECT_EQ(allowed, kThreads * kHits);
  // Half of the 16000 hits went to "shared", and this Take adds one more: 100000 - 8000 - 1 =
  // 91999.
  EXPECT_EQ(limiter.Take("shared").remaining, 100'000 - kThreads * kHits / 2 - 1);
  EXPECT_EQ(limiter.Size(), kThreads + 1u);
}

TEST(SecondClock, FollowsTheSystemClockAndStopsAtOnce) {
  const auto system = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = system();
  auto clock = std::make_unique<ratelimit::SecondClock>();
  // The constructor reads the time itself, so the value is valid before the thread's first tick.
  EXPECT_GE(clock->Now(), before);
  EXPECT_LE(clock->Now(), system());
  // It advances: within 2.5 s the value must have moved on.
  const auto first = clock->Now();
  // Measured on the steady clock, so a change to the system time cannot stretch or cut the limit.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (clock->Now() == first && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(clock->Now(), first);
  const auto t0 = std::chrono::steady_clock::now();
  // The loop above ends soon after a tick, so the next one is nearly a second away. Returning
  // within 500 ms therefore shows that the stop request interrupted the wait.
  clock.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

}  // namespace
