// The page handlers over fake stores and a fake cache, served by the real framework.
#include "internal/services/handler/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "basekit/db/scan.h"
#include "basekit/logger/logger.h"
#include "internal/services/handler/feeds.h"
#include "internal/services/handler/head.h"
#include "internal/services/handler/page.h"
#include "internal/services/i18n/i18n.h"
#include "platform/compression/compression.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

using http::testing::Fetch;
using http::testing::Get;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The tests register these ids with i18n::Init in SetUpTestSuite, and the fakes key their
// per-language data by them. A route without a language prefix is served in kRu, one under "/en"
// in kEn, so the expected cache keys end in or contain "ru" or "en" accordingly.
constexpr models::LanguageID kRu = 1;
constexpr models::LanguageID kEn = 2;

// Wrapping puts the context in front, so the message reads "select: connection lost", and the
// failure tests compare the logged text in full. The error does not wrap ErrNoRows, which is what
// makes a handler answer 500 to it instead of 404.
errors::Error Boom() { return errors::Wrap("select", errors::New("connection lost")); }

// Keeps what is stored; tells which keys were written and with which lifetime.
class FakeCache final : public handler::CacheService {
 public:
  // The std::any is copied out while the lock is held, so the caller can use its entry after
  // another thread has replaced or erased the stored one. For the shared pointers the handlers
  // store, the copy shares the object and does not duplicate it. An unknown key gives an empty
  // value with found false.
  Entry Get(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::string(key));
    if (it == items_.end()) return {};
    return {it->second, true};
  }
  // The interface declares Set const, which is why the map, the flag and the mutex are mutable.
  // The lifetime flag is never reset: one Set with a lifetime leaves it true for as long as this
  // cache exists.
  void Set(std::string_view key, std::any value,
           std::optional<std::chrono::nanoseconds> lifetime) const override {
    std::lock_guard lock(mu_);
    items_[std::string(key)] = std::move(value);
    if (lifetime) lifetimeGiven_ = true;
  }
  // Plants an entry from a test without touching the lifetime flag. It accepts a value of any
  // type, so a test can put something under a key that the handler does not expect there.
  void Put(const std::string& key, std::any value) {
    std::lock_guard lock(mu_);
    items_[key] = std::move(value);
  }
  // Plays the part of an expiry or of an admin handler dropping an entry after a change. Erasing a
  // key that is not there does nothing.
  void Erase(const std::string& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }
  // The keys come out in the map's sorted order and not in the order they were written.
  // Expectations with ElementsAre therefore list them sorted, for example "tagenlinux" before
  // "tagruqa".
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [k, v] : items_) keys.push_back(k);
    return keys;
  }
  // The cast matches the exact stored type, std::shared_ptr<const T>; a std::shared_ptr<T> under
  // the key would not match. Casting through a pointer gives null instead of throwing, so a
  // missing key and a value of another type both return null.
  template <class T>
  std::shared_ptr<const T> As(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    const auto* p = std::any_cast<std::shared_ptr<const T>>(&it->second);
    return p ? *p : nullptr;
  }
  bool LifetimeGiven() const {
    std::lock_guard lock(mu_);
    return lifetimeGiven_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::any> items_;
  mutable bool lifetimeGiven_ = false;
};

// The id is also the day of March 2026 on which the article appeared, so it has to lie between 1
// and 31, and a higher id is a newer article. Preview(5, "e") is titled "Title e" and dated 5
// March 2026.
models::ArticlePreview Preview(std::uint64_t id, const std::string& url) {
  return {.ID = id,
          .URL = url,
          .Title = "Title " + url,
          .Image = std::nullopt,
          .PreviewText = "about " + url,
          .PublishTime = models::Time(std::chrono::sys_days(
              std::chrono::year(2026) / std::chrono::month(3) / std::chrono::day(id)))};
}

// Fields that are not parameters keep the defaults of models::Article. A test that checks the text
// or the meta fields sets them on the returned value.
models::Article Article(std::uint64_t id, std::string url, std::string title, bool active,
                        models::LanguageID language) {
  models::Article a;
  a.ID = id;
  a.URL = std::move(url);
  a.Title = std::move(title);
  a.IsActive = active;
  a.Language = language;
  return a;
}

// Articles by language; counts every call and fails the methods it is told to.
class FakeArticles final : public handler::ArticleRepository {
 public:
  // The lists are handed out as they stand, without sorting. The interface promises newest first,
  // so a test has to fill them in that order.
  std::map<models::LanguageID, std::vector<models::ArticlePreview>> previews;
  // The language is part of the key, so an article is found only under its own language. With "a"
  // stored for kRu, a lookup of "a" in kEn fails, and "/en/article/a" is a 404.
  std::map<std::pair<models::LanguageID, std::string>, models::Article> articles;
  std::map<std::uint64_t, std::vector<std::uint64_t>> tagArticles;  // tag id -> article ids
  // Counts calls of the three methods together and is raised before the fault flags are looked at,
  // so a failed call counts too. The tests compare the count before and after a request to tell
  // whether the cache answered.
  mutable int calls = 0;
  bool failAll = false, failByURL = false, failByTag = false;

  errors::Result<std::vector<models::ArticlePreview>> GetAllPreview(
      const ctx::Context&, models::LanguageID language) const override {
    ++calls;
    if (failAll) return std::unexpected(Boom());
    auto it = previews.find(language);
    return it == previews.end() ? std::vector<models::ArticlePreview>{} : it->second;
  }
  errors::Result<models::Article> GetByURL(const ctx::Context&, const std::string& url,
                                           models::LanguageID language) const override {
    ++calls;
    if (failByURL) return std::unexpected(Boom());
    auto it = articles.find({language, url});
    // The sentinel is wrapped, as the interface allows, so a handler has to look through the
    // wrapping to recognise a missing article. Comparing the outer error alone would turn a 404
    // into a 500.
    if (it == articles.end()) return std::unexpected(errors::Wrap("get", basekit::db::ErrNoRows));
    // An inactive article is returned like an active one. Hiding it is the handler's work, and the
    // path "/article/hidden" checks that.
    return it->second;
  }
  errors::Result<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      const ctx::Context&, std::uint64_t tagID, models::LanguageID language) const override {
    ++calls;
    if (failByTag) return std::unexpected(Boom());
    std::vector<models::ArticlePreview> out;
    auto ids = tagArticles.find(tagID);
    auto list = previews.find(language);
    // An unknown tag id or a language without articles is an empty list and not an error. The
    // handler can then show a known tag without articles as an ordinary page.
    if (ids == tagArticles.end() || list == previews.end()) return out;
    // Walking the language's previews, and not the tag's ids, keeps the newest-first order and
    // drops articles of other languages. Tag 1 lists the ids 1, 2 and 6: kRu yields "b" then "a",
    // kEn yields "en-one" alone.
    for (const auto& p : list->second) {
      if (std::find(ids->second.begin(), ids->second.end(), p.ID) != ids->second.end()) {
        out.push_back(p);
      }
    }
    return out;
  }
};

