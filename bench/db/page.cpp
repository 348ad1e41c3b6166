/*
 * Fills a test database with articles, tags and translations and runs the five reads of an article
 * page against it over prepared statements. OpenDatabase must come first, then Fill, and only then
 * the connections, because a Conn prepares its statements against the tables on construction. Each
 * run of a statement builds an Args, binds it, executes, stores the result and drains the rows
 * into buffers the Conn allocated once. The ids that Args derives from a URL rely on the order in
 * which Fill numbers the articles.
 */
#include "bench/db/page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

// In the order a page runs them; the first two bind (language, url) and (id), the next (id),
// then (is_active, language) and (language).
const char* const kTexts[kStatements] = {
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active, language FROM article WHERE language = ? AND url = ? LIMIT 1",
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id = ?",
    "SELECT a.id, a.url, a.publish_time, a.title, a.image, a.text, a.preview_text, "
    "a.meta_keywords, a.meta_desc, a.is_active, a.language FROM article_translation t, article a "
    "WHERE t.article_id = ? AND a.id = t.translation_id ORDER BY a.language",
    "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = ? "
    "AND language = ? ORDER BY publish_time DESC",
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id IN (SELECT id FROM article WHERE is_active = true AND language = ?) GROUP BY "
    "t.id",
};

constexpr std::size_t kColumnBytes = 8192;

// The article's id, which the page learns from its first statement.
std::uint64_t IdOf(std::uint8_t lang, const std::string& url) {
  // Mirrors the numbering in Fill: "article-3" gives 3 + 1 = 4 in language 1 and 4 + 20 = 24 in
  // language 2. A change to either side has to be made in both, or the tag and translation reads
  // find the wrong rows.
  return static_cast<std::uint64_t>(std::stoi(url.substr(url.rfind('-') + 1))) + 1 +
         (lang == 2 ? kArticlesPerLanguage : 0);
}

void BindTiny(MYSQL_BIND& b, void* value, bool isUnsigned) {
  b.buffer_type = MYSQL_TYPE_TINY;
  b.buffer = value;
  b.is_unsigned = isUnsigned ? 1 : 0;
}

// Reads the value from a KEY=value line; the key has to be present. For "DB_PORT=3307" followed by
// a newline, p is 0 and e is 12, so four characters are taken from position 8.
std::string Env(const std::string& env, const std::string& key) {
  const auto p = env.find(key + "=");
  const auto e = env.find('\n', p);
  return env.substr(p + key.size() + 1, e - p - key.size() - 1);
}

}  // namespace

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
      // Ids run on across the languages: 1 to 20 for the first, 21 to 40 for the second. The index
      // also serves as the day of January, so more than 31 articles per language would produce
      // invalid dates.
      sql +=
          "INSERT INTO article (id, url, publish_time, title, image, text, preview_text, "
          "meta_keywords, meta_desc, is_active, language) VALUES (" +
          std::to_string(id) + ", '" + ArticleURL(i) + "', '2024-01-" + std::to_string(1 + i) +
          " 10:00:00', 'Заголовок статьи " + std::to_string(i) + "', '/img/" + std::to_string(i) +
          ".png', '" + body +
          "', 'Короткий текст для списка статей', 'c++, linux', 'Описание', 1, " +
          std::to_string(lang) + ");";
      for (int k = 0; k < 3; ++k) {
        // Three different neighbouring tags, wrapping at kTags: article 9 gets 10, 1 and 2. The 20
        // articles of a language together use all ten tags, which kRowsPerPage counts on for the
        // last statement.
        sql += "INSERT INTO article_tag VALUES (" + std::to_string(id) + ", " +
               std::to_string(1 + (id + k) % kTags) + ");";
      }
    }
  }
  // Each article and its namesake in the other language translate each other.
  for (int i = 1; i <= kArticlesPerLanguage; ++i) {
    const int other = i + kArticlesPerLanguage;
    // One row in each direction, such as (4, 24) and (24, 4), so the translation read finds
    // exactly one article from either language.
    sql += "INSERT INTO article_translation (article_id, translation_id) VALUES (" +
           std::to_string(i) + ", " + std::to_string(other) + "), (" + std::to_string(other) +
           ", " + std::to_string(i) + ");";
  }
  tmp.Exec(sql);
}

// Wraps around, so a caller may pass an ever-growing counter: 23 gives "article-3" again.
std::string ArticleURL(long i) { return "article-" + std::to_string(i % kArticlesPerLanguage); }

// The bindings hold pointers to this object's own members, which is why it can't be copied and
// must stay in place until the statement has executed.
Args::Args(int step, std::uint8_t language, const std::string& u)
    : lang(language), url(u), urlLen(url.size()), id(IdOf(language, url)) {
  switch (step) {
    case 0:
      BindTiny(params[0], &lang, true);
      params[1].buffer_type = MYSQL_TYPE_STRING;
      params[1].buffer = url.data();
      params[1].buffer_length = urlLen;
      params[1].length = &urlLen;
      break;
    case 1:
    case 2:
      params[0].buffer_type = MYSQL_TYPE_LONGLONG;
      params[0].buffer = &id;
      params[0].is_unsigned = 1;
      break;
    case 3:
      BindTiny(params[0], &active, false);
      BindTiny(params[1], &lang, true);
      break;
    default:
      BindTiny(params[0], &lang, true);
      break;
  }
}

