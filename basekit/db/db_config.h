// Connection settings of the database handle, set only through options:
//
//   auto cfg = basekit::db::NewConfig({WithUsername("blog"), WithPassword(pw),
//                                      WithDatabase("quillbook"), WithPort(3307)});
//   auto db = basekit::db::NewDB(cfg);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basekit/db/limits.h"
#include "platform/errors/errors.h"

namespace basekit::db {

class Config;
class DB;
using Option = std::function<void(Config&)>;

class Config {
 public:
  Config() = default;

 private:
  friend Option WithDriver(std::string);
  friend Option WithUsername(std::string);
  friend Option WithPassword(std::string);
  friend Option WithDatabase(std::string);
  friend Option WithHost(std::string);
  friend Option WithPort(std::uint16_t);
  friend Option WithMaxOpenConns(std::uint16_t);
  friend Option WithMaxIdleConns(std::uint16_t);
  friend Option WithMaxOpenConnLifetime(std::chrono::nanoseconds);
  friend Option WithMaxIdleConnLifetime(std::chrono::nanoseconds);
  friend Option WithConnWaitTimeout(std::chrono::nanoseconds);
  friend Option WithIOTimeout(std::chrono::nanoseconds);
  friend Option WithStatementTimeout(std::chrono::nanoseconds);
  friend errors::Result<std::shared_ptr<DB>> NewDB(const Config& cfg);

  std::string driver;
  std::string username;
  std::string password;
  std::string dbname;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t maxOpenConns = 0;
  std::uint16_t maxIdleConns = 0;
  std::optional<std::chrono::nanoseconds> maxOpenConnLifetime;
  std::optional<std::chrono::nanoseconds> maxIdleConnLifetime;
  Limits limits;
};

// Driver name; empty means "mysql".
Option WithDriver(std::string driver);
// User name; required.
Option WithUsername(std::string username);
// Password; required.
Option WithPassword(std::string password);
// Database name; required.
Option WithDatabase(std::string dbname);
// Server host; empty means "localhost".
Option WithHost(std::string host);
// Server port; 0 means 3306.
Option WithPort(std::uint16_t port);
// Limit of open connections; 0 means no limit.
Option WithMaxOpenConns(std::uint16_t n);
// Limit of idle connections kept; 0 keeps the default of 2.
Option WithMaxIdleConns(std::uint16_t n);
// Longest life of a connection; zero or negative means no limit. Present once applied.
Option WithMaxOpenConnLifetime(std::chrono::nanoseconds d);
// Longest idle time of a connection; zero or negative means no limit. Present once applied.
Option WithMaxIdleConnLifetime(std::chrono::nanoseconds d);

// The time limits (see limits.h for each and its default); zero or negative: none.
Option WithConnWaitTimeout(std::chrono::nanoseconds d);
Option WithIOTimeout(std::chrono::nanoseconds d);
Option WithStatementTimeout(std::chrono::nanoseconds d);

// An empty Config with the options applied in order; a later option for a field wins.
Config NewConfig(const std::vector<Option>& options);

}  // namespace basekit::db
