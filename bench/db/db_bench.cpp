// The five reads of an uncached article page (GetByURL, the article's tags, its translations,
// GetAllPreview, GetAllUsed) from 64 threads, through our handle with 16 pooled connections and
// through bare Connector/C prepared statements on 16 connections, in the same run. Prints both
// rates and ours/bare.
//
// Uses the server named by the QB_TEST_DB_* variables, or starts a private one with
// scripts/db.sh for the run. Run by hand: build/bench/db/db_bench [seconds per side, default 15]
// (QB_BENCH_THREADS changes the number of threads).
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basekit/db/db.h"
#include "basekit/db/testing/dbtest.h"
#include "internal/adapters/repositories.h"
#include "internal/repositories/repositories.h"

namespace {

using namespace std::chrono;

const int kThreads =
    std::getenv("QB_BENCH_THREADS") ? std::atoi(std::getenv("QB_BENCH_THREADS")) : 64;
constexpr int kConnections = 16;
constexpr int kArticlesPerLanguage = 20;
constexpr int kTags = 10;

const char* kByURL =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active, language FROM article WHERE language = ? AND url = ? LIMIT 1";
const char* kPreviews =
    "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = ? "
    "AND language = ? ORDER BY publish_time DESC";
const char* kUsedTags =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id IN (SELECT id FROM article WHERE is_active = true AND language = ?) GROUP BY "
    "t.id";
const char* kTagsOfArticle =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id = ?";
const char* kTranslations =
    "SELECT a.id, a.url, a.publish_time, a.title, a.image, a.text, a.preview_text, "
    "a.meta_keywords, a.meta_desc, a.is_active, a.language FROM article_translation t, article a "
    "WHERE t.article_id = ? AND a.id = t.translation_id ORDER BY a.language";
// Rows one page reads: the article, its three tags, its translation, the previews, the tags.
constexpr int kRowsPerPage = 1 + 3 + 1 + kArticlesPerLanguage + kTags;

void Fill(const dbtest::TempDatabase& tmp) {
  std::string sql;
  for (int t = 1; t <= kTags; ++t) {
    sql += "INSERT INTO tag (id, tag, url) VALUES (" + std::to_string(t) + ", 'Tag " +
           std::to_string(t) + "', 'tag-" + std::to_string(t) + "');";
  }
  const std::string body(3000, 'x');
  int id = 0;
  for (int lang = 1; lang <= 2; ++lang) {
    for (int i = 0; i < kArticlesPerLanguage; ++i) {
      ++id;
      sql +=
          "INSERT INTO article (id, url, publish_time, title, image, text, preview_text, "
          "meta_keywords, meta_desc, is_active, language) VALUES (" +
          std::to_string(id) + ", 'article-" + std::to_string(i) + "', '2024-01-" +
          std::to_string(1 + i) + " 10:00:00', 'Заголовок статьи " + std::to_string(i) +
          "', '/img/" + std::to_string(i) + ".png', '" + body +
          "', 'Короткий текст для списка статей', 'c++, linux', 'Описание', 1, " +
          std::to_string(lang) + ");";
      for (int k = 0; k < 3; ++k) {
        sql += "INSERT INTO article_tag VALUES (" + std::to_string(id) + ", " +
               std::to_string(1 + (id + k) % kTags) + ");";
      }
    }
  }
  // Each article and its namesake in the other language translate each other.
  for (int i = 1; i <= kArticlesPerLanguage; ++i) {
    const int other = i + kArticlesPerLanguage;
    sql += "INSERT INTO article_translation (article_id, translation_id) VALUES (" +
           std::to_string(i) + ", " + std::to_string(other) + "), (" + std::to_string(other) +
           ", " + std::to_string(i) + ");";
  }
  tmp.Exec(sql);
}

// Bare Connector/C: one connection with its three statements prepared, results stored and
// fetched into fixed buffers.
struct Bare {
  static constexpr int kStatements = 5;
  MYSQL* m = nullptr;
  MYSQL_STMT* st[kStatements] = {};

