#include "basekit/db/pool.h"

#include <algorithm>
#include <optional>

namespace basekit::db::detail {

namespace {

const errors::Error ErrClosed = errors::New("sql: database is closed");

}  // namespace

Pool::~Pool() {
  Close();
  expiry_ = {};
}

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  // Every call to the server holds an open connection, so more threads would never be busy.
  threads_.SetMaxThreads(maxOpen_ > 0 ? static_cast<std::size_t>(maxOpen_) : kUnboundedPoolThreads);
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

void Pool::SetLimits(const Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

bool Pool::Expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
  if (maxLifetime_.count() > 0 && now - c.created >= maxLifetime_) return true;
  if (maxIdleTime_.count() > 0 && now - c.lastUsed >= maxIdleTime_) return true;
  return false;
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  // Set by the first wait: a waiter woken to open a connection that someone else takes first
  // waits again, for what is left of its time.
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (closed_) return std::unexpected(ErrClosed);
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
      continue;
    }
    if (HasRoom()) {
      ++open_;
      const Limits limits = limits_;
      lock.unlock();
      auto c = Blocking([&] { return Conn::Open(params_, limits); });
      if (c) return std::move(*c);
      lock.lock();
      --open_;
      // The room is free again for whoever waits.
      if (!waiters_.empty()) Hand(nullptr);
      return std::unexpected(c.error());
    }
    const bool again = deadline.has_value();
    if (!again) {
      ++waits_;
      deadline =
          limits_.connWait.count() > 0 ? Clock::now() + limits_.connWait : Clock::time_point::max();
    }
    auto got = Wait(lock, *deadline, again);
    if (!got) return got;
    if (*got) {
      lock.unlock();
      return got;
    }
    // Woken without a connection: room to open one, or the pool closed; look again.
  }
}

errors::Result<std::unique_ptr<Conn>> Pool::Wait(std::unique_lock<std::mutex>& lock,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 bool again) {
  Waiter w;
  w.deadline = deadline;
  if (fiber::OnFiber()) {
    lock.unlock();
    // Queued once the fiber is off its stack, and only if nothing came back meanwhile.
    const bool parked = fiber::Park([&](fiber::Resumer r) {
      std::lock_guard arm_lock(mu_);
      w.fiber = std::move(r);
      if (closed_ || !idle_.empty() || HasRoom()) {
        w.Wake();
        return;
      }
      Queue(w, again);
    });
    lock.lock();
    if (!parked) return std::unexpected(fiber::ErrBusy);
  } else {
    std::condition_variable cv;
    w.thread = &cv;
    Queue(w, again);
    cv.wait(lock, [&] { return w.woken; });
  }
  if (w.timed_out) {
    ++waitTimeouts_;
    return std::unexpected(WaitTimeoutError());
  }
  return std::move(w.conn);
}

void Pool::Queue(Waiter& w, bool again) {
  if (!expiry_.joinable()) {
    expiry_ = std::jthread([this](const std::stop_token& stop) { ExpireWaiters(stop); });
  }
  if (again) {
    waiters_.push_front(&w);
  } else {
    waiters_.push_back(&w);
  }
  // The expiry thread is woken only for a deadline before the one it waits for: a busy pool
  // queues callers all the time, and each wake-up would scan the line under the lock.
  if (w.deadline < expiryAt_) {
    ++queued_;
    expiry_cv_.notify_one();
  }
}

void Pool::Hand(std::unique_ptr<Conn> c) {
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  if (w->call != nullptr) {
    // Only ever handed nothing (PutBack gives calls their connection): it looks again.
    Enqueue(*w->call, true);
    return;
  }
  w->conn = std::move(c);
  w->Wake();
}

errors::Error Pool::WaitTimeoutError() const {
  return errors::Wrap("sql: waited " + ShortDuration(limits_.connWait) + " for a connection",
                      ErrConnWaitTimeout);
}

void Pool::End(Call& call, errors::Error err) {
  call.Fail(std::move(err));
  std::move(call.resumer).Resume();
}

bool Pool::Start(Call& call) {
  return fiber::Park([&](fiber::Resumer r) {
    call.resumer = std::move(r);
    std::lock_guard lock(mu_);
    Enqueue(call, false);
  });
}

