/*
 * Keeps counters, gauges and histograms and writes them out in the Prometheus text format.
 * Registering a metric stores an Entry and, for the labelled kinds, returns a family, from which
 * With hands out one series per set of label values. Expose walks the entries in the order of
 * registration and reads their current values. A family's map is guarded by its mutex and
 * histogram cells are atomics, but entries_ is used here without a lock, so registration must not
 * overlap with Expose or other registration.
 */
#include "platform/prometheus/prometheus.h"

#include <cmath>
#include <limits>
#include <variant>

#include "platform/strfmt/strfmt.h"

namespace prometheus {

// There is one bucket more than there are bounds, for values above the last. The size comes from
// bounds_, as the parameter has been moved from by then, so bounds_ must be declared before
// buckets_.
HistogramValue::HistogramValue(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_->size() + 1)) {}

// Counts v in the first bucket whose bound is not below it, which needs ascending bounds. With
// bounds 0.1, 0.5 and 1, a v of 0.5 goes to index 1 and a v of 3 to index 3, the extra one.
void HistogramValue::Observe(double v) {
  std::size_t i = 0;
  while (i < bounds_->size() && v > (*bounds_)[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole billionths, so 0.25 adds 250000000 and finer fractions are cut off. A
  // negative v adds nothing here, though it is counted in a bucket.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max(0.0, v) * 1e9),
                      std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns the separate buckets into running totals: 2, 0, 1 becomes 2, 2, 3. The sum is loaded on
// its own, so it may differ from the buckets by observations under way.
HistogramValue::Snapshot HistogramValue::Read() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_->size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so a scrape during an Observe never shows count < +Inf.
  s.count = running;
  s.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// Series that exist are found under the shared lock, so threads updating them don't block each
// other here. The reference stays good when the map grows, because the map holds pointers to the
// series.
template <class V>
V& Family<V>::With(const Labels& values) {
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(values); it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Looked up again, since another thread may have added the series between the two locks; only an
  // empty slot is filled.
  auto& slot = series_[values];
  if (!slot) slot = make_();
  return *slot;
}

// f runs with the shared lock held, so it must not call With on the same family.
template <class V>
void Family<V>::Each(const std::function<void(const Labels&, const V&)>& f) const {
  std::shared_lock lock(mu_);
  for (const auto& [values, series] : series_) f(values, *series);
}

// The template bodies are in this source file, so a family of another value type needs its own
// line here to link.
template class Family<CounterValue>;
template class Family<GaugeValue>;
template class Family<HistogramValue>;

// The alternative held in source decides how Expose prints the entry; type is only the text of its
// TYPE line. bounds is set for histograms alone, and Expose relies on it there.
struct Registry::Entry {
  std::string name, help, type;
  Labels labelNames;
  std::shared_ptr<const std::vector<double>> bounds;
  std::variant<std::unique_ptr<Family<CounterValue>>, std::unique_ptr<Family<GaugeValue>>,
               std::unique_ptr<Family<HistogramValue>>, std::function<double()>>
      source;
};

// Defined after Entry because destroying the pointers in entries_ needs the complete type.
Registry::Registry() = default;
Registry::~Registry() = default;

Family<CounterValue>& Registry::Counter(std::string name, std::string help, Labels labelNames) {
  auto family =
      std::make_unique<Family<CounterValue>>([] { return std::make_unique<CounterValue>(); });
  // Taken before the pointer is moved into the entry. The family itself stays where it is, so the
  // reference holds for as long as the registry.
  auto& ref = *family;
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "counter",
                                    std::move(labelNames), nullptr, std::move(family)}));
  return ref;
}

Family<GaugeValue>& Registry::Gauge(std::string name, std::string help, Labels labelNames) {
  auto family = std::make_unique<Family<GaugeValue>>([] { return std::make_unique<GaugeValue>(); });
  auto& ref = *family;
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "gauge",
                                    std::move(labelNames), nullptr, std::move(family)}));
  return ref;
}

