/*
 * Runs the search service against a store kept in memory, whose reads can be made to fail or to
 * wait. A typical test fills the store, opens and starts the service, waits until it is ready,
 * then edits the store and names the edit to the service; until it is named or a resync runs,
 * searches keep their old answers. Builds run on other threads, so tests poll Ready or Builds, and
 * Hold, WaitForRead and Release pin a build between reading rows and indexing them.
 */
#include "internal/services/sitesearch/sitesearch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "basekit/db/scan.h"
#include "platform/fiber/testing/loop.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr models::LanguageID kRu = 1;
constexpr models::LanguageID kEn = 2;

// The stores as a map that tests change between calls. A read of a build can be made to fail,
// or to wait once it has read its rows (so that the build goes on with what it read before).
class FakeArticles final : public sitesearch::Articles {
 public:
  errors::Result<std::vector<models::Article>> Active(const ctx::Context&,
                                                      models::LanguageID language,
                                                      std::uint64_t afterID,
                                                      std::size_t limit) const override {
    std::unique_lock lock(mu);
    // Counted before a failure is decided, so failed reads count too.
    ++reads;
    largestBatch = std::max(largestBatch, limit);
    if (failuresLeft > 0) {
      --failuresLeft;
      return std::unexpected(errors::New("database is down"));
    }
    std::vector<models::Article> out;
    // upper_bound starts strictly above afterID, and the limit counts only rows that pass the
    // filter, so an inactive article never makes a batch short.
    for (auto it = articles.upper_bound(afterID); it != articles.end() && out.size() < limit;
         ++it) {
      if (it->second.IsActive && it->second.Language == language) out.push_back(it->second);
    }
    // Wakes WaitForRead. The rows are already copied into out, so edits made during the wait do
    // not reach this build, and waiting frees mu for the other methods.
    cv.notify_all();
    cv.wait(lock, [&] { return !holdBuild; });
    return out;
  }
  errors::Result<models::Article> GetByID(const ctx::Context&, std::uint64_t id) const override {
    const std::lock_guard lock(mu);
    // Lets the fiber test see on which thread a change read its article.
    lookupThread = std::this_thread::get_id();
    if (lookupFailuresLeft > 0) {
      --lookupFailuresLeft;
      return std::unexpected(errors::New("database is down"));
    }
    const auto it = articles.find(id);
    // Wrapped, so the service must look for the cause with errors::Is; a plain comparison might
    // miss it.
    if (it == articles.end()) return std::unexpected(errors::Wrap("get", basekit::db::ErrNoRows));
    return it->second;
  }
  errors::Result<std::vector<models::Tag>> TagsOf(const ctx::Context&,
                                                  std::uint64_t articleID) const override {
    const std::lock_guard lock(mu);
    std::vector<models::Tag> out;
    for (const auto& [article, tag] : links) {
      if (article == articleID) out.push_back(tags.at(tag));
    }
    return out;
  }
  errors::Result<std::vector<std::uint64_t>> ArticlesOf(const ctx::Context&,
                                                        std::uint64_t tagID) const override {
    const std::lock_guard lock(mu);
    std::vector<std::uint64_t> out;
    for (const auto& [article, tag] : links) {
      // at() throws for a link to an erased article; only article 1 has links, and no test erases
      // it.
      if (tag == tagID && articles.at(article).IsActive) out.push_back(article);
    }
    return out;
  }

  void Set(models::Article a) {
    const std::lock_guard lock(mu);
    articles[a.ID] = std::move(a);
  }
  void Release() {
    const std::lock_guard lock(mu);
    holdBuild = false;
    cv.notify_all();
  }
  void Hold() {
    const std::lock_guard lock(mu);
    holdBuild = true;
    // Starting again from 0 makes the next WaitForRead wait for a read of the coming build, not
    // one long past.
    reads = 0;
  }
  void WaitForRead() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reads > 0; });
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::uint64_t, models::Article> articles;
  std::map<std::uint64_t, models::Tag> tags;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
  // Mutable, as the interface's methods are const but must count down and record what they were
  // asked.
  mutable int failuresLeft = 0;
  mutable int lookupFailuresLeft = 0;
  mutable std::thread::id lookupThread;
  mutable int reads = 0;
  mutable std::size_t largestBatch = 0;
  bool holdBuild = false;
};

