/*
 * Keeps the open connections in a circular intrusive list under one mutex and shuts down the
 * sockets that are late, idle or, on request, all of them. head_ is a sentinel that closes the
 * ring, so linking needs no null checks. Sweep repeats the expiry pass on its caller's thread
 * until it is stopped.
 */
#include "platform/http/deadlines.h"

#include <sys/socket.h>

#include <condition_variable>

namespace http::detail {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DeadlineRegistry::DeadlineRegistry() { head_.prev_ = head_.next_ = &head_; }

void DeadlineRegistry::Add(Deadline& d) {
  std::lock_guard lock(mu_);
  d.next_ = &head_;
  d.prev_ = head_.prev_;
  head_.prev_->next_ = &d;
  head_.prev_ = &d;
}

// d must be linked, as its neighbours are followed unchecked.
void DeadlineRegistry::Remove(Deadline& d) {
  std::lock_guard lock(mu_);
  d.prev_->next_ = d.next_;
  d.next_->prev_ = d.prev_;
}

void DeadlineRegistry::ShutExpired(bool all) {
  const std::int64_t now = NowNs();
  std::lock_guard lock(mu_);
  for (Deadline* d = head_.next_; d != &head_; d = d->next_) {
    const std::int64_t at = d->at_.load(std::memory_order_relaxed);
    if (all || (at != 0 && at <= now)) {
      // Cleared so that later sweeps skip this socket unless a new deadline is set.
      d->at_.store(0, std::memory_order_relaxed);
      ::shutdown(d->fd_, SHUT_RDWR);
    }
  }
}

void DeadlineRegistry::ShutIdle() {
  std::lock_guard lock(mu_);
  for (Deadline* d = head_.next_; d != &head_; d = d->next_) {
    if (d->idle_.load()) ::shutdown(d->fd_, SHUT_RDWR);
  }
}

void DeadlineRegistry::Sweep(const std::stop_token& stop, std::chrono::nanoseconds interval) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    // The predicate stays false, so a spurious wakeup does not start a sweep early; only the
    // interval's end or a stop request ends the wait.
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
    ShutExpired(false);
  }
}

}  // namespace http::detail
