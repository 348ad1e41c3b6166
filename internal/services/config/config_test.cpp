/*
 * Feeds config::FromFile small settings files together with a fake environment and checks the
 * resulting Service or the exact error text. Each table case goes through Load, which writes the
 * text to a temporary file, parses it and deletes the file again. Because the environment comes
 * from a map, variables set on the machine running the tests cannot change a table's outcome. The
 * one test of a missing file calls FromFile directly, since Load creates the file it reads.
 */
#include "internal/services/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

namespace {

using namespace std::chrono_literals;

// One input to FromFile: text is the whole content of the file, env the variables that count as
// set. It stays an aggregate so that cases can be written as {"APP_PORT=8080", {{"APP_PORT",
// "9090"}}}.
struct Fixture {
  std::string text;
  // Looked up by exact name, so keys go in upper case, the form FromFile asks for even when the
  // file spells the key in lower case.
  std::map<std::string, std::string> env;
};

// Returns failures as they are, so the same helper serves the cases that must load and those that
// must not.
errors::Result<config::Service> Load(const Fixture& f) {
  // One file per process and call: ctest runs the cases of this binary in parallel processes.
  static int calls = 0;
  // Process 4242 making its second call gets config_test.4242.2.env: the process id separates
  // parallel processes, the counter separates calls within one.
  const std::string path = ::testing::TempDir() + "config_test." + std::to_string(getpid()) + "." +
                           std::to_string(++calls) + ".env";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before FromFile opens it. A named stream could leave the text in its buffer.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << f.text;
  // Keeps unset (nullopt) apart from set but empty (""); the case in which an empty variable
  // leaves the file's 8080 in place depends on that.
  const auto env = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = f.env.find(name);
    if (it == f.env.end()) return std::nullopt;
    return it->second;
  };
  auto s = config::FromFile(path, env);
  // Runs before the result is looked at, so the file goes away for failed loads too.
  std::remove(path.c_str());
  return s;
}