// The slug follows from the id, so the tests can name the hits they expect: article 4 is "a-4".
models::Article Art(std::uint64_t id, models::LanguageID lang, std::string title, std::string text,
                    bool active = true) {
  models::Article a;
  a.ID = id;
  a.URL = "a-" + std::to_string(id);
  a.Title = std::move(title);
  a.Text = std::move(text);
  a.IsActive = active;
  a.Language = lang;
  a.PublishTime = models::Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5});
  return a;
}

class SiteSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FakeArticles>();
    store_->Set(Art(1, kRu, "Пулы соединений", "<p>Соединения с базой.</p>"));
    store_->Set(Art(2, kEn, "Connection pools", "<p>Connections to the database.</p>"));
    store_->Set(Art(3, kRu, "Черновик о соединениях", "<p>Не готов.</p>", false));
    // Tag 9 has digits and colons in its name and slug, the very characters that frame the stored
    // fields, so a hit shows whether they survive the round trip.
    store_->tags = {{7, {7, "Надёжность", "nadezhnost"}}, {9, {9, "C++ 20:3", "cpp:20"}}};
    store_->links = {{1, 7}, {1, 9}};
  }

  std::unique_ptr<sitesearch::Service> Open(std::size_t cacheEntries = 1000) {
    sitesearch::Settings settings;
    settings.cacheEntries = cacheEntries;
    // English is given as "EN" while the tests search "en", which checks that codes are lowered on
    // opening.
    auto s = sitesearch::Service::Open(
        settings, {{kRu, "ru", "Русский", true}, {kEn, "EN", "English", false}}, store_);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  static void WaitReady(const sitesearch::Service& s) {
    // Polls for up to 500 times 10 ms, about five seconds, enough to outlast the one-second pause
    // after a failed build.
    for (int i = 0; i < 500 && !s.Ready(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.Ready());
  }

  static std::vector<std::string> Urls(const sitesearch::Service& s, const std::string& lang,
                                       const std::string& q) {
    auto page = s.Search(lang, q, 1);
    EXPECT_TRUE(page) << q << ": " << page.error().Message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& h : (*page)->hits) out.push_back(h.url);
    }
    return out;
  }

  std::shared_ptr<FakeArticles> store_;
};

TEST_F(SiteSearchTest, BuildsEachLanguageFromActiveArticlesWithTheirTagsAndDates) {
  auto s = Open();
  // Nothing has been started yet, so this must be refused with an error, not answered with an
  // empty page.
  auto before = s->Search("ru", "пул", 1);
  ASSERT_FALSE(before);
  EXPECT_TRUE(errors::Is(before.error(), sitesearch::ErrNotReady));
  s->Start();
  WaitReady(*s);
  EXPECT_THAT(Urls(*s, "ru", "соединение"), ElementsAre("a-1"));  // 3 is inactive
  EXPECT_THAT(Urls(*s, "en", "connection"), ElementsAre("a-2"));
  EXPECT_THAT(Urls(*s, "en", "соединение"), IsEmpty());
  EXPECT_THAT(Urls(*s, "de", "connection"), IsEmpty());

  // The word occurs only in the name of tag 7, and with a different letter, so the hit shows that
  // tags are searched and spelling variants match.
  auto page = s->Search("ru", "надежность", 1);
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)->hits.size(), 1u);
  const auto& hit = (*page)->hits[0];
  EXPECT_EQ(hit.publishTime, store_->articles[1].PublishTime);
  EXPECT_EQ(hit.url, "a-1");
  EXPECT_THAT(hit.tags, ElementsAre(models::Tag{7, "Надёжность", "nadezhnost"},
                                    models::Tag{9, "C++ 20:3", "cpp:20"}));
}

TEST_F(SiteSearchTest, ABuildThatFailsIsTriedAgain) {
  // Fails one read of one language; that fails the whole build, and the second try must leave both
  // languages complete.
  store_->failuresLeft = 1;
  auto s = Open();
  s->Start();
  WaitReady(*s);
  EXPECT_EQ(store_->failuresLeft, 0);
  EXPECT_THAT(Urls(*s, "ru", "пулы"), ElementsAre("a-1"));
  EXPECT_THAT(Urls(*s, "en", "pools"), ElementsAre("a-2"));
}

