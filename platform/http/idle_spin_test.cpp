/*
 * Replays fixed lists of waits into a fresh IdleSpin and checks the budget that results, so no
 * test reads a clock or sleeps.
 */
#include "platform/http/idle_spin.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::detail::IdleSpin;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every call starts over with the average at max, so a caller continues a history by appending to
// waits and replaying it all.
IdleSpin After(nanoseconds max, const std::vector<nanoseconds>& waits) {
  IdleSpin spin(max);
  for (const nanoseconds w : waits) spin.Waited(w);
  return spin;
}

std::vector<nanoseconds> Repeat(nanoseconds wait, int times) {
  return std::vector<nanoseconds>(static_cast<std::size_t>(times), wait);
}

TEST(IdleSpin, LooksOnlyWhileWorkHasComeQuickly) {
  const nanoseconds max = microseconds(500);
  struct Case {
    const char* name;
    nanoseconds max;
    std::vector<nanoseconds> waits;
    // Inclusive bounds, since the average only nears a steady wait: 40 waits of 60us bring it from
    // 500us to about 62us, a budget near 124us.
    nanoseconds least, most;  // of the budget
  };
  const Case cases[] = {
      {"a new thread sleeps at once", max, {}, nanoseconds(0), nanoseconds(0)},
      {"quick work: about twice the wait", max, Repeat(microseconds(60), 40), microseconds(100),
       microseconds(140)},
      {"waits near the longest look: never worth it", max, Repeat(max, 40), nanoseconds(0),
       nanoseconds(0)},
      {"seldom work: sleeps at once", max, Repeat(seconds(1), 40), nanoseconds(0), nanoseconds(0)},
      {"never past max", max, Repeat(microseconds(400), 40), max, max},
      {"off", nanoseconds(0), Repeat(microseconds(1), 40), nanoseconds(0), nanoseconds(0)},
      {"a huge max is capped", seconds(5), Repeat(milliseconds(6), 40), IdleSpin::kLongest,
       IdleSpin::kLongest},
  };
  for (const Case& tc : cases) {
    const nanoseconds budget = After(tc.max, tc.waits).Budget();
    EXPECT_GE(budget, tc.least) << tc.name;
    EXPECT_LE(budget, tc.most) << tc.name;
  }
}

TEST(IdleSpin, StopsLookingWhenTheWorkStopsAndLooksAgainWhenItComesBack) {
  std::vector<nanoseconds> waits = Repeat(microseconds(50), 40);
  // Each 60s wait counts as 2ms, four times max. One lifts the average from about 52us to 296us,
  // still below max; the second reaches about 509us.
  for (int i = 0; i < 2; ++i) waits.push_back(seconds(60));
  EXPECT_EQ(After(microseconds(500), waits).Budget(), nanoseconds(0));
  // These bring the average to about 1.9ms, near its 2ms ceiling; the quick waits below get it
  // under 500us on the eleventh.
  for (int i = 0; i < 20; ++i) waits.push_back(seconds(60));
  // Work that comes back quickly is looked for again within a dozen waits, however long the
  // thread slept.
  for (int i = 0; i < 12; ++i) waits.push_back(microseconds(50));
  EXPECT_GT(After(microseconds(500), waits).Budget(), nanoseconds(0));
}

}  // namespace
