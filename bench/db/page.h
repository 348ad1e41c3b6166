// The database benchmarks' fixture: the five reads of an uncached article page (GetByURL, the
// article's tags, its translations, GetAllPreview, GetAllUsed) as bare Connector/C prepared
// statements, the rows they read, and the server they run on.
//
//   bench::Database db = bench::OpenDatabase();   // QB_TEST_DB_* or a private server
//   bench::Fill(*db.temp);
//   bench::Conn c(*db.server, db.temp->Name());
//   int rows = c.Page(lang, "article-3");          // kRowsPerPage when all went well
//
// Statement k of a page binds its parameters through Args, so the blocking calls here and a
// caller driving the non-blocking ones (mysql_stmt_execute_start, ...) send the same bytes.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "basekit/db/testing/dbtest.h"

namespace bench {

inline constexpr int kConnections = 16;
inline constexpr int kArticlesPerLanguage = 20;
inline constexpr int kTags = 10;
// Rows one page reads: the article, its three tags, its translation, the previews, the tags.
inline constexpr int kRowsPerPage = 1 + 3 + 1 + kArticlesPerLanguage + kTags;
// The statements, in the order a page runs them.
inline constexpr int kStatements = 5;

// Fills a fresh database with both languages' articles, their tags and translations.
void Fill(const dbtest::TempDatabase& tmp);

// The URL of the i-th article of a language.
std::string ArticleURL(long i);

// The parameters of one statement of a page, bound in place; lives while the statement runs.
struct Args {
  Args(int step, std::uint8_t lang, const std::string& url);
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  std::uint8_t lang;
  char active = 1;
  std::string url;
  unsigned long urlLen;
  std::uint64_t id;
  MYSQL_BIND params[2] = {};
};

// One connection with the page's statements prepared and their results bound to buffers.
class Conn {
 public:
  // nonblocking: opened with MYSQL_OPT_NONBLOCK, for the *_start/_cont calls.
  Conn(const dbtest::Server& s, const std::string& db, bool nonblocking = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  [[nodiscard]] MYSQL* Handle() const { return m_; }
  // Statement step (0 .. kStatements - 1) of a page.
  [[nodiscard]] MYSQL_STMT* Statement(int step) const { return st_[step]; }

  // Binds a's parameters to statement step; false on an error.
  bool Bind(int step, Args& a);
  // After the statement's result was stored: reads its rows and frees it; returns the row count.
  int Drain(int step);
  // Runs statement step with blocking calls; the row count, or -1 on an error.
  int Run(int step, std::uint8_t lang, const std::string& url);
  // Runs a whole page; the rows it read (kRowsPerPage) or less on an error.
  int Page(std::uint8_t lang, const std::string& url);

 private:
  MYSQL* m_ = nullptr;
  MYSQL_STMT* st_[kStatements] = {};
  // Per statement: the result binding and its buffers.
  std::vector<std::vector<MYSQL_BIND>> out_;
  std::vector<std::vector<char>> bufs_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
};

// The server of a benchmark and a database of its own on it.
struct Database {
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&&) = delete;
  ~Database();

  std::string privateDir;  // set when the benchmark started the server
  std::unique_ptr<dbtest::Server> server;
  std::unique_ptr<dbtest::TempDatabase> temp;
};

// The server named by the QB_TEST_DB_* variables, or a private one started with scripts/db.sh
// for the run (stopped when the Database goes); a fresh database on it, not yet filled. Throws
// when no server could be had.
Database OpenDatabase();

}  // namespace bench
