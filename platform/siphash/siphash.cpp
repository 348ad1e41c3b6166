/*
 * Hashes data through four 64-bit words of state seeded from the two key halves. Hash feeds whole
 * eight-byte blocks to Compress, then one last block with the tail and the length, and finally
 * mixes and folds the state into one word.
 */
#include "platform/siphash/siphash.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <random>

namespace siphash {
namespace {

// Starting from p[7] leaves p[0] lowest, whatever the machine's byte order or the pointer's
// alignment.
std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Compress(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

Key RandomKey() {
  std::random_device rd;
  Key key{};
  for (std::size_t i = 0; i < key.size(); i += 4) {
    const auto word = static_cast<std::uint32_t>(rd());
    std::memcpy(key.data() + i, &word, 4);
  }
  return key;
}

std::uint64_t Hash(const Key& key, std::string_view data) {
  const std::uint64_t k0 = Load64(key.data());
  const std::uint64_t k1 = Load64(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.Compress(Load64(p + i));
  // The low byte of the length fills the top byte, and a tail of at most seven bytes fits below
  // it. For n = 15 the tail uses shifts 0 to 48.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  s.Compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace siphash