class FakeTags final : public handler::TagRepository {
 public:
  // Serves GetByURL only. The tags in use and the tags of an article are separate maps, and
  // nothing derives one from another, so a test has to keep them consistent with
  // FakeArticles::tagArticles itself.
  std::vector<models::Tag> tags;
  std::map<models::LanguageID, std::vector<models::Tag>> used;
  mutable int calls = 0;
  bool failUsed = false, failByURL = false;

  errors::Result<std::vector<models::Tag>> GetAllUsed(const ctx::Context&,
                                                      models::LanguageID language) const override {
    ++calls;
    if (failUsed) return std::unexpected(Boom());
    auto it = used.find(language);
    return it == used.end() ? std::vector<models::Tag>{} : it->second;
  }
  errors::Result<models::Tag> GetByURL(const ctx::Context&, const std::string& url) const override {
    ++calls;
    if (failByURL) return std::unexpected(Boom());
    for (const auto& t : tags) {
      // The comparison is case-sensitive, which is why "/en/tag/Linux" is not found although
      // "linux" exists.
      if (t.URL == url) return t;
    }
    return std::unexpected(errors::Wrap("get", basekit::db::ErrNoRows));
  }
  errors::Result<std::vector<models::Tag>> GetByArticleID(const ctx::Context&,
                                                          std::uint64_t articleID) const override {
    ++calls;
    auto it = ofArticle.find(articleID);
    return it == ofArticle.end() ? std::vector<models::Tag>{} : it->second;
  }
  std::map<std::uint64_t, std::vector<models::Tag>> ofArticle;
};

// A link counts in one direction only: a pair of translations has to be entered under both ids.
// Inactive articles are returned as well, so leaving them out is up to the handler.
class FakeTranslations final : public handler::TranslationRepository {
 public:
  std::map<std::uint64_t, std::vector<models::Article>> linked;
  mutable int calls = 0;
  errors::Result<std::vector<models::Article>> GetTranslations(const ctx::Context&,
                                                               std::uint64_t id) const override {
    ++calls;
    auto it = linked.find(id);
    return it == linked.end() ? std::vector<models::Article>{} : it->second;
  }
};

// Records the last render and writes the template name.
class RecordingViews final : public http::Views {
 public:
  // Holds copies of the names and the data, since Render receives views and a reference that
  // belong to the request. A test can then inspect the page after the response is finished.
  struct Call {
    std::string name;
    std::string layout;
    value::Map data;
  };
  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view layout) const override {
    // Rendering happens while a request is served and the test reads the record from its own
    // thread, so both sides take the lock.
    std::lock_guard lock(mu_);
    last_ = Call{std::string(name), std::string(layout), data};
    ++renders_;
    out += name;
    // A page worth compressing, which says which data it was drawn from.
    for (int i = 0; i < 100; ++i) out += " page of " + std::string(name);
    // The language goes into the output so that the bytes depend on the page data. The key is
    // looked up first because at() would throw for data without "lang".
    if (const auto* l = data.find("lang") != data.end() ? data.at("lang").AsString() : nullptr) {
      out += " in " + *l;
    }
    // The head name is the part of the output that follows an article's title when the extras are
    // on. ChangedDataChangesTheBytesAndTheirTag needs it: without it a renamed article would
    // render to the same bytes and keep its ETag.
    if (auto it = data.find("headName"); it != data.end() && it->second.AsString()) {
      out += " named " + *it->second.AsString();
    }
    return {};
  }
  int Renders() const {
    std::lock_guard lock(mu_);
    return renders_;
  }
  Call Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  mutable Call last_;
  mutable int renders_ = 0;
};

// ExpectPage compares this list with a sorted one, so it relies on the map being iterated in key
// order.
std::vector<std::string> KeysOf(const value::Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// The page was drawn from template name inside the site layout with exactly these keys.
void ExpectPage(const RecordingViews::Call& page, const std::string& name,
                std::vector<std::string> keys) {
  EXPECT_EQ(page.name, name);
  EXPECT_EQ(page.layout, "_layout");
  // Sorting lets a test name the keys in whatever order reads best. The comparison is for
  // equality, so a key too many fails it just as a missing one does.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(KeysOf(page.data), keys);
}

// Problems come back as marker texts, so a failed comparison shows what was there instead of
// stopping the test. The "html:" prefix separates a value passed on as markup from plain text that
// the template escapes: a tag title reads "html:Tag<br>Linux", a plain description has no prefix.
std::string Str(const value::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "<missing>";
  if (const auto* s = it->second.AsString()) return *s;
  if (const auto* h = it->second.AsHtml()) return "html:" + h->text;
  return "<not text>";
}

// A value that is not a list gives an empty result. The items themselves must have a text "URL",
// since the pointers are followed without a check.
std::vector<std::string> URLs(const value::Value& list) {
  std::vector<std::string> urls;
  if (const auto* l = list.AsList()) {
    for (const auto& item : *l) urls.push_back(*item.Find("URL")->AsString());
  }
  return urls;
}

// The ERROR records written to standard output while it was captured.
std::vector<std::string> ErrorMessages(const std::string& out) {
  std::vector<std::string> msgs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Parsing throws on a line that is not JSON, so the captured output may hold nothing but log
    // records.
    const auto j = nlohmann::json::parse(line);
    if (j["level"] == "ERROR") msgs.push_back(j["msg"]);
  }
  return msgs;
}

