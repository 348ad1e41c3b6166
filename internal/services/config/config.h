// The process's settings, read once at start-up from an env-format file overlaid by the
// environment, and read-only afterwards (so read without locks).
//
//   auto cfg = config::Init();   // -config <path>, default "./.env"
//   cfg->AppPort();
//
// The first block of keys has no defaults here: an absent key leaves its field at the zero value
// (empty text, 0, false, zero duration) and the user of a value decides what zero means. Keys
// of the optional block carry their default as the member's initializer, which an absent key
// keeps, so settings files written before a key existed go on working.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <utility>

#include "platform/envfile/envfile.h"
#include "platform/errors/errors.h"
#include "platform/netaddr/netaddr.h"

namespace config {

// Text settings whose form is checked when the file is read; empty when absent.
struct SiteOrigin {  // an http or https root URL, normalised (weburl::ParseOrigin)
  std::string text;
};
struct ContactLink {  // a mailto: link or an http or https URL (weburl::ParseContact)
  std::string text;
};

class Service {
 public:
  [[nodiscard]] std::uint16_t AppPort() const { return appPort; }
  [[nodiscard]] const std::string& CORSAllowOrigins() const { return corsAllowOrigins; }
  [[nodiscard]] const std::string& CORSAllowMethods() const { return corsAllowMethods; }
  [[nodiscard]] const std::string& DBDriver() const { return dbDriver; }
  [[nodiscard]] const std::string& DBHost() const { return dbHost; }
  [[nodiscard]] std::uint16_t DBPort() const { return dbPort; }
  [[nodiscard]] const std::string& DBName() const { return dbName; }
  [[nodiscard]] const std::string& DBUser() const { return dbUser; }
  [[nodiscard]] const std::string& DBPassword() const { return dbPassword; }
  [[nodiscard]] std::uint16_t DBMaxOpenConns() const { return dbMaxOpenConns; }
  [[nodiscard]] std::uint16_t DBMaxIdleConns() const { return dbMaxIdleConns; }
  [[nodiscard]] std::chrono::nanoseconds DBMaxOpenConnLifetime() const {
    return dbMaxOpenConnLifetime;
  }
  [[nodiscard]] std::chrono::nanoseconds DBMaxIdleConnLifetime() const {
    return dbMaxIdleConnLifetime;
  }
  [[nodiscard]] std::chrono::nanoseconds CacheDefaultDuration() const {
    return cacheDefaultDuration;
  }
  [[nodiscard]] std::chrono::nanoseconds CacheCleanupInterval() const {
    return cacheCleanupInterval;
  }
  [[nodiscard]] const std::string& SMTPHost() const { return smtpHost; }
  [[nodiscard]] std::uint16_t SMTPPort() const { return smtpPort; }
  [[nodiscard]] const std::string& SMTPUser() const { return smtpUser; }
  [[nodiscard]] const std::string& SMTPPassword() const { return smtpPassword; }
  [[nodiscard]] const std::string& JWTSecretKey() const { return jwtSecretKey; }
  [[nodiscard]] std::chrono::nanoseconds JWTLifeTime() const { return jwtLifeTime; }
  [[nodiscard]] const std::string& JWTCookie() const { return jwtCookie; }
  [[nodiscard]] const std::string& BasicAuthUser() const { return basicAuthUser; }
  [[nodiscard]] const std::string& BasicAuthPassword() const { return basicAuthPassword; }
  [[nodiscard]] std::uint16_t StaticVersion() const { return staticVersion; }
  [[nodiscard]] bool LoggerStdoutEnabled() const { return loggerStdoutEnabled; }
  [[nodiscard]] const std::string& LoggerStdoutLevel() const { return loggerStdoutLevel; }
  [[nodiscard]] bool LoggerEmailEnabled() const { return loggerEmailEnabled; }
  [[nodiscard]] const std::string& LoggerEmailLevel() const { return loggerEmailLevel; }
  [[nodiscard]] const std::string& LoggerEmailSubject() const { return loggerEmailSubject; }
  [[nodiscard]] const std::string& LoggerEmailRecipient() const { return loggerEmailRecipient; }
  [[nodiscard]] std::uint16_t LoginRateLimiterMaxRequests() const {
    return loginRateLimiterMaxRequests;
  }
  [[nodiscard]] std::chrono::nanoseconds LoginRateLimiterExpiration() const {
    return loginRateLimiterExpiration;
  }
  // Caps on what one request may carry (0: the default).
  [[nodiscard]] std::uint16_t HTTPMaxFormFields() const { return httpMaxFormFields; }
  [[nodiscard]] std::uint16_t HTTPMaxFormParts() const { return httpMaxFormParts; }
  [[nodiscard]] std::uint16_t HTTPMaxQueryParams() const { return httpMaxQueryParams; }
  [[nodiscard]] std::uint16_t HTTPMaxCookies() const { return httpMaxCookies; }
  // Failed basic-auth attempts allowed per client address and window (0: no limit).
  [[nodiscard]] std::uint16_t MetricsAuthMaxFailures() const { return metricsAuthMaxFailures; }
  [[nodiscard]] std::chrono::nanoseconds MetricsAuthWindow() const { return metricsAuthWindow; }
  // Memory for request bodies across all connections, in MiB, and the connections one client
  // address may keep open (0: the default).
  [[nodiscard]] std::uint16_t HTTPBodyBudgetMiB() const { return httpBodyBudgetMiB; }
  [[nodiscard]] std::uint16_t HTTPMaxConnsPerAddress() const { return httpMaxConnsPerAddress; }
  // Proxies whose X-Forwarded-For names the client; empty: none.
  [[nodiscard]] const netaddr::Set& TrustedProxies() const { return trustedProxies; }
  // The search index's directory (empty: in memory) and the results pages kept (0: none).
  [[nodiscard]] const std::string& SearchIndexDir() const { return searchIndexDir; }
  [[nodiscard]] std::uint16_t SearchCacheEntries() const { return searchCacheEntries; }