TEST_F(SiteSearchTest, ABuildReadsTheArticlesInBatchesOfTheSetSize) {
  // Ids 10 to 16 with 13 inactive leave six matches. With article 2 that is seven English rows,
  // read in pairs as 2 and 10, 11 and 12, 14 and 15, then 16.
  for (std::uint64_t id = 10; id < 17; ++id) {
    store_->Set(Art(id, kEn, "Batch " + std::to_string(id), "<p>batched</p>", id != 13));
  }
  sitesearch::Settings settings;
  settings.buildBatch = 2;
  auto s = sitesearch::Service::Open(
      settings, {{kRu, "ru", "Русский", true}, {kEn, "en", "English", false}}, store_);
  ASSERT_TRUE(s);
  (*s)->Start();
  WaitReady(**s);
  // Records the limit asked for, not the rows returned, so it proves the setting reached the
  // store.
  EXPECT_EQ(store_->largestBatch, 2u);
  auto page = (*s)->Search("en", "batched", 1);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)->total, 6u);  // 13 is inactive
  EXPECT_THAT(Urls(**s, "ru", "пулы"), ElementsAre("a-1"));
}

TEST_F(SiteSearchTest, FollowsAddsEditsDeactivationsDeletionsAndTagRenames) {
  auto s = Open();
  s->Start();
  WaitReady(*s);
  const ctx::Context c = ctx::Background();
  auto change = [&](std::uint64_t id) {
    const std::uint64_t ids[] = {id};
    // ASSERT leaves only the lambda, which returns nothing; the test itself runs on.
    ASSERT_TRUE(s->ArticlesChanged(c, ids));
  };

  store_->Set(Art(4, kEn, "Timeouts", "<p>Every wait is bounded.</p>"));
  change(4);
  EXPECT_THAT(Urls(*s, "en", "bounded"), ElementsAre("a-4"));

  store_->articles[4].Title = "Deadlines";
  change(4);
  EXPECT_THAT(Urls(*s, "en", "deadline"), ElementsAre("a-4"));
  EXPECT_THAT(Urls(*s, "en", "timeouts"), IsEmpty());

  store_->articles[4].IsActive = false;
  change(4);
  EXPECT_THAT(Urls(*s, "en", "deadline"), IsEmpty());

  // Made active and indexed again first; otherwise the deletion would have no document to remove
  // and the check would pass for nothing.
  store_->articles[4].IsActive = true;
  change(4);
  store_->articles.erase(4);
  change(4);
  EXPECT_THAT(Urls(*s, "en", "deadline"), IsEmpty());

  // An inactive article made active is found; one changed to the other language moves.
  store_->articles[3].IsActive = true;
  change(3);
  EXPECT_THAT(Urls(*s, "ru", "черновик"), ElementsAre("a-3"));
  // The new language's index gains the article and the old one must lose it, though the change
  // names only the id.
  store_->articles[3].Language = kEn;
  change(3);
  EXPECT_THAT(Urls(*s, "ru", "черновик"), IsEmpty());
  EXPECT_THAT(Urls(*s, "en", "черновик"), ElementsAre("a-3"));

  // Only the tag changes here, so the service must find article 1 through the link; the old name
  // must stop matching.
  store_->tags[7].Tag = "Хранилища";
  ASSERT_TRUE(s->TagChanged(c, 7));
  EXPECT_THAT(Urls(*s, "ru", "хранилище"), ElementsAre("a-1"));
  EXPECT_THAT(Urls(*s, "ru", "надежность"), IsEmpty());
}

TEST_F(SiteSearchTest, ChangesMadeWhileTheIndexIsBuiltAreNotLost) {
  store_->Hold();
  auto s = Open();
  s->Start();
  store_->WaitForRead();  // the build has read the rows as they were
  store_->articles[1].Title = "Очереди";
  store_->Set(Art(5, kRu, "Новая статья", "<p>Текст.</p>"));
  const std::uint64_t ids[] = {1, 5};
  ASSERT_TRUE(s->ArticlesChanged(ctx::Background(), ids));
  // The change returned without error but was only remembered, as the build is still held.
  EXPECT_FALSE(s->Ready());
  store_->Release();
  WaitReady(*s);
  // Both an edited and a new article are found once the service is ready, since remembered ids are
  // applied before that.
  EXPECT_THAT(Urls(*s, "ru", "очередь"), ElementsAre("a-1"));
  EXPECT_THAT(Urls(*s, "ru", "статья"), ElementsAre("a-5"));
}

