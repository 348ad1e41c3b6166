#include "internal/server/metrics.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(BasicAuth, Parse) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Basic b3BzOnNlY3JldA==", std::pair{"ops", "secret"}},  // ops:secret
      {"basic b3BzOnNlY3JldA==", std::pair{"ops", "secret"}},
      {"BASIC   b3BzOnNlY3JldA==", std::pair{"ops", "secret"}},
      {"Basic b3BzOnM6Yzpy", std::pair{"ops", "s:c:r"}},  // split at the first ":"
      {"Basic Og==", std::pair{"", ""}},                  // ":"
      {"Basic b3Bz", std::nullopt},                       // no ":"
      {"Basic b3BzOnNlY3JldA", std::nullopt},             // padding missing
      {"Basic b3Bz*nNlY3JldA==", std::nullopt},           // not base64
      {"Basic b3=zOnNlY3JldA==", std::nullopt},           // "=" inside
      {"Basic ", std::nullopt},
      {"Bearer b3BzOnNlY3JldA==", std::nullopt},
      {"Basicb3BzOnNlY3JldA==", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = server::ParseBasicAuth(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.want->first) << c.header;
      EXPECT_EQ(got->password, c.want->second) << c.header;
    }
  }
}

TEST(BasicAuth, ConstantTimeEqual) {
  EXPECT_TRUE(server::ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(server::ConstantTimeEqual("", ""));
  EXPECT_FALSE(server::ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(server::ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(server::ConstantTimeEqual("", "x"));
}

TEST(Metrics, JSONMembers) {
  procstat::Figures f;
  f.pidCPU = 1.5;
  f.pidRAM = 1024;
  f.pidConns = 2;
  f.osCPU = 12.25;
  f.osRAM = 4096;
  f.osTotalRAM = 8192;
  f.loadAvg = 0.5;
  f.osConns = 7;
  EXPECT_EQ(server::MetricsJSON(f),
            R"({"pid":{"cpu":1.5,"ram":1024,"conns":2},)"
            R"("os":{"cpu":12.25,"ram":4096,"total_ram":8192,"load_avg":0.5,"conns":7}})");
}

TEST(Metrics, SamplerSamplesAtOnceAndStopsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  {
    server::MetricsSampler sampler(std::chrono::hours(1));
    // Readable as soon as it exists.
    EXPECT_GT(sampler.Latest().osTotalRAM, 0u);
    EXPECT_GT(sampler.Latest().pidRAM, 0u);
  }
  // Destroying it did not wait for the hour-long period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
