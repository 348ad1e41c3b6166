// Inside the framework: the deadlines of open connections.
//
// Each connection's deadline is a plain timestamp in its Deadline, set as it moves from phase to
// phase (reading a head, a body, writing, idling) and cleared while its handler runs. One
// sweeping thread looks at them all a few times a second and shuts the socket of every
// connection past its deadline; the connection's own read or write then fails and it ends. No
// timer is armed or cancelled per phase.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace http::detail {

// Nanoseconds on the steady clock.
std::int64_t NowNs();

// One connection's place in the registry.
class Deadline {
 public:
  explicit Deadline(int fd) : fd_(fd) {}

  // The connection must be done within after from now.
  void Expire(std::chrono::nanoseconds after) {
    at_.store(NowNs() + after.count(), std::memory_order_relaxed);
  }
  void Clear() { at_.store(0, std::memory_order_relaxed); }
  // Whether the connection waits between requests, with nothing of a request in hand.
  void SetIdle(bool idle) { idle_.store(idle); }

 private:
  friend class DeadlineRegistry;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  const int fd_;
  std::atomic<std::int64_t> at_{0};  // steady ns; 0 = none
  std::atomic<bool> idle_{false};
};

class DeadlineRegistry {
 public:
  DeadlineRegistry();
  DeadlineRegistry(const DeadlineRegistry&) = delete;
  DeadlineRegistry& operator=(const DeadlineRegistry&) = delete;

  // A connection joins before its first phase and leaves before its descriptor is closed: once
  // closed, the number may belong to a new connection that the sweep must never shut.
  void Add(Deadline& d);
  void Remove(Deadline& d);

  // Shuts the sockets whose deadline has passed, or every socket when all is set.
  void ShutExpired(bool all);
  // Shuts the sockets of the idle connections.
  void ShutIdle();

  // Calls ShutExpired every interval until stop is requested.
  void Sweep(const std::stop_token& stop, std::chrono::nanoseconds interval);

 private:
  std::mutex mu_;  // also keeps a leaving connection from closing its descriptor mid-sweep
  Deadline head_{-1};
};

}  // namespace http::detail
