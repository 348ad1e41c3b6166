// Running a piece of work inside one database transaction.
//
//   basekit::db::TxManager tm = basekit::db::NewTransactionManager(db);
//   auto r = tm.ReadCommitted(c, [&](const ctx::Context& tc) -> errors::Result<> {
//     return articles.Update(tc, article);  // joins the transaction through tc
//   });
//
// The running transaction (a Tx, begun by the database handle of db.h) travels in the context
// under TxKey; every query made through the database handle with that context joins it. A
// transaction already in the context is joined, never nested.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "basekit/db/scan.h"
#include "basekit/db/value.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"

namespace basekit::db {

namespace detail {
class Conn;
class Pool;
}  // namespace detail

// A transaction bound to one connection; the work of one task uses it, never two at once.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  errors::Result<Rows> Query(std::string_view query, const Args& args);
  errors::Result<Result> Exec(std::string_view query, const Args& args);
  errors::Result<> Commit();
  errors::Result<> Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Conn> conn);
  errors::Result<> Finish(bool commit);

  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Conn> conn_;
};

// The context key of the running transaction; its value is a std::shared_ptr<Tx>.
struct TxKey {};

enum class IsolationLevel { ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  IsolationLevel Isolation = IsolationLevel::RepeatableRead;
  bool ReadOnly = false;
};

// What the transaction manager needs of the database handle.
class TxDB {
 public:
  virtual ~TxDB() = default;
  virtual errors::Result<std::shared_ptr<Tx>> BeginTx(const ctx::Context& c,
                                                      const TxOptions& opts) = 0;
};

using Work = std::function<errors::Result<>(const ctx::Context&)>;

class TxManager {
 public:
  explicit TxManager(std::shared_ptr<TxDB> db) : db_(std::move(db)) {}

  errors::Result<> ReadCommitted(const ctx::Context& c, const Work& work) const;
  errors::Result<> RepeatableRead(const ctx::Context& c, const Work& work) const;
  // Runs the work at serializable up to attempts times, until one attempt succeeds.
  errors::Result<> Serializable(const ctx::Context& c, int attempts, const Work& work) const;

 private:
  errors::Result<> Run(const ctx::Context& c, const TxOptions& opts, const Work& work) const;
  std::shared_ptr<TxDB> db_;
};

TxManager NewTransactionManager(std::shared_ptr<TxDB> db);

}  // namespace basekit::db
