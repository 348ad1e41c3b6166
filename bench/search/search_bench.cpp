// The search library on a generated blog: how long indexing it takes, the memory the index adds,
// and how many searches of the fixed query set it answers per second on T threads (the
// reference of the HTTP search benchmark, which runs the same queries through the server).
//
//   search_bench [threads (default: cores)] [seconds (default 10)] [articles (default 10000)]
//                [stepped]
//
// Stepped, it prints "ready" once the index is built and then runs a round of `seconds` for each
// line it reads on standard input, until that ends.
//
// Russian queries go to the Russian index, the others to the English one, as the pages do.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/search/corpus.h"
#include "platform/search/search.h"

namespace {

using Clock = std::chrono::steady_clock;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double dirMiB(const std::filesystem::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) bytes += e.file_size(ec);
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Processor time this process has used, user and system.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

bool cyrillic(const std::string& q) {
  return std::any_of(q.begin(), q.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0xD0 || b == 0xD1;
  });
}

search::Document toDocument(const bench_search::Article& a) {
  search::Document d;
  d.id = a.id;
  d.title = a.title;
  d.preview = a.preview;
  d.html = a.html;
  d.tags = a.tags;
  d.keywords = a.keywords;
  d.data = a.url;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads =
      argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::size_t articles = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 10000;
  const bool stepped = argc > 4 && std::string_view(argv[4]) == "stepped";
  const auto queries = bench_search::Queries(QB_SEARCH_QUERIES);
  if (queries.empty() || threads == 0) {
    std::fprintf(stderr, "no queries in %s, or no threads\n", QB_SEARCH_QUERIES);
    return 1;
  }

  std::vector<search::Document> ru;
  std::vector<search::Document> en;
  for (const auto& a : bench_search::Generate(articles)) {
    (a.english ? en : ru).push_back(toDocument(a));
  }
  const char* keepOnDisk = std::getenv("SEARCH_BENCH_DIR");
  auto options = [&](const char* lang) {
    search::Options o;
    if (keepOnDisk != nullptr) o.dir = std::filesystem::path(keepOnDisk) / lang;
    return o;
  };

  const double rssBefore = residentMiB();
  const auto t0 = Clock::now();
  auto ruIndex = search::Index::Open(options("ru"));
  auto enIndex = search::Index::Open(options("en"));
  if (!ruIndex || !enIndex) {
    std::fprintf(stderr, "open: %s\n", (!ruIndex ? ruIndex : enIndex).error().Message().c_str());
    return 1;
  }
  for (auto [index, docs] : {std::pair{ruIndex->get(), &ru}, std::pair{enIndex->get(), &en}}) {
    if (auto r = index->Sync(*docs); !r) {
      std::fprintf(stderr, "sync: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The documents as the caller held them go; what stays is the index's own.
  ru.clear();
  ru.shrink_to_fit();
  en.clear();
  en.shrink_to_fit();
  const double rssAfter = residentMiB();
  const double files = dirMiB((*ruIndex)->Dir()) + dirMiB((*enIndex)->Dir());

  std::printf("corpus: %zu articles (%zu queries in the fixed set)\n", articles, queries.size());
  std::printf("index build: %.2f s; resident memory +%.1f MiB, index files %.1f MiB (%s)\n",
              buildSeconds, rssAfter - rssBefore, files, (*ruIndex)->Dir().parent_path().c_str());

  // Warm-up: every query once.
  std::size_t hits = 0;
  for (const auto& q : queries) {
    auto r = (cyrillic(q) ? *ruIndex : *enIndex)->Search(q, 0, 10);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", q.c_str(), r.error().Message().c_str());
      return 1;
    }
    hits += r->hits.size();
  }

  // One timed round: every thread searches the query set in a loop for `seconds`.
  auto round = [&] {
    std::atomic<bool> stop = false;
    std::atomic<bool> failed = false;
    std::vector<std::vector<double>> latencies(threads);
    std::vector<std::jthread> workers;
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::size_t i = t;
        auto& lat = latencies[t];
        lat.reserve(1 << 20);
        while (!stop.load(std::memory_order_relaxed)) {
          const std::string& q = queries[i++ % queries.size()];
          const auto a = Clock::now();
          auto r = (cyrillic(q) ? *ruIndex : *enIndex)->Search(q, 0, 10);
          lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          if (!r) failed = true;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    workers.clear();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    std::printf(
        "library: %.0f searches/s on %u threads over %.1f s; p50 %.3f ms, p99 %.3f ms, "
        "max %.3f ms; %.1f hits per query (of at most 10); processor %.3f ms per search\n",
        static_cast<double>(all.size()) / elapsed, threads, elapsed, pct(0.5), pct(0.99),
        all.back(), static_cast<double>(hits) / static_cast<double>(queries.size()),
        cpu * 1000.0 / static_cast<double>(all.size()));
    std::fflush(stdout);
    return !failed;
  };
  if (!stepped) return round() ? 0 : 1;
  // Stepped: a round for every line on standard input, so that a caller can take turns with
  // another load on the same cores.
  std::printf("ready\n");
  std::fflush(stdout);
  bool ok = true;
  for (std::string line; std::getline(std::cin, line);) ok = round() && ok;
  return ok ? 0 : 1;
}
