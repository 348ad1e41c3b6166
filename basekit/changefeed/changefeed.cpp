/*
 * Stores each change as a row of JSON arrays and hands the rows back to consumers by polling for
 * higher ids. The reader's task repeats Poll, which runs Read, then Prune when due, and calls
 * Reset on the first success after a failure. Position remembers which ids were taken, so a row
 * fetched again while a gap is open is not delivered twice. The polling state has no lock and
 * belongs to one thread at a time; the counters are atomics for GetStats, and the consumer list
 * has its own mutex.
 */
#include "basekit/changefeed/changefeed.h"

#include <nlohmann/json.hpp>

#include "basekit/logger/logger.h"

namespace basekit::changefeed {

namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// One fetched row. The list columns stay JSON text here and are parsed by Decode only once Take
// accepts the id.
struct Row {
  std::uint64_t id = 0;
  std::string cacheKeys;
  std::string articleIDs;
  std::string tagIDs;
  static constexpr auto Columns() {
    return std::make_tuple(std::pair{std::string_view("id"), &Row::id},
                           std::pair{std::string_view("cache_keys"), &Row::cacheKeys},
                           std::pair{std::string_view("article_ids"), &Row::articleIDs},
                           std::pair{std::string_view("tag_ids"), &Row::tagIDs});
  }
};

struct Newest {
  std::uint64_t id = 0;
  static constexpr auto Columns() {
    return std::make_tuple(std::pair{std::string_view("id"), &Newest::id});
  }
};

constexpr std::string_view kAppend =
    "INSERT INTO change_feed (created_at, cache_keys, article_ids, tag_ids) "
    "VALUES (UTC_TIMESTAMP(6), ?, ?, ?)";
// The primary key's range: one cheap indexed read however long the table.
constexpr std::string_view kRead =
    "SELECT id, cache_keys, article_ids, tag_ids FROM change_feed WHERE id > ? ORDER BY id "
    "LIMIT ?";
// MAX over an empty table is NULL; COALESCE turns it into 0, so the reader starts from the
// beginning.
constexpr std::string_view kNewest = "SELECT COALESCE(MAX(id), 0) AS id FROM change_feed";
// Age is measured by the database clock, which also stamped created_at, so the clocks of the
// instances play no part.
constexpr std::string_view kPrune =
    "DELETE FROM change_feed WHERE created_at < UTC_TIMESTAMP(6) - INTERVAL ? SECOND";

// A row written by a later version may hold more than this one knows; what it cannot read as
// the kind it expects is left out rather than failing the whole feed.
template <class T>
std::vector<T> Decode(const std::string& text) {
  std::vector<T> out;
  // Parsing without exceptions: malformed text gives a discarded value, which is not an array, so
  // the result is empty.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    } else {
      // Negative numbers and fractions are left out too: [7, -1, "x"] decoded as ids gives {7}.
      if (v.is_number_unsigned()) out.push_back(v.get<T>());
    }
  }
  return out;
}

}  // namespace

errors::Result<> Writer::Append(const ctx::Context& c, const Change& change) const {
  // An empty list becomes [], which Decode reads back as an empty vector.
  const json keys = change.cacheKeys, articles = change.articleIDs, tags = change.tagIDs;
  // By default dump throws on invalid UTF-8; the replace handler stores a substitute character
  // instead, so an odd key can't fail the append.
  auto r = db_->ExecContext(
      c, kAppend,
      {keys.dump(-1, ' ', false, json::error_handler_t::replace), articles.dump(), tags.dump()});
  if (!r) return std::unexpected(errors::Wrap("append to the change feed", r.error()));
  return {};
}

bool Position::Take(std::uint64_t id) {
  // Everything up to after_ is settled, given-up gaps included.
  if (id <= after_) return false;
  gaps_.erase(id);
  // False when an earlier fetch already took this id.
  return seen_.insert(id).second;
}

bool Position::Settle(TimePoint now, std::chrono::nanoseconds wait, std::size_t maxGaps) {
  // Gaps exist only below a seen id, so with none seen there is nothing to settle.
  if (seen_.empty()) return true;
  const std::uint64_t highest = *seen_.rbegin();
  // Counts the missing ids without walking them. It can't wrap around: the seen ids are distinct
  // and all above after_.
  if (highest - after_ - seen_.size() > maxGaps) {
    after_ = highest;
    seen_.clear();
    gaps_.clear();
    return false;
  }
  // Gaps are noticed lowest first: when one is, every lower one already is.
  const std::uint64_t noticedUpTo = gaps_.empty() ? after_ : gaps_.rbegin()->first;
  // Starting past the highest known gap keeps the earlier notice times, so times never fall as ids
  // rise and the front of gaps_ is the oldest.
  for (std::uint64_t id = std::max(after_, noticedUpTo) + 1; id < highest; ++id) {
    if (!seen_.contains(id)) gaps_.emplace(id, now);
  }
  while (!gaps_.empty() && now - gaps_.begin()->second >= wait) gaps_.erase(gaps_.begin());
  // With after_ = 10 and 11, 13, 14 seen, 12 becomes a gap, after_ moves to 11, and 13 and 14 stay
  // in seen_. Once 12 is taken, the next call finds no gap and moves after_ to 14.
  const std::uint64_t settledBelow = gaps_.empty() ? highest + 1 : gaps_.begin()->first;
  after_ = settledBelow - 1;
  seen_.erase(seen_.begin(), seen_.upper_bound(after_));
  return true;
}

