// IP addresses and CIDR ranges, IPv4 and IPv6, as text: enough to tell whether a peer is one of
// a configured set of proxies.
//
//   auto proxies = netaddr::ParseSet("10.0.0.0/8, 192.168.1.7");
//   proxies->Contains("10.1.2.3")   // true
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace netaddr {

// An address as 16 bytes; IPv4 addresses are kept in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so "10.0.0.1" and "::ffff:10.0.0.1" are one address.
using Address = std::array<std::uint8_t, 16>;

// The address written as dotted IPv4 or as IPv6 text, or nullopt for anything else.
std::optional<Address> ParseAddress(std::string_view text);

// A range: the addresses whose first bits equal those of base.
struct Prefix {
  Address base{};
  unsigned bits = 128;
  [[nodiscard]] bool Contains(const Address& a) const;
};

// "a.b.c.d", "a.b.c.d/n" (n up to 32), an IPv6 address or "v6/n" (n up to 128).
errors::Result<Prefix> ParsePrefix(std::string_view text);

class Set {
 public:
  [[nodiscard]] bool Empty() const { return prefixes_.empty(); }
  [[nodiscard]] bool Contains(const Address& a) const;
  // False for text that is no address.
  [[nodiscard]] bool Contains(std::string_view address) const;
  void Add(const Prefix& p) { prefixes_.push_back(p); }

 private:
  std::vector<Prefix> prefixes_;
};

// Entries separated by commas and blanks; empty text is the empty set. The error names the
// entry that is no address or range.
errors::Result<Set> ParseSet(std::string_view text);

}  // namespace netaddr
