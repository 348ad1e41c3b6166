// Inside the framework: how long an I/O thread that has run out of work keeps looking for more
// before it sleeps in the reactor.
//
// On loopback, and on any busy keep-alive connection, the sender of a request pays for waking the
// thread that sleeps on its socket; a thread still looking finds the request without that. A
// thread looks only while its recent waits for work were short, for about twice their average,
// so a thread whose work comes seldom sleeps at once and spends nothing:
//
//   IdleSpin spin(max);
//   for (;;) {
//     run what is ready; then look for more for spin.Budget() before sleeping;
//     spin.Waited(time from running out of work until the next work);
//   }
#pragma once

#include <chrono>

namespace http::detail {

class IdleSpin {
 public:
  // max: the longest look (zero or less: never; capped at kLongest).
  explicit IdleSpin(std::chrono::nanoseconds max);

  static constexpr std::chrono::nanoseconds kLongest = std::chrono::milliseconds(10);

  // How long to look for work now, having just run out of it.
  [[nodiscard]] std::chrono::nanoseconds Budget() const;
  // The time from running out of work until the next work came, looking or asleep.
  void Waited(std::chrono::nanoseconds wait);

 private:
  const std::chrono::nanoseconds max_;
  // The recent waits, each weighing an eighth; starts at max_, so a thread looks only once its
  // work has come quickly.
  std::chrono::nanoseconds average_;
};

}  // namespace http::detail
