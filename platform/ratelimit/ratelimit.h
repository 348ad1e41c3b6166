// A fixed-window rate limiter: per key, at most Max() hits in each window of Window() seconds.
//
//   ratelimit::SecondClock clock;                       // advanced once a second
//   ratelimit::Limiter limiter(5, std::chrono::seconds(60), [&] { return clock.Now(); });
//   auto d = limiter.Take(client_ip);
//   if (!d.allowed) { /* 429, Retry-After: d.reset */ }
//
// A window starts with the first hit of a key and ends Window() seconds later; the next hit at or
// after its end starts a new one. Refused hits count too, so a client that keeps trying stays
// refused until the window ends. A key is forgotten one window after its last hit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace ratelimit {

// Whole seconds since the Unix epoch, read from std::chrono::system_clock once a second by a
// background thread, so that hot paths read an atomic instead of the clock.
class SecondClock {
 public:
  SecondClock();
  // Stops the thread at once, without waiting for its next tick.
  ~SecondClock();
  SecondClock(const SecondClock&) = delete;
  SecondClock& operator=(const SecondClock&) = delete;

  [[nodiscard]] std::int64_t Now() const { return now_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> now_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// The answer to one hit.
struct Decision {
  bool allowed = false;
  std::int64_t limit = 0;      // the maximum per window
  std::int64_t remaining = 0;  // hits left in this window, never below 0
  std::int64_t reset = 0;      // seconds until the window ends
};

class Limiter {
 public:
  // Whole seconds, such as SecondClock::Now.
  using Now = std::function<std::int64_t()>;

  // A maximum below 1 becomes 5; a window under one whole second becomes 60 seconds (the
  // fraction of a second is dropped).
  Limiter(std::int64_t max, std::chrono::nanoseconds window, Now now);

  [[nodiscard]] std::int64_t Max() const { return max_; }
  [[nodiscard]] std::int64_t Window() const { return window_; }

  // Counts one hit of key and says whether it is allowed.
  Decision Take(std::string_view key);
  // Says whether a hit of key now would be allowed, without counting one: for limiters that count
  // failures only and refuse once there were too many.
  [[nodiscard]] Decision Peek(std::string_view key) const;

  // Keys remembered right now.
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Entry {
    std::int64_t hits = 0;
    std::int64_t end = 0;          // window end
    std::int64_t last_update = 0;  // second of the last hit
  };

  void ForgetIdle(std::int64_t now);

  const std::int64_t max_;
  const std::int64_t window_;
  const Now now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::int64_t next_sweep_ = 0;
};

}  // namespace ratelimit
