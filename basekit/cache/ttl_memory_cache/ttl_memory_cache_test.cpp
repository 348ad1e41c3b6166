/*
 * Checks expiry, counting, sharing and sweeping through the cache's public methods. Where exact
 * instants matter, the tests inject a clock they move by hand, so an entry ages without any
 * sleeping. That clock decides only what is expired: the sweep still sleeps in real time, so its
 * tests use short intervals and poll with a bounded loop until the effect shows.
 */
#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace cache = basekit::cache;

// A clock that moves only when the test says so.
struct FakeClock {
  // Atomic because a sweep thread may read the clock while the test advances it.
  std::atomic<std::int64_t> ns{0};
  cache::TimePoint base = std::chrono::steady_clock::now();
  cache::Clock fn() {
    // Captures this, so the FakeClock has to outlive every cache that uses it; the tests declare
    // it first.
    return [this] { return base + std::chrono::nanoseconds(ns.load()); };
  }
  void advance(cache::Duration d) { ns += d.count(); }
};

std::shared_ptr<const std::string> str(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

TEST(TtlMemoryCache, LifetimeRules) {
  struct Case {
    const char* name;
    std::optional<cache::Duration> expiration;
    std::optional<cache::Duration> lifetime;
    cache::Duration elapsed;
    bool found;
  };
  // Get compares with <=, so an entry stored at 0 with a 10 s expiration is found at 10 s and
  // missed at 10 s + 1 ns. With a zero expiration the first nanosecond is already too late, and a
  // lifetime of -1 s puts the expiry before the Set itself.
  const Case cases[] = {
      {"no expiration, no lifetime: never expires", std::nullopt, std::nullopt, 24h * 365 * 100,
       true},
      {"default expiration not yet passed", 10s, std::nullopt, 9s, true},
      {"default expiration equal to the reading instant", 10s, std::nullopt, 10s, true},
      {"default expiration passed by a nanosecond", 10s, std::nullopt, 10s + 1ns, false},
      {"zero expiration misses right after Set", 0s, std::nullopt, 1ns, false},
      {"negative lifetime", std::nullopt, -1s, 0s, false},
      {"lifetime overrides a shorter default", 1s, 1min, 30s, true},
      {"lifetime overrides a longer default", 1min, 1s, 2s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto config = cache::NewConfig(cache::WithClock(clock.fn()));
    // Assigned directly because WithExpiration takes a plain duration and can't express an absent
    // one.
    config.expiration = c.expiration;
    cache::Cache cc(std::move(config));
    cc.Put("k", str("v"), c.lifetime);
    clock.advance(c.elapsed);
    auto got = cc.GetAs<std::string>("k");
    EXPECT_EQ(got != nullptr, c.found);
    // A miss on an expired entry removes it; a hit leaves it.
    EXPECT_EQ(cc.Len(), c.found ? 1u : 0u);
  }
}

TEST(TtlMemoryCache, ReadsCountAsHitsAndMisses) {
  // A plain variable is enough here: without a cleanup interval only this thread reads the clock.
  cache::TimePoint now{};
  cache::Cache cc(cache::NewConfig(cache::WithClock([&] { return now; })));
  cc.Put("a", str("1"), std::chrono::seconds(1));
  EXPECT_TRUE(cc.Get("a").found);
  EXPECT_FALSE(cc.Get("b").found);
  now += std::chrono::seconds(2);
  EXPECT_FALSE(cc.Get("a").found);  // expired: a miss
  EXPECT_EQ(cc.Hits(), 1u);
  // One miss for the absent "b", one for the expired "a".
  EXPECT_EQ(cc.Misses(), 2u);
}

TEST(TtlMemoryCache, ExpiredKeyReadTwiceFindsNothingLeft) {
  FakeClock clock;
  cache::Cache cc(cache::NewConfig(cache::WithExpiration(1s), cache::WithClock(clock.fn())));
  cc.Put("k", str("v"));
  clock.advance(2s);
  EXPECT_FALSE(cc.Get("k").found);
  EXPECT_EQ(cc.Len(), 0u);
  // The first read erased the entry, so this one takes the path for an absent key.
  EXPECT_FALSE(cc.Get("k").found);
  EXPECT_EQ(cc.Len(), 0u);
}

TEST(TtlMemoryCache, SetReplacesValueAndExpiry) {
  FakeClock clock;
  cache::Cache cc(cache::NewConfig(cache::WithExpiration(1s), cache::WithClock(clock.fn())));
  cc.Put("k", str("old"));
  cc.Put("k", str("new"), 1h);
  // Far past the 1 s of the first Put but within the 1 h of the second, so a hit shows that the
  // expiry was replaced along with the value.
  clock.advance(10min);
  auto got = cc.GetAs<std::string>("k");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "new");
  EXPECT_EQ(cc.Len(), 1u);

  // Replacing with the default brings the short life back.
  cc.Put("k", str("newer"));
  clock.advance(2s);
  EXPECT_EQ(cc.GetAs<std::string>("k"), nullptr);
}

TEST(TtlMemoryCache, DeleteAndClear) {
  cache::Cache cc(cache::NewConfig());
  cc.Put("a", str("1"));
  // Deleting an absent key does nothing.
  cc.Delete("missing");
  EXPECT_EQ(cc.Len(), 1u);
  EXPECT_NE(cc.GetAs<std::string>("a"), nullptr);
  cc.Delete("a");
  EXPECT_EQ(cc.Len(), 0u);
  EXPECT_FALSE(cc.Get("a").found);
  cc.Put("b", str("2"));
  cc.Put("c", str("3"), std::chrono::hours(1));
  cc.Clear();
  EXPECT_EQ(cc.Len(), 0u);
  EXPECT_FALSE(cc.Get("c").found);
}

TEST(TtlMemoryCache, ValuesAreSharedAndOutliveTheirEntry) {
  cache::Cache cc(cache::NewConfig());
  auto stored = str("page");
  cc.Put("k", stored);
  auto a = cc.GetAs<std::string>("k");
  auto b = cc.GetAs<std::string>("k");
  EXPECT_EQ(a.get(), stored.get());  // no copy
  EXPECT_EQ(b.get(), stored.get());

  cc.Put("k", str("other"));
  cc.Delete("k");
  stored.reset();
  // The pointer in a owns a share of the string, so it survives the replacement, the Delete and
  // the reset of stored.
  EXPECT_EQ(*a, "page");  // a reader keeps what it got
}

TEST(TtlMemoryCache, ValueOfAnotherKindIsAMissForThatKind) {
  cache::Cache cc(cache::NewConfig());
  cc.Put("k", std::make_shared<const int>(7));
  // The entry is fresh, so Get finds it; the any_cast to another pointer type then yields null.
  EXPECT_EQ(cc.GetAs<std::string>("k"), nullptr);
  auto i = cc.GetAs<int>("k");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(*i, 7);
  // A raw any holding a non-pointer is found by Get but never by a typed read.
  cc.Set("raw", std::any(42));
  EXPECT_TRUE(cc.Get("raw").found);
  // GetAs<int> looks for a shared_ptr<const int>, and the any holds a bare int.
  EXPECT_EQ(cc.GetAs<int>("raw"), nullptr);
}

TEST(TtlMemoryCache, SweepRemovesOnlyExpiredEntries) {
  FakeClock clock;
  cache::Cache cc(cache::NewConfig(cache::WithCleanupInterval(20ms), cache::WithClock(clock.fn())));
  // The entries go in before the first wake, 20 ms after the start, since a sweep that finds the
  // cache empty ends.
  cc.Put("short", str("s"), 1s);
  cc.Put("long", str("l"), 1h);
  cc.Put("forever", str("f"));
  clock.advance(1min);
  // Waits up to about 2 s. Nothing reads the expired key here and Len counts expired entries, so
  // only the sweep can bring the count down to 2.
  for (int i = 0; i < 200 && cc.Len() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cc.Len(), 2u);
  // Two entries remain, so the sweep has no reason to end.
  EXPECT_TRUE(cc.CleanupRunning());
  EXPECT_NE(cc.GetAs<std::string>("long"), nullptr);
  EXPECT_NE(cc.GetAs<std::string>("forever"), nullptr);
}

TEST(TtlMemoryCache, SweepEndsOnEmptyCacheAndNeverRestarts) {
  cache::Cache cc(cache::NewConfig(cache::WithCleanupInterval(20ms)));
  // The cache holds nothing at the first wake, which ends the worker.
  for (int i = 0; i < 200 && cc.CleanupRunning(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(cc.CleanupRunning());

  cc.Put("k", str("v"), 1ms);
  std::this_thread::sleep_for(100ms);  // several intervals
  EXPECT_EQ(cc.Len(), 1u);             // nobody swept it
  // With no sweep left, the read itself removes the expired entry.
  EXPECT_FALSE(cc.Get("k").found);
  EXPECT_EQ(cc.Len(), 0u);
}

TEST(TtlMemoryCache, NonPositiveCleanupIntervalOnEmptyCacheEndsAtOnce) {
  // Neither duration makes the worker wait, so it goes straight to the empty check and ends.
  for (const cache::Duration d : {cache::Duration(0), cache::Duration(-1s)}) {
    cache::Cache cc(cache::NewConfig(cache::WithCleanupInterval(d)));
    for (int i = 0; i < 200 && cc.CleanupRunning(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(cc.CleanupRunning());
  }
}

TEST(TtlMemoryCache, DestroyingWhileTheSweepWaitsReturnsAtOnce) {
  // With an interval of an hour, only the stop request can wake the worker within the 5 s allowed
  // below.
  auto cc = cache::NewCache(cache::NewConfig(cache::WithCleanupInterval(1h)));
  cc->Put("k", str("v"));
  ASSERT_TRUE(cc->CleanupRunning());
  const auto start = std::chrono::steady_clock::now();
  cc.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TtlMemoryCache, ConcurrentGetSetDelete) {
  auto cc = cache::NewCache(
      cache::NewConfig(cache::WithExpiration(2ms), cache::WithCleanupInterval(1ms)));
  cc->Put("keep", str("alive"), 1h);  // keeps the sweep running
  std::atomic<bool> bad{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Just 17 keys for six threads, so that they keep meeting on the same entries.
        const std::string key = "k" + std::to_string(i % 17);
        // For t = 0 the steps i = 0, 1, 2, 3 store, delete, read and read; other threads run the
        // same cycle shifted by t.
        switch ((i + t) % 4) {
          case 0:
            // Every third i stores with a zero lifetime, the others with the 2 ms default, so
            // reads also race with expiry.
            cc->Put(key, str(key),
                    (i % 3 == 0) ? std::optional<cache::Duration>(0ns) : std::nullopt);
            break;
          case 1:
            cc->Delete(key);
            break;
          default:
            // Each value equals its key, so a read that returned another entry's value would show.
            if (auto v = cc->GetAs<std::string>(key); v && *v != key) bad = true;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below run after the last operation.
  threads.clear();
  EXPECT_FALSE(bad);
  EXPECT_NE(cc->GetAs<std::string>("keep"), nullptr);
}

}  // namespace