// Serves the page routes from a real application on a local port, with fakes in place of the
// stores, the cache and the templates. A test sends a request, then looks at three things: the
// response, the last page drawn by the views, and what the cache and the call counters say.
// Derived fixtures run this SetUp first and then serve again with extras or add routes.
class Pages : public ::testing::Test {
 protected:
  // Languages and the logger are process-wide, so they are set up once per suite and not per test.
  // Derived fixtures inherit this function, so it runs again for their suites. The log has to go
  // to standard output because that is what the tests capture.
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::Init({{kRu, "ru", "Русский", true}, {kEn, "en", "English", false}}));
    basekit::logger::ConfigOptions opts;
    opts.Add(basekit::logger::WithStdoutLogEnabled(true));
    ASSERT_TRUE(basekit::logger::Init(basekit::logger::NewConfig(opts)));
  }

  void SetUp() override { Start(); }

  // Fresh fakes and a fresh application.
  void Start() {
    // New fakes drop the cached entries, counters and fault flags of the previous case. The views
    // are kept, so their render count goes on across calls of Start.
    cache = std::make_shared<FakeCache>();
    articles = std::make_shared<FakeArticles>();
    tags = std::make_shared<FakeTags>();
    // The ids 5 to 1 give the newest first. The sidebar takes the first three, so the Russian
    // pages expect "e", "d", "c", while English has only two articles to offer.
    articles->previews[kRu] = {Preview(5, "e"), Preview(4, "d"), Preview(3, "c"), Preview(2, "b"),
                               Preview(1, "a")};
    articles->previews[kEn] = {Preview(7, "en-two"), Preview(6, "en-one")};
    // The title contains characters that HTML escapes, so the tests can tell the escaped page
    // title from the raw title in the article data.
    models::Article a = Article(1, "a", "Fish & <chips>", true, kRu);
    a.Text = "<p>body</p>";
    a.MetaKeywords = "k1, k2";
    a.MetaDescription = "desc";
    articles->articles[{kRu, "a"}] = a;
    articles->articles[{kRu, "hidden"}] = Article(9, "hidden", "Draft", false, kRu);
    articles->articles[{kEn, "en-one"}] = Article(6, "en-one", "One", true, kEn);
    // Tag 1 covers "a" and "b" in Russian and "en-one" in English; tag 2 covers only the Russian
    // "c". This gives one tag used in both languages and one whose English page exists but is
    // empty.
    articles->tagArticles = {{1, {1, 2, 6}}, {2, {3}}};
    tags->tags = {{.ID = 1, .Tag = "Linux", .URL = "linux"},
                  {.ID = 2, .Tag = "<b>\"Q&A\"</b>", .URL = "qa"}};
    tags->used[kRu] = {tags->tags[0], tags->tags[1]};
    tags->used[kEn] = {tags->tags[0]};
    Serve({});
  }

  // A fresh application of the page routes over the fakes, with extras.
  void Serve(const handler::Extras& extras) {
    // The old application is stopped before it is replaced, since the fixture calls Serve several
    // times in one test. On the first call there is none yet. ExtraPages has already stopped its
    // application by then, so Shutdown has to bear a second call.
    if (app) app->Shutdown();
    http::Settings settings;
    settings.views = views;
    app = std::make_unique<http::App>(std::move(settings));
    const auto main = handler::NewMainPageHandler(cache, articles, extras);
    const auto tag = handler::NewTagPageHandler(cache, articles, tags, extras);
    const auto article = handler::NewArticlePageHandler(cache, articles, tags, extras);
    // The pattern admits exactly "en". The paths "/ru", "/de/article/a" and "/EN/tag/linux"
    // therefore match no route at all and end as 404 before a handler sees them.
    app->Get("/:lang<regex(^en$)>", main.handler());
    app->Get("/", main.handler());
    app->Get("/:lang<regex(^en$)>/tag/:tag", tag.handler());
    app->Get("/tag/:tag", tag.handler());
    app->Get("/:lang<regex(^en$)>/article/:article", article.handler());
    app->Get("/article/:article", article.handler());
    // Port 0 lets the system choose a free port, and Start returns the one it got, so tests
    // running side by side do not collide. A failed assertion here leaves Serve but does not by
    // itself stop the caller.
    auto p = app->Start("127.0.0.1:0");
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    port = *p;
  }

  void TearDown() override { app->Shutdown(); }

  // A request that could not be sent fails the test and returns 0, which no expectation uses, so
  // it cannot pass for a real status.
  int Status(std::string_view path) {
    auto r = Fetch(port, Get(path));
    EXPECT_TRUE(r.has_value()) << path;
    return r ? r->status : 0;
  }
  // Leaves out the redirects and translations, which have counters of their own; RedirectPages
  // adds its own count in Calls.
  int StoreCalls() const { return articles->calls + tags->calls; }

  std::shared_ptr<FakeCache> cache;
  std::shared_ptr<FakeArticles> articles;
  std::shared_ptr<FakeTags> tags;
  std::shared_ptr<RecordingViews> views = std::make_shared<RecordingViews>();
  std::unique_ptr<http::App> app;
  std::uint16_t port = 0;
};

TEST_F(Pages, MainPageInEachLanguageWithItsOwnEntry) {
  ASSERT_EQ(Status("/"), 200);
  auto ru = views->Last();
  ExpectPage(ru, "index",
             {"lang", "headTitle", "pageTitle", "headDescription", "headKeywords", "articles"});
  EXPECT_EQ(Str(ru.data, "lang"), "ru");
  EXPECT_EQ(Str(ru.data, "pageTitle"), i18n::T("ru", "main_page_title"));
  EXPECT_EQ(Str(ru.data, "headDescription"), i18n::T("ru", "main_page_desc"));
  EXPECT_EQ(Str(ru.data, "headKeywords"), i18n::T("ru", "main_page_keywords"));
  EXPECT_EQ(Str(ru.data, "headTitle"), i18n::T("ru", "head_title"));
  EXPECT_THAT(URLs(ru.data.at("articles")), ElementsAre("e", "d", "c", "b", "a"));

  ASSERT_EQ(Status("/en"), 200);
  auto en = views->Last();
  EXPECT_EQ(Str(en.data, "lang"), "en");
  EXPECT_EQ(Str(en.data, "pageTitle"), i18n::T("en", "main_page_title"));
  EXPECT_THAT(URLs(en.data.at("articles")), ElementsAre("en-two", "en-one"));
  EXPECT_THAT(cache->Keys(), ElementsAre("all-preview-articlesen", "all-preview-articlesru"));
  EXPECT_FALSE(cache->LifetimeGiven());

  // Within the lifetime the cached page is drawn again and no store is asked.
  const int calls = StoreCalls();
  ASSERT_EQ(Status("/"), 200);
  // The trailing slash reaches the same route and the same cache entry as "/en", so it costs no
  // store call either.
  ASSERT_EQ(Status("/en/"), 200);
  EXPECT_EQ(StoreCalls(), calls);
  EXPECT_EQ(Str(views->Last().data, "lang"), "en");
}

TEST_F(Pages, TagPageEscapesTheNameInsideTheTrustedTitle) {
  ASSERT_EQ(Status("/tag/qa"), 200);
  auto page = views->Last();
  ExpectPage(page, "tag",
             {"lang", "headTitle", "pageTitle", "headDescription", "headKeywords", "articles"});
  // The translation's line break stays markup; the name cannot add any.
  EXPECT_EQ(Str(page.data, "pageTitle"), "html:Тег<br>&lt;b&gt;&#34;Q&amp;A&#34;&lt;/b&gt;");
  // Attribute values are escaped by the template, so they carry the name as it is.
  EXPECT_EQ(Str(page.data, "headDescription"), i18n::T("ru", "tag_page_desc", "<b>\"Q&A\"</b>"));
  EXPECT_EQ(Str(page.data, "headKeywords"), i18n::T("ru", "tag_page_keywords", "<b>\"Q&A\"</b>"));
  // The tag with the slug "qa" has id 2, which is linked to article 3 alone, and that is "c".
  EXPECT_THAT(URLs(page.data.at("articles")), ElementsAre("c"));

  ASSERT_EQ(Status("/en/tag/linux"), 200);
  EXPECT_EQ(Str(views->Last().data, "pageTitle"), "html:Tag<br>Linux");
  EXPECT_THAT(URLs(views->Last().data.at("articles")), ElementsAre("en-one"));
  EXPECT_THAT(cache->Keys(), ElementsAre("tagenlinux", "tagruqa"));
}

