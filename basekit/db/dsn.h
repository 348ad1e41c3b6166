// Reading a MySQL connection string back into connection settings, the way MySQL drivers read
// it: "user:password@tcp(host:port)/dbname?param=value". The user runs up to the first ":",
// the password up to the last "@" before the final "/", so both may hold ":", "@" and "/".
// Errors never quote the string, which holds the password.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace basekit::db {

struct ConnParams {
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 3306;
  std::string dbname;
  // Accepted for the string's sake: DATETIME columns always arrive as points in time.
  bool parseTime = false;
};

errors::Result<ConnParams> ParseDSN(std::string_view dsn);

}  // namespace basekit::db
