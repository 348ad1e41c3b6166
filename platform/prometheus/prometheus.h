// Counters, gauges and histograms with fixed label names, written in Prometheus's text exposition
// format (version 0.0.4).
//
//   prometheus::Registry reg;
//   auto& requests = reg.Counter("app_requests_total", "Requests answered.", {"route", "code"});
//   requests.With({"/article/:article", "2xx"}).Inc();
//   auto& latency = reg.Histogram("app_request_seconds", "Time to answer.", {"route"},
//                                 {0.005, 0.05, 0.5});
//   latency.With({"/"}).Observe(0.012);
//   reg.GaugeFunc("app_cache_entries", "Entries in the page cache.", [&] { return n(); });
//   std::string text = reg.Expose();
//
// Label names are fixed when a family is made, and label values come from the program (route
// patterns, status classes), never from a request, so the number of series stays bounded.
// Updating a series is a relaxed atomic operation; finding it by its values takes a shared lock
// (hold on to the reference where the values are fixed). Families are made at start-up, before
// any scrape; series may appear at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {

using Labels = std::vector<std::string>;

class CounterValue {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class GaugeValue {
 public:
  void Add(std::int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { v_.store(n, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

class HistogramValue {
 public:
  explicit HistogramValue(std::shared_ptr<const std::vector<double>> bounds);
  void Observe(double v);
  // Cumulative counts per bound (the last one +Inf), the sum and the count, read together.
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count = 0;
  };
  [[nodiscard]] Snapshot Read() const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound, plus +Inf
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumNanos_{0};  // the sum in billionths, so adding stays atomic
};

// A family's series by label values. Values must be as many as the family's label names.
template <class V>
class Family {
 public:
  explicit Family(std::function<std::unique_ptr<V>()> make) : make_(std::move(make)) {}
  // The series of these label values, made on first use; the reference stays valid.
  V& With(const Labels& values);
  // Calls f(values, series) for every series, in the order of their values.
  void Each(const std::function<void(const Labels&, const V&)>& f) const;

 private:
  std::function<std::unique_ptr<V>()> make_;
  mutable std::shared_mutex mu_;
  std::map<Labels, std::unique_ptr<V>> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<CounterValue>& Counter(std::string name, std::string help, Labels labelNames);
  Family<GaugeValue>& Gauge(std::string name, std::string help, Labels labelNames);
  // bounds: the upper bounds of the buckets, ascending; +Inf is added.
  Family<HistogramValue>& Histogram(std::string name, std::string help, Labels labelNames,
                                    std::vector<double> bounds);
  // A gauge without labels read at each scrape.
  void GaugeFunc(std::string name, std::string help, std::function<double()> read);
  // A counter without labels read at each scrape (a total kept elsewhere).
  void CounterFunc(std::string name, std::string help, std::function<double()> read);

  // Every family in the order made, each series in the order of its label values.
  [[nodiscard]] std::string Expose() const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace prometheus