TEST_F(Pages, KnownTagWithoutArticlesInTheLanguageIsAnEmptyCachedPage) {
  ASSERT_EQ(Status("/en/tag/qa"), 200);
  EXPECT_THAT(URLs(views->Last().data.at("articles")), IsEmpty());
  // The empty list is stored like any other page data, because the tag itself exists. An unknown
  // tag takes the other path: a 404 and no entry.
  EXPECT_THAT(cache->Keys(), ElementsAre("tagenqa"));
  const int calls = StoreCalls();
  ASSERT_EQ(Status("/en/tag/qa"), 200);
  EXPECT_EQ(StoreCalls(), calls);
}

TEST_F(Pages, ArticlePageAddsSidebarsToACopyOfTheCachedData) {
  ASSERT_EQ(Status("/article/a"), 200);
  auto page = views->Last();
  ExpectPage(page, "article",
             {"lang", "headTitle", "pageTitle", "headDescription", "headKeywords", "article",
              "sidebarArticles", "sidebarTags"});
  EXPECT_EQ(Str(page.data, "pageTitle"), "html:Статья<br>Fish &amp; &lt;chips&gt;");
  EXPECT_EQ(Str(page.data, "headDescription"), "desc");
  EXPECT_EQ(Str(page.data, "headKeywords"), "k1, k2");
  EXPECT_EQ(*page.data.at("article").Find("Title")->AsString(), "Fish & <chips>");
  EXPECT_EQ(*page.data.at("article").Find("Text")->AsString(), "<p>body</p>");
  EXPECT_THAT(URLs(page.data.at("sidebarArticles")), ElementsAre("e", "d", "c"));
  EXPECT_THAT(URLs(page.data.at("sidebarTags")), ElementsAre("linux", "qa"));

  // One article page fills three entries: its own data and the two sidebars. The sidebar keys
  // carry only the language, so other article pages in that language can reuse them.
  EXPECT_THAT(cache->Keys(), ElementsAre("articlerua", "recent-articlesru", "used-tagsru"));
  EXPECT_FALSE(cache->LifetimeGiven());
  const auto stored = cache->As<value::Map>("articlerua");
  ASSERT_NE(stored, nullptr);
  EXPECT_THAT(KeysOf(*stored), UnorderedElementsAre("lang", "headTitle", "pageTitle",
                                                    "headDescription", "headKeywords", "article"));

  // A hit needs no store and still draws the sidebars; the stored data stays without them.
  const int calls = StoreCalls();
  ASSERT_EQ(Status("/article/a"), 200);
  EXPECT_EQ(StoreCalls(), calls);
  EXPECT_EQ(views->Last().data.count("sidebarArticles"), 1u);
  EXPECT_EQ(views->Last().data.count("sidebarTags"), 1u);
  EXPECT_THAT(KeysOf(*cache->As<value::Map>("articlerua")),
              UnorderedElementsAre("lang", "headTitle", "pageTitle", "headDescription",
                                   "headKeywords", "article"));
}

TEST_F(Pages, FewerThanFourArticlesFillTheSidebarWithAllOfThem) {
  ASSERT_EQ(Status("/en/article/en-one"), 200);
  // The sidebar does not leave out the article being shown: "en-one" appears on its own page.
  EXPECT_THAT(URLs(views->Last().data.at("sidebarArticles")), ElementsAre("en-two", "en-one"));
  EXPECT_THAT(URLs(views->Last().data.at("sidebarTags")), ElementsAre("linux"));
}

TEST_F(Pages, MissingPagesAreNotFoundUnloggedAndUncached) {
  // The paths fail for different reasons: an unknown slug, a slug in the wrong case, an inactive
  // article, an article of the other language, and language prefixes that no route accepts.
  const char* paths[] = {"/tag/nope",     "/en/tag/Linux",   "/article/nope", "/article/hidden",
                         "/en/article/a", "/article/en-one", "/ru",           "/EN/tag/linux",
                         "/de/article/a"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Status(path), 404);
    // A missing page is an ordinary answer, so it must leave no ERROR record, unlike a failing
    // store.
    EXPECT_THAT(ErrorMessages(::testing::internal::GetCapturedStdout()), IsEmpty());
  }
  EXPECT_THAT(cache->Keys(), IsEmpty());
}

TEST_F(Pages, StoreFailureIsLoggedOnceAndCachesNothingNew) {
  struct Case {
    const char* path;
    // The faults are pointers to members and not flags already set, because Start replaces the
    // fakes for each case. The pointer is applied to the new object afterwards.
    bool FakeArticles::*articleFault;
    bool FakeTags::*tagFault;
    std::string logged;
    std::vector<std::string> keysAfter;  // entries stored before the failure stay
  };
  // The entries that remain show the order of work on the article page: article, then recent
  // articles, then tags. When the recent articles fail, "articlerua" is already stored; when the
  // tags fail, "recent-articlesru" is there too. Sidebar failures are logged with a prefix that
  // tells which read failed, the others without one.
  const Case cases[] = {
      {"/", &FakeArticles::failAll, nullptr, "select: connection lost", {}},
      {"/tag/linux", nullptr, &FakeTags::failByURL, "select: connection lost", {}},
      {"/tag/linux", &FakeArticles::failByTag, nullptr, "select: connection lost", {}},
      {"/article/a", &FakeArticles::failByURL, nullptr, "select: connection lost", {}},
      {"/article/a",
       &FakeArticles::failAll,
       nullptr,
       "can't get articles: select: connection lost",
       {"articlerua"}},
      {"/article/a",
       nullptr,
       &FakeTags::failUsed,
       "can't get tags: select: connection lost",
       {"articlerua", "recent-articlesru"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.logged);
    // Has to come before the faults are set, since it replaces the objects that hold the flags.
    Start();
    if (c.articleFault) (*articles).*c.articleFault = true;
    if (c.tagFault) (*tags).*c.tagFault = true;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Status(c.path), 500);
    EXPECT_THAT(ErrorMessages(::testing::internal::GetCapturedStdout()), ElementsAre(c.logged));
    EXPECT_EQ(cache->Keys(), c.keysAfter);

    // Once the store is back the page is served, reusing what was stored before the failure.
    if (c.articleFault) (*articles).*c.articleFault = false;
    if (c.tagFault) (*tags).*c.tagFault = false;
    const int calls = StoreCalls();
    EXPECT_EQ(Status(c.path), 200);
    // An article page needs three store reads, one for each entry, so the retry costs three minus
    // the entries kept: 2 after failing recent articles, 1 after failing tags. Cases that kept
    // nothing get -1 and skip the count, since their pages need differing numbers of reads.
    const int missing = c.keysAfter.empty() ? -1 : 3 - static_cast<int>(c.keysAfter.size());
    if (missing >= 0) {
      EXPECT_EQ(StoreCalls() - calls, missing);
    }
  }
}