  // ---- optional keys ----
  // The public base URL of absolute links, "scheme://host[:port]"; empty: none set.
  [[nodiscard]] const std::string& SiteURL() const { return siteURL.text; }
  // The author's name and a contact link for the footer, feeds and article data; empty: none.
  [[nodiscard]] const std::string& SiteAuthor() const { return siteAuthor; }
  [[nodiscard]] const std::string& SiteContact() const { return siteContact.text; }
  // gzip and brotli for text answers that clients accept.
  [[nodiscard]] bool Compression() const { return compression; }
  // max-age of versioned static URLs; zero or less: no Cache-Control header.
  [[nodiscard]] std::chrono::nanoseconds StaticMaxAge() const { return staticMaxAge; }
  // How often the change feed is read; zero or less: the feed is off (nothing written or read).
  [[nodiscard]] std::chrono::nanoseconds ChangePollInterval() const { return changePollInterval; }
  // One JSON line per request on standard output.
  [[nodiscard]] bool AccessLogEnabled() const { return accessLogEnabled; }
  // How long an I/O thread out of work may look for more before it sleeps; zero or less: it
  // sleeps at once.
  [[nodiscard]] std::chrono::nanoseconds HTTPIdleSpin() const { return httpIdleSpin; }
  // Old URLs of renamed articles and tags answer 301 to the current ones (with their migration).
  [[nodiscard]] bool URLRedirects() const { return urlRedirects; }
  // Time limits of every database wait: for a pool connection, each read and write, each
  // statement on the server. Zero or less takes the default.
  [[nodiscard]] std::chrono::nanoseconds DBConnWaitTimeout() const {
    return OrDefault(dbConnWaitTimeout, kDefaultDBConnWaitTimeout);
  }
  [[nodiscard]] std::chrono::nanoseconds DBIOTimeout() const {
    return OrDefault(dbIOTimeout, kDefaultDBIOTimeout);
  }
  [[nodiscard]] std::chrono::nanoseconds DBStatementTimeout() const {
    return OrDefault(dbStatementTimeout, kDefaultDBStatementTimeout);
  }
  // Requests that may wait (on the database, bcrypt, mail) at once; 0 takes the default.
  [[nodiscard]] std::uint16_t MaxWaitingRequests() const {
    return maxWaitingRequests != 0 ? maxWaitingRequests : kDefaultMaxWaitingRequests;
  }
  // How long a stop by SIGTERM or SIGINT lets requests in flight finish; zero or less: none, the
  // process ends at once.
  [[nodiscard]] std::chrono::nanoseconds ShutdownTimeout() const { return shutdownTimeout; }

