// The change feed against the real MariaDB: what readers receive of committed, rolled-back and
// late-committing changes, an unreadable feed, pruning and the start position.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basekit/changefeed/changefeed.h"
#include "basekit/db/testing/dbtest.h"
#include "basekit/db/tx.h"

namespace basekit::changefeed {
namespace {

using namespace std::chrono_literals;

// Keeps what the feed delivers. The fields are mutable because the callbacks are const, and they
// need no lock because these tests call Poll on their own thread.
class Recorder final : public Consumer {
 public:
  void OnChange(const Change& change) const override { changes.push_back(change); }
  void OnReset() const override { ++resets; }
  // The first article id of each change received since the last call.
  std::vector<std::uint64_t> Take() {
    std::vector<std::uint64_t> out;
    // Every change given to a test that uses Take needs an article id; at throws on an empty list.
    for (const auto& c : changes) out.push_back(c.articleIDs.at(0));
    changes.clear();
    return out;
  }
  mutable std::vector<Change> changes;
  mutable int resets = 0;
};

// A change recognisable by its number, which serves as its only article id and is what
// Recorder::Take returns.
Change Numbered(std::uint64_t n) { return {{"article/ru/n" + std::to_string(n)}, {n}, {}}; }

class ChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_NEED_DB(server);
    tmp_ = std::make_unique<dbtest::TempDatabase>(server);
    db_ = tmp_->Open();
    writer_ = std::make_unique<Writer>(db_);
  }
  // A reader on the test's clock, with the options set changes.
  std::unique_ptr<Reader> NewReader(const std::function<void(Options&)>& set = {}) {
    Options o;
    if (set) set(o);
    // Set after the caller's changes, so every reader follows now_. The clock captures the
    // fixture, which has to outlive the reader.
    o.clock = [this] { return now_; };
    auto r = std::make_unique<Reader>(db_, o);
    // All readers of a test share one recorder, so a test empties it before it polls a second
    // reader.
    r->Subscribe(recorder_);
    return r;
  }
  void Append(const Change& change, const ctx::Context& c = ctx::Background()) {
    auto r = writer_->Append(c, change);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Poll(Reader& reader) {
    auto r = reader.Poll();
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::int64_t Rows() {
    // Stays -1 if the query fails, which no real count can equal.
    std::int64_t n = -1;
    EXPECT_TRUE(
        db_->QueryRowContext(ctx::Background(), "SELECT COUNT(*) FROM change_feed").Scan(n));
    return n;
  }

  std::unique_ptr<dbtest::TempDatabase> tmp_;
  std::shared_ptr<basekit::db::DB> db_;
  std::unique_ptr<Writer> writer_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // An hour past the epoch, because the reader stores its last read as time since the epoch and
  // takes 0 to mean none.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1h;
};

TEST_F(ChangeFeedTest, CommittedChangesArriveWholeAndInOrderARolledBackOneNever) {
  auto reader = NewReader();
  Poll(*reader);
  // Quotes, a plus sign and Cyrillic letters have to survive the trip through JSON and the
  // database.
  const Change first{{"article/ru/\"quoted\"", "tag/en/c++", "статья/ru/ёж"}, {7, 8}, {3}};
  Append(first);
  const auto tm = basekit::db::NewTransactionManager(db_);
  auto rolledBack = tm.ReadCommitted(ctx::Background(), [&](const ctx::Context& tc) {
    if (auto r = writer_->Append(tc, Numbered(99)); !r) return r;
    // Returning an error rolls the insert back, so its id stays missing below the row appended
    // next.
    return errors::Result<>(std::unexpected(errors::New("the save failed")));
  });
  ASSERT_FALSE(rolledBack);
  Append(Numbered(2));
  Poll(*reader);
  ASSERT_EQ(recorder_->changes.size(), 2u);
  EXPECT_EQ(recorder_->changes[0], first);
  EXPECT_EQ(recorder_->changes[1], Numbered(2));
  recorder_->changes.clear();
  // Long after: the rolled-back id is given up, never delivered, and nothing comes twice.
  now_ += 2min;
  // Two minutes exceed the default gapWait of one, so this poll gives the gap up and moves past
  // the row above it; the next one finds nothing left to fetch.
  Poll(*reader);
  Poll(*reader);
  EXPECT_TRUE(recorder_->changes.empty());
  EXPECT_EQ(recorder_->resets, 0);
}

TEST_F(ChangeFeedTest, AChangeThatCommitsAfterALaterOneStillArrives) {
  auto reader = NewReader();
  Poll(*reader);
  // Held open across a whole poll, so that its row has an id but is not yet visible to the reader.
  auto slow = db_->BeginTx(ctx::Background(), {basekit::db::IsolationLevel::ReadCommitted});
  ASSERT_TRUE(slow) << slow.error().Message();
  // The context carries the transaction, so Writer inserts on it rather than on a connection of
  // its own.
  Append(Numbered(1), ctx::Background().With<basekit::db::TxKey>(*slow));  // takes the lower id
  Append(Numbered(2));
  Poll(*reader);
  // The reader delivers the later change at once and notes the lower id as a gap.
  EXPECT_EQ(recorder_->Take(), std::vector<std::uint64_t>{2});
  // Within the one-minute gapWait, so the missing id is still being looked for when the commit
  // makes it visible.
  now_ += 30s;
  ASSERT_TRUE((*slow)->Commit());
  Poll(*reader);
  EXPECT_EQ(recorder_->Take(), std::vector<std::uint64_t>{1});
  Poll(*reader);
  EXPECT_TRUE(recorder_->Take().empty());
}

TEST_F(ChangeFeedTest, AReaderThatCouldNotReadResetsItsConsumersOnceAndKeepsItsPlace) {
  auto reader = NewReader();
  Poll(*reader);
  Append(Numbered(1));
  tmp_->Exec("RENAME TABLE change_feed TO change_feed_away");
  // The renamed table makes every read fail, while the position from the first poll is kept.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reader->Poll());
  EXPECT_EQ(reader->GetStats().pollsFailed, 3u);
  // Consumers hear nothing during the outage; OnReset waits for the first poll that reads again.
  EXPECT_EQ(recorder_->resets, 0);
  tmp_->Exec("RENAME TABLE change_feed_away TO change_feed");
  Poll(*reader);
  // A second good poll shows that the reset is not repeated.
  Poll(*reader);
  EXPECT_EQ(recorder_->resets, 1);
  // The changes of the outage still reach the consumers that want their ids.
  EXPECT_EQ(recorder_->Take(), std::vector<std::uint64_t>{1});
}

TEST_F(ChangeFeedTest, RowsOlderThanTheRetentionArePrunedOncePerPeriod) {
  const std::string old =
      "INSERT INTO change_feed (created_at, cache_keys, article_ids, tag_ids) VALUES "
      "(UTC_TIMESTAMP(6) - INTERVAL 25 HOUR, '[]', '[1]', '[]')";
  // One row on each side of the default 24-hour retention, aged by the database clock; now_
  // decides only when a prune is due.
  tmp_->Exec(old + ", (UTC_TIMESTAMP(6) - INTERVAL 23 HOUR, '[]', '[2]', '[]')");
  auto reader = NewReader([](Options& o) { o.pruneEvery = 1h; });
  Poll(*reader);
  // No prune has run yet, so the first poll does one and the 25-hour row goes.
  EXPECT_EQ(Rows(), 1);
  tmp_->Exec(old);
  now_ += 59min;
  Poll(*reader);
  // At 59 minutes the one-hour period is not over, so the new old row stays beside the 23-hour
  // one.
  EXPECT_EQ(Rows(), 2);
  now_ += 1min;
  Poll(*reader);
  // Exactly one hour after the last prune is enough, as the comparison is >=.
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ChangeFeedTest, ANewReaderTakesAllButTheNewestRowsAsReadAndReadsInBatches) {
  for (std::uint64_t n = 1; n <= 5; ++n) Append(Numbered(n));
  auto late = NewReader([](Options& o) { o.startMargin = 2; });
  Poll(*late);
  // The newest id 5 less the margin 2 starts the reader after 3.
  EXPECT_EQ(recorder_->Take(), (std::vector<std::uint64_t>{4, 5}));

  auto batched = NewReader([](Options& o) { o.batch = 2; });
  Poll(*batched);
  // The default margin of 100 exceeds the newest id, so this reader starts at 0 and fetches the
  // five rows as 2, 2 and 1.
  EXPECT_EQ(recorder_->Take(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(batched->GetStats().rowsRead, 5u);
}

TEST_F(ChangeFeedTest, AReaderThatHasNotReadForHalfTheRetentionResets) {
  auto reader = NewReader([](Options& o) { o.retention = 24h; });
  Poll(*reader);
  now_ += 11h;
  Poll(*reader);
  // 11 hours fall short of half the 24-hour retention, and this poll becomes the new last read.
  EXPECT_EQ(recorder_->resets, 0);
  // Now 12 hours after that read, exactly half the retention, which already counts as too long.
  now_ += 12h;
  Poll(*reader);
  EXPECT_EQ(recorder_->resets, 1);
}

TEST_F(ChangeFeedTest, AStartedReaderPollsOnItsOwnTask) {
  struct Counter final : Consumer {
    void OnChange(const Change&) const override { ++changes; }
    void OnReset() const override {}
    // Atomic because the reader's thread increments it while the test polls it.
    mutable std::atomic<int> changes{0};
  };
  auto counter = std::make_shared<Counter>();
  Options o;
  o.interval = 50ms;
  Reader reader(db_, o);
  reader.Subscribe(counter);
  reader.Start();
  // Gives the task time to poll the empty table first, so the row has to be picked up by a later
  // poll.
  std::this_thread::sleep_for(200ms);
  Append(Numbered(1));
  // Waits at most about 2 s, many times the 50 ms interval.
  for (int i = 0; i < 100 && counter->changes == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter->changes, 1);
}

}  // namespace
}  // namespace basekit::changefeed
