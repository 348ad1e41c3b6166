// The time limits of the database handle against the real MariaDB: a table locked by another
// session, a server of the test's own paused with SIGSTOP, and every connection of a pool in
// use. Each limit trips with its own error within its time, a transaction cut short leaves its
// rows as before or as committed, and the pool serves again once the server answers.
#include "basekit/db/limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "basekit/db/db.h"
#include "basekit/db/testing/dbtest.h"
#include "platform/fiber/testing/loop.h"

namespace basekit::db {
namespace {

using namespace std::chrono;
using Clock = steady_clock;
using Work = errors::Result<>;

// Runs fn on a fiber (as a web request does) or on the calling thread; returns how long it took.
template <class F>
nanoseconds Timed(bool on_fiber, F fn) {
  const auto start = Clock::now();
  if (!on_fiber) {
    fn();
  } else {
    fiber::testing::LoopThread loop;
    std::promise<void> done;
    fiber::testing::FnTask task(fn, [&] { done.set_value(); });
    if (loop.Spawn(task)) done.set_value();
    done.get_future().get();
  }
  return Clock::now() - start;
}

std::int64_t Count(DB& db, const std::string& table) {
  std::int64_t n = -1;
  auto r = db.QueryRowContext(ctx::Background(), "SELECT COUNT(*) FROM " + table).Scan(n);
  EXPECT_TRUE(r) << r.error().Message();
  return n;
}

std::uint64_t ConnectionId(DB& db) {
  std::uint64_t id = 0;
  EXPECT_TRUE(db.QueryRowContext(ctx::Background(), "SELECT CONNECTION_ID()").Scan(id));
  return id;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_NEED_DB(server);
    server_ = server;
    tmp_ = std::make_unique<dbtest::TempDatabase>(server);
    tmp_->Exec(
        "CREATE TABLE item (id BIGINT NOT NULL PRIMARY KEY) ENGINE=InnoDB;"
        "CREATE TABLE other (id BIGINT NOT NULL PRIMARY KEY) ENGINE=InnoDB");
  }
  dbtest::Server server_;
  std::unique_ptr<dbtest::TempDatabase> tmp_;
  const ctx::Context bg_ = ctx::Background();
};

struct Where {
  const char* name;
  bool on_fiber;
};
constexpr Where kWhere[] = {{"on a thread", false}, {"on a fiber", true}};

TEST_F(LimitsTest, WaitingForAConnectionEndsAtItsLimitAndThePoolServesAgain) {
  for (const Where& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto db = tmp_->Open({WithMaxOpenConns(1), WithConnWaitTimeout(milliseconds(400))});
    // The only connection is taken by a transaction.
    auto tx = db->BeginTx(bg_, {});
    ASSERT_TRUE(tx);
    errors::Result<Result> r;
    const auto took =
        Timed(where.on_fiber, [&] { r = db->ExecContext(bg_, "INSERT INTO item VALUES (1)"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrConnWaitTimeout)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("DB_CONN_WAIT_TIMEOUT"), std::string::npos);
    EXPECT_GE(took, milliseconds(390));
    EXPECT_LT(took, seconds(3));
    EXPECT_EQ(db->Figures().waitTimeouts, 1u);

    // A connection given back within the limit goes to the waiter.
    std::promise<void> waiting;
    auto later = std::async(std::launch::async, [&] {
      waiting.set_value();
      errors::Result<Result> got;
      Timed(where.on_fiber, [&] { got = db->ExecContext(bg_, "INSERT INTO item VALUES (2)"); });
      return got;
    });
    waiting.get_future().get();
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE((*tx)->Commit());
    auto got = later.get();
    EXPECT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Count(*db, "item"), 1);
    tmp_->Exec("DELETE FROM item");
  }
}

TEST_F(LimitsTest, AWaitingFiberLeavesItsThreadToOthers) {
  auto db = tmp_->Open({WithMaxOpenConns(1), WithConnWaitTimeout(seconds(5))});
  auto tx = db->BeginTx(bg_, {});
  ASSERT_TRUE(tx);
  fiber::testing::LoopThread loop;
  std::promise<void> done;
  errors::Result<Result> r;
  fiber::testing::FnTask waiter([&] { r = db->ExecContext(bg_, "INSERT INTO item VALUES (1)"); },
                                [&] { done.set_value(); });
  EXPECT_FALSE(loop.Spawn(waiter));
  bool ran = false;
  fiber::testing::FnTask other([&] { ran = true; });
  EXPECT_TRUE(loop.Spawn(other));
  EXPECT_TRUE(ran);
  EXPECT_EQ(db->Figures().waiting, 1);
  ASSERT_TRUE((*tx)->Commit());
  done.get_future().get();
  EXPECT_TRUE(r) << r.error().Message();
}

// A session of the admin login that holds `item` locked for writing until it is destroyed.
class TableLock {
 public:
  explicit TableLock(const dbtest::TempDatabase& tmp) : db_(tmp.Open()) {
    auto tx = db_->BeginTx(ctx::Background(), {});
    if (tx && (*tx)->Exec("LOCK TABLES item WRITE", {})) tx_ = *tx;
  }
  ~TableLock() {
    if (tx_) {
      (void)tx_->Exec("UNLOCK TABLES", {});
      (void)tx_->Rollback();
    }
  }
  [[nodiscard]] bool Held() const { return tx_ != nullptr; }

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<Tx> tx_;
};

TEST_F(LimitsTest, AStatementWaitingForALockedTableEndsAtTheStatementLimit) {
  for (const Where& where : kWhere) {
    SCOPED_TRACE(where.name);
    auto db = tmp_->Open({WithStatementTimeout(milliseconds(600)), WithMaxIdleConns(4)});
    const std::uint64_t before = ConnectionId(*db);
    auto lock = std::make_unique<TableLock>(*tmp_);
    ASSERT_TRUE(lock->Held());

    errors::Result<> read;
    const auto took = Timed(where.on_fiber, [&] {
      std::vector<std::int64_t> ids;
      auto rows = db->QueryRowContext(bg_, "SELECT COUNT(*) FROM item");
      std::int64_t n = 0;
      read = rows.Scan(n);
    });
    ASSERT_FALSE(read);
    EXPECT_TRUE(errors::Is(read.error(), ErrStatementTimeout)) << read.error().Message();
    EXPECT_NE(read.error().Message().find("DB_STATEMENT_TIMEOUT"), std::string::npos);
    EXPECT_GE(took, milliseconds(550));
    EXPECT_LT(took, seconds(4));

    // A transaction whose second statement runs into the limit stores nothing of the first.
    const auto tm = NewTransactionManager(db);
    Work saved;
    Timed(where.on_fiber, [&] {
      saved = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> Work {
        if (auto r = db->ExecContext(c, "INSERT INTO other VALUES (1)"); !r) {
          return std::unexpected(r.error());
        }
        auto r = db->ExecContext(c, "INSERT INTO item VALUES (1)");
        if (!r) return std::unexpected(r.error());
        return {};
      });
    });
    ASSERT_FALSE(saved);
    EXPECT_TRUE(errors::Is(saved.error(), ErrStatementTimeout)) << saved.error().Message();
    EXPECT_EQ(Count(*db, "other"), 0);

    lock.reset();
    // The connections that timed out were closed, not handed on; the next one works.
    EXPECT_NE(ConnectionId(*db), before);
    EXPECT_EQ(Count(*db, "item"), 0);
    EXPECT_TRUE(db->ExecContext(bg_, "INSERT INTO item VALUES (1)"));
    tmp_->Exec("DELETE FROM item");
  }
}

