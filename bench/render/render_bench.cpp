// Renders an article page inside its layout, on one thread and on every core, and prints how
// well the rate scales: all-cores rate / (cores x single-thread rate).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/html/html.h"

namespace {

using value::Html;
using value::List;
using value::Map;
using value::Value;

// Returns a reference into v, so v must outlive its use. A value that is not a string yields a
// shared empty string, which is static so that the reference stays valid after the return.
const std::string& Str(const Value& v) {
  static const std::string kEmpty;
  const auto* s = v.AsString();
  return s ? *s : kEmpty;
}

// Stand-ins with the shape and cost of the site's functions.
html::Engine NewEngine() {
  // Static because the trans function reads it during renders, long after NewEngine has returned.
  static const Map kTexts{{"head_title", "Заметки разработчика"},
                          {"footer_text", "Все права защищены"},
                          {"to_main_page", "На главную"},
                          {"recent_articles", "Последние статьи"},
                          {"tags", "Теги"}};
  html::Engine e;
  e.AddFunc("noescape",
            [](const html::Args& a) -> errors::Result<Value> { return Html{Str(a[0])}; });
  e.AddFunc("concat", [](const html::Args& a) -> errors::Result<Value> {
    std::string s;
    for (std::size_t i = 0; i < a.size(); ++i) s += Str(a[i]);
    return s;
  });
  // Tells whether a row of three ends after item i (from 0) of n, except after the last item. For
  // n = 6, i = 2 gives next = 3 and true; i = 5 gives next = 6, which equals n, so false. An
  // argument that is not an integer counts as 0.
  e.AddFunc("gridsep", [](const html::Args& a) -> errors::Result<Value> {
    const auto* i = a[0].AsInt();
    const auto* n = a[1].AsInt();
    const std::int64_t next = (i ? *i : 0) + 1;
    return next % 3 == 0 && next != (n ? *n : 0);
  });
  e.AddFunc("now", [](const html::Args&) -> errors::Result<Value> {
    return Value(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  });
  e.AddFunc("version",
            [](const html::Args&) -> errors::Result<Value> { return std::string("17"); });
  e.AddFunc("asset",
            [](const html::Args& a) -> errors::Result<Value> { return Str(a[0]) + "?v=17"; });
  // Looks up the second argument and ignores the first; an unknown key gives an empty string, not
  // an error.
  e.AddFunc("trans", [](const html::Args& a) -> errors::Result<Value> {
    auto it = kTexts.find(Str(a[1]));
    return it == kTexts.end() ? Value(std::string()) : it->second;
  });
  // Russian paths stay bare and other languages get a prefix: "en" with "/tags" gives "/en/tags".
  // The root is a special case, so "en" with "/" gives "/en" without a trailing slash.
  e.AddFunc("link", [](const html::Args& a) -> errors::Result<Value> {
    const std::string& lang = Str(a[0]);
    const std::string& path = Str(a[1]);
    if (lang == "ru") return path;
    return path == "/" ? "/" + lang : "/" + lang + path;
  });
  // Without templates there is nothing to measure, so a failed load prints its message and ends
  // the process.
  if (auto r = e.LoadDir(QB_BENCH_TEMPLATES); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::abort();
  }
  return e;
}

// Builds the data for one page. The article text grows by whole paragraphs until it passes 5 KiB,
// counted in bytes, and some strings hold & or quotes, which HTML escaping has to replace.
Map PageData() {
  std::string body;
  while (body.size() < 5 * 1024) {
    body +=
        "<p>Пул соединений держит открытыми несколько подключений к базе и раздаёт их запросам; "
        "<code>SELECT 1</code> проверяет, что соединение живо.</p>\n";
  }
  List sidebar;
  for (int i = 0; i < 3; ++i) {
    sidebar.push_back(Map{{"Title", "Статья номер " + std::to_string(i) + " о пулах & очередях"},
                          {"URL", "article-" + std::to_string(i)},
                          {"PublishTime", "12 декабря 2026"}});
  }
  List tags;
  for (int i = 0; i < 10; ++i) {
    tags.push_back(Map{{"Tag", "тег " + std::to_string(i)}, {"URL", "tag-" + std::to_string(i)}});
  }
  return Map{{"lang", "ru"},
             {"headTitle", "Пулы соединений | Заметки разработчика"},
             {"headDescription", "Как устроен пул соединений с базой"},
             {"headKeywords", "база данных, пул, \"соединения\""},
             {"pageTitle", "Пулы соединений"},
             {"article", Map{{"Title", "Пулы соединений"},
                             {"Text", body},
                             {"Image", "/img/covers/pool.jpg"},
                             {"PublishTime", "12 декабря 2026"}}},
             {"sidebarArticles", std::move(sidebar)},
             {"sidebarTags", std::move(tags)}};
}

// A function-local static is built once, even if several threads arrive together. All benchmark
// threads then read the same const engine, so contention inside it shows up in the scaling ratio.
const html::Engine& SharedEngine() {
  static const html::Engine e = NewEngine();
  return e;
}

const Map& SharedData() {
  static const Map m = PageData();
  return m;
}

// Runs in each benchmark thread, sharing the engine and data but writing to a string of its own.
void BM_RenderArticle(benchmark::State& state) {
  const html::Engine& e = SharedEngine();
  const Map& data = SharedData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop, so each render also pays for growing its output from empty.
    std::string out;
    // After SkipWithError the loop must be left by hand, as the library does not stop it.
    if (auto r = e.Render(out, "article", data, "_layout"); !r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // This makes the library publish items_per_second, the counter Reporter looks up by name.
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads; averaging brings the figure back to the size of one page.
  state.counters["page_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

// The processors this process may run on, so `taskset -c 0-3 render_bench` measures four cores.
int UsableCores() {
  cpu_set_t set;
  // Pid 0 means the calling thread. If the call fails, the hardware count is used, and max covers
  // the 0 it may return when unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}
// Must stay above the BENCHMARK lines: globals in one source file are initialized in order, and
// the second registration reads it.
const int kCores = UsableCores();

// Rates are taken against wall time, since CPU time would hide threads waiting for each other.
BENCHMARK(BM_RenderArticle)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RenderArticle)->Threads(kCores)->UseRealTime()->MinTime(1.0);

// Keeps the rate of every run so that the scaling ratio can be printed at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Skips aggregate rows such as means, which appear with repetitions, and runs that failed.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      if (r.threads == 1) {
        single = it->second.value;
        single_cpu = r.GetAdjustedCPUTime();
      }
      // A separate test, not an else: on one core both conditions hold and the same run must fill
      // both sets of fields.
      if (r.threads == kCores) {
        all = it->second.value;
        all_cpu = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Zero means no such run was seen; main then prints no ratio.
  double single = 0;
  double all = 0;
  double single_cpu = 0;  // CPU time per render
  double all_cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Builds the engine and the data before any timing starts, so their cost falls outside the
  // measurements.
  SharedEngine();
  SharedData();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark filter on the command line can leave out either run, and the ratios need both.
  if (reporter.single > 0 && reporter.all > 0) {
    std::printf("single-thread: %.0f renders/s, %d threads: %.0f renders/s\n", reporter.single,
                kCores, reporter.all);
    // With 1000 renders/s on one thread and 6400 on 8, the ratio is 6400 / (8 x 1000) = 0.8.
    std::printf("scaling ratio (all-cores / (cores x single)): %.3f (target >= 0.8)\n",
                reporter.all / (kCores * reporter.single));
    // On a machine busy with other work the wall-clock ratio is capped by the cores left free;
    // the CPU time per render shows what the engine itself loses to running in parallel.
    std::printf("CPU time per render: %.0f ns on 1 thread, %.0f ns on %d; efficiency %.3f\n",
                reporter.single_cpu, reporter.all_cpu, kCores,
                reporter.single_cpu / reporter.all_cpu);
  }
  return 0;
}