TEST(Config, Values) {
  struct Case {
    std::string name;
    Fixture fixture;
    // The fixed parameter type lets the cases pass generic lambdas taking const auto&.
    std::function<void(const config::Service&)> check;
  };
  const Case cases[] = {
      {"environment overrides a key the file names",
       {"APP_PORT=8080", {{"APP_PORT", "9090"}}},
       [](const auto& s) { EXPECT_EQ(s.AppPort(), 9090); }},
      {"empty environment value keeps the file's",
       {"APP_PORT=8080", {{"APP_PORT", ""}}},
       [](const auto& s) { EXPECT_EQ(s.AppPort(), 8080); }},
      {"environment of a key the file does not name is never read",
       {"DB_HOST=h", {{"APP_PORT", "9090"}, {"DB_NAME", "x"}}},
       [](const auto& s) {
         // Both variables are set, but the file names only DB_HOST, so the fields stay at zero and
         // empty.
         EXPECT_EQ(s.AppPort(), 0);
         EXPECT_EQ(s.DBName(), "");
       }},
      {"lower-case key in the file is overridden by the upper-case variable",
       {"db_password=file", {{"DB_PASSWORD", "env"}}},
       [](const auto& s) { EXPECT_EQ(s.DBPassword(), "env"); }},
      {"environment value is taken verbatim",
       {"JWT_SECRET_KEY=x", {{"JWT_SECRET_KEY", "a $HOME # b"}}},
       [](const auto& s) { EXPECT_EQ(s.JWTSecretKey(), "a $HOME # b"); }},
      {"integer literals",
       {"DB_PORT=0x0CEA\nAPP_PORT=010\nSMTP_PORT=0b11\nSTATIC_VERSION=1_000", {}},
       [](const auto& s) {
         // Prefixes choose the base: 0x0CEA is 12*256 + 14*16 + 10 = 3306, 010 is octal 8 and 0b11
         // is 3. An underscore may group digits.
         EXPECT_EQ(s.DBPort(), 3306);
         EXPECT_EQ(s.AppPort(), 8);
         EXPECT_EQ(s.SMTPPort(), 3);
         EXPECT_EQ(s.StaticVersion(), 1000);
       }},
      {"durations",
       {"JWT_LIFETIME=24h\nCACHE_DEFAULT_EXPIRATION=0\nCACHE_CLEANUP_INTERVAL=1.5m\n"
        "LOGIN_RATE_LIMITER_EXPIRATION=-1s",
        {}},
       [](const auto& s) {
         // A bare 0 needs no unit, unlike the 3600 that Failures expects to be refused. Fractions
         // work (1.5m is 90s), and a negative duration is kept, not clamped.
         EXPECT_EQ(s.JWTLifeTime(), 24h);
         EXPECT_EQ(s.CacheDefaultDuration(), 0ns);
         EXPECT_EQ(s.CacheCleanupInterval(), 90s);
         EXPECT_EQ(s.LoginRateLimiterExpiration(), -1s);
       }},
      {"empty values of integers, booleans and strings are zero",
       {"APP_PORT=\nLOGGER_STDOUT_ENABLED=\nDB_NAME=", {}},
       [](const auto& s) {
         // Durations are left out on purpose: an empty JWT_LIFETIME is an error, as Failures
         // shows.
         EXPECT_EQ(s.AppPort(), 0);
         EXPECT_FALSE(s.LoggerStdoutEnabled());
         EXPECT_EQ(s.DBName(), "");
       }},
      {"absent keys are zero and unknown keys ignored",
       {"UNKNOWN_KEY=whatever\nOTHER=3600", {}},
       [](const auto& s) {
         EXPECT_EQ(s.AppPort(), 0);
         EXPECT_EQ(s.JWTLifeTime(), 0ns);
         EXPECT_FALSE(s.LoggerEmailEnabled());
         EXPECT_EQ(s.CORSAllowOrigins(), "");
       }},
      {"optional keys left out keep their defaults",
       {"APP_PORT=1", {}},
       [](const auto& s) {
         EXPECT_EQ(s.SiteURL(), "");
         EXPECT_EQ(s.SiteAuthor(), "");
         EXPECT_EQ(s.SiteContact(), "");
         EXPECT_FALSE(s.Compression());
         EXPECT_EQ(s.StaticMaxAge(), 0ns);
         EXPECT_FALSE(s.URLRedirects());
         EXPECT_EQ(s.HTTPIdleSpin(), 0ns);
       }},
      {"checked text keys: normalised, and empty is none",
       {"SITE_URL=HTTPS://Blog.Example/\nSITE_CONTACT=", {}},
       [](const auto& s) {
         // Scheme and host are lower-cased and the root slash is dropped.
         EXPECT_EQ(s.SiteURL(), "https://blog.example");
         EXPECT_EQ(s.SiteContact(), "");
       }},
      {"unquoted value ends at #",
       {"BASIC_AUTH_PASSWORD=abc#def\nJWT_COOKIE=\"a#b\"", {}},
       [](const auto& s) {
         // Without quotes, # cuts the value even with no space before it; inside double quotes it
         // is ordinary text.
         EXPECT_EQ(s.BasicAuthPassword(), "abc");
         EXPECT_EQ(s.JWTCookie(), "a#b");
       }},
      {"level texts are kept unchanged",
       {"LOGGER_STDOUT_LEVEL=warn+2\nLOGGER_EMAIL_LEVEL=bogus\nLOGGER_EMAIL_ENABLED=True", {}},
       [](const auto& s) {
         // Loading does not judge level names, so even "bogus" succeeds and reaches the user of
         // the value.
         EXPECT_EQ(s.LoggerStdoutLevel(), "warn+2");
         EXPECT_EQ(s.LoggerEmailLevel(), "bogus");
         EXPECT_TRUE(s.LoggerEmailEnabled());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Load(c.fixture);
    // Must stop the test, not merely record a failure, because check dereferences the result.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    c.check(*s);
  }
}

// Every key reaches its own field (the table of keys and fields is easy to get crossed).
TEST(Config, EveryKeyFillsItsField) {
  // Numbers differ within the integers and within the durations, and so do the texts, so two such
  // fields swapped in the table would show as wrong values.
  const auto s = Load({R"(APP_PORT=1
CORS_ALLOW_ORIGIN=https://a.example
CORS_ALLOW_METHODS=GET
DB_DRIVER=mysql
DB_HOST=db.local
DB_PORT=2
DB_NAME=blog
DB_USER=writer
DB_PASSWORD=dbpw
DB_MAX_OPEN_CONNS=3
DB_MAX_IDLE_CONNS=4
DB_MAX_OPEN_CONN_LIFETIME=5s
DB_MAX_IDLE_CONN_LIFETIME=6s
CACHE_DEFAULT_EXPIRATION=7s
CACHE_CLEANUP_INTERVAL=8s
SMTP_HOST=mail.local
SMTP_PORT=9
SMTP_USER=from@x
SMTP_PASSWORD=smtppw
JWT_SECRET_KEY=jwtkey
JWT_LIFETIME=10s
JWT_COOKIE=token
BASIC_AUTH_USER=ops
BASIC_AUTH_PASSWORD=opspw
STATIC_VERSION=11
LOGGER_STDOUT_ENABLED=true
LOGGER_STDOUT_LEVEL=DEBUG
LOGGER_EMAIL_ENABLED=1
LOGGER_EMAIL_LEVEL=ERROR
LOGGER_EMAIL_SUBJECT=subj
LOGGER_EMAIL_RECIPIENT=to@x
LOGIN_RATE_LIMITER_MAX_REQUESTS=12
LOGIN_RATE_LIMITER_EXPIRATION=13s
SITE_URL=https://blog.example
SITE_AUTHOR=A. Author
SITE_CONTACT=author@blog.example
COMPRESSION=true
STATIC_MAX_AGE=14s
URL_REDIRECTS=true
HTTP_IDLE_SPIN=150us
)",
                       {}});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->AppPort(), 1);
  EXPECT_EQ(s->CORSAllowOrigins(), "https://a.example");
  EXPECT_EQ(s->CORSAllowMethods(), "GET");
  EXPECT_EQ(s->DBDriver(), "mysql");
  EXPECT_EQ(s->DBHost(), "db.local");
  EXPECT_EQ(s->DBPort(), 2);
  EXPECT_EQ(s->DBName(), "blog");
  EXPECT_EQ(s->DBUser(), "writer");
  EXPECT_EQ(s->DBPassword(), "dbpw");
  EXPECT_EQ(s->DBMaxOpenConns(), 3);
  EXPECT_EQ(s->DBMaxIdleConns(), 4);
  EXPECT_EQ(s->DBMaxOpenConnLifetime(), 5s);
  EXPECT_EQ(s->DBMaxIdleConnLifetime(), 6s);
  EXPECT_EQ(s->CacheDefaultDuration(), 7s);
  EXPECT_EQ(s->CacheCleanupInterval(), 8s);
  EXPECT_EQ(s->SMTPHost(), "mail.local");
  EXPECT_EQ(s->SMTPPort(), 9);
  EXPECT_EQ(s->SMTPUser(), "from@x");
  EXPECT_EQ(s->SMTPPassword(), "smtppw");
  EXPECT_EQ(s->JWTSecretKey(), "jwtkey");
  EXPECT_EQ(s->JWTLifeTime(), 10s);
  EXPECT_EQ(s->JWTCookie(), "token");
  EXPECT_EQ(s->BasicAuthUser(), "ops");
  EXPECT_EQ(s->BasicAuthPassword(), "opspw");
  EXPECT_EQ(s->StaticVersion(), 11);
  EXPECT_TRUE(s->LoggerStdoutEnabled());
  EXPECT_EQ(s->LoggerStdoutLevel(), "DEBUG");
  EXPECT_TRUE(s->LoggerEmailEnabled());
  EXPECT_EQ(s->LoggerEmailLevel(), "ERROR");
  EXPECT_EQ(s->LoggerEmailSubject(), "subj");
  EXPECT_EQ(s->LoggerEmailRecipient(), "to@x");
  EXPECT_EQ(s->LoginRateLimiterMaxRequests(), 12);
  EXPECT_EQ(s->LoginRateLimiterExpiration(), 13s);
  EXPECT_EQ(s->SiteURL(), "https://blog.example");
  EXPECT_EQ(s->SiteAuthor(), "A. Author");
  // A bare mail address gains the mailto: prefix, so the stored text can serve as a link directly.
  EXPECT_EQ(s->SiteContact(), "mailto:author@blog.example");
  EXPECT_TRUE(s->Compression());
  EXPECT_EQ(s->StaticMaxAge(), 14s);
  EXPECT_TRUE(s->URLRedirects());
  EXPECT_EQ(s->HTTPIdleSpin(), 150us);
}