TEST_F(Pages, ValueOfAnotherKindUnderAKeyIsAMiss) {
  // None of the four values has the type its handler stores under that key. Two of them are shared
  // pointers to the wrong thing, so being a pointer is not enough to count as a hit.
  cache->Put("articlerua", std::string("stale"));
  cache->Put("recent-articlesru", std::make_shared<const value::Map>());
  cache->Put("used-tagsru", std::make_shared<const std::vector<dto::Tag>>());
  cache->Put("all-preview-articlesru", 42);
  ASSERT_EQ(Status("/article/a"), 200);
  // Three reads mean that the article, the recent articles and the tags were each fetched anew.
  // The main page then adds the fourth, as its list has an entry apart from the recent articles.
  EXPECT_EQ(StoreCalls(), 3);
  EXPECT_THAT(URLs(views->Last().data.at("sidebarTags")), ElementsAre("linux", "qa"));
  ASSERT_EQ(Status("/"), 200);
  EXPECT_EQ(StoreCalls(), 4);
}

// Answers from a list of canned results; remembers what it was asked.
// Old URLs by language ("" for a tag's) -> the URL their article or tag has now.
class FakeRedirects final : public handler::RedirectRepository {
 public:
  std::map<std::pair<std::string, std::string>, std::string> moved;
  mutable int calls = 0;
  bool fail = false;

  errors::Result<std::string> ArticleTarget(const ctx::Context&, const std::string& url,
                                            models::LanguageID language) const override {
    // The map is keyed by language code while the interface passes an id, and an id other than kRu
    // counts as English.
    return Find(language == kRu ? "ru" : "en", url);
  }
  errors::Result<std::string> TagTarget(const ctx::Context&,
                                        const std::string& url) const override {
    // A tag has one URL for both languages, so its old URL is filed under the empty language code
    // and a single entry answers "/tag/old-tag" and "/en/tag/old-tag".
    return Find("", url);
  }

 private:
  errors::Result<std::string> Find(const std::string& lang, const std::string& url) const {
    ++calls;
    if (fail) return std::unexpected(Boom());
    auto it = moved.find({lang, url});
    if (it == moved.end()) return std::unexpected(errors::Wrap("get", basekit::db::ErrNoRows));
    return it->second;
  }
};

class RedirectPages : public Pages {
 protected:
  void SetUp() override {
    Pages::SetUp();
    redirects = std::make_shared<FakeRedirects>();
    // The slug "old" leads to a different article in each language. A lookup or a cache key that
    // ignored the language would send one of them to the wrong page.
    redirects->moved = {{{"ru", "old"}, "a"}, {{"en", "old"}, "en-one"}, {{"", "old-tag"}, "qa"}};
    // The other extras stay null, which shows that redirects work without heads, kept bytes or
    // translations.
    Serve({.site = nullptr, .pages = nullptr, .translations = nullptr, .redirects = redirects});
  }
  int Calls() const { return StoreCalls() + redirects->calls; }
  std::shared_ptr<FakeRedirects> redirects;
};

TEST_F(RedirectPages, AnOldURLAnswers301ToTheCurrentPageAndTheAnswerIsCached) {
  struct Case {
    const char* path;
    const char* location;
    const char* key;
  };
  const Case cases[] = {
      {"/article/old", "/article/a", "redirect-articleruold"},
      {"/en/article/old?x=1", "/en/article/en-one?x=1", "redirect-articleenold"},
      {"/tag/old-tag", "/tag/qa", "redirect-tagruold-tag"},
      {"/en/tag/old-tag", "/en/tag/qa", "redirect-tagenold-tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The first pass finds no page and asks the redirects, which stores the target. The second
    // pass must give the same answer from that entry, and only there are the counters compared.
    for (const bool cached : {false, true}) {
      const int calls = Calls();
      auto r = Fetch(port, Get(c.path));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 301);
      EXPECT_EQ(r->Header("Location"), c.location);
      EXPECT_EQ(r->Header("Cache-Control"), "no-cache");
      // From the cache, neither the page's store nor the redirects are asked again.
      if (cached) {
        EXPECT_EQ(Calls(), calls);
      }
    }
    const auto keys = cache->Keys();
    // Looks for the one key among the others because the cache is not reset between cases and
    // keeps gathering entries.
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.key), keys.end());
  }
  // A URL that is no old URL, and a page found under its URL, stay as they were.
  EXPECT_EQ(Status("/article/never"), 404);
  EXPECT_EQ(Status("/article/a"), 200);
  EXPECT_EQ(Status("/tag/linux"), 200);
}

TEST_F(RedirectPages, AFailingLookupIsTheErrorPageAndCachesNothing) {
  // The article and tag stores still work and report that nothing has the URL. The failure comes
  // from the lookup after that, and it must end as a 500, not as the 404 that a plain miss would
  // give.
  redirects->fail = true;
  for (const char* path : {"/article/old", "/tag/old-tag"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Status(path), 500);
    EXPECT_THAT(ErrorMessages(::testing::internal::GetCapturedStdout()),
                ElementsAre("select: connection lost"));
  }
  EXPECT_THAT(cache->Keys(), IsEmpty());
}

class FakeSearch final : public handler::SearchService {
 public:
  errors::Result<std::shared_ptr<const sitesearch::Page>> Search(const std::string& lang,
                                                                 const std::string& query,
                                                                 std::size_t page) const override {
    const std::lock_guard lock(mu);
    // Joins what the handler passed on into one text, such as "en|pool|3". The tests can so check
    // the language, the decoded query and the page number in a single comparison, and an empty
    // list proves that the service was not asked.
    asked.push_back(lang + "|" + query + "|" + std::to_string(page));
    // A failure wins over the result, so a case may leave the result null as long as it sets an
    // error.
    if (failure) return std::unexpected(*failure);
    return result;
  }
  const search::Limits& Limits() const override { return limits; }

  mutable std::mutex mu;
  mutable std::vector<std::string> asked;
  std::optional<errors::Error> failure;
  std::shared_ptr<const sitesearch::Page> result = std::make_shared<const sitesearch::Page>();
  search::Limits limits;
};

class SearchPage : public Pages {
 protected:
  void SetUp() override {
    Pages::SetUp();
    const auto page = handler::NewSearchPageHandler(search);
    // Pages::SetUp has already started the application, so these two routes are added while it is
    // running and rely on the framework accepting that.
    app->Get("/:lang<regex(^en$)>/search", page.handler());
    app->Get("/search", page.handler());
  }
  // Created with the fixture object, so it exists before SetUp hands it to the page handler.
  std::shared_ptr<FakeSearch> search = std::make_shared<FakeSearch>();
};

