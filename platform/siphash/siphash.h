// SipHash-2-4: a keyed 64-bit hash for hash tables whose keys come from outside. Without the key
// nobody can choose keys that fall into one bucket, so lookups stay constant time whatever a
// client sends.
//
//   const siphash::Key key = siphash::RandomKey();
//   std::uint64_t h = siphash::Hash(key, "field name");
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace siphash {

using Key = std::array<std::uint8_t, 16>;

// A key drawn from the system's random source.
Key RandomKey();

// The SipHash-2-4 of data under key, as the reference implementation reads its output bytes
// (little-endian).
std::uint64_t Hash(const Key& key, std::string_view data);

}  // namespace siphash
