// The database handle and transactions against the real MariaDB server of the test run.
#include "basekit/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

#include "basekit/db/testing/dbtest.h"
#include "platform/fiber/testing/loop.h"

namespace basekit::db {
namespace {

using namespace std::chrono;

// One row of the item table. Columns pairs column names with member pointers, so a query may list
// its columns in another order. note is optional because its column may be NULL; name is a plain
// string and has no place for one.
struct Item {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  static constexpr auto Columns() {
    return std::make_tuple(std::pair{std::string_view("id"), &Item::id},
                           std::pair{std::string_view("name"), &Item::name},
                           std::pair{std::string_view("note"), &Item::note});
  }
};

// Gives a test a temporary database holding one empty item table, and a handle open on it. Calls
// made with bg_ carry no transaction and go to the pool, which lets a test look from outside at
// what a transaction has done. db_ is declared after tmp_, so the fixture lets go of the handle
// before the database object is destroyed.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_NEED_DB(server);
    server_ = server;
    // The client's own table; the blog's migrations play no part.
    tmp_ = std::make_unique<dbtest::TempDatabase>(server, true, dbtest::Migrations::None);
    // The tests rely on this shape: ids come from the caller and must be unique, a name over 64
    // characters is refused, note has room for a megabyte, and InnoDB makes rollback possible.
    tmp_->Exec(
        "CREATE TABLE item (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR(64) NOT NULL, note "
        "MEDIUMTEXT NULL) ENGINE=InnoDB");
    db_ = tmp_->Open();
  }
  std::int64_t Count() {
    // Starts at -1 so that a failed query is not taken for an empty table: EXPECT_TRUE does not
    // stop the function, and the caller then compares against -1.
    std::int64_t n = -1;
    auto r = db_->QueryRowContext(ctx::Background(), "SELECT COUNT(*) FROM item").Scan(n);
    EXPECT_TRUE(r) << r.error().Message();
    return n;
  }
  dbtest::Server server_;
  std::unique_ptr<dbtest::TempDatabase> tmp_;
  std::shared_ptr<DB> db_;
  const ctx::Context bg_ = ctx::Background();
};

