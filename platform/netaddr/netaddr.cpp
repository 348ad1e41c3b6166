/*
 * Parses IP addresses and CIDR ranges and tests membership. IPv4 is stored in its IPv6-mapped
 * form, ::ffff:a.b.c.d, so both families share one 16-byte layout and one prefix comparison.
 * ParseSet splits a list, ParsePrefix reads each entry, and Set::Contains succeeds on the first
 * prefix that matches.
 */
#include "platform/netaddr/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace netaddr {

std::optional<Address> ParseAddress(std::string_view text) {
  // 45 characters is the longest textual IPv6 address, one with a dotted IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  Address a{};
  if (in_addr v4{}; inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  if (in6_addr v6{}; inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool Prefix::Contains(const Address& a) const {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.data(), base.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Also keeps a 128-bit prefix from reading a[16], past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (base[whole] & mask);
}

errors::Result<Prefix> ParsePrefix(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected(
        errors::New("not an address or CIDR range: \"" + std::string(text) + "\""));
  };
  const std::size_t slash = text.find('/');
  const auto address = ParseAddress(text.substr(0, slash));
  if (!address) return fail();
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  Prefix p{*address, 128};
  if (slash != std::string_view::npos) {
    const std::string_view n = text.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || bits > (v4 ? 32U : 128U)) {
      return fail();
    }
    // The mapped form puts 96 bits before an IPv4 address, so /8 becomes 104.
    p.bits = v4 ? 96 + bits : bits;
  }
  return p;
}

bool Set::Contains(const Address& a) const {
  for (const auto& p : prefixes_) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool Set::Contains(std::string_view address) const {
  const auto a = ParseAddress(address);
  return a && Contains(*a);
}

// One bad entry fails the whole list; empty text gives a set that contains nothing.
errors::Result<Set> ParseSet(std::string_view text) {
  Set set;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(", \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = text.find_first_of(", \t");
    auto p = ParsePrefix(text.substr(0, end));
    if (!p) return std::unexpected(p.error());
    set.Add(*p);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  return set;
}

}  // namespace netaddr
