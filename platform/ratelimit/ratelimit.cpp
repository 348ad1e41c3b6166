/*
 * Counts hits per key in fixed windows, on a time source passed in as a function that returns
 * whole seconds. Take and Peek read that time, then work on the shared table under one mutex. Only
 * Take changes the table: it sweeps out idle keys, opens or continues the key's window and counts
 * the hit. SecondClock is one such time source, refreshed by its own thread.
 */
#include "platform/ratelimit/ratelimit.h"

#include <algorithm>

namespace ratelimit {

namespace {

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SecondClock::SecondClock()
    : now_(SystemSeconds()), thread_([this](const std::stop_token& stop) {
        std::unique_lock lock(mu_);
        while (!stop.stop_requested()) {
          // Wake just after the next second begins.
          const auto since = std::chrono::system_clock::now().time_since_epoch();
          // The added millisecond keeps the target ahead: at exactly 10.000 s, ceil alone would
          // give 10 and a wait of zero, while this gives 11.
          const auto next =
              std::chrono::ceil<std::chrono::seconds>(since + std::chrono::milliseconds(1));
          // The predicate is never true, so only the timeout or a stop request ends the wait.
          cv_.wait_for(lock, stop, next - since, [] { return false; });
          now_.store(SystemSeconds(), std::memory_order_relaxed);
        }
      }) {}

SecondClock::~SecondClock() {
  thread_.request_stop();
  thread_.join();
}

Limiter::Limiter(std::int64_t max, std::chrono::nanoseconds window, Now now)
    : max_(max < 1 ? 5 : max),
      window_([&] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(window).count();
        return s < 1 ? 60 : s;
      }()),
      now_(std::move(now)) {}

Decision Limiter::Take(std::string_view key) {
  const std::int64_t now = now_();
  std::lock_guard lock(mu_);
  ForgetIdle(now);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& e = it->second;
  // A new entry has end 0. With a 60 s window opened at 100, a hit at 159 still belongs to it and
  // one at 160 opens the next.
  if (e.end == 0 || now >= e.end) {
    e.hits = 0;
    e.end = now + window_;
  }
  ++e.hits;
  e.last_update = now;
  Decision d;
  d.limit = max_;
  d.allowed = e.hits <= max_;
  d.remaining = std::max<std::int64_t>(0, max_ - e.hits);
  d.reset = std::max<std::int64_t>(0, e.end - now);
  return d;
}

Decision Limiter::Peek(std::string_view key) const {
  const std::int64_t now = now_();
  std::lock_guard lock(mu_);
  Decision d;
  d.limit = max_;
  d.remaining = max_;
  d.allowed = true;
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end() || now >= it->second.end) return d;
  const Entry& e = it->second;
  // Strictly less, unlike Take, because the hit asked about is not yet in hits.
  d.allowed = e.hits < max_;
  d.remaining = std::max<std::int64_t>(0, max_ - e.hits);
  d.reset = std::max<std::int64_t>(0, e.end - now);
  return d;
}

std::size_t Limiter::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Runs at most once a second, so a flood of hits never pays for the whole table each time.
void Limiter::ForgetIdle(std::int64_t now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + 1;
  std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.last_update + window_; });
}

}  // namespace ratelimit