void Pool::Enqueue(Call& call, bool again) {
  using Clock = std::chrono::steady_clock;
  if (closed_) {
    End(call, ErrClosed);
    return;
  }
  if (!idle_.empty()) {
    // Checked on the pool thread, outside the lock: the liveness check is a system call.
    call.conn = std::move(idle_.back());
    idle_.pop_back();
    call.checkAlive = true;
    threads_.Submit(call);
    return;
  }
  if (HasRoom()) {
    ++open_;
    call.conn.reset();
    threads_.Submit(call);
    return;
  }
  Waiter& w = call.waiter;
  if (!call.waited) {
    call.waited = true;
    ++waits_;
    w.deadline =
        limits_.connWait.count() > 0 ? Clock::now() + limits_.connWait : Clock::time_point::max();
  }
  w.call = &call;
  Queue(w, again);
}

void Pool::Serve(Call& first) {
  Call* call = &first;
  while (call != nullptr) {
    std::unique_ptr<Conn> c = std::move(call->conn);
    if (c && call->checkAlive) {
      call->checkAlive = false;
      bool expired = false;
      {
        std::lock_guard lock(mu_);
        expired = Expired(*c, std::chrono::steady_clock::now());
      }
      if (expired || !c->Alive()) {
        c.reset();
        std::lock_guard lock(mu_);
        --open_;
        Enqueue(*call, true);
        return;
      }
    }
    if (!c) {
      // The room Enqueue kept for this call.
      Limits limits;
      {
        std::lock_guard lock(mu_);
        limits = limits_;
      }
      auto opened = Conn::Open(params_, limits);
      if (!opened) {
        {
          std::lock_guard lock(mu_);
          --open_;
          if (!waiters_.empty()) Hand(nullptr);
        }
        End(*call, std::move(opened.error()));
        return;
      }
      c = std::move(*opened);
    }
    const bool retry = call->Use(*c) && call->attempt < kBadConnRetries;
    Call* next = nullptr;
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lock(mu_);
      drop = PutBack(std::move(c), next);
      if (retry) {
        ++call->attempt;
        Enqueue(*call, true);
      }
    }
    drop.reset();  // mysql_close may talk to the server: not under the lock
    // The connection is back before the fiber continues; after Resume the call is gone.
    if (!retry) std::move(call->resumer).Resume();
    call = next;
  }
}

void Pool::ExpireWaiters(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Waiters that looked again after losing a room keep their first deadline, so the earliest
    // is not always in front.
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      Waiter* w = *it;
      if (w->deadline <= now) {
        it = waiters_.erase(it);
        w->timed_out = true;
        if (w->call != nullptr) {
          ++waitTimeouts_;
          End(*w->call, WaitTimeoutError());
          continue;
        }
        w->Wake();
      } else {
        next = std::min(next, w->deadline);
        ++it;
      }
    }
    const std::uint64_t seen = queued_;
    expiryAt_ = next;
    if (next == Clock::time_point::max()) {
      expiry_cv_.wait(lock, stop, [&] { return queued_ != seen; });
    } else {
      expiry_cv_.wait_until(lock, stop, next, [&] { return queued_ != seen; });
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  Call* taker = nullptr;
  std::unique_lock lock(mu_);
  std::unique_ptr<Conn> drop = PutBack(std::move(c), taker);
  if (taker != nullptr) threads_.Submit(*taker);
  lock.unlock();
  drop.reset();
}

std::unique_ptr<Conn> Pool::PutBack(std::unique_ptr<Conn> c, Call*& taker) {
  taker = nullptr;
  if (!c) return nullptr;
  const bool unhealthy = c->Broken() || c->InTransaction() || c->Discarded();
  if (!closed_ && !unhealthy && !Expired(*c, std::chrono::steady_clock::now())) {
    // The longest waiter takes it even beyond the idle limit, so a busy pool does not close
    // and reopen connections all the time.
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      if (w->call == nullptr) {
        Hand(std::move(c));
        return nullptr;
      }
      waiters_.pop_front();
      taker = w->call;
      taker->conn = std::move(c);
      taker->checkAlive = false;
      return nullptr;
    }
    if (static_cast<int>(idle_.size()) < maxIdle_) {
      idle_.push_back(std::move(c));
      return nullptr;
    }
  }
  --open_;
  // Its room may be opened again by a waiter.
  if (!closed_ && !waiters_.empty()) Hand(nullptr);
  return c;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  while (!waiters_.empty()) Hand(nullptr);
}

int Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::Idle() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

std::uint64_t Pool::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

std::uint64_t Pool::WaitTimeouts() const {
  std::lock_guard lock(mu_);
  return waitTimeouts_;
}

}  // namespace basekit::db::detail