TEST_F(SearchPage, StatesStatusesAndTheQueryAsked) {
  sitesearch::Page found;
  found.total = 12;
  found.more = true;
  sitesearch::Hit hit;
  hit.url = "pools";
  hit.title = {{"Пулы ", false}, {"соединений", true}};
  hit.snippet = {{"…", false}, {"соединения", true}};
  hit.publishTime = models::Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5});
  hit.tags = {{7, "Базы", "bazy"}};
  found.hits = {hit};
  const auto foundPage = std::make_shared<const sitesearch::Page>(found);
  const auto nothing = std::make_shared<const sitesearch::Page>();

  struct Case {
    const char* path;
    std::optional<errors::Error> failure;
    std::shared_ptr<const sitesearch::Page> result;
    int status;
    const char* state;
    const char* asked;  // empty: the service is not asked
  };
  // A query of blanks counts as empty: "+%20" decodes to two spaces and shows the bare form,
  // without a search. A page number that is not a positive number falls back to 1, as "abc" and
  // "-2" show. The last three cases turn errors of the service into a state on the page with a
  // status of its own.
  const Case cases[] = {
      {"/search", {}, foundPage, 200, "form", ""},
      {"/search?q=+%20", {}, foundPage, 200, "form", ""},
      {"/search?q=%D1%81%D0%BE%D0%B5%D0%B4%D0%B8%D0%BD%D0%B5%D0%BD%D0%B8%D0%B5",
       {},
       foundPage,
       200,
       "results",
       "ru|соединение|1"},
      {"/en/search?q=pool&page=3", {}, foundPage, 200, "results", "en|pool|3"},
      {"/search?q=pool&page=abc", {}, foundPage, 200, "results", "ru|pool|1"},
      {"/search?q=pool&page=-2", {}, foundPage, 200, "results", "ru|pool|1"},
      {"/search?q=zzz", {}, nothing, 200, "empty", "ru|zzz|1"},
      {"/search?q=pool", sitesearch::ErrNotReady, nullptr, 503, "notReady", "ru|pool|1"},
      {"/search?q=pool", search::ErrQueryTooLong, nullptr, 400, "tooLong", "ru|pool|1"},
      {"/search?q=pool", search::ErrTooManyWords, nullptr, 400, "tooManyWords", "ru|pool|1"},
  };
  for (const auto& c : cases) {
    search->failure = c.failure;
    search->result = c.result;
    // The fake gathers its calls over the whole test, so the list is emptied for each case;
    // otherwise ElementsAre would also see the calls of earlier ones.
    search->asked.clear();
    auto r = Fetch(port, Get(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    const auto page = views->Last();
    EXPECT_EQ(page.name, "search") << c.path;
    EXPECT_EQ(page.layout, "_layout");
    EXPECT_EQ(Str(page.data, "state"), c.state) << c.path;
    EXPECT_EQ(Str(page.data, "robots"), "noindex") << c.path;
    EXPECT_EQ(r->Header("X-Robots-Tag"), "noindex") << c.path;
    // The header has to be present exactly when the status is 503: a client should retry while the
    // index is built, but not after a query that is past the limits.
    EXPECT_EQ(r->Header("Retry-After").has_value(), c.status == 503) << c.path;
    if (*c.asked == '\0') {
      EXPECT_THAT(search->asked, IsEmpty()) << c.path;
    } else {
      EXPECT_THAT(search->asked, ElementsAre(c.asked)) << c.path;
    }
  }
  // Nothing the search page draws is kept in the page cache.
  EXPECT_THAT(cache->Keys(), IsEmpty());
}

TEST_F(SearchPage, HitsCarryTheirDateInThePageLanguageTagsAndPages) {
  sitesearch::Page found;
  found.total = 25;
  found.more = true;
  sitesearch::Hit hit;
  hit.url = "pools";
  hit.title = {{"Connection ", false}, {"pools", true}};
  // Stored text is shown as text: its markup escaped, inside a mark too.
  hit.snippet = {{"…keep <b>\"open\"</b> ", false}, {"<pools>", true}, {" & reuse", false}};
  hit.publishTime = models::Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5});
  hit.tags = {{7, "Databases", "databases"}};
  found.hits = {hit};
  search->result = std::make_shared<const sitesearch::Page>(found);
  ASSERT_EQ(Status("/en/search?q=pool&page=2"), 200);
  // This is a copy of the recorded page, and the pointers taken below lead into it. It has to live
  // as long as they are used.
  const auto data = views->Last().data;
  const auto* results = data.at("results").AsList();
  ASSERT_TRUE(results != nullptr);
  ASSERT_EQ(results->size(), 1u);
  const value::Value& h = (*results)[0];
  // The date is spelled in the language of the page. The request goes to "/en", so 2026-03-05
  // becomes "5 March 2026".
  EXPECT_EQ(*h.Find("PublishTime")->AsString(), "5 March 2026");
  EXPECT_EQ(*h.Find("URL")->AsString(), "pools");
  EXPECT_THAT(URLs(*h.Find("Tags")), ElementsAre("databases"));
  const auto* title = h.Find("Title")->AsHtml();
  ASSERT_TRUE(title != nullptr);
  EXPECT_EQ(title->text, "Connection <mark>pools</mark>");
  const auto* snippet = h.Find("Snippet")->AsHtml();
  ASSERT_TRUE(snippet != nullptr);
  EXPECT_EQ(snippet->text,
            "…keep &lt;b&gt;&#34;open&#34;&lt;/b&gt; <mark>&lt;pools&gt;</mark> &amp; reuse");
  // Page 2 was asked for, so the previous page is 1. The next page is 3 because the result says
  // that there are more hits.
  EXPECT_EQ(*data.at("prevPage").AsInt(), 1);
  EXPECT_EQ(*data.at("nextPage").AsInt(), 3);
  EXPECT_EQ(*data.at("total").AsInt(), 25);
}

TEST_F(SearchPage, AnyOtherFailureIsLoggedAndTheErrorPage) {
  // This is none of the three errors that the page turns into a message, so it ends as the general
  // error page. The message is logged as it came, with no prefix added.
  search->failure = errors::New("search: search: DatabaseCorruptError");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Status("/search?q=pool"), 500);
  EXPECT_THAT(ErrorMessages(::testing::internal::GetCapturedStdout()),
              ElementsAre("search: search: DatabaseCorruptError"));
}

// ---- with extras: heads, translations and kept bytes ----

