// A change feed through the database, so that several instances agree within a poll interval.
// Every admin change appends one row to the table change_feed, in the change's own transaction,
// naming the page-cache keys it removed and the articles and tags it changed; every instance
// reads the new rows at an interval and hands each to its consumers (its page cache, and
// whoever else subscribes, such as a search index).
//
//   const basekit::changefeed::Writer writer(db);
//   tm.ReadCommitted(c, [&](const ctx::Context& tc) -> Result<> {
//     ...;                                             // the change itself
//     return writer.Append(tc, {.cacheKeys = {key}, .articleIDs = {id}});
//   });
//
//   basekit::changefeed::Reader reader(db, {.interval = std::chrono::seconds(1)});
//   reader.Subscribe(consumer);                        // before Start
//   reader.Start();                                    // polls until destroyed
//
// Ids are handed out in the order transactions insert, not the order they commit, and Galera
// gives each node ids of its own residue class; so an id the reader has not seen below one it
// has seen may still arrive. Such gaps are read again at every poll until they are older than
// Options::gapWait, then given up. A reader that could not read the feed, or whose position
// may have been pruned, cannot know what it missed: its consumers get OnReset once it reads
// again. A reader also reads the rows of its own instance, which removes once more what that
// instance removed right after its commit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basekit/db/db.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"

namespace basekit::changefeed {

// What one admin change did.
struct Change {
  std::vector<std::string> cacheKeys{};     // page-cache keys it removed
  std::vector<std::uint64_t> articleIDs{};  // articles it added, changed or deleted
  std::vector<std::uint64_t> tagIDs{};      // tags it added, changed or deleted
  bool operator==(const Change&) const = default;
};

// A subscriber to the feed. Called on the reader's task, one call at a time, in id order within
// a poll; a consumer that takes long holds up the next poll, not the requests.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void OnChange(const Change& change) const = 0;
  // Changes may have been missed: treat everything as changed.
  virtual void OnReset() const = 0;
};

// Appends rows. Shared freely; it keeps no state.
class Writer {
 public:
  explicit Writer(std::shared_ptr<basekit::db::DB> db) : db_(std::move(db)) {}
  // One row for the change, on the transaction that c carries (else on its own).
  [[nodiscard]] errors::Result<> Append(const ctx::Context& c, const Change& change) const;

 private:
  std::shared_ptr<basekit::db::DB> db_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  // How long an id below the highest one seen is read again before it is given up. Longer than
  // any admin transaction runs between taking its id and committing.
  std::chrono::nanoseconds gapWait{std::chrono::minutes(1)};
  // Rows older than this are deleted; a reader that has not read for half of it resets.
  std::chrono::nanoseconds retention{std::chrono::hours(24)};
  std::chrono::nanoseconds pruneEvery{std::chrono::hours(1)};
  // Rows read by one statement; a poll reads until it has them all.
  std::size_t batch = 500;
  // At start the reader takes the newest id less this margin as read, so a change in flight
  // while it starts is not missed (its consumers start empty, so the rows again cost nothing).
  std::uint64_t startMargin = 100;
  Clock clock;  // empty: steady_clock::now
};

// Which ids a reader has settled: every id up to After(), plus the rows seen above it. The gaps
// between them wait, in the order they were noticed, until they arrive or are given up.
class Position {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit Position(std::uint64_t after) : after_(after) {}

  // Rows are read after this id.
  [[nodiscard]] std::uint64_t After() const { return after_; }
  // Marks a row read; false when it was read before.
  bool Take(std::uint64_t id);
  // After a poll: notes the gaps below the highest row seen, gives up those noticed at least
  // wait ago, and moves After() past everything settled. Returns false, settling everything,
  // when the gaps would be more than maxGaps (ids jumped; what lies between is unknown).
  bool Settle(TimePoint now, std::chrono::nanoseconds wait, std::size_t maxGaps = 100000);
  [[nodiscard]] std::size_t Gaps() const { return gaps_.size(); }

 private:
  std::uint64_t after_;
  std::set<std::uint64_t> seen_;
  std::map<std::uint64_t, TimePoint> gaps_;  // id -> when it was first noticed
};

// Figures for the metrics endpoint.
struct Stats {
  std::uint64_t rowsRead = 0;
  std::uint64_t pollsFailed = 0;
  std::uint64_t resets = 0;
  // Since the last poll that read the feed; 0 before the first.
  double secondsSinceRead = 0;
};

class Reader {
 public:
  Reader(std::shared_ptr<basekit::db::DB> db, Options options);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // At any time, from any thread: the consumer gets every change read after it subscribed.
  void Subscribe(std::shared_ptr<const Consumer> consumer);
  // Polls every interval on a task of its own until the reader is destroyed.
  void Start();
  // One poll as the task runs it: read every new row, hand each to the consumers, prune when
  // due. A failure is logged once per outage; the poll after it resets the consumers.
  errors::Result<> Poll();
  [[nodiscard]] Stats GetStats() const;

 private:
  errors::Result<> Read();
  errors::Result<> Prune(std::chrono::steady_clock::time_point now);
  void Reset();
  std::chrono::steady_clock::time_point Now() const;
  void Run(const std::stop_token& stop);

  std::shared_ptr<basekit::db::DB> db_;
  Options options_;
  std::vector<std::shared_ptr<const Consumer>> Consumers() const;

  mutable std::mutex consumersMu_;
  std::vector<std::shared_ptr<const Consumer>> consumers_;

  // Touched by the polling task only (or by a test calling Poll without Start).
  std::optional<Position> position_;
  bool failing_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastPrune_;

  std::atomic<std::uint64_t> rowsRead_{0};
  std::atomic<std::uint64_t> pollsFailed_{0};
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<std::int64_t> lastReadNs_{0};  // steady time of the last good poll; 0: none

  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace basekit::changefeed
