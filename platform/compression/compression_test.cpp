/*
 * Sends data through the gzip and Brotli encoders and back, and compares the result byte for byte.
 * One parameterised test covers the inputs that should survive the trip; two plain tests cover
 * compression ratio and refusal of bad input. The inputs are built in code, so no fixture files
 * are needed.
 */
#include "platform/compression/compression.h"

#include <gtest/gtest.h>

#include <random>

namespace compression {
namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string Noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Page() {
  std::string s = "<!DOCTYPE html><title>Таймеры systemd</title>";
  for (int i = 0; i < 2000; ++i) s += "<p>строка " + std::to_string(i) + " of text</p>\n";
  return s;
}

// name becomes part of the test's name, where gtest accepts just letters, digits and underscores.
struct Case {
  const char* name;
  std::string data;
};

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, BothEncodingsGiveBackTheSameBytes) {
  const std::string& data = GetParam().data;
  auto gz = Gzip(data);
  ASSERT_TRUE(gz) << gz.error().Message();
  auto back = Gunzip(*gz);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, data);
  // The gzip magic, so clients that sniff it accept the body.
  EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b");

  auto br = Brotli(data);
  ASSERT_TRUE(br) << br.error().Message();
  auto back_br = Unbrotli(*br);
  ASSERT_TRUE(back_br) << back_br.error().Message();
  EXPECT_EQ(*back_br, data);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip,
                         ::testing::Values(Case{"empty", ""}, Case{"page", Page()},
                                           Case{"incompressible", Noise(100000)},
                                           Case{"nul_bytes", std::string(5000, '\0')}),
                         [](const auto& p) { return p.param.name; });

TEST(Compress, TextShrinks) {
  const std::string page = Page();
  EXPECT_LT(Gzip(page)->size(), page.size() / 4);
  EXPECT_LT(Brotli(page)->size(), Gzip(page)->size());
}

TEST(Decoders, RefuseDamagedInput) {
  const std::string page = Page();
  const std::string gz = *Gzip(page);
  const std::string br = *Brotli(page);
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() / 2)));
  // One stray byte after a complete stream must fail too, not just a cut stream.
  EXPECT_FALSE(Gunzip(gz + "x"));
  EXPECT_FALSE(Gunzip("not gzip at all"));
  EXPECT_FALSE(Unbrotli(br.substr(0, br.size() / 2)));
  EXPECT_FALSE(Unbrotli(br + "x"));
  // The stream is intact here: the limit, one byte below the decoded size, must cause the refusal.
  EXPECT_FALSE(Gunzip(gz, page.size() - 1));
  EXPECT_FALSE(Unbrotli(br, page.size() - 1));
}

}  // namespace
}  // namespace compression
