// A sliding-window cap on how often something may happen: at most `limit` times in any window
// of `window`. Not thread-safe; its owner serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace basekit::logger {

class SendCap {
 public:
  using Clock = std::chrono::steady_clock;

  SendCap(std::size_t limit, std::chrono::nanoseconds window) : limit_(limit), window_(window) {}

  // Counts one more event at now and says whether it is within the cap. Refused events are
  // not counted, so a storm does not extend its own silence.
  bool Allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
    if (recent_.size() >= limit_) return false;
    recent_.push_back(now);
    return true;
  }

 private:
  std::size_t limit_;
  std::chrono::nanoseconds window_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace basekit::logger
