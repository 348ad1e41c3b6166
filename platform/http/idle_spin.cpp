#include "platform/http/idle_spin.h"

#include <algorithm>

namespace http::detail {

IdleSpin::IdleSpin(std::chrono::nanoseconds max)
    : max_(std::clamp(max, std::chrono::nanoseconds(0), kLongest)), average_(max_) {}

std::chrono::nanoseconds IdleSpin::Budget() const {
  if (average_ >= max_) return std::chrono::nanoseconds(0);
  return std::min(max_, 2 * average_);
}

void IdleSpin::Waited(std::chrono::nanoseconds wait) {
  // A long sleep counts as a few times max_, so that looking resumes a few quick waits after
  // the work comes back rather than after the whole sleep has been averaged out.
  wait = std::clamp(wait, std::chrono::nanoseconds(0), 4 * max_);
  average_ += (wait - average_) / 8;
}

}  // namespace http::detail
