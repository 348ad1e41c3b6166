/*
 * Keeps a string-keyed map behind a reader-writer lock and stamps each entry with its expiry
 * instant when it is stored. Reads share the lock and take it exclusively only to drop an entry
 * they found expired; writes take it exclusively from the start. With a cleanup interval, the
 * constructor also starts a thread that erases expired entries until it wakes to an empty cache or
 * is told to stop.
 */
#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"

#include <utility>

namespace basekit::cache {

Option WithExpiration(Duration d) {
  return [d](Config& c) { c.expiration = d; };
}

Option WithCleanupInterval(Duration d) {
  return [d](Config& c) { c.cleanupInterval = d; };
}

Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}

Cache::Cache(Config config)
    : expiration_(config.expiration),
      cleanupInterval_(config.cleanupInterval),
      clock_(std::move(config.clock)) {
  if (cleanupInterval_) {
    // Set before the thread exists, so that it can't overwrite the false the worker stores when it
    // ends.
    cleanupRunning_ = true;
    worker_ = std::jthread([this](const std::stop_token& stop) { cleanupWorker(stop); });
  }
}

Cache::~Cache() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void Cache::Set(std::string_view key, std::any value, std::optional<Duration> lifetime) {
  std::optional<TimePoint> expiry;
  if (lifetime) {
    expiry = now() + *lifetime;
  } else if (expiration_) {
    expiry = now() + *expiration_;
  }
  std::unique_lock lock(mu_);
  // The lookup takes the string_view as it is; a std::string is built only for a new key.
  auto it = items_.find(key);
  if (it == items_.end()) {
    items_.emplace(std::string(key), Item{std::move(value), expiry});
  } else {
    it->second = Item{std::move(value), expiry};
  }
}

GetResult Cache::Get(std::string_view key) {
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    const auto& expiry = it->second.ExpiredAt;
    if (!expiry || now() <= *expiry) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return {it->second.Value, true};
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  // Expired: drop it, unless a Set renewed it between the two locks.
  std::unique_lock lock(mu_);
  // Looked up again, because the entry may have been erased while no lock was held.
  auto it = items_.find(key);
  if (it != items_.end() && it->second.ExpiredAt && *it->second.ExpiredAt < now()) {
    items_.erase(it);
  }
  return {};
}

void Cache::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) items_.erase(it);
}

void Cache::Clear() {
  std::unique_lock lock(mu_);
  items_.clear();
}

std::size_t Cache::Len() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

bool Cache::CleanupRunning() const { return cleanupRunning_; }

void Cache::cleanupWorker(const std::stop_token& stop) {
  while (true) {
    {
      std::unique_lock lock(waitMu_);
      // The predicate stays false, so only the interval or a stop request ends the wait; a zero or
      // negative interval ends it at once.
      wake_.wait_for(lock, stop, *cleanupInterval_, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (Len() == 0) break;  // an empty cache ends the sweep for good
    const TimePoint t = now();
    std::unique_lock lock(mu_);
    std::erase_if(items_, [t](const auto& entry) {
      // Strictly before, as in Get: an entry is still good at its exact expiry instant.
      return entry.second.ExpiredAt && *entry.second.ExpiredAt < t;
    });
  }
  cleanupRunning_ = false;
}

std::shared_ptr<Cache> NewCache(Config config) {
  return std::make_shared<Cache>(std::move(config));
}

}  // namespace basekit::cache
