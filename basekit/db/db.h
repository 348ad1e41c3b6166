// The query handle over one connection pool to MariaDB, shared by every store.
//
//   auto db = basekit::db::NewDB(basekit::db::NewConfig({WithUsername(u), WithPassword(p),
//                                                        WithDatabase("quillbook")}));
//   std::vector<models::Tag> tags;
//   (*db)->SelectContext(c, tags, "SELECT id, url, tag FROM tag WHERE id = ?", {id});
//
// Each query operation runs on the transaction that the context carries under TxKey, if any,
// else on a pooled connection. Arguments bind to the "?" placeholders in order. Results are
// read whole before the call returns; records fill by column name (see scan.h).
//
// Every wait is bounded (limits.h): for a connection, for each read and write, for each
// statement on the server. A connection that timed out is closed, never handed on; a
// transaction whose statement timed out is rolled back, and one whose commit got no answer
// fails with ErrCommitOutcomeUnknown. Called on a fiber (a web request), each call to the
// server runs on the pool's threads while the fiber is parked.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "basekit/db/db_config.h"
#include "basekit/db/limits.h"
#include "basekit/db/scan.h"
#include "basekit/db/tx.h"
#include "basekit/db/value.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"

namespace basekit::db {

class DB final : public TxDB {
 public:
  ~DB() override;

  // Appends one record per result row to dest; no rows is no error.
  errors::Result<> SelectContext(const ctx::Context& c, ListDest dest, std::string_view query,
                                 const Args& args = {});
  // Fills dest from the first row; ErrNoRows when there is none.
  errors::Result<> GetContext(const ctx::Context& c, RecordDest dest, std::string_view query,
                              const Args& args = {});
  errors::Result<Result> ExecContext(const ctx::Context& c, std::string_view query,
                                     const Args& args = {});
  // The statement's error is held back until the row is scanned.
  Row QueryRowContext(const ctx::Context& c, std::string_view query, const Args& args = {});
  // Always begins on the pool, never joining a transaction of the context.
  errors::Result<std::shared_ptr<Tx>> BeginTx(const ctx::Context& c,
                                              const TxOptions& opts) override;
  // Checks that the server answers.
  errors::Result<> Ping();
  errors::Result<> Close();

  [[nodiscard]] const std::string& DriverName() const { return driver_; }
  // Open connections (in use and idle) right now.
  [[nodiscard]] int OpenConnections() const;
  // The pool right now: open (in use and idle), idle and waiting callers; waits for a connection
  // since start and those that ran into DB_CONN_WAIT_TIMEOUT; statements run since start (in
  // transactions too) and those that failed, whatever the cause.
  struct PoolFigures {
    int open = 0;
    int idle = 0;
    int waiting = 0;
    std::uint64_t waits = 0;
    std::uint64_t waitTimeouts = 0;
    std::uint64_t statements = 0;
    std::uint64_t statementErrors = 0;
  };
  [[nodiscard]] PoolFigures Figures() const;

 private:
  friend errors::Result<std::shared_ptr<DB>> NewDB(const Config& cfg);
  DB(std::shared_ptr<detail::Pool> pool, std::string driver);

  errors::Result<Rows> Query(const ctx::Context& c, std::string_view query, const Args& args);

  std::shared_ptr<detail::Pool> pool_;
  std::string driver_;
};

// Checks the required settings, applies the defaults, opens the pool and pings the server.
errors::Result<std::shared_ptr<DB>> NewDB(const Config& cfg);

}  // namespace basekit::db
