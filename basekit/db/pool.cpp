#include "basekit/db/pool.h"

#include <thread>

namespace basekit::db::detail {

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
}

void Pool::SetMaxIdleConns(int n) {
  std::lock_guard lock(mu_);
  maxIdle_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  maxLifetime_ = d;
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  maxIdleTime_ = d;
}

bool Pool::Expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
  if (maxLifetime_.count() > 0 && now - c.created >= maxLifetime_) return true;
  if (maxIdleTime_.count() > 0 && now - c.lastUsed >= maxIdleTime_) return true;
  return false;
}

std::expected<std::unique_ptr<Conn>, errors::Error> Pool::Acquire() {
  constexpr int kSpins = 32;
  int spins = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(errors::New("sql: database is closed"));
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      const bool expired = Expired(*c, std::chrono::steady_clock::now());
      // The liveness check is a system call: made outside the lock.
      lock.unlock();
      if (!expired && c->Alive()) return c;
      c.reset();  // mysql_close may talk to the server: not under the lock
      lock.lock();
      --open_;
      cv_.notify_one();
      continue;
    }
    if (maxOpen_ == 0 || open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      auto c = Conn::Open(params_);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(c.error());
      }
      return std::move(*c);
    }
    // A connection usually comes back within microseconds: look again a few times before
    // sleeping, since a sleeping caller leaves a returned connection idle until it wakes.
    if (spins < kSpins) {
      ++spins;
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      continue;
    }
    spins = 0;
    ++waiting_;
    cv_.wait(lock);
    --waiting_;
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  const bool unhealthy = c->Broken() || c->InTransaction();
  std::unique_lock lock(mu_);
  // A waiting caller takes the connection even beyond the idle limit, so a busy pool does not
  // close and reopen connections all the time.
  const bool keep = !closed_ && !unhealthy && !Expired(*c, std::chrono::steady_clock::now()) &&
                    (static_cast<int>(idle_.size()) < maxIdle_ || waiting_ > 0);
  if (keep) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  const bool wake = waiting_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
  c.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }
}

int Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace basekit::db::detail
