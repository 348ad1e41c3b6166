// An in-memory map from string keys to shared values, each entry with an optional expiry.
//
//   auto cache = basekit::cache::NewCache(basekit::cache::NewConfig(
//       basekit::cache::WithExpiration(std::chrono::minutes(5)),
//       basekit::cache::WithCleanupInterval(std::chrono::minutes(1))));
//   cache->Put("page", std::make_shared<const PageData>(...));
//   if (auto page = cache->GetAs<PageData>("page")) ...
//
// Values are std::any holding std::shared_ptr<const T>: every reader shares the stored object and
// nothing is copied, so stored values must be treated as read-only. A value of another kind than
// the one asked for is a miss.
//
// Expired entries leave the map when they are read, replaced or deleted, and through the optional
// background sweep. The sweep ends for good the first time it wakes up to an empty cache; it is
// never restarted. Destroying the cache stops a waiting sweep at once.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace basekit::cache {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
// The source of the current time; steady_clock::now unless a test hands in its own.
using Clock = std::function<TimePoint()>;

struct Config {
  std::optional<Duration> expiration;       // default lifetime; absent: entries never expire
  std::optional<Duration> cleanupInterval;  // time between sweeps; absent: no sweep
  Clock clock;                              // empty: steady_clock::now
};

using Option = std::function<void(Config&)>;

Option WithExpiration(Duration d);
Option WithCleanupInterval(Duration d);
Option WithClock(Clock clock);

// A Config with both durations absent, after applying the options in order.
template <class... Opts>
Config NewConfig(Opts&&... opts) {
  Config c;
  (static_cast<const Option&>(opts)(c), ...);
  return c;
}

struct Item {
  std::any Value;
  std::optional<TimePoint> ExpiredAt;  // expired at any instant strictly after this one
};

struct GetResult {
  std::any value;
  bool found = false;
};

class Cache {
 public:
  explicit Cache(Config config);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores or replaces the entry. The lifetime, else the default expiration, sets the expiry.
  void Set(std::string_view key, std::any value, std::optional<Duration> lifetime = std::nullopt);
  // The stored value and true, or an empty value and false for a missing or expired entry.
  GetResult Get(std::string_view key);
  void Delete(std::string_view key);
  // Removes every entry.
  void Clear();

  // Typed forms of Set and Get for the shared-pointer convention above.
  template <class T>
  void Put(std::string_view key, std::shared_ptr<const T> value,
           std::optional<Duration> lifetime = std::nullopt) {
    Set(key, std::any(std::move(value)), lifetime);
  }
  template <class T>
  std::shared_ptr<const T> GetAs(std::string_view key) {
    GetResult r = Get(key);
    if (!r.found) return nullptr;
    const auto* p = std::any_cast<std::shared_ptr<const T>>(&r.value);
    return p != nullptr ? *p : nullptr;
  }

  // Entries in the map, expired ones included.
  [[nodiscard]] std::size_t Len() const;
  // Reads that found a fresh entry, and reads that did not, since the cache was made.
  [[nodiscard]] std::uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  // True while the background sweep runs.
  [[nodiscard]] bool CleanupRunning() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void cleanupWorker(const std::stop_token& stop);

  const std::optional<Duration> expiration_;
  const std::optional<Duration> cleanupInterval_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::unordered_map<std::string, Item, KeyHash, std::equal_to<>> items_;

  // The sweep's sleep; a stop request wakes it.
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::atomic<bool> cleanupRunning_{false};
  std::jthread worker_;  // last: stopped and joined before the members above go
};

// A new empty cache; starts the sweep when the config has a cleanup interval.
std::shared_ptr<Cache> NewCache(Config config);

}  // namespace basekit::cache
