#include "basekit/logger/send_cap.h"

#include <gtest/gtest.h>

namespace basekit::logger {
namespace {

using namespace std::chrono_literals;

TEST(SendCapTest, SlidingWindowFreesRoomAsOldEventsAge) {
  SendCap cap(3, 60s);
  const SendCap::Clock::time_point t0{};
  EXPECT_TRUE(cap.Allow(t0));
  EXPECT_TRUE(cap.Allow(t0 + 10s));
  EXPECT_TRUE(cap.Allow(t0 + 20s));
  EXPECT_FALSE(cap.Allow(t0 + 30s));
  EXPECT_FALSE(cap.Allow(t0 + 59s));  // refusals do not count, yet the window is still full
  EXPECT_TRUE(cap.Allow(t0 + 60s));   // the first event has left the window
  EXPECT_FALSE(cap.Allow(t0 + 61s));
  EXPECT_TRUE(cap.Allow(t0 + 70s));
  EXPECT_TRUE(cap.Allow(t0 + 200s));
}

}  // namespace
}  // namespace basekit::logger
