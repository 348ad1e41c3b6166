/*
 * Checks the registry from the outside, by updating series and comparing what comes out. One test
 * compares the whole exposition string, so the order of families and series, the escaping and the
 * number format must all match exactly. The other updates two families from several threads, joins
 * them, and then expects exact totals.
 */
#include "platform/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace prometheus {
namespace {

TEST(RegistryTest, ExposesEveryKindInTheTextFormat) {
  Registry reg;
  auto& requests =
      reg.Counter("app_requests_total", "Requests\\answered\nby route.", {"route", "code"});
  // Made out of order on purpose: the output sorts by label values, so "/" comes first, then
  // "/q...", then "/tag/:tag".
  requests.With({"/tag/:tag", "2xx"}).Inc(3);
  requests.With({"/", "5xx"}).Inc();
  requests.With({"/q\"uote\\d\n", "4xx"});  // made, never counted: shows 0
  auto& latency = reg.Histogram("app_request_seconds", "Time to answer.", {"route"}, {0.01, 0.5});
  latency.With({"/"}).Observe(0.01);  // a bound is inclusive
  latency.With({"/"}).Observe(0.2);
  // Above both bounds, so it lands in +Inf alone. The cumulative counts become 1, 2, 3 and the sum
  // is 0.01 + 0.2 + 7 = 7.21.
  latency.With({"/"}).Observe(7);
  reg.Gauge("app_in_flight", "Requests being answered.", {}).With({}).Set(-2);
  reg.GaugeFunc("app_cache_entries", "Entries.", [] { return 12.5; });
  reg.CounterFunc("app_mail_sent_total", "Mails.", [] { return 4; });

  EXPECT_EQ(reg.Expose(),
            "# HELP app_requests_total Requests\\\\answered\\nby route.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/\",code=\"5xx\"} 1\n"
            "app_requests_total{route=\"/q\\\"uote\\\\d\\n\",code=\"4xx\"} 0\n"
            "app_requests_total{route=\"/tag/:tag\",code=\"2xx\"} 3\n"
            "# HELP app_request_seconds Time to answer.\n"
            "# TYPE app_request_seconds histogram\n"
            "app_request_seconds_bucket{route=\"/\",le=\"0.01\"} 1\n"
            "app_request_seconds_bucket{route=\"/\",le=\"0.5\"} 2\n"
            "app_request_seconds_bucket{route=\"/\",le=\"+Inf\"} 3\n"
            "app_request_seconds_sum{route=\"/\"} 7.21\n"
            "app_request_seconds_count{route=\"/\"} 3\n"
            "# HELP app_in_flight Requests being answered.\n"
            "# TYPE app_in_flight gauge\n"
            "app_in_flight -2\n"
            "# HELP app_cache_entries Entries.\n"
            "# TYPE app_cache_entries gauge\n"
            "app_cache_entries 12.5\n"
            "# HELP app_mail_sent_total Mails.\n"
            "# TYPE app_mail_sent_total counter\n"
            "app_mail_sent_total 4\n");
}

TEST(RegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry reg;
  auto& c = reg.Counter("c_total", "c", {"k"});
  auto& h = reg.Histogram("h_seconds", "h", {}, {1});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        c.With({t % 2 ? "odd" : "even"}).Inc();
        // Odd i falls under the bound 1, even i only in +Inf: 8 threads of 5000 each give 40000
        // apiece, cumulatively 40000 and 80000.
        h.With({}).Observe(i % 2 ? 0.5 : 2);
      }
    });
  }
  // Destroying a jthread joins it, so every update is done before the totals are read.
  threads.clear();
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 80000u);
  const auto snap = h.With({}).Read();
  EXPECT_EQ(snap.cumulative, (std::vector<std::uint64_t>{40000, 80000}));
  EXPECT_EQ(snap.count, 80000u);
  EXPECT_DOUBLE_EQ(snap.sum, 40000 * 0.5 + 40000 * 2);
}

}  // namespace
}  // namespace prometheus
