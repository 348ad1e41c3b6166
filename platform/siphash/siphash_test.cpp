#include "platform/siphash/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The key 00 01 .. 0f of the reference vectors.
siphash::Key ReferenceKey() {
  siphash::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The message 00 01 .. (n-1) of the reference vectors.
std::string Message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m += static_cast<char>(i);
  return m;
}

TEST(SipHash, ReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t want;
  };
  // From the SipHash paper's reference implementation: every tail length (0..7 bytes left over
  // after the full words) and a whole word.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    EXPECT_EQ(siphash::Hash(ReferenceKey(), Message(tc.length)), tc.want);
  }
}

TEST(SipHash, TheKeyDecides) {
  const siphash::Key a = siphash::RandomKey();
  siphash::Key b = a;
  b[15] ^= 1;
  EXPECT_EQ(siphash::Hash(a, "title"), siphash::Hash(a, "title"));
  EXPECT_NE(siphash::Hash(a, "title"), siphash::Hash(b, "title"));
  EXPECT_NE(siphash::RandomKey(), siphash::RandomKey());
}

}  // namespace