class FakeSite final : public handler::Site {
 public:
  // The path is appended as it is, so it has to begin with a slash to give a valid address.
  std::string URL(std::string_view path) const override {
    return "https://blog.example" + std::string(path);
  }
  // An empty link stays empty instead of becoming the address of the site, so an absent image is
  // not given one. A link that already starts with "http" is kept; anything else is treated as a
  // path of the site.
  std::string Absolute(std::string_view link) const override {
    if (link.empty()) return {};
    return link.starts_with("http") ? std::string(link) : URL(link);
  }
  std::string Author() const override { return "A. Author"; }
  std::string Contact() const override { return "mailto:a@blog.example"; }
};

// Runs the same routes with heads, translations and kept bytes switched on; redirects stay off.
// Its SetUp may be called again within a test to start over with fresh fakes and a fresh cache.
class ExtraPages : public Pages {
 protected:
  void SetUp() override {
    Pages::SetUp();
    app->Shutdown();
    translations = std::make_shared<FakeTranslations>();
    models::Article en = Article(6, "en-one", "One", true, kEn);
    // The two articles are linked both ways, since the fake looks up only the id it is given. With
    // one direction missing, the other page would offer no translation.
    translations->linked[1] = {en};
    translations->linked[6] = {Article(1, "a", "Fish & <chips>", true, kRu)};
    tags->ofArticle[1] = {tags->tags[0]};
    site = std::make_shared<FakeSite>();
    // The page server gets the same cache as the handlers, because kept bytes are valid only while
    // the entries they were drawn from are unchanged. It has to be made after Pages::SetUp, which
    // replaces the cache; with the earlier one it would miss the removals.
    pages = std::make_shared<const handler::PageServer>(
        cache, handler::PageServer::Options{.compress = true});
    Serve({site, pages, translations, nullptr});
  }
  // The headers are passed as raw lines, each ended by a carriage return and line feed. If the
  // request fails, the test is marked as failed and an empty response is returned, so the checks
  // that follow do not touch a missing value.
  http::testing::Response Do(std::string_view path, const std::string& headers = "") {
    auto r = Fetch(port, Get(path, "GET", headers));
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(http::testing::Response{});
  }
  // The head entries of the page last drawn.
  value::Map Drawn() { return views->Last().data; }
  // Reduces a list of records to two of their fields, so that a whole list can be compared at
  // once. A field that is missing or not text shows as "?", and a value that is no list gives no
  // pairs.
  static std::vector<std::pair<std::string, std::string>> Pairs(const value::Value& list,
                                                                const char* a, const char* b) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto* l = list.AsList()) {
      for (const auto& item : *l) {
        const auto* x = item.Find(a);
        const auto* y = item.Find(b);
        out.emplace_back(x && x->AsString() ? *x->AsString() : "?",
                         y && y->AsString() ? *y->AsString() : "?");
      }
    }
    return out;
  }

  std::shared_ptr<FakeTranslations> translations;
  std::shared_ptr<FakeSite> site;
  std::shared_ptr<const handler::PageServer> pages;
};

using Pair = std::pair<std::string, std::string>;

TEST_F(ExtraPages, TranslatedArticlesNameEachOtherAndTheSwitchLeadsAcross) {
  ASSERT_EQ(Do("/article/a").status, 200);
  // Taken before the next request, because the views remember only the last page drawn.
  value::Map ru = Drawn();
  ASSERT_EQ(Do("/en/article/en-one").status, 200);
  value::Map en = Drawn();

  // Both pages must list the same alternates, themselves included. The "x-default" entry points to
  // the Russian page, the one served without a language prefix.
  const std::vector<Pair> alternates = {{"ru", "https://blog.example/article/a"},
                                        {"en", "https://blog.example/en/article/en-one"},
                                        {"x-default", "https://blog.example/article/a"}};
  EXPECT_EQ(Pairs(ru.at("alternates"), "Lang", "Href"), alternates);
  EXPECT_EQ(Pairs(en.at("alternates"), "Lang", "Href"), alternates);
  EXPECT_EQ(Str(ru, "canonical"), "https://blog.example/article/a");
  EXPECT_EQ(Str(en, "canonical"), "https://blog.example/en/article/en-one");
  // The switch uses paths within the site, while the alternates and the canonical link carry the
  // full address.
  EXPECT_EQ(Pairs(ru.at("languageSwitch"), "Lang", "Href"),
            (std::vector<Pair>{{"ru", "/article/a"}, {"en", "/en/article/en-one"}}));
  EXPECT_EQ(Pairs(en.at("languageSwitch"), "Lang", "Href"),
            (std::vector<Pair>{{"ru", "/article/a"}, {"en", "/en/article/en-one"}}));
  EXPECT_EQ(Str(ru, "headName"), "Fish & <chips>");
  EXPECT_THAT(URLs(ru.at("articleTags")), ElementsAre("linux"));

  const value::Value& og = ru.at("og");
  EXPECT_EQ(*og.Find("Type")->AsString(), "article");
  EXPECT_EQ(*og.Find("Locale")->AsString(), "ru_RU");
  ASSERT_EQ(og.Find("LocaleAlternates")->AsList()->size(), 1u);
  EXPECT_EQ(*(*og.Find("LocaleAlternates")->AsList())[0].AsString(), "en_US");
  const value::Value& posting = ru.at("structuredData");
  EXPECT_EQ(*posting.Find("@type")->AsString(), "BlogPosting");
  EXPECT_EQ(*posting.Find("inLanguage")->AsString(), "ru");
  EXPECT_EQ(*posting.Find("keywords")->AsString(), "k1, k2");
  EXPECT_EQ(*(*posting.Find("workTranslation")->AsList())[0].Find("url")->AsString(),
            "https://blog.example/en/article/en-one");
  EXPECT_EQ(*posting.Find("author")->Find("name")->AsString(), "A. Author");
}

TEST_F(ExtraPages, AnInactiveTranslationIsNotOffered) {
  // Changed before the first request, because the page data and the rendered bytes are kept after
  // it and a later change would not show.
  translations->linked[1][0].IsActive = false;
  ASSERT_EQ(Do("/article/a").status, 200);
  value::Map ru = Drawn();
  EXPECT_TRUE(ru.at("alternates").AsList()->empty());
  // Without an active translation the switch still offers English, but leads to the English main
  // page instead of an article.
  EXPECT_EQ(Pairs(ru.at("languageSwitch"), "Lang", "Href"),
            (std::vector<Pair>{{"ru", "/article/a"}, {"en", "/en"}}));
  EXPECT_TRUE(ru.at("og").Find("LocaleAlternates")->AsList()->empty());
  // The field is left out altogether, not given as an empty list as the alternates are.
  EXPECT_EQ(ru.at("structuredData").Find("workTranslation"), nullptr);
}