TEST_F(LimitsTest, APausedServerTripsTheReadLimitAndIsServedAgainOnceResumed) {
  dbtest::OwnServer own(server_);
  if (server_.script.empty()) GTEST_SKIP() << "QB_TEST_DB_SCRIPT not set";
  ASSERT_TRUE(own.Started());
  // Rows of the schema's tag table, which the application login may write.
  const std::string kRows = "tag WHERE id > 1000";
  const char* kInsert = "INSERT INTO tag (id, tag, url) VALUES (?, 't', CONCAT('t', ?))";
  auto opened = own.Open({WithMaxOpenConns(2), WithMaxIdleConns(2), WithIOTimeout(seconds(1)),
                          WithConnWaitTimeout(seconds(1))});
  ASSERT_TRUE(opened) << opened.error().Message();
  DB& db = **opened;
  const auto tm = NewTransactionManager(*opened);

  for (const Where& where : kWhere) {
    SCOPED_TRACE(where.name);
    ASSERT_EQ(Count(db, kRows), 0);

    // A commit sent to a frozen server: the outcome is unknown, and the rows are all there or
    // none are.
    Work committed;
    const auto took = Timed(where.on_fiber, [&] {
      committed = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> Work {
        for (int id : {1001, 1002}) {
          if (auto r = db.ExecContext(c, kInsert, {id, id}); !r) {
            return std::unexpected(r.error());
          }
        }
        own.Pause();
        return {};
      });
    });
    ASSERT_FALSE(committed);
    EXPECT_TRUE(errors::Is(committed.error(), ErrCommitOutcomeUnknown))
        << committed.error().Message();
    EXPECT_NE(committed.error().Message().find("DB_IO_TIMEOUT"), std::string::npos)
        << committed.error().Message();
    EXPECT_LT(took, seconds(4));

    // While frozen: a statement on the idle connection gets no answer; opening a new one gets
    // no handshake.
    std::uint64_t id = 0;
    errors::Result<> idle, fresh;
    Timed(where.on_fiber, [&] {
      idle = db.QueryRowContext(bg_, "SELECT CONNECTION_ID()").Scan(id);
      fresh = db.QueryRowContext(bg_, "SELECT CONNECTION_ID()").Scan(id);
    });
    ASSERT_FALSE(idle);
    ASSERT_FALSE(fresh);
    const bool named =
        errors::Is(idle.error(), ErrIOTimeout) || errors::Is(idle.error(), ErrConnWaitTimeout);
    EXPECT_TRUE(named) << idle.error().Message();
    EXPECT_TRUE(errors::Is(fresh.error(), ErrConnWaitTimeout)) << fresh.error().Message();

    own.Resume();
    // Served again without a restart of the handle; the commit left all rows or none.
    std::int64_t rows = -1;
    for (int i = 0; i < 50; ++i) {
      if (db.QueryRowContext(bg_, "SELECT COUNT(*) FROM " + kRows).Scan(rows)) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(rows == 0 || rows == 2) << rows;

    // A transaction frozen between its statements is rolled back: none of its rows, and no
    // lock of it left behind.
    ASSERT_TRUE(db.ExecContext(bg_, "DELETE FROM " + kRows));
    Work cut;
    Timed(where.on_fiber, [&] {
      cut = tm.ReadCommitted(bg_, [&](const ctx::Context& c) -> Work {
        if (auto r = db.ExecContext(c, kInsert, {1003, 1003}); !r) {
          return std::unexpected(r.error());
        }
        own.Pause();
        if (auto r = db.ExecContext(c, kInsert, {1004, 1004}); !r) {
          return std::unexpected(r.error());
        }
        return {};
      });
    });
    ASSERT_FALSE(cut);
    EXPECT_TRUE(errors::Is(cut.error(), ErrIOTimeout)) << cut.error().Message();

    own.Resume();
    errors::Result<Result> again;
    for (int i = 0; i < 50; ++i) {
      again = db.ExecContext(bg_, kInsert, {1003, 1003});
      if (again) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(again) << (again ? "" : again.error().Message());

    EXPECT_EQ(Count(db, kRows), 1);
    ASSERT_TRUE(db.ExecContext(bg_, "DELETE FROM " + kRows));
  }
}

}  // namespace
}  // namespace basekit::db