  explicit Bare(const dbtest::Server& s, const std::string& db) {
    m = mysql_init(nullptr);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, s.host.c_str(), s.adminUser.c_str(), s.adminPassword.c_str(),
                            db.c_str(), s.port, nullptr, 0)) {
      throw std::runtime_error(mysql_error(m));
    }
    const char* texts[kStatements] = {kByURL, kPreviews, kUsedTags, kTagsOfArticle, kTranslations};
    for (int i = 0; i < kStatements; ++i) {
      st[i] = mysql_stmt_init(m);
      if (mysql_stmt_prepare(st[i], texts[i], std::strlen(texts[i])) != 0) {
        throw std::runtime_error(mysql_stmt_error(st[i]));
      }
    }
  }
  ~Bare() {
    for (auto* s : st) mysql_stmt_close(s);
    mysql_close(m);
  }

  // Runs one statement with its parameters bound and reads every row; returns the row count.
  static int Run(MYSQL_STMT* s, MYSQL_BIND* params) {
    if (mysql_stmt_bind_param(s, params) != 0 || mysql_stmt_execute(s) != 0 ||
        mysql_stmt_store_result(s) != 0) {
      throw std::runtime_error(mysql_stmt_error(s));
    }
    const unsigned n = mysql_stmt_field_count(s);
    static thread_local std::vector<std::vector<char>> bufs;
    static thread_local std::vector<unsigned long> lens;
    static thread_local std::vector<my_bool> nulls;
    bufs.resize(n);
    lens.resize(n);
    nulls.resize(n);
    std::vector<MYSQL_BIND> out(n);
    for (unsigned i = 0; i < n; ++i) {
      bufs[i].resize(8192);
      std::memset(&out[i], 0, sizeof out[i]);
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = bufs[i].size();
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
    }
    mysql_stmt_bind_result(s, out.data());
    int rows = 0;
    while (mysql_stmt_fetch(s) != MYSQL_NO_DATA) ++rows;
    mysql_stmt_free_result(s);
    return rows;
  }

  // The article's id, which the page learns from its first statement.
  static std::uint64_t IdOf(std::uint8_t lang, const std::string& url) {
    return static_cast<std::uint64_t>(std::stoi(url.substr(url.rfind('-') + 1))) + 1 +
           (lang == 2 ? kArticlesPerLanguage : 0);
  }

  int ById(int k, std::uint64_t id) {
    MYSQL_BIND p[1];
    std::memset(p, 0, sizeof p);
    p[0].buffer_type = MYSQL_TYPE_LONGLONG;
    p[0].buffer = &id;
    p[0].is_unsigned = 1;
    return Run(st[k], p);
  }

  int One(int k, std::uint8_t lang, const std::string& url) {
    if (k >= 3) return ById(k, IdOf(lang, url));
    unsigned long urlLen = url.size();
    char active = 1;
    MYSQL_BIND p[2];
    std::memset(p, 0, sizeof p);
    if (k == 0) {
      p[0].buffer_type = MYSQL_TYPE_TINY;
      p[0].buffer = &lang;
      p[0].is_unsigned = 1;
      p[1].buffer_type = MYSQL_TYPE_STRING;
      p[1].buffer = const_cast<char*>(url.data());
      p[1].buffer_length = urlLen;
      p[1].length = &urlLen;
      return Run(st[0], p);
    }
    p[0].buffer_type = MYSQL_TYPE_TINY;
    p[0].buffer = &active;
    p[1].buffer_type = MYSQL_TYPE_TINY;
    p[1].buffer = &lang;
    p[1].is_unsigned = 1;
    return k == 1 ? Run(st[1], p) : Run(st[2], &p[1]);
  }

  int Page(std::uint8_t lang, const std::string& url) {
    unsigned long urlLen = url.size();
    char active = 1;
    MYSQL_BIND p[2];
    std::memset(p, 0, sizeof p);
    p[0].buffer_type = MYSQL_TYPE_TINY;
    p[0].buffer = &lang;
    p[0].is_unsigned = 1;
    p[1].buffer_type = MYSQL_TYPE_STRING;
    p[1].buffer = const_cast<char*>(url.data());
    p[1].buffer_length = urlLen;
    p[1].length = &urlLen;
    int rows = Run(st[0], p);
    MYSQL_BIND q[2];
    std::memset(q, 0, sizeof q);
    q[0].buffer_type = MYSQL_TYPE_TINY;
    q[0].buffer = &active;
    q[1].buffer_type = MYSQL_TYPE_TINY;
    q[1].buffer = &lang;
    q[1].is_unsigned = 1;
    rows += ById(3, IdOf(lang, url));
    rows += ById(4, IdOf(lang, url));
    rows += Run(st[1], q);
    rows += Run(st[2], &q[1]);
    return rows;
  }
};