TEST_F(SiteSearchTest, AResyncReadsEverythingAgainAndOneAskedDuringABuildFollowsIt) {
  store_->Hold();
  auto s = Open();
  s->Start();
  store_->WaitForRead();
  // Changed behind the service's back after the build read them: only a resync can know.
  store_->articles[1].Title = "Очереди";
  // Asked while the first build is held, so it cannot be served by that build: the count must
  // reach 2.
  s->Resync();
  store_->Release();
  for (int i = 0; i < 500 && s->Builds() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s->Builds(), 2u);
  EXPECT_THAT(Urls(*s, "ru", "очередь"), ElementsAre("a-1"));
  EXPECT_THAT(Urls(*s, "ru", "пулы"), IsEmpty());

  // One article added, one made active and one erased, none named to the service: the resync must
  // find all three, the removal included.
  store_->Set(Art(8, kEn, "Replicas", "<p>Reading from replicas.</p>"));
  store_->articles[3].IsActive = true;
  store_->articles.erase(2);
  s->Resync();
  for (int i = 0; i < 500 && s->Builds() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s->Builds(), 3u);
  EXPECT_THAT(Urls(*s, "en", "replica"), ElementsAre("a-8"));
  EXPECT_THAT(Urls(*s, "ru", "черновик"), ElementsAre("a-3"));
  EXPECT_THAT(Urls(*s, "en", "pools"), IsEmpty());
}

TEST_F(SiteSearchTest, DuringAResyncSearchesAnswerAndChangesApplyAtOnceAndOutliveIt) {
  auto s = Open();
  s->Start();
  WaitReady(*s);
  // Puts the page in the cache, so the later empty answer also proves that the change emptied it.
  EXPECT_THAT(Urls(*s, "ru", "пулы"), ElementsAre("a-1"));  // cached

  store_->Hold();
  s->Resync();
  store_->WaitForRead();  // the resync holds the old row 1
  store_->articles[1].Title = "Очереди";
  const std::uint64_t ids[] = {1};
  ASSERT_TRUE(s->ArticlesChanged(ctx::Background(), ids));
  // The resync is still held, so this answer comes from the change itself.
  EXPECT_THAT(Urls(*s, "ru", "очередь"), ElementsAre("a-1"));
  EXPECT_THAT(Urls(*s, "ru", "пулы"), IsEmpty());

  store_->Release();
  for (int i = 0; i < 500 && s->Builds() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s->Builds(), 2u);
  // The resync read the old title and may have written it back; applying the remembered change
  // afterwards is what restores the new one.
  EXPECT_THAT(Urls(*s, "ru", "очередь"), ElementsAre("a-1"));
  EXPECT_THAT(Urls(*s, "ru", "пулы"), IsEmpty());
}

TEST_F(SiteSearchTest, FollowsAFeedRowAndReadsEverythingAgainWhenItCannot) {
  auto s = Open();
  s->Start();
  WaitReady(*s);
  store_->Set(Art(4, kEn, "Timeouts", "<p>Every wait is bounded.</p>"));
  store_->tags[7].Tag = "Хранилища";
  const std::uint64_t articles[] = {4};
  const std::uint64_t tags[] = {7};
  s->Follow(articles, tags);
  EXPECT_THAT(Urls(*s, "en", "timeout"), ElementsAre("a-4"));
  EXPECT_THAT(Urls(*s, "ru", "хранилище"), ElementsAre("a-1"));
  // Both changes were followed one by one; a count of 2 would mean that a resync had run.
  EXPECT_EQ(s->Builds(), 1u);

  // The database fails the lookup: the row's ids would be lost, so everything is read again.
  store_->articles[4].Title = "Deadlines";
  // Only GetByID fails, once. The resync reads through Active, so it goes through and picks up the
  // new title.
  store_->lookupFailuresLeft = 1;
  s->Follow(articles, {});
  for (int i = 0; i < 500 && s->Builds() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s->Builds(), 2u);
  EXPECT_THAT(Urls(*s, "en", "deadline"), ElementsAre("a-4"));
  EXPECT_THAT(Urls(*s, "en", "timeouts"), IsEmpty());
}