Reader::Reader(std::shared_ptr<basekit::db::DB> db, Options options)
    : db_(std::move(db)), options_(std::move(options)) {}

Reader::~Reader() {
  if (task_.joinable()) {
    // The jthread's own destructor then joins; task_ is declared last, so that happens before the
    // members Run uses are destroyed.
    task_.request_stop();
    wake_.notify_all();
  }
}

void Reader::Subscribe(std::shared_ptr<const Consumer> consumer) {
  const std::lock_guard lock(consumersMu_);
  consumers_.push_back(std::move(consumer));
}

std::vector<std::shared_ptr<const Consumer>> Reader::Consumers() const {
  const std::lock_guard lock(consumersMu_);
  // A copy, so callbacks run without the mutex held and may call Subscribe themselves.
  return consumers_;
}

void Reader::Start() {
  task_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

steady_clock::time_point Reader::Now() const {
  return options_.clock ? options_.clock() : steady_clock::now();
}

void Reader::Run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    (void)Poll();
    std::unique_lock lock(waitMu_);
    // The interval counts from the end of a poll, so polls never overlap; a stop request cuts the
    // wait short.
    wake_.wait_for(lock, stop, options_.interval, [] { return false; });
  }
}

errors::Result<> Reader::Poll() {
  const auto now = Now();
  auto r = Read();
  // The first successful read prunes at once, as lastPrune_ is still empty. A failed prune counts
  // as a failed poll even though the rows were delivered.
  if (r && (!lastPrune_ || now - *lastPrune_ >= options_.pruneEvery)) r = Prune(now);
  if (!r) {
    ++pollsFailed_;
    if (!failing_) {
      logger::Error(ctx::Background(),
                    "change feed: can't read it, pages may stay stale until "
                    "it reads again: " +
                        r.error().Message());
    }
    failing_ = true;
    return r;
  }
  if (failing_) {
    logger::Info(ctx::Background(), "change feed: reading again; the page cache starts afresh");
    failing_ = false;
    // The rows just read have already reached the consumers, so OnReset comes after their OnChange
    // calls.
    Reset();
  }
  lastReadNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return {};
}

errors::Result<> Reader::Read() {
  const auto now = Now();
  if (!position_) {
    Newest newest;
    if (auto r = db_->GetContext(ctx::Background(), newest, kNewest); !r) {
      return std::unexpected(errors::Wrap("read the newest change", r.error()));
    }
    // The comparison keeps the unsigned subtraction from wrapping: newest 5 with margin 2 starts
    // after 3, with margin 100 after 0.
    position_.emplace(newest.id > options_.startMargin ? newest.id - options_.startMargin : 0);
  } else if (const auto last = lastReadNs_.load();
             last != 0 &&
             now.time_since_epoch() - std::chrono::nanoseconds(last) >= options_.retention / 2) {
    // Rows this reader never read may be pruned by now.
    Reset();
  }
  const auto consumers = Consumers();
  // Rows seen above After() are read again (and skipped) until the gaps below them settle.
  for (std::uint64_t cursor = position_->After();;) {
    std::vector<Row> rows;
    auto r = db_->SelectContext(ctx::Background(), rows, kRead,
                                {cursor, static_cast<std::uint64_t>(options_.batch)});
    // Ids taken before the failure stay in the position, so the next poll doesn't deliver them
    // again.
    if (!r) return std::unexpected(errors::Wrap("read the change feed", r.error()));
    for (const auto& row : rows) {
      if (!position_->Take(row.id)) continue;
      ++rowsRead_;
      const Change change{Decode<std::string>(row.cacheKeys), Decode<std::uint64_t>(row.articleIDs),
                          Decode<std::uint64_t>(row.tagIDs)};
      for (const auto& c : consumers) c->OnChange(change);
    }
    // A short batch is the last one. With a batch of 2, five rows take three statements (2, 2, 1);
    // four rows also take three, the last one empty.
    if (rows.size() < options_.batch) break;
    cursor = rows.back().id;
  }
  // Runs only after every batch is in, since an id not fetched yet would look like a gap.
  if (!position_->Settle(now, options_.gapWait)) Reset();
  return {};
}

errors::Result<> Reader::Prune(steady_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.retention);
  if (auto r = db_->ExecContext(ctx::Background(), kPrune,
                                {static_cast<std::uint64_t>(seconds.count())});
      !r) {
    return std::unexpected(errors::Wrap("prune the change feed", r.error()));
  }
  // Left unchanged on failure, so the next poll that reads tries the prune again.
  lastPrune_ = now;
  return {};
}

void Reader::Reset() {
  ++resets_;
  for (const auto& c : Consumers()) c->OnReset();
}

Stats Reader::GetStats() const {
  // Each counter is loaded separately, so the figures may belong to slightly different moments.
  Stats s{rowsRead_.load(), pollsFailed_.load(), resets_.load(), 0};
  if (const auto last = lastReadNs_.load(); last != 0) {
    s.secondsSinceRead =
        std::chrono::duration<double>(Now().time_since_epoch() - std::chrono::nanoseconds(last))
            .count();
  }
  return s;
}

}  // namespace basekit::changefeed
