/*
 * Routes a statement to the transaction carried in the context, or, when there is none, to a
 * connection from the pool. The reading calls share Query and differ in how they pass on its rows
 * or its error. BeginTx and Ping acquire a connection themselves, so they also carry their own
 * retry loop and must give the connection back or hand it over. NewDB checks the configuration,
 * sets up the pool and lets a DB out once a ping has succeeded.
 */
#include "basekit/db/db.h"

#include "basekit/db/conn.h"
#include "basekit/db/dsn.h"
#include "basekit/db/pool.h"
#include "platform/fiber/fiber.h"

namespace basekit::db {

namespace {

const char* LevelName(IsolationLevel l) {
  switch (l) {
    case IsolationLevel::ReadCommitted:
      return "READ COMMITTED";
    case IsolationLevel::RepeatableRead:
      return "REPEATABLE READ";
    case IsolationLevel::Serializable:
      return "SERIALIZABLE";
  }
  // Reached by a value outside the enumerators, cast from an integer for example.
  return "REPEATABLE READ";
}

const std::shared_ptr<Tx>* TxOf(const ctx::Context& c) {
  return c.Value<TxKey, std::shared_ptr<Tx>>();
}

}  // namespace

DB::DB(std::shared_ptr<detail::Pool> pool, std::string driver)
    : pool_(std::move(pool)), driver_(std::move(driver)) {}

DB::~DB() = default;

errors::Result<Rows> DB::Query(const ctx::Context& c, std::string_view query, const Args& args) {
  // Inside a transaction the statement must run on that transaction's own connection: on another
  // one it would neither see its uncommitted rows nor be rolled back with it.
  if (const auto* tx = TxOf(c)) return (*tx)->Query(query, args);
  return pool_->Counted(pool_->Run([&](detail::Conn& conn) { return conn.Query(query, args); }));
}

errors::Result<> DB::SelectContext(const ctx::Context& c, ListDest dest, std::string_view query,
                                   const Args& args) {
  auto rows = Query(c, query, args);
  // A failed query returns before Fill, so dest is left as the caller passed it.
  if (!rows) return std::unexpected(rows.error());
  return dest.Fill(*rows);
}

errors::Result<> DB::GetContext(const ctx::Context& c, RecordDest dest, std::string_view query,
                                const Args& args) {
  auto rows = Query(c, query, args);
  if (!rows) return std::unexpected(rows.error());
  return dest.Fill(*rows);
}

errors::Result<Result> DB::ExecContext(const ctx::Context& c, std::string_view query,
                                       const Args& args) {
  if (const auto* tx = TxOf(c)) return (*tx)->Exec(query, args);
  return pool_->Counted(pool_->Run([&](detail::Conn& conn) { return conn.Exec(query, args); }));
}

Row DB::QueryRowContext(const ctx::Context& c, std::string_view query, const Args& args) {
  // Nothing is reported here: a failed query travels inside the Row as its error.
  return Row(Query(c, query, args));
}

// Does not look for a transaction in the context, so a call made inside one starts a second,
// independent transaction on another connection.
errors::Result<std::shared_ptr<Tx>> DB::BeginTx(const ctx::Context&, const TxOptions& opts) {
  const std::string level =
      std::string("SET TRANSACTION ISOLATION LEVEL ") + LevelName(opts.Isolation);
  const char* start = opts.ReadOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION";
  // Counts from 0, so a kBadConnRetries of 2 would allow three tries. A failure to acquire a
  // connection is not retried.
  for (int attempt = 0;; ++attempt) {
    auto conn = pool_->Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto r = pool_->Blocking([&]() -> errors::Result<> {
      // Without SESSION or GLOBAL the level holds for the next transaction alone, so it must be
      // sent before the start and on the same connection.
      auto set = (*conn)->Simple(level);
      if (!set) return set;
      return (*conn)->Simple(start);
    });
    // The connection now belongs to the Tx, which also shares ownership of the pool.
    if (r) return std::shared_ptr<Tx>(new Tx(pool_, std::move(*conn)));
    // Nothing of the transaction has run yet, so a dead connection is simply replaced.
    const bool retry = (*conn)->Broken() && !fiber::Refused() && attempt < detail::kBadConnRetries;
    (*conn)->MarkBroken();
    // Marked broken whatever the error was, since the level may already be set and would pass to
    // the next transaction on this connection. Broken() is read before the marking, which would
    // make it true for any error.
    pool_->Release(std::move(*conn));
    if (!retry) return std::unexpected(r.error());
  }
}

errors::Result<> DB::Ping() {
  for (int attempt = 0;; ++attempt) {
    auto conn = pool_->Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto r = pool_->Blocking([&] { return (*conn)->Ping(); });
    // Given back on success and failure alike. Conn::Ping marks a connection that failed as
    // broken, so Release receives it in that state.
    pool_->Release(std::move(*conn));
    if (r || fiber::Refused() || attempt >= detail::kBadConnRetries) return r;
  }
}

errors::Result<> DB::Close() {
  pool_->Close();
  return {};
}

int DB::OpenConnections() const { return pool_->Open(); }

DB::PoolFigures DB::Figures() const {
  // Matched to PoolFigures by position, so the order here must follow its declaration.
  return {pool_->Open(),         pool_->Idle(),       pool_->Waiting(),        pool_->Waits(),
          pool_->WaitTimeouts(), pool_->Statements(), pool_->StatementErrors()};
}

errors::Result<std::shared_ptr<DB>> NewDB(const Config& config) {
  const Config* cfg = &config;
  if (cfg->username.empty()) return std::unexpected(errors::New("empty username"));
  if (cfg->password.empty()) return std::unexpected(errors::New("empty password"));
  if (cfg->dbname.empty()) return std::unexpected(errors::New("empty database name"));

  const std::string driver = cfg->driver.empty() ? "mysql" : cfg->driver;
  const std::string host = cfg->host.empty() ? "localhost" : cfg->host;
  // Port 0 stands for unset. With host and port both left out, the address below becomes
  // tcp(localhost:3306).
  const std::uint16_t port = cfg->port == 0 ? 3306 : cfg->port;

  std::string dsn;
  if (driver == "mysql") {
    dsn = cfg->username + ":" + cfg->password + "@tcp(" + host + ":" + std::to_string(port) + ")/" +
          cfg->dbname + "?parseTime=true";
  } else if (driver == "postgres") {
    dsn = "user=" + cfg->username + " password=" + cfg->password + " dbname=" + cfg->dbname +
          " host=" + host + " port=" + std::to_string(port);
  }

  // Only the MySQL driver is built in.
  if (driver != "mysql") {
    return std::unexpected(
        errors::Wrap("open DB connection error",
                     errors::New("sql: unknown driver \"" + driver + "\" (forgotten import?)")));
  }
  auto params = ParseDSN(dsn);
  if (!params) return std::unexpected(errors::Wrap("open DB connection error", params.error()));

  auto pool = std::make_shared<detail::Pool>(std::move(*params));
  // A count of zero or less leaves the pool's own setting in place, whereas a lifetime is passed
  // on whenever it is set, even to zero.
  if (cfg->maxOpenConns > 0) pool->SetMaxOpenConns(cfg->maxOpenConns);
  if (cfg->maxIdleConns > 0) pool->SetMaxIdleConns(cfg->maxIdleConns);
  if (cfg->maxOpenConnLifetime) pool->SetConnMaxLifetime(*cfg->maxOpenConnLifetime);
  if (cfg->maxIdleConnLifetime) pool->SetConnMaxIdleTime(*cfg->maxIdleConnLifetime);
  // Must come before the ping: a Conn keeps the limits it was opened with, so a connection opened
  // earlier would not get these.
  pool->SetLimits(cfg->limits);

  std::shared_ptr<DB> db(new DB(std::move(pool), driver));
  // A wrong host or password shows up here, at start-up, rather than at the first query.
  if (auto ok = db->Ping(); !ok) return std::unexpected(errors::Wrap("DB ping error", ok.error()));
  return db;
}

}  // namespace basekit::db
