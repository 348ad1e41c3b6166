// The connection pool of the database handle (internal): open and idle limits, lifetime and
// idle time, dead connections replaced before a statement is sent, and connections that failed
// or are still inside a transaction closed rather than kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "basekit/db/conn.h"
#include "basekit/db/dsn.h"
#include "platform/errors/errors.h"

namespace basekit::db::detail {

class Pool {
 public:
  explicit Pool(ConnParams params) : params_(std::move(params)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 0 or less: no limit. The idle limit follows the open limit down.
  void SetMaxOpenConns(int n);
  // 0 or less: keep no idle connection.
  void SetMaxIdleConns(int n);
  // Zero or negative: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  // A connection that was alive when handed out, from the idle ones or newly opened; waits while
  // the open limit is reached.
  std::expected<std::unique_ptr<Conn>, errors::Error> Acquire();
  // Gives a connection back: kept when healthy and within the limits, closed otherwise.
  void Release(std::unique_ptr<Conn> c);
  // Closes the idle connections; connections in use are closed when given back.
  void Close();

  // Open connections right now (in use and idle), for tests and figures.
  [[nodiscard]] int Open() const;

 private:
  bool Expired(const Conn& c, std::chrono::steady_clock::time_point now) const;

  const ConnParams params_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int waiting_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::chrono::nanoseconds maxLifetime_{0};
  std::chrono::nanoseconds maxIdleTime_{0};
  bool closed_ = false;
};

}  // namespace basekit::db::detail
