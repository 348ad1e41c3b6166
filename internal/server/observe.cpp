/*
 * Measures the requests passing through the server and exposes the results in Prometheus form. The
 * Figures constructor registers the series: the request series are written by the observer layer,
 * while cache, change feed, database, mail and process values are read through callbacks. The
 * observer wraps the rest of the chain, settles the final status by running the error handler
 * itself, then counts, times and optionally logs the request. The page handler renders the same
 * shared registry once the gate has admitted the caller.
 */
#include "internal/server/observe.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "basekit/logger/logger.h"
#include "internal/services/handler/handler.h"

namespace server {

namespace {

// Seconds: a cached page answers in well under a millisecond, an uncached one in a few, a
// database wait is bounded at seconds.
const std::vector<double> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Integer division keeps the first digit, so 404 gives "4xx". Classes in place of exact codes keep
// the number of series small.
std::string StatusClass(int status) { return std::to_string(status / 100) + "xx"; }

// The label of a request: the pattern of the route that ran, else what answered it.
std::string RouteLabel(const http::Ctx& c, int status) {
  // The pattern is used and not the path, so a route with parameters yields one series instead of
  // one for each address requested.
  if (!c.RoutePattern().empty()) return std::string(c.RoutePattern());
  // Only the static step answers 2xx and 304 without a route.
  return status < 400 ? "static" : "unmatched";
}

}  // namespace

// The registry has to be initialised before the other members, whose initialisers call it. The
// callbacks registered below keep references or plain pointers into the provider's cache, change
// feed and database, so those must outlive every read of the registry. The sampler is held by
// shared pointer and needs no such care.
Figures::Figures(const ServiceProvider& provider,
                 const std::shared_ptr<const MetricsSampler>& sampler)
    : requests(registry.Counter("quillbook_http_requests_total",
                                "Requests answered, by route pattern, method and status class.",
                                {"route", "method", "code"})),
      duration(registry.Histogram("quillbook_http_request_duration_seconds",
                                  "Time from the request to its answer, by route pattern.",
                                  {"route"}, kBounds)),
      inFlight(registry.Gauge("quillbook_http_requests_in_flight", "Requests being answered.", {})
                   .With({})),
      refusals(registry.Counter("quillbook_rate_limit_refusals_total",
                                "Requests a rate limiter refused, by limiter.", {"limiter"})) {
  // Both series from the start, so a rate over them never begins with a gap.
  (void)refusals.With({"login"});
  (void)refusals.With({"metrics_auth"});
  // Captured by reference in the three callbacks that follow; they read the cache's own counts, so
  // nothing is counted twice or copied here.
  basekit::cache::Cache& cache = provider.CacheService();
  registry.CounterFunc("quillbook_page_cache_hits_total", "Page-cache reads that found an entry.",
                       [&cache] { return static_cast<double>(cache.Hits()); });
  registry.CounterFunc("quillbook_page_cache_misses_total",
                       "Page-cache reads that found none (or an expired one).",
                       [&cache] { return static_cast<double>(cache.Misses()); });
  registry.GaugeFunc("quillbook_page_cache_entries", "Entries in the page cache.",
                     [&cache] { return static_cast<double>(cache.Len()); });
  // Without a change feed its series are not registered at all, so they are absent from the page
  // and do not show a misleading zero.
  if (const auto* feed = provider.ChangeFeedReader()) {
    registry.GaugeFunc("quillbook_change_feed_lag_seconds",
                       "Seconds since the change feed was last read.",
                       [feed] { return feed->GetStats().secondsSinceRead; });
    registry.CounterFunc("quillbook_change_feed_rows_total", "Change-feed rows read.",
                         [feed] { return static_cast<double>(feed->GetStats().rowsRead); });
    registry.CounterFunc("quillbook_change_feed_failed_polls_total",
                         "Polls of the change feed that could not read it.",
                         [feed] { return static_cast<double>(feed->GetStats().pollsFailed); });
  }
  // As with the feed, no database means no series. The pointer is captured by value in each
  // callback.
  if (const basekit::db::DB* db = provider.Database()) {
    registry.GaugeFunc("quillbook_db_connections_open",
                       "Open database connections, in use and idle.",
                       [db] { return static_cast<double>(db->Figures().open); });
    registry.GaugeFunc("quillbook_db_connections_in_use", "Database connections lent out.", [db] {
      // Both numbers come from one call. If idle is ahead of open, say 5 against 4, the difference
      // of -1 is shown as 0.
      const auto f = db->Figures();
      return static_cast<double>(std::max(f.open - f.idle, 0));  // read apart, may cross
    });
    registry.GaugeFunc("quillbook_db_connection_waiters",
                       "Callers waiting for a database connection.",
                       [db] { return static_cast<double>(db->Figures().waiting); });
    registry.CounterFunc("quillbook_db_connection_waits_total",
                         "Waits for a database connection, all in use.",
                         [db] { return static_cast<double>(db->Figures().waits); });
    registry.CounterFunc("quillbook_db_connection_wait_timeouts_total",
                         "Waits for a database connection that ran into DB_CONN_WAIT_TIMEOUT.",
                         [db] { return static_cast<double>(db->Figures().waitTimeouts); });
    registry.CounterFunc("quillbook_db_statements_total",
                         "Statements sent to the database, in transactions too.",
                         [db] { return static_cast<double>(db->Figures().statements); });
    registry.CounterFunc("quillbook_db_statement_errors_total",
                         "Statements that failed: refused by the server, timed out or cut off.",
                         [db] { return static_cast<double>(db->Figures().statementErrors); });
  }
  // The mail sink of the logger (all zero while mail logging is off).
  registry.CounterFunc("quillbook_mail_sent_total", "Log records mailed.",
                       [] { return static_cast<double>(basekit::logger::Default().Mail().sent); });
  // The default logger is looked up at each reading, so these callbacks capture nothing.
  registry.CounterFunc(
      "quillbook_mail_failed_total", "Log records whose mail the server refused or never took.",
      [] { return static_cast<double>(basekit::logger::Default().Mail().failed); });
  registry.CounterFunc("quillbook_mail_dropped_total",
                       "Log records not mailed because the mail sink's cap was reached.", [] {
                         return static_cast<double>(basekit::logger::Default().Mail().dropped);
                       });
  // The figures the metrics page samples every 3 s.
  registry.GaugeFunc("quillbook_process_resident_memory_bytes", "Resident memory of the process.",
                     [sampler] { return static_cast<double>(sampler->Latest().pidRAM); });
  registry.GaugeFunc("quillbook_process_cpu_percent",
                     "Processor time of the process, percent of the whole machine.",
                     [sampler] { return sampler->Latest().pidCPU; });
  registry.GaugeFunc("quillbook_process_tcp_connections", "TCP connections of the process.",
                     [sampler] { return static_cast<double>(sampler->Latest().pidConns); });
  registry.GaugeFunc("quillbook_host_cpu_percent", "Processor time of the host, percent.",
                     [sampler] { return sampler->Latest().osCPU; });
  registry.GaugeFunc("quillbook_host_memory_used_bytes", "Used memory of the host.",
                     [sampler] { return static_cast<double>(sampler->Latest().osRAM); });
  registry.GaugeFunc("quillbook_host_load1", "Load average of the host over one minute.",
                     [sampler] { return sampler->Latest().loadAvg; });
}

http::Handler NewObserver(std::shared_ptr<Figures> figures, bool accessLog,
                          http::ErrorHandler errorHandler) {
  // Replaced once here, so the request path can call the handler without testing it.
  if (!errorHandler) errorHandler = http::DefaultErrorHandler;
  return [figures = std::move(figures), accessLog,
          errorHandler = std::move(errorHandler)](http::Ctx& c) -> errors::Result<> {
    // The steady clock is not moved by changes to the system time, so a duration cannot come out
    // negative.
    const auto start = std::chrono::steady_clock::now();
    figures->inFlight.Add(1);
    // The destructor lowers the gauge on every way out, including an exception thrown by the
    // chain; a plain call at the end would leave the gauge one too high after each of those.
    struct Leave {
      prometheus::GaugeValue& g;
      ~Leave() { g.Add(-1); }
    } leave{figures->inFlight};

    auto r = c.Next();
    // The error is answered here and not further out, because the status to record is known only
    // after the handler has run. If the handler succeeds, r holds success from now on and the
    // layers outside see no error.
    if (!r) r = errorHandler(c, r.error());
    // An error still left at this point came from the error handler itself; its status is recorded
    // and the error is passed on by the return below.
    const int status = r ? c.StatusCode() : http::StatusOf(r.error());
    const std::string route = RouteLabel(c, status);
    // Taken after the error handler, so the time covers the writing of an error answer, but not
    // the recording and logging below.
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    // The values must follow the order of the label names given at registration: route, method,
    // code. A GET that matched no route and ended in 404 counts under "unmatched", "GET", "4xx".
    figures->requests.With({route, std::string(c.Method()), StatusClass(status)}).Inc();
    figures->duration.With({route}).Observe(elapsed.count());
    // The attributes are built inside the condition, so a server without an access log does not
    // pay for the string copies.
    if (accessLog) {
      // Null when nothing stored this value during the request; the "cache" attribute is then
      // logged as null.
      const std::string* cache = c.Local<std::string>(handler::kCacheLocal);
      // The log carries both the route label and the real path: single paths can be looked up
      // here, which the metrics leave out. The duration is turned from seconds into milliseconds,
      // so 0.0025 is logged as 2.5.
      const std::vector<basekit::logger::Attr> attrs{
          {"method", std::string(c.Method())},
          {"route", route},
          {"path", std::string(c.Path())},
          {"status", std::int64_t{status}},
          {"bytes", static_cast<std::uint64_t>(c.ResponseBodyView().size())},
          {"duration_ms", elapsed.count() * 1000},
          {"client", std::string(c.ClientIP())},
          {"cache", cache ? basekit::logger::AttrValue(*cache) : nullptr},
      };
      basekit::logger::Default().LogStdout(basekit::logger::LevelInfo, "access", attrs);
    }
    return r;
  };
}

http::Handler NewPrometheusPage(std::shared_ptr<const MetricsGate> gate,
                                std::shared_ptr<const Figures> figures) {
  return [gate = std::move(gate), figures = std::move(figures)](http::Ctx& c) -> errors::Result<> {
    // Admit has already written the 401 or 429, so this returns success; an error would make the
    // error handler answer a second time.
    if (!gate->Admit(c)) return {};
    // Checked after the gate, so a caller without credentials gets 401 for any method and learns
    // of the 405 only once admitted. HEAD is refused as well.
    if (c.Method() != "GET") return std::unexpected(http::NewError(405));
    c.Type(std::string(prometheus::kContentType));
    // The text is rendered anew for each request from the registry shared with the observer.
    c.Send(figures->registry.Expose());
    return {};
  };
}

}  // namespace server