class BarePool {
 public:
  BarePool(const dbtest::Server& s, const std::string& db) {
    for (int i = 0; i < kConnections; ++i) all_.push_back(std::make_unique<Bare>(s, db));
    for (auto& b : all_) free_.push_back(b.get());
  }
  Bare* Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    Bare* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Give(Bare* b) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(b);
    }
    cv_.notify_one();
  }

 private:
  std::vector<std::unique_ptr<Bare>> all_;
  std::vector<Bare*> free_;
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

std::string Env(const std::string& env, const std::string& key) {
  const auto p = env.find(key + "=");
  const auto e = env.find('\n', p);
  return env.substr(p + key.size() + 1, e - p - key.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
  const seconds length(argc > 1 ? std::atoi(argv[1]) : 15);
  // "bare": the bare Connector/C side alone, the reference of the page benchmark.
  const bool bareOnly = argc > 2 && std::string(argv[2]) == "bare";
  const seconds warmup(3);
  std::string privateDir;
  auto server = dbtest::FromEnv();
  if (!server) {
    std::string dir = std::string(QB_SOURCE_DIR) + "/.local";
    ::mkdir(dir.c_str(), 0700);
    dir += "/db-bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return 1;
    privateDir = dir;
    const std::string script = std::string(QB_SOURCE_DIR) + "/scripts/db.sh";
    if (std::system((script + " start " + privateDir + " >/dev/null").c_str()) != 0) return 1;
    const std::string env = dbtest::ReadFile(privateDir + "/env");
    server = dbtest::Server{"127.0.0.1",
                            static_cast<std::uint16_t>(std::stoi(Env(env, "DB_PORT"))),
                            Env(env, "DB_USER"),
                            Env(env, "DB_PASSWORD"),
                            Env(env, "DB_NAME"),
                            Env(env, "DB_ADMIN_USER"),
                            Env(env, "DB_ADMIN_PASSWORD"),
                            script};
  }
  int status = 0;
  {
    dbtest::TempDatabase tmp(*server);
    Fill(tmp);
    using namespace basekit::db;
    auto handle = tmp.Open({WithMaxOpenConns(kConnections), WithMaxIdleConns(kConnections)});
    auto db = adapters::Adapt<repositories::DB>(*handle);
    const auto articles = repositories::InitArticleRepository(db);
    const auto tags = repositories::InitTagRepository(db);
    const auto translations = repositories::InitTranslationRepository(db);
    const ctx::Context c = ctx::Background();
    std::vector<std::string> urls;
    for (int i = 0; i < kArticlesPerLanguage; ++i) urls.push_back("article-" + std::to_string(i));

    std::atomic<long> failures{0};
    BarePool bare(*server, tmp.Name());
    auto ourPage = [&](int t, long i) {
      const models::LanguageID lang = 1 + (t + i) % 2;
      auto a = articles->GetByURL(c, urls[i % urls.size()], lang);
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
      Bare* b = bare.Take();
      const int rows = b->Page(lang, urls[i % urls.size()]);
      bare.Give(b);
      if (rows != kRowsPerPage) ++failures;
    };
    auto bareEach = [&](int t, long i) {
      const std::uint8_t lang = 1 + (t + i) % 2;
      int rows = 0;
      for (int k = 0; k < Bare::kStatements; ++k) {
        Bare* b = bare.Take();
        rows += b->One(k, lang, urls[i % urls.size()]);
        bare.Give(b);
      }
      if (rows != kRowsPerPage) ++failures;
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
  if (!privateDir.empty()) {
    std::system((std::string(QB_SOURCE_DIR) + "/scripts/db.sh stop " + privateDir).c_str());
    std::system(("rm -rf " + privateDir).c_str());
  }
  return status;
}