 private:
  template <class T>
  struct Field {
    std::string_view key;
    T Service::*member;
  };
  // Spelled out for clang 16, which does not deduce aggregate templates.
  template <class T>
  Field(std::string_view, T Service::*) -> Field<T>;
  // Key -> field, in field order.
  static constexpr auto Fields() {
    return std::tuple{
        Field{"APP_PORT", &Service::appPort},
        Field{"CORS_ALLOW_ORIGIN", &Service::corsAllowOrigins},
        Field{"CORS_ALLOW_METHODS", &Service::corsAllowMethods},
        Field{"DB_DRIVER", &Service::dbDriver},
        Field{"DB_HOST", &Service::dbHost},
        Field{"DB_PORT", &Service::dbPort},
        Field{"DB_NAME", &Service::dbName},
        Field{"DB_USER", &Service::dbUser},
        Field{"DB_PASSWORD", &Service::dbPassword},
        Field{"DB_MAX_OPEN_CONNS", &Service::dbMaxOpenConns},
        Field{"DB_MAX_IDLE_CONNS", &Service::dbMaxIdleConns},
        Field{"DB_MAX_OPEN_CONN_LIFETIME", &Service::dbMaxOpenConnLifetime},
        Field{"DB_MAX_IDLE_CONN_LIFETIME", &Service::dbMaxIdleConnLifetime},
        Field{"CACHE_DEFAULT_EXPIRATION", &Service::cacheDefaultDuration},
        Field{"CACHE_CLEANUP_INTERVAL", &Service::cacheCleanupInterval},
        Field{"SMTP_HOST", &Service::smtpHost},
        Field{"SMTP_PORT", &Service::smtpPort},
        Field{"SMTP_USER", &Service::smtpUser},
        Field{"SMTP_PASSWORD", &Service::smtpPassword},
        Field{"JWT_SECRET_KEY", &Service::jwtSecretKey},
        Field{"JWT_LIFETIME", &Service::jwtLifeTime},
        Field{"JWT_COOKIE", &Service::jwtCookie},
        Field{"BASIC_AUTH_USER", &Service::basicAuthUser},
        Field{"BASIC_AUTH_PASSWORD", &Service::basicAuthPassword},
        Field{"STATIC_VERSION", &Service::staticVersion},
        Field{"LOGGER_STDOUT_ENABLED", &Service::loggerStdoutEnabled},
        Field{"LOGGER_STDOUT_LEVEL", &Service::loggerStdoutLevel},
        Field{"LOGGER_EMAIL_ENABLED", &Service::loggerEmailEnabled},
        Field{"LOGGER_EMAIL_LEVEL", &Service::loggerEmailLevel},
        Field{"LOGGER_EMAIL_SUBJECT", &Service::loggerEmailSubject},
        Field{"LOGGER_EMAIL_RECIPIENT", &Service::loggerEmailRecipient},
        Field{"LOGIN_RATE_LIMITER_MAX_REQUESTS", &Service::loginRateLimiterMaxRequests},
        Field{"LOGIN_RATE_LIMITER_EXPIRATION", &Service::loginRateLimiterExpiration},
        // ---- optional keys (absent: the member's initializer) ----
        Field{"HTTP_MAX_FORM_FIELDS", &Service::httpMaxFormFields},
        Field{"HTTP_MAX_FORM_PARTS", &Service::httpMaxFormParts},
        Field{"HTTP_MAX_QUERY_PARAMS", &Service::httpMaxQueryParams},
        Field{"HTTP_MAX_COOKIES", &Service::httpMaxCookies},
        Field{"SEARCH_INDEX_DIR", &Service::searchIndexDir},
        Field{"SEARCH_CACHE_ENTRIES", &Service::searchCacheEntries},
        Field{"SITE_URL", &Service::siteURL},
        Field{"SITE_AUTHOR", &Service::siteAuthor},
        Field{"SITE_CONTACT", &Service::siteContact},
        Field{"COMPRESSION", &Service::compression},
        Field{"STATIC_MAX_AGE", &Service::staticMaxAge},
        Field{"TRUSTED_PROXIES", &Service::trustedProxies},
        Field{"HTTP_BODY_BUDGET_MIB", &Service::httpBodyBudgetMiB},
        Field{"HTTP_MAX_CONNS_PER_ADDRESS", &Service::httpMaxConnsPerAddress},
        Field{"METRICS_AUTH_MAX_FAILURES", &Service::metricsAuthMaxFailures},
        Field{"METRICS_AUTH_WINDOW", &Service::metricsAuthWindow},
        Field{"CHANGE_POLL_INTERVAL", &Service::changePollInterval},
        Field{"ACCESS_LOG_ENABLED", &Service::accessLogEnabled},
        Field{"HTTP_IDLE_SPIN", &Service::httpIdleSpin},
        Field{"DB_CONN_WAIT_TIMEOUT", &Service::dbConnWaitTimeout},
        Field{"DB_IO_TIMEOUT", &Service::dbIOTimeout},
        Field{"DB_STATEMENT_TIMEOUT", &Service::dbStatementTimeout},
        Field{"MAX_WAITING_REQUESTS", &Service::maxWaitingRequests},
        Field{"SHUTDOWN_TIMEOUT", &Service::shutdownTimeout},
        Field{"URL_REDIRECTS", &Service::urlRedirects},
    };
  }