Family<HistogramValue>& Registry::Histogram(std::string name, std::string help, Labels labelNames,
                                            std::vector<double> bounds) {
  // One list serves every series and the le labels in Expose, so the two can't disagree. It leaves
  // out +Inf, which Expose adds.
  auto shared = std::make_shared<const std::vector<double>>(std::move(bounds));
  auto family = std::make_unique<Family<HistogramValue>>(
      [shared] { return std::make_unique<HistogramValue>(shared); });
  auto& ref = *family;
  entries_.push_back(
      std::make_unique<Entry>(Entry{std::move(name), std::move(help), "histogram",
                                    std::move(labelNames), shared, std::move(family)}));
  return ref;
}

// read is called anew by each Expose, on the calling thread, so whatever it refers to must live as
// long as scrapes go on.
void Registry::GaugeFunc(std::string name, std::string help, std::function<double()> read) {
  entries_.push_back(std::make_unique<Entry>(
      Entry{std::move(name), std::move(help), "gauge", {}, nullptr, std::move(read)}));
}

void Registry::CounterFunc(std::string name, std::string help, std::function<double()> read) {
  entries_.push_back(std::make_unique<Entry>(
      Entry{std::move(name), std::move(help), "counter", {}, nullptr, std::move(read)}));
}

namespace {

// quote is set for label values, which stand between double quotes; help text keeps its quotes as
// they are.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' && quote) {
      out += "\\\"";
    } else {
      out += ch;
    }
  }
}

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  strfmt::AppendNumber(out, v);
  return out;
}

// name{a="x",b="y"} with an extra label (le) when given.
void AppendSeries(std::string& out, std::string_view name, const Labels& names,
                  const Labels& values, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  out += name;
  if (names.empty() && extraName.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    // A label without a value is written as empty, so the series still shows every label name.
    AppendEscaped(out, i < values.size() ? values[i] : std::string_view(), true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    out += extraName;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += '}';
}

}  // namespace

// A family without series yet still gets its HELP and TYPE lines.
std::string Registry::Expose() const {
  std::string out;
  for (const auto& e : entries_) {
    out += "# HELP ";
    out += e->name;
    out += ' ';
    AppendEscaped(out, e->help, false);
    out += "\n# TYPE ";
    out += e->name;
    out += ' ';
    out += e->type;
    out += '\n';
    std::visit(
        [&](const auto& source) {
          using S = std::decay_t<decltype(source)>;
          if constexpr (std::is_same_v<S, std::function<double()>>) {
            out += e->name;
            out += ' ';
            out += Number(source());
            out += '\n';
          } else if constexpr (std::is_same_v<S, std::unique_ptr<Family<HistogramValue>>>) {
            source->Each([&](const Labels& values, const HistogramValue& h) {
              // A single snapshot feeds all the lines of a series, so its buckets and count agree.
              const auto snap = h.Read();
              for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
                // cumulative is one longer than bounds, and its last index gets +Inf. Bounds 0.5
                // and 1 with buckets 2, 0, 1 give three lines, counting 2, 2 and 3.
                const std::string le =
                    i < e->bounds->size() ? Number((*e->bounds)[i]) : std::string("+Inf");
                AppendSeries(out, e->name + "_bucket", e->labelNames, values, "le", le);
                out += ' ' + std::to_string(snap.cumulative[i]) + '\n';
              }
              AppendSeries(out, e->name + "_sum", e->labelNames, values);
              out += ' ' + Number(snap.sum) + '\n';
              AppendSeries(out, e->name + "_count", e->labelNames, values);
              out += ' ' + std::to_string(snap.count) + '\n';
            });
          } else {
            source->Each([&](const Labels& values, const auto& series) {
              AppendSeries(out, e->name, e->labelNames, values);
              out += ' ' + std::to_string(series.Value()) + '\n';
            });
          }
        },
        e->source);
  }
  return out;
}

}  // namespace prometheus