TEST_F(ExtraPages, TagPagesLinkTheTagInLanguagesWhereItHasArticles) {
  // "linux" has articles in both languages, "qa" only in Russian.
  ASSERT_EQ(Do("/en/tag/linux").status, 200);
  EXPECT_EQ(Pairs(Drawn().at("languageSwitch"), "Lang", "Href"),
            (std::vector<Pair>{{"ru", "/tag/linux"}, {"en", "/en/tag/linux"}}));
  // Three entries for two languages: Russian, English and "x-default".
  EXPECT_EQ(Drawn().at("alternates").AsList()->size(), 3u);
  EXPECT_EQ(Str(Drawn(), "tagName"), "Linux");
  EXPECT_EQ(Pairs(Drawn().at("feeds"), "Title", "Href")[1].second, "/en/tag/linux/atom.xml");

  ASSERT_EQ(Do("/tag/qa").status, 200);
  EXPECT_EQ(Pairs(Drawn().at("languageSwitch"), "Lang", "Href"),
            (std::vector<Pair>{{"ru", "/tag/qa"}, {"en", "/en"}}));
  EXPECT_TRUE(Drawn().at("alternates").AsList()->empty());
  ASSERT_EQ(Do("/en/tag/qa").status, 200);
  // The English page of "qa" exists although it has no articles, so on that page the switch names
  // the page itself. It still lists no alternates, since a tag needs articles in both languages
  // for those.
  EXPECT_EQ(Pairs(Drawn().at("languageSwitch"), "Lang", "Href"),
            (std::vector<Pair>{{"ru", "/tag/qa"}, {"en", "/en/tag/qa"}}));
  EXPECT_TRUE(Drawn().at("alternates").AsList()->empty());
}

TEST_F(ExtraPages, KeptBytesAreServedUntilAnEntryTheyCameFromGoes) {
  struct Case {
    std::string name;
    std::string path;
    std::string dropped;  // the entry removed before the next request
  };
  const Case cases[] = {
      {"main page", "/", "all-preview-articlesru"},
      {"tag page", "/en/tag/linux", "tagenlinux"},
      {"article data", "/article/a", "articlerua"},
      {"recent articles", "/article/a", "recent-articlesru"},
      {"used tags", "/article/a", "used-tagsru"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts over for each case, so that the removal in one case cannot affect the next. Three
    // cases use the same article page and would otherwise find it already kept.
    SetUp();
    const auto first = Do(tc.path, "Accept-Encoding: gzip, br\r\n");
    ASSERT_EQ(first.status, 200);
    // Read after the first request and compared relative to that, because the views and their
    // count survive the repeated SetUp.
    const int renders = views->Renders();
    const auto hit = Do(tc.path, "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(views->Renders(), renders) << "a hit renders nothing";
    EXPECT_EQ(hit.body, first.body);
    EXPECT_EQ(hit.Header("ETag"), first.Header("ETag"));
    // The request names gzip first, yet brotli is chosen when both are accepted.
    EXPECT_EQ(hit.Header("Content-Encoding").value_or(""), "br");
    EXPECT_EQ(hit.Header("Vary").value_or(""), "Accept-Encoding");

    // Equal bytes keep their tag when drawn again after a removal.
    cache->Erase(tc.dropped);
    const auto again = Do(tc.path, "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(views->Renders(), renders + 1);
    EXPECT_EQ(again.Header("ETag"), first.Header("ETag"));
    // This request accepts no compression, but it still renders nothing: the plain and the
    // compressed form come from the same kept page. Unpacking the brotli body must therefore give
    // exactly these bytes.
    const auto identity = Do(tc.path);
    EXPECT_EQ(views->Renders(), renders + 1);
    EXPECT_EQ(compression::Unbrotli(again.body).value_or(""), identity.body);
  }
}

TEST_F(ExtraPages, ChangedDataChangesTheBytesAndTheirTag) {
  const auto before = Do("/article/a");
  // A reference into the fake store, so the new title is what the next read finds. The cache still
  // holds the old data until the entry is erased, and that removal also makes the kept bytes
  // invalid.
  models::Article& a = articles->articles[{kRu, "a"}];
  a.Title = "Renamed";
  cache->Erase("articlerua");
  const auto after = Do("/article/a");
  EXPECT_NE(after.body, before.body);
  EXPECT_NE(after.Header("ETag"), before.Header("ETag"));
  // The old tag no longer answers 304.
  EXPECT_EQ(
      Do("/article/a", "If-None-Match: " + before.Header("ETag").value_or("") + "\r\n").status,
      200);
  EXPECT_EQ(Do("/article/a", "If-None-Match: " + after.Header("ETag").value_or("") + "\r\n").status,
            304);
}

TEST(FocusableCodeBlocks, OnlyPreBlocksWithoutATabindexGainOne) {
  struct Case {
    std::string_view in, want;
  };
  // The tag name is matched in either case, and its spelling is kept; the attribute goes in at the
  // end of the opening tag. A name that merely begins with "pre" is left alone, as is "<pre"
  // inside a comment or a script, where it is no tag. Text without tags and empty input come back
  // unchanged.
  const Case cases[] = {
      {"<pre><code>x</code></pre>", "<pre tabindex=\"0\"><code>x</code></pre>"},
      {"<PRE class=\"c\">x</PRE>", "<PRE class=\"c\" tabindex=\"0\">x</PRE>"},
      {"<pre tabindex=\"-1\">x</pre>", "<pre tabindex=\"-1\">x</pre>"},
      {"<prefix>x</prefix><p>pre</p>", "<prefix>x</prefix><p>pre</p>"},
      {"<!-- <pre> --><pre>y</pre>", "<!-- <pre> --><pre tabindex=\"0\">y</pre>"},
      {"<script>if (a<pre) {}</script>", "<script>if (a<pre) {}</script>"},
      {"a < b and no tag", "a < b and no tag"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(handler::FocusableCodeBlocks(tc.in), tc.want) << tc.in;
}

// The ids are name-based UUIDs (version 5, URL namespace) of the site and the article's id, as
// Python's uuid.uuid5(uuid.NAMESPACE_URL, base + "/article-id/" + id) makes them: feed readers
// keep them, so their spelling must never change.
TEST(FeedEntryID, IsTheVersion5UUIDOfTheSiteAndTheArticleID) {
  struct Case {
    std::string_view base;
    std::uint64_t id;
    std::string_view want;
  };
  // The cases vary both parts of the name. The base may carry a port, a path or letters outside
  // ASCII. The largest 64-bit id must be written as an unsigned decimal number: treated as signed
  // it would become -1 and give another UUID.
  const Case cases[] = {
      {"https://blog.example", 7, "urn:uuid:ba74c830-faf5-57e7-9200-393b1a5b8327"},
      {"http://localhost:8080", 1, "urn:uuid:5de5ddbb-6a70-5800-8907-abfa31ba6700"},
      {"https://блог.example/x", 18446744073709551615ULL,
       "urn:uuid:527ff34e-c258-583b-8001-347c24490d89"},
  };
  for (const auto& tc : cases) EXPECT_EQ(handler::EntryID(tc.base, tc.id), tc.want) << tc.base;
}

}  // namespace