  friend errors::Result<Service> FromFile(const std::string& path, const envfile::Lookup& env);

  std::uint16_t appPort = 0;
  std::string corsAllowOrigins;
  std::string corsAllowMethods;
  std::string dbDriver;
  std::string dbHost;
  std::uint16_t dbPort = 0;
  std::string dbName;
  std::string dbUser;
  std::string dbPassword;
  std::uint16_t dbMaxOpenConns = 0;
  std::uint16_t dbMaxIdleConns = 0;
  std::chrono::nanoseconds dbMaxOpenConnLifetime{};
  std::chrono::nanoseconds dbMaxIdleConnLifetime{};
  std::chrono::nanoseconds cacheDefaultDuration{};
  std::chrono::nanoseconds cacheCleanupInterval{};
  std::string smtpHost;
  std::uint16_t smtpPort = 0;
  std::string smtpUser;
  std::string smtpPassword;
  std::string jwtSecretKey;
  std::chrono::nanoseconds jwtLifeTime{};
  std::string jwtCookie;
  std::string basicAuthUser;
  std::string basicAuthPassword;
  std::uint16_t staticVersion = 0;
  bool loggerStdoutEnabled = false;
  std::string loggerStdoutLevel;
  bool loggerEmailEnabled = false;
  std::string loggerEmailLevel;
  std::string loggerEmailSubject;
  std::string loggerEmailRecipient;
  std::uint16_t loginRateLimiterMaxRequests = 0;
  std::chrono::nanoseconds loginRateLimiterExpiration{};

  // ---- optional keys, with their defaults ----
  std::uint16_t httpMaxFormFields = 10000;
  std::uint16_t httpMaxFormParts = 10000;
  std::uint16_t httpMaxQueryParams = 1000;
  std::uint16_t httpMaxCookies = 300;
  std::string searchIndexDir;  // empty: the search index lives in memory
  std::uint16_t searchCacheEntries = 1000;
  SiteOrigin siteURL;
  std::string siteAuthor;
  ContactLink siteContact;
  bool compression = false;
  std::chrono::nanoseconds staticMaxAge{};
  netaddr::Set trustedProxies;
  std::uint16_t httpBodyBudgetMiB = 256;
  std::uint16_t httpMaxConnsPerAddress = 1000;
  std::uint16_t metricsAuthMaxFailures = 30;
  std::chrono::nanoseconds metricsAuthWindow = std::chrono::seconds(60);
  std::chrono::nanoseconds changePollInterval{};
  bool accessLogEnabled = false;
  std::chrono::nanoseconds httpIdleSpin{};
  static constexpr std::chrono::nanoseconds kDefaultDBConnWaitTimeout = std::chrono::seconds(2);
  static constexpr std::chrono::nanoseconds kDefaultDBIOTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::nanoseconds kDefaultDBStatementTimeout = std::chrono::seconds(5);
  static constexpr std::uint16_t kDefaultMaxWaitingRequests = 1024;
  std::chrono::nanoseconds dbConnWaitTimeout = kDefaultDBConnWaitTimeout;
  std::chrono::nanoseconds dbIOTimeout = kDefaultDBIOTimeout;
  std::chrono::nanoseconds dbStatementTimeout = kDefaultDBStatementTimeout;
  std::uint16_t maxWaitingRequests = kDefaultMaxWaitingRequests;
  std::chrono::nanoseconds shutdownTimeout{};
  bool urlRedirects = false;

  static constexpr std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v,
                                                      std::chrono::nanoseconds fallback) {
    return v.count() > 0 ? v : fallback;
  }
};

// Reads the settings file named by the -config option ("./.env" when the option is absent or
// empty) with the process environment. A malformed command line ends the process with the usage
// text (status 2; status 0 for -h and -help).
errors::Result<Service> Init();

// Reads the settings file at path. For every key the file names, env's value of that key (in
// upper case) replaces the file's when it is set and not empty; keys the file does not name are
// never looked up. Errors name the line or the key and the reason, never a value.
errors::Result<Service> FromFile(const std::string& path,
                                 const envfile::Lookup& env = envfile::Getenv);

}  // namespace config
