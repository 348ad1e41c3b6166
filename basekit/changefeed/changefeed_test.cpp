/*
 * Drives Position through scripted polls, with no database and no sleeping, because the time of a
 * poll is handed to Settle as a value. One Position lives through all the polls of a case, so what
 * a poll should give depends on those before it. The ids of a poll are taken first, then settled
 * once, then compared.
 */
#include "basekit/changefeed/changefeed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace basekit::changefeed {
namespace {

using namespace std::chrono_literals;
using TimePoint = Position::TimePoint;

// A poll: the ids it reads (in id order, as the statement returns them) and how long after the
// first poll it runs.
struct Poll {
  std::vector<std::uint64_t> ids;
  std::chrono::seconds at;
  std::vector<std::uint64_t> fresh;  // the ids handed on
  std::uint64_t after;               // After() once the poll has settled
};

struct Case {
  std::string name;
  std::uint64_t start;
  std::vector<Poll> polls;
};

// Gaps wait 60 s.
const std::vector<Case> kCases = {
    {"rows in order move the position with them",
     0,
     {{{1, 2, 3}, 0s, {1, 2, 3}, 3}, {{4}, 1s, {4}, 4}, {{}, 2s, {}, 4}}},
    {"a gap holds the position until its row arrives, rows above are not handed on again",
     0,
     {{{1, 3}, 0s, {1, 3}, 1}, {{3, 4}, 1s, {4}, 1}, {{2, 3, 4}, 2s, {2}, 4}}},
    {"a gap is given up once it has waited, and a row arriving later is not read",
     10,
     {{{12}, 0s, {12}, 10}, {{12}, 59s, {}, 10}, {{12}, 60s, {}, 12}, {{11, 12}, 61s, {}, 12}}},
    {"Galera's interleaved ids: the other residue classes wait, then settle",
     0,
     {{{1, 4, 7}, 0s, {1, 4, 7}, 1},
      {{4, 7, 10}, 30s, {10}, 1},
      {{4, 7, 10}, 60s, {}, 7},
      {{10}, 90s, {}, 10}}},
    {"the lower of two gaps arriving does not settle the higher one",
     0,
     {{{3, 5}, 0s, {3, 5}, 0}, {{1, 3, 5}, 1s, {1}, 1}, {{2, 3, 4, 5}, 2s, {2, 4}, 5}}},
    {"rows at or below the start are never handed on", 5, {{{4, 5, 6}, 0s, {6}, 6}}},
};

TEST(PositionTest, Polls) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Position p(tc.start);
    const TimePoint t0{};
    for (std::size_t i = 0; i < tc.polls.size(); ++i) {
      SCOPED_TRACE("poll " + std::to_string(i));
      const auto& poll = tc.polls[i];
      std::vector<std::uint64_t> fresh;
      for (const auto id : poll.ids) {
        // Take refuses an id it has already handed on: after {1, 3}, the poll {3, 4} yields 4
        // alone.
        if (p.Take(id)) fresh.push_back(id);
      }
      // A gap ages from the poll that first showed it. In the Galera case 2, 3, 5 and 6 date from
      // 0s and lapse at 60s, moving After() to 7, while 8 and 9 date from 30s and hold it there
      // until 90s.
      EXPECT_TRUE(p.Settle(t0 + poll.at, 60s));
      EXPECT_EQ(fresh, poll.fresh);
      EXPECT_EQ(p.After(), poll.after);
    }
  }
}

TEST(PositionTest, AJumpPastTheGapLimitSettlesEverythingAndSaysSo) {
  Position p(0);
  ASSERT_TRUE(p.Take(1));
  ASSERT_TRUE(p.Take(50));
  EXPECT_TRUE(p.Settle(TimePoint{}, 60s, 48));  // 48 unknown ids: at the limit
  ASSERT_TRUE(p.Take(100));
  // Ids 2 to 49 make 48, and 51 to 99 add 49. Past the limit the gaps are dropped without waiting,
  // so 99 is refused below although it was never seen.
  EXPECT_FALSE(p.Settle(TimePoint{}, 60s, 48));  // 97 unknown now
  EXPECT_EQ(p.After(), 100u);
  EXPECT_EQ(p.Gaps(), 0u);
  EXPECT_FALSE(p.Take(99));
  EXPECT_TRUE(p.Take(101));
}

}  // namespace
}  // namespace basekit::changefeed
