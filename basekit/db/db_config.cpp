/*
 * Builds the connection settings from closures: a With function captures its argument in an Option
 * that writes one field, and NewConfig runs the Options over a fresh Config. Nothing is checked or
 * defaulted here, so zero and empty values are stored as given. Text is copied out of the closure,
 * so one Option can serve several Configs.
 */
#include "basekit/db/db_config.h"

namespace basekit::db {

Option WithDriver(std::string v) {
  return [v = std::move(v)](Config& c) { c.driver = v; };
}
Option WithUsername(std::string v) {
  return [v = std::move(v)](Config& c) { c.username = v; };
}
Option WithPassword(std::string v) {
  return [v = std::move(v)](Config& c) { c.password = v; };
}
Option WithDatabase(std::string v) {
  return [v = std::move(v)](Config& c) { c.dbname = v; };
}
Option WithHost(std::string v) {
  return [v = std::move(v)](Config& c) { c.host = v; };
}
Option WithPort(std::uint16_t v) {
  return [v](Config& c) { c.port = v; };
}
Option WithMaxOpenConns(std::uint16_t v) {
  return [v](Config& c) { c.maxOpenConns = v; };
}
Option WithMaxIdleConns(std::uint16_t v) {
  return [v](Config& c) { c.maxIdleConns = v; };
}
Option WithMaxOpenConnLifetime(std::chrono::nanoseconds v) {
  return [v](Config& c) { c.maxOpenConnLifetime = v; };
}
Option WithMaxIdleConnLifetime(std::chrono::nanoseconds v) {
  return [v](Config& c) { c.maxIdleConnLifetime = v; };
}

Option WithConnWaitTimeout(std::chrono::nanoseconds v) {
  return [v](Config& c) { c.limits.connWait = v; };
}
Option WithIOTimeout(std::chrono::nanoseconds v) {
  return [v](Config& c) { c.limits.io = v; };
}
Option WithStatementTimeout(std::chrono::nanoseconds v) {
  return [v](Config& c) { c.limits.statement = v; };
}

Config NewConfig(const std::vector<Option>& options) {
  Config c;
  // Calling an Option that holds no function throws std::bad_function_call.
  for (const Option& o : options) o(c);
  return c;
}

}  // namespace basekit::db
