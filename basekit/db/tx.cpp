/*
 * Runs work inside a database transaction and ends it by commit or rollback. A Tx holds one
 * connection until Finish gives it back to the pool; from then on the null conn_ marks it as ended
 * and its calls return ErrTxDone. TxManager::Run begins a Tx, puts it in the context handed to the
 * work, and commits or rolls back by what the work returns. When the context already carries a Tx,
 * the work just runs in it, and ending it is left to the outer Run.
 */
#include "basekit/db/tx.h"

#include <exception>
#include <string>

#include "basekit/db/conn.h"
#include "basekit/db/pool.h"
#include "platform/strfmt/strfmt.h"

namespace basekit::db {

namespace {

const errors::Error ErrTxDone =
    errors::New("sql: transaction has already been committed or rolled back");

}  // namespace

Tx::Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) {
    // Neither committed nor rolled back: closing the connection makes the server roll back.
    conn_->MarkBroken();
    pool_->Release(std::move(conn_));
  }
}

errors::Result<Rows> Tx::Query(std::string_view query, const Args& args) {
  if (!conn_) return std::unexpected(ErrTxDone);
  return pool_->Counted(pool_->Blocking([&] { return conn_->Query(query, args); }));
}

errors::Result<Result> Tx::Exec(std::string_view query, const Args& args) {
  if (!conn_) return std::unexpected(ErrTxDone);
  return pool_->Counted(pool_->Blocking([&] { return conn_->Exec(query, args); }));
}

errors::Result<> Tx::Finish(bool commit) {
  if (!conn_) return std::unexpected(ErrTxDone);
  // Taking the connection out first ends this Tx whatever follows: a second Commit or Rollback,
  // even after a failed one, gets ErrTxDone, and the connection cannot be released twice.
  std::unique_ptr<detail::Conn> conn = std::move(conn_);
  // A connection that failed or timed out cannot roll back; closing it makes the server do so.
  auto r = conn->Broken()
               ? std::unexpected(conn->BadConnection())
               : pool_->Blocking([&] { return commit ? conn->Commit() : conn->Rollback(); });
  // After a failure the state of the transaction on the server is uncertain, so the connection is
  // marked before the pool gets it back.
  if (!r) conn->MarkBroken();
  pool_->Release(std::move(conn));
  return r;
}

errors::Result<> Tx::Commit() { return Finish(true); }
errors::Result<> Tx::Rollback() { return Finish(false); }

errors::Result<> TxManager::Run(const ctx::Context& c, const TxOptions& opts,
                                const Work& work) const {
  // A transaction already running decides for all: join it, whatever the level asked for.
  if (c.Value<TxKey, std::shared_ptr<Tx>>() != nullptr) return work(c);

  auto begun = db_->BeginTx(c, opts);
  if (!begun) return std::unexpected(errors::Wrap("begin transaction", begun.error()));
  std::shared_ptr<Tx> tx = *begun;
  // A copy of this context kept beyond the run still holds the Tx, but an ended one, whose queries
  // fail with ErrTxDone.
  const ctx::Context inner = c.With<TxKey>(tx);

  errors::Result<> result;
  // Exceptions become error results, so work that throws takes the same rollback path below as
  // work that returns an error.
  try {
    result = work(inner);
    if (!result) {
      result =
          std::unexpected(errors::Wrap("failed executing code inside transaction", result.error()));
    }
  } catch (const std::exception& e) {
    result = std::unexpected(errors::New(strfmt::Format("panic recovered: %v", e.what())));
  } catch (...) {
    result = std::unexpected(errors::New("panic recovered: unknown exception"));
  }

  if (!result) {
    // A failed rollback is reported in place of the work's own error.
    if (auto rb = tx->Rollback(); !rb) {
      return std::unexpected(errors::Wrap("transaction rollback", rb.error()));
    }
    return result;
  }
  if (auto cm = tx->Commit(); !cm) {
    return std::unexpected(errors::Wrap("transaction commit", cm.error()));
  }
  return {};
}

errors::Result<> TxManager::ReadCommitted(const ctx::Context& c, const Work& work) const {
  return Run(c, {IsolationLevel::ReadCommitted, false}, work);
}

errors::Result<> TxManager::RepeatableRead(const ctx::Context& c, const Work& work) const {
  return Run(c, {IsolationLevel::RepeatableRead, false}, work);
}

// With attempts at zero or below the loop is skipped: the work never runs and the error is
// returned.
errors::Result<> TxManager::Serializable(const ctx::Context& c, int attempts,
                                         const Work& work) const {
  for (int left = attempts; left > 0; --left) {
    if (Run(c, {IsolationLevel::Serializable, false}, work)) return {};
  }
  return std::unexpected(
      errors::New(strfmt::Format("serialization error after %d attempts", attempts)));
}

TxManager NewTransactionManager(std::shared_ptr<TxDB> db) { return TxManager(std::move(db)); }

}  // namespace basekit::db
