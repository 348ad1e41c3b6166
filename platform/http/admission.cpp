/*
 * Counts body bytes against one shared limit with a compare-and-swap loop, and open connections
 * per address under a mutex; leases and slots give back what they hold.
 */
#include "platform/http/admission.h"

namespace http::detail {

bool BodyBudget::Lease::Grow(std::size_t n) {
  if (n == 0) return true;
  std::atomic<std::size_t>& used = budget_->used_;
  std::size_t now = used.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow in now + n: with limit 100 and 60 used, 41 fails since 60 > 59.
    // A failed exchange reloads now, so this check repeats.
    if (budget_->limit_ != 0 && (n > budget_->limit_ || now > budget_->limit_ - n)) return false;
  } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  size_ += n;
  return true;
}

void BodyBudget::Lease::Release() {
  if (size_ == 0) return;
  budget_->used_.fetch_sub(size_, std::memory_order_relaxed);
  size_ = 0;
}

AddressLimit::Slot::~Slot() {
  // Exempt, unlimited and moved-from slots hold no count.
  if (limit_ == nullptr) return;
  std::lock_guard lock(limit_->mu_);
  const auto it = limit_->open_.find(address_);
  if (it != limit_->open_.end() && --it->second == 0) limit_->open_.erase(it);
}

std::optional<AddressLimit::Slot> AddressLimit::Admit(std::string_view address) {
  if (per_address_ == 0 || exempt_.Contains(address)) return Slot();
  std::lock_guard lock(mu_);
  // A new address starts at 0, below the nonzero limit, so a refusal never leaves an empty entry.
  std::size_t& open = open_[std::string(address)];
  if (open >= per_address_) return std::nullopt;
  ++open;
  return Slot(this, std::string(address));
}

}  // namespace http::detail