// Prepares every statement first, because the column counts that size the buffers are known only
// then: 11 + 3 + 11 + 6 + 3 = 34 columns.
Conn::Conn(const dbtest::Server& s, const std::string& db, bool nonblocking) {
  m_ = mysql_init(nullptr);
  // Without this the client library would use a Unix socket when the host is "localhost".
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Set before connecting; the blocking calls below still block as usual.
  if (nonblocking) mysql_optionsv(m_, MYSQL_OPT_NONBLOCK, 0);
  if (!mysql_real_connect(m_, s.host.c_str(), s.adminUser.c_str(), s.adminPassword.c_str(),
                          db.c_str(), s.port, nullptr, 0)) {
    throw std::runtime_error(mysql_error(m_));
  }
  out_.resize(kStatements);
  for (int i = 0; i < kStatements; ++i) {
    st_[i] = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st_[i], kTexts[i], std::strlen(kTexts[i])) != 0) {
      throw std::runtime_error(mysql_stmt_error(st_[i]));
    }
    out_[i].resize(mysql_stmt_field_count(st_[i]));
  }
  std::size_t columns = 0;
  for (const auto& o : out_) columns += o.size();
  // All three vectors get their final size before the loop below takes pointers into them; a later
  // resize could leave the bindings dangling. The buffers take 34 * 8192 bytes, 272 KiB per
  // connection.
  bufs_.resize(columns, std::vector<char>(kColumnBytes));
  lens_.resize(columns);
  nulls_.resize(columns);
  std::size_t col = 0;
  for (int i = 0; i < kStatements; ++i) {
    for (MYSQL_BIND& b : out_[i]) {
      // Every column is fetched as text, the client converting numbers and dates, so one kind of
      // buffer fits them all.
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = bufs_[col].data();
      b.buffer_length = kColumnBytes;
      b.length = &lens_[col];
      b.is_null = &nulls_[col];
      ++col;
    }
    if (mysql_stmt_bind_result(st_[i], out_[i].data()) != 0) {
      throw std::runtime_error(mysql_stmt_error(st_[i]));
    }
  }
}

Conn::~Conn() {
  for (auto* s : st_) {
    if (s != nullptr) mysql_stmt_close(s);
  }
  mysql_close(m_);
}

bool Conn::Bind(int step, Args& a) { return mysql_stmt_bind_param(st_[step], a.params) == 0; }

// Each fetch overwrites the same buffers, since only the number of rows matters. Freeing the
// result leaves the statement ready for its next execution.
int Conn::Drain(int step) {
  int rows = 0;
  while (mysql_stmt_fetch(st_[step]) != MYSQL_NO_DATA) ++rows;
  mysql_stmt_free_result(st_[step]);
  return rows;
}

int Conn::Run(int step, std::uint8_t lang, const std::string& url) {
  Args a(step, lang, url);
  if (!Bind(step, a) || mysql_stmt_execute(st_[step]) != 0 ||
      mysql_stmt_store_result(st_[step]) != 0) {
    return -1;
  }
  return Drain(step);
}

// Stops at the first failed statement and drops the rows counted so far, so a failure can't be
// mistaken for the full 1 + 3 + 1 + 20 + 10 = 35.
int Conn::Page(std::uint8_t lang, const std::string& url) {
  int rows = 0;
  for (int step = 0; step < kStatements; ++step) {
    const int n = Run(step, lang, url);
    if (n < 0) return -1;
    rows += n;
  }
  return rows;
}

// Exchanging leaves the source's privateDir empty for certain, so its destructor doesn't stop the
// server that the new object now owns.
Database::Database(Database&& o) noexcept
    : privateDir(std::exchange(o.privateDir, {})),
      server(std::move(o.server)),
      temp(std::move(o.temp)) {}

// The temporary database goes first, while its server still runs. An empty privateDir means the
// server came from the environment and is left alone.
Database::~Database() {
  temp.reset();
  if (privateDir.empty()) return;
  std::system((std::string(QB_SOURCE_DIR) + "/scripts/db.sh stop " + privateDir).c_str());
  std::system(("rm -rf " + privateDir).c_str());
}

Database OpenDatabase() {
  Database d;
  if (auto s = dbtest::FromEnv()) {
    d.server = std::make_unique<dbtest::Server>(*s);
  } else {
    std::string dir = std::string(QB_SOURCE_DIR) + "/.local";
    ::mkdir(dir.c_str(), 0700);
    dir += "/db-bench.XXXXXX";
    // Replaces the X characters in place, so dir names the new directory from here on.
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp " + dir);
    // Recorded before the start, so that if anything below throws, the destructor of d still stops
    // the server and removes the directory.
    d.privateDir = dir;
    const std::string script = std::string(QB_SOURCE_DIR) + "/scripts/db.sh";
    if (std::system((script + " start " + dir + " >/dev/null").c_str()) != 0) {
      throw std::runtime_error("scripts/db.sh start failed");
    }
    const std::string env = dbtest::ReadFile(dir + "/env");
    d.server = std::make_unique<dbtest::Server>(
        dbtest::Server{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(Env(env, "DB_PORT"))),
                       Env(env, "DB_USER"), Env(env, "DB_PASSWORD"), Env(env, "DB_NAME"),
                       Env(env, "DB_ADMIN_USER"), Env(env, "DB_ADMIN_PASSWORD"), script});
  }
  d.temp = std::make_unique<dbtest::TempDatabase>(*d.server);
  return d;
}

}  // namespace bench
