// The five reads of an uncached article page (page.h) from 64 threads, through our handle with 16
// pooled connections and through bare Connector/C prepared statements on 16 connections, in the
// same run. Prints both rates and ours/bare.
//
// Uses the server named by the QB_TEST_DB_* variables, or starts a private one with
// scripts/db.sh for the run. Run by hand: build/bench/db/db_bench [seconds per side, default 15]
// (QB_BENCH_THREADS changes the number of threads).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/db/db.h"
#include "bench/db/page.h"
#include "internal/adapters/repositories.h"
#include "internal/repositories/repositories.h"

namespace {

using namespace std::chrono;
using bench::kArticlesPerLanguage;
using bench::kConnections;
using bench::kTags;

const int kThreads =
    std::getenv("QB_BENCH_THREADS") ? std::atoi(std::getenv("QB_BENCH_THREADS")) : 64;

class BarePool {
 public:
  BarePool(const dbtest::Server& s, const std::string& db) {
    for (int i = 0; i < kConnections; ++i) all_.push_back(std::make_unique<bench::Conn>(s, db));
    for (auto& b : all_) free_.push_back(b.get());
  }
  bench::Conn* Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    bench::Conn* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Give(bench::Conn* b) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(b);
    }
    cv_.notify_one();
  }

 private:
  std::vector<std::unique_ptr<bench::Conn>> all_;
  std::vector<bench::Conn*> free_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Iterations per second of page(thread, i) from kThreads threads for the given time.
template <class F>
double Measure(F page, seconds warmup, seconds length) {
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      long i = 0;
      while (!stop) {
        page(t, i++);
        if (counting) ++done;
      }
    });
  }
  std::this_thread::sleep_for(warmup);
  if (length.count() == 0) {
    stop = true;
    for (auto& t : ts) t.join();
    return 0;
  }
  const auto start = steady_clock::now();
  counting = true;
  std::this_thread::sleep_for(length);
  counting = false;
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const seconds length(argc > 1 ? std::atoi(argv[1]) : 15);
  // "bare": the bare Connector/C side alone, the reference of the page benchmark.
  const bool bareOnly = argc > 2 && std::string(argv[2]) == "bare";
  const seconds warmup(3);
  int status = 0;
  {
    const bench::Database database = bench::OpenDatabase();
    const dbtest::TempDatabase& tmp = *database.temp;
    bench::Fill(tmp);
    using namespace basekit::db;
    auto handle = tmp.Open({WithMaxOpenConns(kConnections), WithMaxIdleConns(kConnections)});
    auto db = adapters::Adapt<repositories::DB>(*handle);
    const auto articles = repositories::InitArticleRepository(db);
    const auto tags = repositories::InitTagRepository(db);
    const auto translations = repositories::InitTranslationRepository(db);
    const ctx::Context c = ctx::Background();

    std::atomic<long> failures{0};
    BarePool bare(*database.server, tmp.Name());
    auto ourPage = [&](int t, long i) {
      const models::LanguageID lang = 1 + (t + i) % 2;
      auto a = articles->GetByURL(c, bench::ArticleURL(i), lang);
      if (!a) {
        ++failures;
        return;
      }
      auto own = tags->GetByArticleID(c, a->ID);
      auto linked = translations->GetTranslations(c, a->ID);
      auto p = articles->GetAllPreview(c, lang);
      auto g = tags->GetAllUsed(c, lang);
      if (!own || own->size() != 3 || !linked || linked->size() != 1 || !p ||
          p->size() != kArticlesPerLanguage || !g || g->size() != kTags) {
        ++failures;
      }
    };
    auto barePage = [&](int t, long i) {
      const std::uint8_t lang = 1 + (t + i) % 2;
      bench::Conn* b = bare.Take();
      const int rows = b->Page(lang, bench::ArticleURL(i));
      bare.Give(b);
      if (rows != bench::kRowsPerPage) ++failures;
    };
    auto bareEach = [&](int t, long i) {
      const std::uint8_t lang = 1 + (t + i) % 2;
      int rows = 0;
      for (int step = 0; step < bench::kStatements; ++step) {
        bench::Conn* b = bare.Take();
        rows += b->Run(step, lang, bench::ArticleURL(i));
        bare.Give(b);
      }
      if (rows != bench::kRowsPerPage) ++failures;
    };
    // For comparison: bare statements that each take a connection, as a pool's callers do.
    double each = 0;
    // Both sides run in alternating rounds, so drift of a shared machine falls on both alike.
    constexpr int kRounds = 3;
    double ours = 0, reference = 0;
    if (bareOnly) {
      reference = Measure(barePage, warmup, length);
      std::printf("bare Connector/C: %.0f pages/s (%d threads, %d connections, %lld s)\n",
                  reference, kThreads, kConnections, static_cast<long long>(length.count()));
      if (failures > 0) std::printf("failures: %ld\n", failures.load());
      status = failures > 0 ? 1 : 0;
    } else {
      Measure(ourPage, warmup, seconds(0));
      Measure(barePage, warmup, seconds(0));
      for (int r = 0; r < kRounds; ++r) {
        ours += Measure(ourPage, seconds(1), length / kRounds) / kRounds;
        reference += Measure(barePage, seconds(1), length / kRounds) / kRounds;
        each += Measure(bareEach, seconds(1), length / kRounds) / kRounds;
      }

      std::printf(
          "threads %d, connections %d, %lld s each (3 alternating rounds) after %lld s warm-up\n",
          kThreads, kConnections, static_cast<long long>(length.count()),
          static_cast<long long>(warmup.count()));
      std::printf("ours (basekit::db + stores): %.0f pages/s\n", ours);
      std::printf("bare Connector/C:            %.0f pages/s\n", reference);
      std::printf("bare, connection per statement: %.0f pages/s\n", each);
      std::printf("ours/bare:                   %.3f\n", ours / reference);
      if (failures > 0) {
        std::printf("failures: %ld\n", failures.load());
        status = 1;
      }
    }
  }
  return status;
}
