/*
 * Runs blocking calls on a bounded set of threads that share one linked queue. Submit appends a
 * job owned by its caller and starts or wakes a thread; Work takes jobs in order, and after a stop
 * it leaves only once the queue is empty.
 */
#include "platform/fiber/blocking.h"

#include <sched.h>

#include <algorithm>

namespace fiber {

const errors::Error ErrBusy = errors::WithCode("too many requests wait already", 503);

unsigned Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::Submit(Job& job) {
  std::unique_lock lock(mu_);
  job.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &job;
  } else {
    head_ = &job;
  }
  tail_ = &job;
  ++busy_;
  // With one idle thread, a first call makes queued_ 1 and only wakes it; a second call before it
  // wakes makes 2 > 1 and starts a thread.
  ++queued_;
  // A thread for every queued call that no idle thread will take, up to the limit.
  if (queued_ > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { Work(); });
    return;
  }
  lock.unlock();
  cv_.notify_one();
}

void BlockingPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (head_ == nullptr) {
      if (stop_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    Job* job = head_;
    --queued_;
    head_ = job->next_;
    if (head_ == nullptr) tail_ = nullptr;
    lock.unlock();
    // next_ was read before this point: Run may resume the fiber whose stack holds the job, which
    // can then be gone.
    job->Run();
    lock.lock();
    --busy_;
  }
}

void BlockingPool::SetMaxThreads(std::size_t max_threads) {
  std::lock_guard lock(mu_);
  max_ = max_threads == 0 ? 1 : max_threads;
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t BlockingPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace fiber