// The password holds characters that commonly separate the parts of a connection string; it must
// reach the server unchanged.
TEST_F(DBTest, PasswordWithSeparatorsConnects) {
  // Accounts belong to the whole server, not to one database, so the name is derived from that of
  // the temporary database, less its first four characters.
  const std::string user = "pw_" + tmp_->Name().substr(4);
  const std::string password = "a:b@c/d@e:f";
  dbtest::AdminExec(server_, "",
                    "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password +
                        "'; GRANT ALL ON `" + tmp_->Name() + "`.* TO '" + user + "'@'127.0.0.1'");
  auto db = NewDB(NewConfig({WithHost(server_.host), WithPort(server_.port), WithUsername(user),
                             WithPassword(password), WithDatabase(tmp_->Name())}));
  // Dropped before the first ASSERT, which would leave the test on failure and the account on the
  // server.
  dbtest::AdminExec(server_, "", "DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_TRUE(db) << db.error().Message();

  auto wrong = NewDB(NewConfig({WithHost(server_.host), WithPort(server_.port), WithUsername(user),
                                WithPassword("not-" + password), WithDatabase(tmp_->Name())}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("DB ping error: "));
  // The refused password is "not-" followed by the real one, so this search would find either of
  // them in the message.
  EXPECT_EQ(wrong.error().Message().find(password), std::string::npos);
}

TEST_F(DBTest, QueriesFillRecordsByColumnName) {
  // Binds numbers, text, a null pointer and a filled optional in one call; the null pointer must
  // arrive as NULL, the optional as its text.
  ASSERT_TRUE(db_->ExecContext(bg_, "INSERT INTO item VALUES (?,?,?),(?,?,?)",
                               {1, "one", nullptr, 2, "два", std::optional<std::string>("n")}));
  std::vector<Item> items;
  // Columns in another order than the record declares them.
  ASSERT_TRUE(db_->SelectContext(bg_, items, "SELECT note, name, id FROM item ORDER BY id"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "one");
  EXPECT_FALSE(items[0].note);
  EXPECT_EQ(items[1].name, "два");
  EXPECT_EQ(items[1].note, "n");

  Item one;
  // Both rows match id > 0. The first is taken and the second is no error.
  ASSERT_TRUE(
      db_->GetContext(bg_, one, "SELECT id, name, note FROM item WHERE id > ? ORDER BY id", {0}));
  EXPECT_EQ(one.id, 1);

  std::vector<Item> none;
  ASSERT_TRUE(db_->SelectContext(bg_, none, "SELECT id, name, note FROM item WHERE id > 9"));
  EXPECT_TRUE(none.empty());
  auto missing = db_->GetContext(bg_, one, "SELECT id, name, note FROM item WHERE id = 9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));
  EXPECT_EQ(missing.error().Message(), "sql: no rows in result set");

  auto res = db_->ExecContext(bg_, "UPDATE item SET note = ? WHERE id >= ?", {"x", 1});
  ASSERT_TRUE(res);
  // Neither note was 'x' before, so the count is 2 whether matched or changed rows are counted.
  EXPECT_EQ(res->RowsAffected, 2u);
}

// The members are chosen so that a server value can fail to fit: 300 and -1 lie outside 0 to 255,
// 2 is no bool, and NULL has no place in a plain string. A result column that the record does not
// declare is an error too, while a declared column that the result lacks is not.
TEST_F(DBTest, ConversionErrorsOfTheClient) {
  struct Narrow {
    std::uint8_t id = 0;
    bool flag = false;
    Time at{};
    std::string name;
    static constexpr auto Columns() {
      return std::make_tuple(std::pair{std::string_view("id"), &Narrow::id},
                             std::pair{std::string_view("flag"), &Narrow::flag},
                             std::pair{std::string_view("at"), &Narrow::at},
                             std::pair{std::string_view("name"), &Narrow::name});
    }
  };
  struct Case {
    std::string query, want;
  } cases[] = {
      {"SELECT 300 AS id", "value out of range"},
      {"SELECT -1 AS id", "value out of range"},
      {"SELECT 2 AS flag", "couldn't convert 2 into type bool"},
      {"SELECT NULL AS name", "converting NULL to string is unsupported"},
      {"SELECT 'x' AS at", "into type *time.Time"},
      {"SELECT 1 AS id, 'x' AS other", "missing destination name other"},
  };
  for (const Case& c : cases) {
    Narrow n;
    auto r = db_->GetContext(bg_, n, c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.query << ": " << r.error().Message();
  }
  // The accepted side of the same limits: 255 is the largest uint8 value. The query leaves out at,
  // which is no error.
  Narrow ok;
  ASSERT_TRUE(db_->GetContext(bg_, ok, "SELECT 255 AS id, 1 AS flag, 'z' AS name"));
  EXPECT_EQ(ok.id, 255);
  EXPECT_TRUE(ok.flag);
}

TEST_F(DBTest, QueryRowHoldsItsErrorUntilScan) {
  Row bad = db_->QueryRowContext(bg_, "SELECT nope FROM item");
  std::int64_t n = 0;
  auto r = bad.Scan(n);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Unknown column"), std::string::npos);
  // The table is empty, so this statement succeeds on the server and the error comes from there
  // being no row to scan.
  auto empty = db_->QueryRowContext(bg_, "SELECT id FROM item").Scan(n);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrNoRows));
}

// Compares the figures before and after a call, so statements that ran earlier on the handle do
// not matter.
TEST_F(DBTest, FiguresCountEveryStatementAndItsFailure) {
  const auto tm = NewTransactionManager(db_);
  // Wraps a statement in a transaction. The work drops the statement's error and reports success,
  // so the transaction goes on to commit. sql is captured by copy because the returned function
  // runs later, when the argument is gone. The expected count of 1 also states that beginning and
  // committing are not counted as statements.
  const auto inTx = [&](const std::string& sql) {
    return [&tm, this, sql] {
      (void)tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> errors::Result<> {
        (void)db_->ExecContext(c, sql);
        return {};
      });
    };
  };
  std::vector<Item> items;
  std::int64_t n = 0;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::uint64_t statements, errors;
  };
  // The order matters: the second case fails because the first has inserted id 1, and the last
  // because the case before it has committed id 2.
  const Case cases[] = {
      {"exec", [&] { (void)db_->ExecContext(bg_, "INSERT INTO item VALUES (1, 'a', NULL)"); }, 1,
       0},
      {"duplicate key",
       [&] { (void)db_->ExecContext(bg_, "INSERT INTO item VALUES (1, 'a', NULL)"); }, 1, 1},
      {"select", [&] { (void)db_->SelectContext(bg_, items, "SELECT id, name, note FROM item"); },
       1, 0},
      // No row is the caller's concern, not a failed statement.
      {"no rows",
       [&] { (void)db_->QueryRowContext(bg_, "SELECT id FROM item WHERE id = 9").Scan(n); }, 1, 0},
      {"unknown column", [&] { (void)db_->QueryRowContext(bg_, "SELECT nope FROM item").Scan(n); },
       1, 1},
      {"in a transaction", inTx("INSERT INTO item VALUES (2, 'b', NULL)"), 1, 0},
      {"failing in a transaction", inTx("INSERT INTO item VALUES (2, 'b', NULL)"), 1, 1},
  };
  for (const Case& tc : cases) {
    const auto before = db_->Figures();
    tc.run();
    const auto after = db_->Figures();
    EXPECT_EQ(after.statements - before.statements, tc.statements) << tc.name;
    EXPECT_EQ(after.statementErrors - before.statementErrors, tc.errors) << tc.name;
  }
}

TEST_F(DBTest, LongTextIsReadWhole) {
  // A megabyte of 'x' with a letter set at every 997th byte: 'a' at 0, 'j' at 997 (997 % 26 = 9),
  // 's' at 1994. The marks let the comparison notice pieces that were swapped or shifted, which
  // plain filler would hide.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = 'a' + i % 26;
  ASSERT_TRUE(db_->ExecContext(bg_, "INSERT INTO item VALUES (1, 'big', ?)", {big}));
  for (int round = 0; round < 2; ++round) {  // the second run meets the grown buffer
    // A new record for each round, so the text of the first cannot pass for the result of the
    // second.
    Item got;
    ASSERT_TRUE(db_->GetContext(bg_, got, "SELECT id, name, note FROM item"));
    EXPECT_EQ(got.note, big);
  }
}

// The error returned by the work decides the outcome. The first transaction inserts row 1 and then
// returns boom, which comes back wrapped in a message yet still found by errors::Is, and the row
// is gone. The second returns success and its row stays.
TEST_F(DBTest, WorkErrorRollsBackAndStaysIdentifiable) {
  const auto tm = NewTransactionManager(db_);
  const errors::Error boom = errors::New("boom");
  auto r = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> errors::Result<> {
    auto ins = db_->ExecContext(c, "INSERT INTO item VALUES (1, 'a', NULL)");
    if (!ins) return std::unexpected(ins.error());
    return std::unexpected(boom);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed executing code inside transaction: boom");
  EXPECT_TRUE(errors::Is(r.error(), boom));
  EXPECT_EQ(Count(), 0);

  ASSERT_TRUE(tm.RepeatableRead(bg_, [&](const ctx::Context& c) -> errors::Result<> {
    auto ins = db_->ExecContext(c, "INSERT INTO item VALUES (2, 'b', NULL)");
    if (!ins) return std::unexpected(ins.error());
    return {};
  }));
  EXPECT_EQ(Count(), 1);
}

// Passing c instead of bg_ to the inner call is what makes it join. The inner work inserts a row
// and fails, but its error neither rolls back nor dooms the transaction: the outer work sees the
// error, returns success, and the row is committed. A caller that wants the rollback must pass the
// inner error on.
TEST_F(DBTest, NestedCallJoinsTheOuterTransaction) {
  const auto tm = NewTransactionManager(db_);
  const errors::Error inner = errors::New("inner");
  std::optional<errors::Error> innerResult;
  auto r = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> errors::Result<> {
    auto ir = tm.ReadCommitted(c, [&](const ctx::Context& c2) -> errors::Result<> {
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's own arguments.
      EXPECT_EQ((*c2.Value<TxKey, std::shared_ptr<Tx>>()),
                (*c.Value<TxKey, std::shared_ptr<Tx>>()));
      auto ins = db_->ExecContext(c2, "INSERT INTO item VALUES (1, 'a', NULL)");
      if (!ins) return std::unexpected(ins.error());
      return std::unexpected(inner);
    });
    // Kept for a check after the transaction, because ASSERT macros return without a value and
    // cannot be used in a lambda that returns a Result.
    if (!ir) innerResult = ir.error();
    // Outside the transaction the insert is not visible yet.
    std::int64_t n = -1;
    // Runs on a second connection while the transaction holds the first, so the pool must allow at
    // least two.
    EXPECT_TRUE(db_->QueryRowContext(bg_, "SELECT COUNT(*) FROM item").Scan(n));
    EXPECT_EQ(n, 0);
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(innerResult);
  EXPECT_TRUE(innerResult->SameAs(inner));  // unwrapped
  EXPECT_EQ(Count(), 1);                    // the outer commit decided
}

TEST_F(DBTest, ExceptionInWorkIsRolledBackAndReported) {
  const auto tm = NewTransactionManager(db_);
  auto r = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> errors::Result<> {
    (void)db_->ExecContext(c, "INSERT INTO item VALUES (1, 'a', NULL)");
    // Thrown after the insert, so that there is something to roll back. The exception does not
    // reach the caller; its text comes back as an error.
    throw std::runtime_error("kaput");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "panic recovered: kaput");
  EXPECT_EQ(Count(), 0);
}

// A plain error made by the work is enough for another attempt; it need not come from the server.
// With a limit of 3 the work runs three times, with 0 or -1 not at all, and in each case the call
// fails with the number as it was passed.
TEST_F(DBTest, SerializableRetriesThenGivesUp) {
  const auto tm = NewTransactionManager(db_);
  for (int attempts : {3, 0, -1}) {
    int runs = 0;
    auto r = tm.Serializable(bg_, attempts, [&](const ctx::Context& c) -> errors::Result<> {
      ++runs;
      EXPECT_TRUE((c.Value<TxKey, std::shared_ptr<Tx>>() != nullptr));
      return std::unexpected(errors::New("conflict"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "serialization error after " + std::to_string(attempts) + " attempts");
    EXPECT_EQ(runs, std::max(attempts, 0));
  }
  int runs = 0;
  // The first run makes runs 1 and fails, the second makes it 2 and succeeds, and the third
  // attempt is not used.
  EXPECT_TRUE(tm.Serializable(bg_, 3, [&](const ctx::Context&) -> errors::Result<> {
    return ++runs < 2 ? errors::Result<>(std::unexpected(errors::New("again")))
                      : errors::Result<>();
  }));
  EXPECT_EQ(runs, 2);
}

// Asks the server itself which level the running transaction has, rather than trusting the options
// that were passed.
TEST_F(DBTest, TransactionsUseTheRequestedIsolationLevel) {
  const auto tm = NewTransactionManager(db_);
  struct Level {
    std::string value;
    static constexpr auto Columns() {
      return std::make_tuple(std::pair{std::string_view("lvl"), &Level::value});
    }
  };
  auto check = [&](const char* want) {
    return [this, want](const ctx::Context& c) -> errors::Result<> {
      Level l;
      // Matches no row, but touching the table makes InnoDB start the transaction, so that it can
      // be listed in INNODB_TRX.
      if (auto r = db_->ExecContext(c, "UPDATE item SET name = 'x' WHERE id = 0"); !r) {
        return std::unexpected(r.error());
      }
      // The server refreshes its transaction table at most every 100 ms.
      std::this_thread::sleep_for(milliseconds(150));
      // Must run with c: CONNECTION_ID() is then the transaction's own connection. On a pooled one
      // the query would look for another connection's transaction.
      auto r =
          db_->GetContext(c, l,
                          "SELECT trx_isolation_level AS lvl FROM information_schema.INNODB_TRX "
                          "WHERE trx_mysql_thread_id = CONNECTION_ID()");
      if (!r) return r;
      EXPECT_EQ(l.value, want);
      return {};
    };
  };
  EXPECT_TRUE(tm.ReadCommitted(bg_, check("READ COMMITTED")));
  EXPECT_TRUE(tm.RepeatableRead(bg_, check("REPEATABLE READ")));
  // One attempt, so an error from the check is reported and not retried.
  EXPECT_TRUE(tm.Serializable(bg_, 1, check("SERIALIZABLE")));
}

// Where the callers of a test run: each on a thread of its own, or each on a fiber of one of a
// few event loops (as a web request does).
struct Where {
  const char* name;
  bool onFibers;
};
// The restart test picks the thread entry by its index 0, so the order matters.
constexpr Where kWhere[] = {{"on threads", false}, {"on fibers", true}};

// Runs body(0) ... body(n - 1) at once, where says, and returns when all have returned.
void RunEach(const Where& where, int n, const std::function<void(int)>& body) {
  if (!where.onFibers) {
    std::vector<std::thread> threads;
    // t is copied because the loop goes on changing it; body can be held by reference because the
    // threads are joined before this function returns.
    for (int t = 0; t < n; ++t) threads.emplace_back([&, t] { body(t); });
    for (auto& t : threads) t.join();
    return;
  }
  // Counts the callers still running. The tasks hold references to it and to body, so the function
  // must not return before wait() does.
  std::latch left(n);
  std::vector<std::unique_ptr<fiber::testing::FnTask>> tasks;
  for (int t = 0; t < n; ++t) {
    tasks.push_back(
        std::make_unique<fiber::testing::FnTask>([&, t] { body(t); }, [&] { left.count_down(); }));
  }
  // Declared after tasks and so destroyed before them: the tasks outlive the loops they were
  // spawned on.
  std::vector<std::unique_ptr<fiber::testing::LoopThread>> loops;
  for (int l = 0; l < 4; ++l) loops.push_back(std::make_unique<fiber::testing::LoopThread>());
  for (int t = 0; t < n; ++t) {
    // Tasks go round the four loops by number, so of 64 callers loop 0 gets 0, 4, 8 and so on, 16
    // in all. The latch needs exactly one count per task, from here or from its callback; a
    // missing one would leave wait() blocked.
    if (loops[static_cast<std::size_t>(t) % loops.size()]->Spawn(*tasks[t])) left.count_down();
  }
  left.wait();
}

TEST_F(DBTest, PoolServesManyCallersWithinItsLimit) {
  for (const Where& where : kWhere) {
    SCOPED_TRACE(where.name);
    // The second pass inserts the same ids again, so the rows of the first must go.
    tmp_->Exec("DELETE FROM item");
    // Far fewer connections than the 64 callers, so callers have to wait for one another.
    auto db = tmp_->Open({WithMaxOpenConns(8), WithMaxIdleConns(8)});
    std::atomic<int> failures{0}, maxOpen{0};
    RunEach(where, 64, [&](int t) {
      for (int i = 0; i < 30; ++i) {
        // Unique as long as a caller makes fewer than 1000 rows: caller 2 at step 5 uses 2005.
        const std::int64_t id = t * 1000 + i;
        if (!db->ExecContext(bg_, "INSERT INTO item VALUES (?, ?, NULL)", {id, "n"})) ++failures;
        Item got;
        if (!db->GetContext(bg_, got, "SELECT id, name, note FROM item WHERE id = ?", {id}) ||
            got.id != id) {
          ++failures;
        }
        int open = db->OpenConnections();
        int seen = maxOpen.load();
        // Raises maxOpen to open without a lock. A failed exchange loads the current value into
        // seen, so the loop ends once the value is stored or another caller has stored one at
        // least as high.
        while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {
        }
      }
    });
    EXPECT_EQ(failures, 0);
    EXPECT_LE(maxOpen, 8);
    EXPECT_EQ(Count(), 64 * 30);
    EXPECT_EQ(db->Figures().waiting, 0);
  }
}

TEST_F(DBTest, PoolKeepsIdleConnectionsWithinLimitsAndLifetimes) {
  auto connectionId = [&](DB& db) {
    std::uint64_t id = 0;
    EXPECT_TRUE(db.QueryRowContext(bg_, "SELECT CONNECTION_ID()").Scan(id));
    return id;
  };
  // Four transactions hold four connections at once; afterwards only the idle limit stays.
  for (auto [idle, want] : {std::pair{0, 2}, std::pair{3, 3}}) {
    auto db =
        idle == 0 ? tmp_->Open() : tmp_->Open({WithMaxIdleConns(static_cast<std::uint16_t>(idle))});
    {
      std::vector<std::shared_ptr<Tx>> held;
      for (int i = 0; i < 4; ++i) held.push_back(*db->BeginTx(bg_, {}));
      EXPECT_EQ(db->OpenConnections(), 4);
      // Committing gives the connections back, and the pool closes those above its idle limit.
      for (auto& tx : held) ASSERT_TRUE(tx->Commit());
    }
    EXPECT_EQ(db->OpenConnections(), want) << idle;
  }

  // An idle time closes a connection left idle longer; a zero lifetime means none.
  auto expiring = tmp_->Open(
      {WithMaxIdleConnLifetime(milliseconds(50)), WithMaxOpenConnLifetime(nanoseconds(0))});
  const auto first = connectionId(*expiring);
  // Expects the same connection again, which holds only if this call follows the first within the
  // 50 ms idle time.
  EXPECT_EQ(connectionId(*expiring), first);
  // Well past the 50 ms limit, so the next call must get a new connection with another id.
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_NE(connectionId(*expiring), first);

  // A connection left inside a transaction is closed, not handed to the next caller.
  auto single = tmp_->Open({WithMaxOpenConns(1)});
  // Sent as a plain statement, not through BeginTx. With a pool of one, keeping this connection
  // would put the insert below into the open transaction, and Count() on the other handle would
  // see 0 rows instead of 1.
  ASSERT_TRUE(single->ExecContext(bg_, "START TRANSACTION"));
  ASSERT_TRUE(single->ExecContext(bg_, "INSERT INTO item VALUES (1, 'a', NULL)"));
  EXPECT_EQ(Count(), 1);  // committed on its own, seen from another connection
}

TEST_F(DBTest, TransactionWhoseConnectionDiesIsNeverHalfCommitted) {
  const auto tm = NewTransactionManager(db_);
  auto r = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> errors::Result<> {
    if (auto ins = db_->ExecContext(c, "INSERT INTO item VALUES (1, 'a', NULL)"); !ins) {
      return std::unexpected(ins.error());
    }
    std::uint64_t id = 0;
    if (auto s = db_->QueryRowContext(c, "SELECT CONNECTION_ID()").Scan(id); !s) return s;
    // The id was read with c, so this kills the transaction's own connection, and the server rolls
    // back the first insert.
    dbtest::AdminExec(server_, "", "KILL CONNECTION " + std::to_string(id));
    // The second half must not land on another connection.
    if (auto ins = db_->ExecContext(c, "INSERT INTO item VALUES (2, 'b', NULL)"); !ins) {
      return std::unexpected(ins.error());
    }
    return {};
  });
  ASSERT_FALSE(r);
  // Either message will do: the work returns an error, and the rollback that follows meets a dead
  // connection and may fail as well.
  EXPECT_TRUE(r.error().Message().starts_with("transaction rollback: ") ||
              r.error().Message().starts_with("failed executing code inside transaction: "))
      << r.error().Message();
  EXPECT_EQ(Count(), 0);
  // The pool goes on with a fresh connection.
  EXPECT_TRUE(db_->ExecContext(bg_, "INSERT INTO item VALUES (3, 'c', NULL)"));
  // Row 3 alone; neither half of the broken transaction is there.
  EXPECT_EQ(Count(), 1);
}

TEST_F(DBTest, PoolRecoversAfterTheServerRestarts) {
  if (server_.script.empty()) GTEST_SKIP() << "QB_TEST_DB_SCRIPT not set";
  // A server of its own: stopping the shared one would break tests running beside this one.
  // Under the git-ignored folder of the tree, like every private server.
  std::string dirTemplate = dbtest::SourcePath(".local");
  ::mkdir(dirTemplate.c_str(), 0700);
  dirTemplate += "/restart-test.XXXXXX";
  // mkdtemp replaces the X characters inside the string itself, so the final path is copied to dir
  // only afterwards.
  ASSERT_NE(::mkdtemp(dirTemplate.data()), nullptr);
  const std::string dir = dirTemplate;
  auto sh = [&](const std::string& cmd) {
    return std::system((server_.script + " " + cmd + " " + dir + " >/dev/null 2>&1").c_str());
  };
  // Stops the server and removes its directory however the test ends.
  struct Cleanup {
    std::function<void()> f;
    // Runs on the early return of a failed ASSERT too. The handle db is declared later and so is
    // released before the server is stopped.
    ~Cleanup() { f(); }
  } cleanup{[&] {
    sh("stop");
    std::system(("rm -rf " + dir).c_str());
  }};
  ASSERT_EQ(sh("start"), 0);
  const std::string env = dbtest::ReadFile(dir + "/env");
  // Cuts the value out of a KEY=value line. With "DB_PORT=3307" at p = 10, the value starts at 10
  // + 7 + 1 = 18, the line ends at e = 22, and the length is 22 - 10 - 7 - 1 = 4. The first match
  // counts, even inside a longer key.
  auto field = [&](const std::string& key) {
    auto p = env.find(key + "=");
    auto e = env.find('\n', p);
    return env.substr(p + key.size() + 1, e - p - key.size() - 1);
  };
  auto db =
      NewDB(NewConfig({WithHost(field("DB_HOST")),
                       WithPort(static_cast<std::uint16_t>(std::stoi(field("DB_PORT")))),
                       WithUsername(field("DB_USER")), WithPassword(field("DB_PASSWORD")),
                       WithDatabase(field("DB_NAME")), WithMaxOpenConns(4), WithMaxIdleConns(4)}));
  ASSERT_TRUE(db) << db.error().Message();
  struct Lang {
    std::string url;
    static constexpr auto Columns() {
      return std::make_tuple(std::pair{std::string_view("url"), &Lang::url});
    }
  };
  auto read = [&] {
    std::vector<Lang> l;
    return (*db)->SelectContext(bg_, l, "SELECT url FROM language ORDER BY id");
  };
  // Fill the pool with idle connections.
  RunEach(kWhere[0], 4, [&](int) { EXPECT_TRUE(read()); });
  ASSERT_EQ(sh("stop"), 0);
  // With the server down, a call must come back with an error.
  EXPECT_FALSE(read());
  EXPECT_FALSE((*db)->Ping());
  ASSERT_EQ(sh("start"), 0);
  // Twice as many reads as the pool may hold connections, so one left dead by the stop would show
  // as a failure.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(read()) << i;
  EXPECT_TRUE((*db)->Ping());

  // Connections left idle across a restart are found closed and replaced before a statement is
  // sent on them, so no caller sees the restart.
  for (const Where& where : kWhere) {
    SCOPED_TRACE(where.name);
    // Fills the pool again for this pass. Unlike above, nothing is called while the server is
    // down, so the pool gets no hint of the restart.
    RunEach(where, 4, [&](int) { EXPECT_TRUE(read()); });
    ASSERT_EQ(sh("stop"), 0);
    ASSERT_EQ(sh("start"), 0);
    RunEach(where, 4, [&](int) {
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(read()) << i;
    });
  }
}

// Runs f on a thread of its own; a statement that never returns ends the test binary rather than
// hanging the run.
void WithinSeconds(int seconds, const std::string& what, const std::function<void()>& f) {
  // Shared by the thread and this function, which polls it ten times a second and so returns soon
  // after f ends.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f, done] {
    f();
    *done = true;
  });
  for (int i = 0; i < seconds * 10 && !*done; ++i) std::this_thread::sleep_for(milliseconds(100));
  if (!*done) {
    std::fprintf(stderr, "%s: no answer within %d s\n", what.c_str(), seconds);
    // Leaves at once without running destructors: joining the stuck thread would block, and
    // destroying it unjoined would call std::terminate.
    std::_Exit(1);
  }
  t.join();
}

// Every shape of statement, each failing with a server error, then each shape succeeding on the
// same connection, outside a transaction and inside one. A statement whose result was announced
// and then replaced by an error (INSERT ... RETURNING that overflows a column) left the client
// waiting for rows on its next run.
TEST_F(DBTest, EveryStatementShapeWorksAfterAServerError) {
  // One connection, so the statements after an error run on the very connection that met it.
  auto db = tmp_->Open({WithMaxOpenConns(1), WithMaxIdleConns(1)});
  // Longer than the 64 characters that name allows.
  const std::string tooLong(100, 'x');
  // Starts above the rows 1 and 2 inserted below and grows with each insert tried, refused or not,
  // so a failure is not a duplicate key.
  std::int64_t nextId = 100;
  struct Shape {
    std::string name;
    // Runs the shape; fail picks arguments that make the server refuse it.
    std::function<errors::Result<>(const ctx::Context&, bool fail)> run;
  };
  // Drops the value of a result and keeps its error, so that the shapes share one return type.
  const auto err = [](auto r) -> errors::Result<> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Shape> shapes = {
      {"exec",
       [&](const ctx::Context& c, bool fail) {
         return err(db->ExecContext(c, "INSERT INTO item (id, name) VALUES (?, ?)",
                                    {nextId++, fail ? tooLong : "exec"}));
       }},
      {"exec with RETURNING",
       [&](const ctx::Context& c, bool fail) {
         return err(db->ExecContext(c, "INSERT INTO item (id, name) VALUES (?, ?) RETURNING id",
                                    {nextId++, fail ? tooLong : "exec returning"}));
       }},
      {"query",
       [&](const ctx::Context& c, bool fail) {
         // More than one row in the subquery is an error found while the rows are made.
         std::vector<Item> items;
         // With 0 the subquery finds rows 1 and 2 at least and is refused. With 1 << 40 it finds
         // none, and the select succeeds with no rows. This is the one shape that inserts nothing.
         return db->SelectContext(
             c, items,
             "SELECT id, name, note FROM item WHERE id = (SELECT id FROM item WHERE id > ?)",
             {fail ? std::int64_t{0} : std::int64_t{1} << 40});
       }},
      {"single-row get",
       [&](const ctx::Context& c, bool fail) {
         Item got;
         return db->GetContext(c, got,
                               "INSERT INTO item (id, name) VALUES (?, ?) RETURNING id, name, note",
                               {nextId++, fail ? tooLong : "get"});
       }},
      {"single-row scan",
       [&](const ctx::Context& c, bool fail) {
         std::int64_t id = 0;
         return db
             ->QueryRowContext(c, "INSERT INTO item (id, name) VALUES (?, ?) RETURNING id",
                               {nextId++, fail ? tooLong : "scan"})
             .Scan(id);
       }},
  };
  // Uses bg_, so it must be called outside a transaction, which would be holding the only
  // connection.
  auto connectionId = [&] {
    std::uint64_t id = 0;
    EXPECT_TRUE(db->QueryRowContext(bg_, "SELECT CONNECTION_ID()").Scan(id));
    return id;
  };
  ASSERT_TRUE(db->ExecContext(bg_, "INSERT INTO item (id, name) VALUES (1, 'a'), (2, 'b')"));
  const std::uint64_t conn = connectionId();
  const auto tm = NewTransactionManager(db);

  for (const auto& failing : shapes) {
    for (const bool inTx : {false, true}) {
      const std::string what = failing.name + (inTx ? " in a transaction" : "");
      SCOPED_TRACE(what);
      const auto rows = Count();
      const auto runAll = [&](const ctx::Context& c) -> errors::Result<> {
        auto r = failing.run(c, true);
        EXPECT_FALSE(r) << "the failing arguments were accepted";
        // Stops here because a successful result has no error to read below.
        if (r) return {};
        // Tells a server error from one made by the client: the numbers expected here, such as
        // 1406 for a value too long, begin with 1.
        EXPECT_NE(r.error().Message().find("Error 1"), std::string::npos) << r.error().Message();
        for (const auto& next : shapes) {
          auto ok = next.run(c, false);
          EXPECT_TRUE(ok) << next.name << ": " << ok.error().Message();
        }
        // Success despite the refused statement, so a transaction commits the rows of the shapes
        // that followed.
        return {};
      };
      WithinSeconds(20, what, [&] {
        if (inTx) {
          auto r = tm.ReadCommitted(bg_, runAll);
          EXPECT_TRUE(r) << r.error().Message();
        } else {
          (void)runAll(bg_);
        }
      });
      // Four of the five shapes insert one row each, and a transaction commits them all.
      EXPECT_EQ(Count(), rows + 4);
      // Put back in step, the connection stayed in the pool rather than being replaced.
      EXPECT_EQ(connectionId(), conn);
    }
  }
}

}  // namespace
}  // namespace basekit::db