// Messages are compared whole, so rewording an error means updating its case here.
TEST(Config, Failures) {
  struct Case {
    Fixture fixture;
    std::string want;
  };
  // 65536 is one past the 16-bit maximum. In the "http" case the file's 8080 is valid, which shows
  // that the overriding value is the one parsed. The last case puts the bad line second to pin the
  // line number, and its expected message leaves out the value's text.
  const Case cases[] = {
      {{"APP_PORT=65536", {}}, "invalid value of APP_PORT: value out of range (0..65535)"},
      {{"DB_PORT=-1", {}}, "invalid value of DB_PORT: negative number"},
      {{"APP_PORT=8080", {{"APP_PORT", "http"}}}, "invalid value of APP_PORT: invalid syntax"},
      {{"JWT_LIFETIME=3600", {}}, "invalid value of JWT_LIFETIME: missing unit in duration"},
      {{"JWT_LIFETIME=", {}}, "invalid value of JWT_LIFETIME: invalid duration"},
      {{"LOGGER_STDOUT_ENABLED=yes", {}},
       "invalid value of LOGGER_STDOUT_ENABLED: invalid boolean (want true or false, 1 or 0)"},
      {{"SITE_URL=blog.example", {}},
       "invalid value of SITE_URL: must be an absolute http or https URL of the site's root, "
       "such as https://blog.example"},
      {{"SITE_URL=https://blog.example/blog/", {}},
       "invalid value of SITE_URL: must name the site's root: no path, query or fragment"},
      {{"SITE_CONTACT=write to me", {}},
       "invalid value of SITE_CONTACT: must be a mail address or an http or https URL"},
      {{"A=1\nDB_PASSWORD=\"s3cret", {}},
       "line 2: key DB_PASSWORD: unterminated double-quoted value"},
  };
  for (const auto& c : cases) {
    const auto s = Load(c.fixture);
    // These cases have no name, so the expected message identifies the one that loaded
    // unexpectedly.
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(Config, MissingFileGivesSystemReason) {
  const auto s = config::FromFile("/nonexistent/quillbook.env");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "open /nonexistent/quillbook.env: No such file or directory");
}

}  // namespace
