// Inside the framework: what a server admits beyond the limits of one connection. Request bodies
// held in memory share one budget across every connection, so bodies stalled on many
// connections hold no more than it; and each client address keeps a limited number of
// connections open, trusted proxies aside (every client behind one shares its address).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/netaddr/netaddr.h"

namespace http::detail {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}  // 0: no budget

  // What one request holds of the budget; given back by Release or the destructor.
  class Lease {
   public:
    explicit Lease(BodyBudget& budget) : budget_(&budget) {}
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Takes n more bytes; false, taking nothing, when the budget has not that much left.
    bool Grow(std::size_t n);
    void Release();
    [[nodiscard]] std::size_t Size() const { return size_; }

   private:
    BodyBudget* budget_;
    std::size_t size_ = 0;
  };

  // Bytes held by every lease right now.
  [[nodiscard]] std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class AddressLimit {
 public:
  // per_address 0: no limit.
  AddressLimit(std::size_t per_address, netaddr::Set exempt)
      : per_address_(per_address), exempt_(std::move(exempt)) {}

  // One open connection counted under its address until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(AddressLimit* limit, std::string address) : limit_(limit), address_(std::move(address)) {}
    Slot(Slot&& o) noexcept
        : limit_(std::exchange(o.limit_, nullptr)), address_(std::move(o.address_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    AddressLimit* limit_ = nullptr;  // null: not counted
    std::string address_;
  };

  // The slot of a new connection from address, or nullopt when that address has its limit open
  // already.
  std::optional<Slot> Admit(std::string_view address);

 private:
  const std::size_t per_address_;
  const netaddr::Set exempt_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace http::detail
