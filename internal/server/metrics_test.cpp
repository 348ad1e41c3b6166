/*
 * Tests of the metrics page's parts and of the page behind its gate. The parsing, comparison and
 * JSON tests call the functions directly on fixed values, and the sampler test runs a real
 * sampling thread. The limit test sends raw request text through an in-memory http::App, so
 * credentials, failure count and status line are checked together. Its clock is a variable the
 * test moves by hand, so windows pass without waiting.
 */
#include "internal/server/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/http/app.h"

namespace {

TEST(BasicAuth, Parse) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Each header is paired with the user and password it must yield. The accepted rows also vary
  // the case of the scheme and the number of blanks after it; the rejected ones each break one
  // part of the format.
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
    // Stops the test on a mismatch, since the lines below read both optionals.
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

// The fractions used here (1.5, 12.25, 0.5) are exact in binary, so the expected text does not
// depend on rounding. Each member has a different value, so two swapped members would show.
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
    // With a period of an hour, figures read now can only come from the sample taken in the
    // constructor.
    server::MetricsSampler sampler(std::chrono::hours(1));
    // Readable as soon as it exists.
    EXPECT_GT(sampler.Latest().osTotalRAM, 0u);
    EXPECT_GT(sampler.Latest().pidRAM, 0u);
  }
  // Destroying it did not wait for the hour-long period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Metrics, FailedAttemptsPerAddressAreLimited) {
  // The clock callback and the gate refer to these two variables, so they are declared before the
  // app and destroyed after it.
  std::atomic<std::int64_t> now{1'000'000};
  prometheus::CounterValue refusals;
  http::App app;
  app.Get("/metrics", server::NewMetrics("quillbook", "ops", "secret",
                                         {.max = 3,
                                          .window = std::chrono::seconds(60),
                                          .now = [&] { return now.load(); },
                                          .refused = &refusals}));
  // Returns the status line only, which is the text before the first CRLF.
  const auto get = [&](std::string_view auth, std::string_view ip = "10.0.0.1") {
    const std::string out = app.Exchange(
        "GET /metrics HTTP/1.1\r\nAccept: application/json\r\nAuthorization: " + std::string(auth) +
            "\r\n\r\n",
        ip);
    return out.substr(0, out.find("\r\n"));
  };
  const std::string right = "Basic b3BzOnNlY3JldA==", wrong = "Basic b3BzOndyb25n";
  struct Step {
    std::int64_t at;
    std::string auth, ip, status;
  };
  // With a maximum of 3, the failures at +0, +1 and +2 use up the window, and the wrong header at
  // +3 is the first to get 429. A header of another scheme counts as a failure too. The window
  // runs from the first failure and later refusals do not extend it: +59 is still refused, +60 is
  // admitted.
  const Step steps[] = {
      {0, wrong, "10.0.0.1", "HTTP/1.1 401 Unauthorized"},
      {0, right, "10.0.0.1", "HTTP/1.1 200 OK"},  // success counts nothing
      {1, "Bearer x", "10.0.0.1", "HTTP/1.1 401 Unauthorized"},
      {2, wrong, "10.0.0.1", "HTTP/1.1 401 Unauthorized"},
      {3, wrong, "10.0.0.1", "HTTP/1.1 429 Too Many Requests"},
      {4, right, "10.0.0.1", "HTTP/1.1 429 Too Many Requests"},  // until the window ends
      {4, right, "10.0.0.2", "HTTP/1.1 200 OK"},                 // another address
      {59, right, "10.0.0.1", "HTTP/1.1 429 Too Many Requests"},
      {60, right, "10.0.0.1", "HTTP/1.1 200 OK"},
  };
  // Read once before the loop, because each step overwrites the clock with an offset from this
  // value.
  const std::int64_t start = now;
  for (const auto& s : steps) {
    now = start + s.at;
    EXPECT_EQ(get(s.auth, s.ip), s.status) << "at +" << s.at << " from " << s.ip;
  }
  // Each 429 counted once; 401s are failures, not refusals.
  EXPECT_EQ(refusals.Value(), 3u);
  // Well past the first window, so three new failures open and fill a second one. The clock stands
  // still after that, which leaves the whole 60 seconds for Retry-After.
  now = start + 100;
  for (int i = 0; i < 3; ++i) (void)get(wrong);
  const std::string refused =
      app.Exchange("GET /metrics HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n", "10.0.0.1");
  EXPECT_NE(refused.find("\r\nRetry-After: 60\r\n"), std::string::npos) << refused;

  // A maximum of 0 counts nothing.
  http::App open;
  open.Get("/metrics", server::NewMetrics("quillbook", "ops", "secret", {.max = 0}));
  // Fifty failures are more than the default maximum of 30, so leaving the limit at its default
  // would refuse the request that follows.
  for (int i = 0; i < 50; ++i) {
    (void)open.Exchange("GET /metrics HTTP/1.1\r\nAuthorization: " + wrong + "\r\n\r\n");
  }
  EXPECT_TRUE(open.Exchange("GET /metrics HTTP/1.1\r\nAccept: application/json\r\n"
                            "Authorization: " +
                            right + "\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