// A search costs milliseconds of a processor and may wait for a commit, and a change holds a
// mutex across statements: on a fiber both run on the service's threads, so an I/O thread never
// blocks on them. A page from the results cache is served where it is asked.
TEST_F(SiteSearchTest, OnAFiberSearchesAndChangesRunOnTheServicesThreads) {
  auto s = Open();
  s->Start();
  WaitReady(*s);
  fiber::testing::LoopThread loop;
  // Runs fn on a fiber of the loop; true when the fiber parked (fn ran elsewhere).
  auto parked = [&](std::function<void()> fn) {
    std::promise<void> done;
    fiber::testing::FnTask task(std::move(fn), [&] { done.set_value(); });
    // Spawn returning true means fn ended without parking. Otherwise the task's callback fulfils
    // the promise, and waiting for it keeps task and fn alive until the fiber is done.
    if (loop.Spawn(task)) return false;
    done.get_future().wait();
    return true;
  };
  std::vector<std::string> urls;
  auto search = [&] {
    urls.clear();
    auto page = s->Search("ru", "пулом", 1);
    if (page) {
      for (const auto& h : (*page)->hits) urls.push_back(h.url);
    }
  };
  EXPECT_TRUE(parked(search));
  EXPECT_THAT(urls, ElementsAre("a-1"));
  EXPECT_FALSE(parked(search));  // cached
  EXPECT_THAT(urls, ElementsAre("a-1"));

  store_->Set(Art(4, kRu, "Пулы потоков", "<p>Потоки ждут работы.</p>"));
  bool changed = false;
  EXPECT_TRUE(parked([&] {
    const std::uint64_t ids[] = {4};
    changed = s->ArticlesChanged(ctx::Background(), ids).has_value();
  }));
  EXPECT_TRUE(changed);
  // The lookup took place, but not on the loop's thread.
  EXPECT_NE(store_->lookupThread, loop.Id());
  EXPECT_TRUE(parked([&] { changed = s->TagChanged(ctx::Background(), 7).has_value(); }));
  EXPECT_TRUE(changed);
  EXPECT_NE(store_->lookupThread, loop.Id());
  // The changes emptied the cache, so the same query parks again and now finds the new article
  // too.
  EXPECT_TRUE(parked(search));
  EXPECT_THAT(urls, UnorderedElementsAre("a-1", "a-4"));
}

TEST_F(SiteSearchTest, ResultsCacheStaysWithinItsBoundAndNeverServesAnOldIndex) {
  auto s = Open(50);
  s->Start();
  WaitReady(*s);
  // Far more distinct queries than the 50 places, and each is cached although it finds nothing;
  // without eviction the count would be 10000.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(s->Search("ru", "запрос" + std::to_string(i), 1));
  }
  EXPECT_EQ(s->CachedPages(), 50u);

  EXPECT_THAT(Urls(*s, "ru", "пулы"), ElementsAre("a-1"));  // now cached
  store_->articles[1].Title = "Очереди";
  const std::uint64_t ids[] = {1};
  ASSERT_TRUE(s->ArticlesChanged(ctx::Background(), ids));
  EXPECT_THAT(Urls(*s, "ru", "пулы"), IsEmpty());
  // The change dropped all 50 pages; only the search just made has been stored since.
  EXPECT_EQ(s->CachedPages(), 1u);
}

TEST_F(SiteSearchTest, PagesOfTenWithANextPageFlag) {
  // 25 matches give pages of 10, 10 and 5. Page 4 starts at 30, past the end: it has no hits and
  // no next page, yet still reports the total of 25.
  for (std::uint64_t id = 100; id < 125; ++id) {
    store_->Set(Art(id, kEn, "Queue number " + std::to_string(id), "<p>queue</p>"));
  }
  auto s = Open();
  s->Start();
  WaitReady(*s);
  std::vector<std::size_t> sizes;
  std::vector<bool> more;
  for (std::size_t p = 1; p <= 4; ++p) {
    auto page = s->Search("en", "queue", p);
    ASSERT_TRUE(page);
    sizes.push_back((*page)->hits.size());
    more.push_back((*page)->more);
    EXPECT_EQ((*page)->total, 25u);
  }
  EXPECT_THAT(sizes, ElementsAre(10u, 10u, 5u, 0u));
  EXPECT_THAT(more, ElementsAre(true, true, false, false));
  // Pages count from 1, so 0 must be caught before the offset is computed, where it would wrap
  // around below zero.
  auto zero = s->Search("en", "queue", 0);
  ASSERT_TRUE(zero);
  EXPECT_THAT((*zero)->hits, IsEmpty());
}

}  // namespace
