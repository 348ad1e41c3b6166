// The article and tag handlers over fakes that write every call into one journal: which store
// calls run inside the transaction, in what order, and what is dropped from the cache after.
#include "internal/services/handler/admin/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/db/scan.h"
#include "basekit/logger/logger.h"
#include "internal/services/i18n/i18n.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Marks a context as the one the transaction hands to its work.
struct InTx {};

// The one list that the fakes write to, so the order of calls to different services can be
// compared. The lock is shared by the fakes, called while the app serves a request, and the test
// body. A call made with the transaction's context gets a prefix: "article delete 5" becomes "tx
// article delete 5".
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(const ctx::Context& c, const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back((c.Value<InTx, bool>() ? "tx " : "") + call);
  }
  // For calls that carry no context, such as "begin", "commit" and the cache removals; they never
  // get the "tx " prefix.
  void Add(const std::string& call) { Add(ctx::Background(), call); }
};

// Joins ids in their given order, so {3, 1} gives "3,1" and an empty list gives "". The order
// matters, since the tests compare whole journal entries.
std::string Ids(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Wrapped on purpose: a handler recognizes it only by searching the chain with errors::Is, not by
// comparing the error itself.
errors::Error NoRows() { return errors::Wrap("get", basekit::db::ErrNoRows); }

// Holds a single article. Writes are journaled but never change it, so a second request in the
// same test still finds the old URL and the old language.
class Articles : public admin::ArticleRepository {
 public:
  explicit Articles(Journal& j) : j_(j) {}
  errors::Result<std::vector<models::Article>> GetAll(const ctx::Context&) const override {
    return std::vector<models::Article>{stored};
  }
  errors::Result<models::Article> GetByID(const ctx::Context&, std::uint64_t id) const override {
    if (id != stored.ID) return std::unexpected(NoRows());
    return stored;
  }
  errors::Result<models::Article> GetByURL(const ctx::Context&, const std::string& url,
                                           models::LanguageID) const override {
    // The language is ignored: the stored URL counts as taken in each of them.
    if (url != stored.URL) return std::unexpected(NoRows());
    return stored;
  }
  errors::Result<std::uint64_t> Add(const ctx::Context& c,
                                    const models::Article& a) const override {
    j_.Add(c, "article add " + a.URL + " lang " + std::to_string(a.Language));
    // A fixed id that differs from the stored article's 5, so a test can see that links and
    // sources are written under the id returned here.
    return 42;
  }
  errors::Result<> Update(const ctx::Context& c, const models::Article& a) const override {
    j_.Add(c, "article update " + std::to_string(a.ID) + " " + a.URL);
    return {};
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const override {
    j_.Add(c, "article delete " + std::to_string(id));
    return {};
  }

  // Language 1 is the Russian one set up for the suite, which is why this article's page key reads
  // "articleruold-url". Tests overwrite single fields before they send a request.
  models::Article stored = [] {
    models::Article a;
    a.ID = 5;
    a.URL = "old-url";
    a.Title = "Old";
    a.Text = "t";
    a.IsActive = true;
    a.Language = 1;
    return a;
  }();

 private:
  Journal& j_;
};

// Lookups search the three tags in "all", while "current" stands for the tags linked to an
// article, whatever its id. As with the articles, writes leave both lists as they are.
class Tags : public admin::TagRepository {
 public:
  explicit Tags(Journal& j) : j_(j) {}
  errors::Result<std::vector<models::Tag>> GetAll(const ctx::Context&) const override {
    return all;
  }
  errors::Result<models::Tag> GetByID(const ctx::Context&, std::uint64_t id) const override {
    for (const auto& t : all) {
      if (t.ID == id) return t;
    }
    return std::unexpected(NoRows());
  }
  errors::Result<models::Tag> GetByURL(const ctx::Context&, const std::string& url) const override {
    for (const auto& t : all) {
      if (t.URL == url) return t;
    }
    return std::unexpected(NoRows());
  }
  errors::Result<std::vector<models::Tag>> GetByArticleID(const ctx::Context&,
                                                          std::uint64_t) const override {
    return current;
  }
  // Always in use, so the deletion test shows that a linked tag can be deleted too.
  errors::Result<bool> IsUsed(const ctx::Context&, std::uint64_t) const override { return true; }
  errors::Result<> Add(const ctx::Context& c, const models::Tag& t) const override {
    j_.Add(c, "tag add " + t.URL);
    return {};
  }
  errors::Result<> Update(const ctx::Context& c, const models::Tag& t) const override {
    j_.Add(c, "tag update " + std::to_string(t.ID) + " " + t.URL);
    // The call is journaled before it fails, so a test sees that the update was tried and that
    // nothing followed it.
    if (failUpdate) return std::unexpected(errors::New("exec: lost connection"));
    return {};
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const override {
    j_.Add(c, "tag delete " + std::to_string(id));
    return {};
  }

  std::vector<models::Tag> all{{1, "One", "one"}, {2, "Two", "two"}, {3, "Three", "three"}};
  std::vector<models::Tag> current{{1, "One", "one"}, {2, "Two", "two"}};
  bool failUpdate = false;

 private:
  Journal& j_;
};

// Each method journals its call first and then answers with result(), so setting "fail" makes the
// first link change of a transaction its last store call.
class Links : public admin::ArticleTagRepository {
 public:
  explicit Links(Journal& j) : j_(j) {}
  errors::Result<> Add(const ctx::Context& c, std::uint64_t id,
                       const std::vector<std::uint64_t>& tags) const override {
    j_.Add(c, "links add " + std::to_string(id) + " " + Ids(tags));
    return result();
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id,
                          const std::vector<std::uint64_t>& tags) const override {
    j_.Add(c, "links delete " + std::to_string(id) + " " + Ids(tags));
    return result();
  }
  errors::Result<> DeleteByArticleID(const ctx::Context& c, std::uint64_t id) const override {
    j_.Add(c, "links delete all " + std::to_string(id));
    return result();
  }

  bool fail = false;

 private:
  errors::Result<> result() const {
    if (fail) return std::unexpected(errors::New("exec: deadlock"));
    return {};
  }
  Journal& j_;
};

// Without a stored source each lookup answers that there is no row, which makes the article an
// HTML one. A test sets "stored" to turn article 5 into a Markdown article.
class Sources : public admin::ArticleSourceRepository {
 public:
  explicit Sources(Journal& j) : j_(j) {}
  errors::Result<models::ArticleSource> Get(const ctx::Context&, std::uint64_t id) const override {
    if (!stored || stored->ArticleID != id) return std::unexpected(NoRows());
    return *stored;
  }
  errors::Result<> Set(const ctx::Context& c, const models::ArticleSource& s) const override {
    j_.Add(c, "source set " + std::to_string(s.ArticleID) + " " + s.Format + " " + s.Source);
    return {};
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const override {
    j_.Add(c, "source delete " + std::to_string(id));
    return {};
  }

  std::optional<models::ArticleSource> stored;

 private:
  Journal& j_;
};

// Runs the work at once between "begin" and "commit" or "rollback", and returns its result
// unchanged. A rollback undoes nothing here, because the fakes keep no changes; the tests look
// only at the journal.
class Transactions : public admin::TransactionManager {
 public:
  explicit Transactions(Journal& j) : j_(j) {}
  errors::Result<> ReadCommitted(const ctx::Context& c, const admin::Work& work) const override {
    j_.Add("begin");
    // The mark travels in the context alone, so a store call made with the request's own context
    // instead of this one appears without "tx " and fails the comparison.
    auto r = work(c.With<InTx>(true));
    j_.Add(r ? "commit" : "rollback");
    return r;
  }

 private:
  Journal& j_;
};

class Cache : public admin::CacheService {
 public:
  explicit Cache(Journal& j) : j_(j) {}
  // Journaled in the same list as the transaction, so a removal made before the commit would show
  // up in the wrong place.
  void Delete(std::string_view key) const override { j_.Add("cache delete " + std::string(key)); }

 private:
  Journal& j_;
};

// Renders no template: it keeps the page data for the tests to examine and writes only the
// template's name. Render is const, hence the mutable members. A test must hold the mutex while it
// reads "last", and must let go of it before the next request.
class Views : public http::Views {
 public:
  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view) const override {
    std::lock_guard lock(mu);
    last = data;
    out += "rendered " + std::string(name);
    return {};
  }
  mutable std::mutex mu;
  mutable value::Map last;
};

// Serves the real handlers over HTTP on a local port, with fresh fakes and an empty journal for
// each test. Send makes a request, Calls shows what it did to the stores and the cache, and the
// views keep what the page was given.
class Content : public ::testing::Test {
 protected:
  // The languages are set once for the whole suite. Russian is the default, so its public
  // addresses have no language prefix, while English ones start with "/en".
  static void SetUpTestSuite() {
    models::Language ru{.ID = 1, .URL = "ru", .Title = "Русский", .IsDefault = true};
    models::Language en{.ID = 2, .URL = "en", .Title = "English"};
    ASSERT_TRUE(i18n::Init({ru, en}));
  }

  void SetUp() override {
    app = std::make_unique<http::App>(
        http::Settings{.views = views, .error_handler = [](http::Ctx& c, const errors::Error& e) {
                         // Puts the error's message in the body, so a test can tell which store
                         // error came through, such as "exec: deadlock" with status 500.
                         c.Status(http::StatusOf(e)).SendString(e.Message());
                         return errors::Result<>{};
                       }});
    // Three sets of services differ in one member each: "markdown" adds the sources, and
    // "uncached" lacks the cache, which adding an article does not require. None has translations,
    // a feed or redirects, so those features are off here.
    const admin::ArticleServices plain{
        .articles = articles, .tags = tags, .tm = tm, .links = links, .cache = cache};
    admin::ArticleServices markdown = plain;
    markdown.sources = sources;
    admin::ArticleServices uncached = plain;
    uncached.cache = nullptr;
    app->All("/admin/article/add", admin::AddArticleHandler(uncached));
    app->All("/admin/md/add", admin::AddArticleHandler(markdown));
    app->All("/admin/md/edit/:id<int>", admin::EditArticleHandler(markdown));
    app->All("/admin/md/delete/:id<int>", admin::DeleteArticleHandler(markdown));
    app->All("/admin/article/edit/:id<int>", admin::EditArticleHandler(plain));
    app->All("/admin/article/delete/:id<int>", admin::DeleteArticleHandler(plain));
    app->All("/admin/tag/add", admin::AddTagHandler({.tags = tags}));
    app->All("/admin/tag/edit/:id<int>", admin::EditTagHandler({.tags = tags, .cache = cache}));
    app->All("/admin/tag/delete/:id<int>", admin::DeleteTagHandler({.tags = tags, .cache = cache}));
    // Port 0 lets the system choose a free port, so test runs side by side do not collide; Start
    // returns the one chosen.
    auto p = app->Start("127.0.0.1:0");
    ASSERT_TRUE(p);
    port = *p;
  }
  void TearDown() override { app->Shutdown(); }

  // Writes the request by hand, which lets a test send any method, body or content type, even one
  // that does not fit the body. The body must already be form-encoded. If the fetch fails, the
  // test is marked as failed and goes on with an empty response.
  http::testing::Response Send(std::string_view method, std::string_view path,
                               std::string_view body = "",
                               std::string_view type = "application/x-www-form-urlencoded") {
    const std::string req = std::string(method) + " " + std::string(path) +
                            " HTTP/1.1\r\nHost: t\r\n"
                            "Content-Type: " +
                            std::string(type) +
                            "\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    // The last argument marks a HEAD request, whose answer has headers but no body to wait for.
    auto r = http::testing::Fetch(port, req, method == "HEAD");
    EXPECT_TRUE(r);
    return r.value_or(http::testing::Response{});
  }
  // The message the last rendered form shows under key, "" when none.
  std::string FormError(std::string_view key) {
    // Takes the views' mutex itself, so a caller must not hold it already.
    std::lock_guard lock(views->mu);
    const auto* errs = views->last.at("errors").AsMap();
    if (errs == nullptr) return "";
    const auto it = errs->find(std::string(key));
    return it == errs->end() ? "" : *it->second.AsString();
  }
  // Takes the entries out as it returns them, so the next call shows only what later requests did.
  // A test that sends several requests calls it after each one.
  std::vector<std::string> Calls() {
    std::lock_guard lock(journal.mu);
    return std::exchange(journal.calls, {});
  }

  // A valid article form with no tags, format or is_active. Tests append fields to it, and without
  // a "tag" field an edit unlinks the stored tags.
  static constexpr std::string_view kArticle = "title=T&url=new-url&text=x&publish_time=2026-02-03";

  Journal journal;
  std::shared_ptr<Articles> articles = std::make_shared<Articles>(journal);
  std::shared_ptr<Tags> tags = std::make_shared<Tags>(journal);
  std::shared_ptr<Links> links = std::make_shared<Links>(journal);
  std::shared_ptr<Transactions> tm = std::make_shared<Transactions>(journal);
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(journal);
  std::shared_ptr<Sources> sources = std::make_shared<Sources>(journal);
  std::shared_ptr<Views> views = std::make_shared<Views>();
  std::unique_ptr<http::App> app;
  std::uint16_t port = 0;
};

TEST(ParseTagIDs, ReadsUnsignedDecimalsOnceEachInFirstOrder) {
  EXPECT_EQ(admin::ParseTagIDs({"3", "1", "3", "2", "1"}), (std::vector<std::uint64_t>{3, 1, 2}));
  // The second value is the largest a 64-bit unsigned integer can hold; the list of bad entries
  // below has the number one above it, which must be refused and not wrap around to 0.
  EXPECT_EQ(admin::ParseTagIDs({"0", "18446744073709551615"}),
            (std::vector<std::uint64_t>{0, 18446744073709551615u}));
  EXPECT_EQ(admin::ParseTagIDs({}), std::vector<std::uint64_t>{});
  // Signs, leading spaces, trailing letters and hex prefixes are forms that lenient number parsers
  // let through.
  for (const char* bad : {"abc", "-1", "+1", "1x", " 1", "0x1", "18446744073709551616"}) {
    // The valid "1" in front shows that one bad entry fails the whole list and that the error
    // quotes the bad entry.
    auto r = admin::ParseTagIDs({"1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr(std::string("\"") + bad + "\"")) << bad;
  }
}

TEST_F(Content, EditChangesArticleAndLinksInOneTransactionThenDropsTheOldPage) {
  // Stored tags 1 and 2; posted 2 and 3.
  const auto r = Send("POST", "/admin/article/edit/5", std::string(kArticle) + "&tag=2&tag=3");
  EXPECT_EQ(r.status, 302) << r.body;
  // Tag 2 is in both sets and is left alone; only 3 is added and 1 removed. The page goes under
  // its old URL, because that is where it was cached. The feeds dropped cover the old and new tags
  // together: one, two and three.
  EXPECT_THAT(Calls(), ElementsAre("begin", "tx article update 5 new-url", "tx links add 5 3",
                                   "tx links delete 5 1", "commit", "cache delete articleruold-url",
                                   "cache delete feedru", "cache delete feed-tagruone",
                                   "cache delete feed-tagrutwo", "cache delete feed-tagruthree"));
}

// A body that is no form is the client's fault: answered 400, logged at INFO (never ERROR, which
// alerts), and nothing is read into a transaction or written.
TEST_F(Content, MalformedFormIsRefusedAtInfoBeforeAnyWrite) {
  // Sends the log to standard output, where each request's lines can be captured and read as JSON.
  basekit::logger::ConfigOptions opts;
  opts.Add(basekit::logger::WithStdoutLogEnabled(true));
  ASSERT_TRUE(basekit::logger::Init(basekit::logger::NewConfig(opts)));
  for (const char* path : {"/admin/article/add", "/admin/md/add", "/admin/article/edit/5",
                           "/admin/md/edit/5", "/admin/tag/add", "/admin/tag/edit/2"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStdout();
    // The type announces multipart but names no boundary, so the body cannot be split into fields
    // whatever it contains.
    const auto r = Send("POST", path, std::string(kArticle), "multipart/form-data");
    std::istringstream out(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(r.status, 400);
    std::vector<std::string> logged;
    for (std::string line; std::getline(out, line);) {
      const auto j = nlohmann::json::parse(line);
      logged.push_back(j.at("level").get<std::string>() + " " + j.at("msg").get<std::string>());
    }
    EXPECT_THAT(logged, ElementsAre("INFO multipart: no boundary"));
    // Not even "begin" appears: the form is read before a transaction opens.
    EXPECT_THAT(Calls(), ElementsAre());
  }
}

// The edit fails when it links tag 3, the deletion when it removes the links. Both must end in a
// rollback, keep the cached pages and pass the store's error on to the client.
TEST_F(Content, FailedTransactionDropsNothing) {
  links->fail = true;
  for (const char* path : {"/admin/article/edit/5", "/admin/article/delete/5"}) {
    const auto r = Send("POST", path, std::string(kArticle) + "&tag=3");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "exec: deadlock") << path;
    const auto calls = Calls();
    EXPECT_EQ(calls.back(), "rollback") << path;
    for (const auto& call : calls) EXPECT_THAT(call, Not(HasSubstr("cache"))) << path;
    // This matters for the deletion path: the links go first, so their failure has to stop the
    // work before the article is touched.
    for (const auto& call : calls) EXPECT_THAT(call, Not(HasSubstr("article delete"))) << path;
  }
}

TEST_F(Content, DeleteRemovesTheLinksBeforeTheArticle) {
  const auto r = Send("POST", "/admin/article/delete/5");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/admin");
  // Links go before the article, so none is left pointing at a missing row. The cache is cleared
  // only after the commit, since a reader who came earlier could fill it again with the old page.
  EXPECT_THAT(Calls(), ElementsAre("begin", "tx links delete all 5", "tx article delete 5",
                                   "commit", "cache delete articleruold-url", "cache delete feedru",
                                   "cache delete feed-tagruone", "cache delete feed-tagrutwo"));
}

TEST_F(Content, ArticleChangesDropThePagesAndFeedsOfTheArticlesOwnLanguage) {
  // The stored article has tags "one" and "two"; the posted form none: an edit drops the feeds
  // of the tags it had, as a deletion does.
  struct Case {
    models::LanguageID language;
    std::vector<std::string> dropped;
  };
  // A key is made of the kind, the language and the URL: "article", "ru" and "old-url" give
  // "articleruold-url". For language 9 the keys of both languages are expected, English before
  // Russian.
  const Case cases[] = {
      {1,
       {"cache delete articleruold-url", "cache delete feedru", "cache delete feed-tagruone",
        "cache delete feed-tagrutwo"}},
      // An English article's page lives under "en", whatever the admin request's language.
      {2,
       {"cache delete articleenold-url", "cache delete feeden", "cache delete feed-tagenone",
        "cache delete feed-tagentwo"}},
      // A language id that names no language: its page could be under any of them.
      {9,
       {"cache delete articleenold-url", "cache delete feeden", "cache delete feed-tagenone",
        "cache delete feed-tagentwo", "cache delete articleruold-url", "cache delete feedru",
        "cache delete feed-tagruone", "cache delete feed-tagrutwo"}},
  };
  for (const auto& tc : cases) {
    for (const char* path : {"/admin/article/edit/5", "/admin/article/delete/5"}) {
      SCOPED_TRACE(std::string(path) + " of language " + std::to_string(tc.language));
      articles->stored.Language = tc.language;
      const auto r = Send("POST", path, kArticle);
      EXPECT_EQ(r.status, 302) << r.body;
      std::vector<std::string> dropped;
      for (const auto& call : Calls()) {
        // Only the cache entries are compared, because the store calls of an edit and a deletion
        // differ while the pages they drop must be the same.
        if (call.starts_with("cache")) dropped.push_back(call);
      }
      EXPECT_EQ(dropped, tc.dropped);
    }
  }
}

TEST_F(Content, AddStoresUnderTheRequestLanguageAndLinksTheNewId) {
  const auto r = Send("POST", "/admin/article/add", std::string(kArticle) + "&tag=3&tag=1&tag=3");
  EXPECT_EQ(r.status, 302) << r.body;
  // The repeated tag 3 is linked once, in the place where it first came. Nothing follows the
  // commit, as this handler was given no cache.
  EXPECT_THAT(Calls(), ElementsAre("begin", "tx article add new-url lang 1", "tx links add 42 3,1",
                                   "commit"));
}

TEST_F(Content, EditPageCarriesAFormOnlyForGetAndPost) {
  for (const char* method : {"GET", "POST", "PUT", "HEAD", "PATCH"}) {
    // With "action=apply" a successful save shows the page again and does not redirect, so a POST
    // also answers 200 and its page data can be examined.
    const auto r =
        Send(method, "/admin/article/edit/5?action=apply", std::string(kArticle) + "&url=old-url");
    EXPECT_EQ(r.status, 200) << method;
    std::lock_guard lock(views->mu);
    const bool hasForm = views->last.contains("form");
    EXPECT_EQ(hasForm, method == std::string("GET") || method == std::string("POST")) << method;
    EXPECT_EQ(*views->last.at("show_apply").AsBool(), true) << method;
  }
}

TEST_F(Content, TagEditDropsThePageOfTheStoredUrlAfterTheUpdateOnly) {
  auto r = Send("POST", "/admin/tag/edit/2", "url=renamed");
  EXPECT_EQ(r.status, 302);
  // There is no "begin" here: without a feed or redirects a tag save is a single store call. Both
  // languages are cleared under the stored URL "two", not under "renamed".
  EXPECT_THAT(Calls(), ElementsAre("tag update 2 renamed", "cache delete tagentwo",
                                   "cache delete feed-tagentwo", "cache delete tagrutwo",
                                   "cache delete feed-tagrutwo"));

  // The fake still holds "two", so this second edit starts from the same tag. The journal has to
  // end at the failed update, with no page dropped.
  tags->failUpdate = true;
  r = Send("POST", "/admin/tag/edit/2", "url=again");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(Calls(), ElementsAre("tag update 2 again"));
}

TEST_F(Content, TagDeleteOnPostOnlyEvenWhenUsed) {
  auto r = Send("GET", "/admin/tag/delete/3");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Calls().empty());
  {
    // The block frees the mutex before the next request; held any longer, it would block the
    // handler when it renders a page.
    std::lock_guard lock(views->mu);
    EXPECT_EQ(*views->last.at("used").AsBool(), true);
    EXPECT_EQ(*views->last.at("tag").AsString(), "Three");
  }
  r = Send("POST", "/admin/tag/delete/3");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/admin/tag");
  EXPECT_THAT(Calls(),
              ElementsAre("tag delete 3", "cache delete tagenthree", "cache delete feed-tagenthree",
                          "cache delete tagruthree", "cache delete feed-tagruthree"));
}

}  // namespace

// Every form that takes a URL, with the rest of a valid body.
struct UrlForm {
  // The path and a body that is complete but for its URL, which the test appends. "key" is the
  // name under which the form's errors list the URL field.
  const char* path;
  const char* body;
  const char* key;
  const char* stores;  // the journal entry of a save
};
constexpr UrlForm kUrlForms[] = {
    {"/admin/article/add", "title=T&text=x&publish_time=2026-02-03", "ArticleForm.URL",
     "tx article add"},
    {"/admin/article/edit/5", "title=T&text=x&publish_time=2026-02-03", "ArticleForm.URL",
     "tx article update"},
    {"/admin/tag/add", "tag=T", "TagForm.URL", "tag add"},
    {"/admin/tag/edit/2", "tag=T", "TagForm.URL", "tag update"},
};

// Matches the start of an entry, so "tx article update" finds "tx article update 5 ok-url" without
// naming the id or the URL.
bool Stored(const std::vector<std::string>& calls, std::string_view entry) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const std::string& c) { return c.starts_with(entry); });
}

TEST_F(Content, UnsafeURLsAreRefusedWithAMessageAndStoreNothing) {
  // As a form posts them: percent-encoded.
  const struct {
    // The server sees the decoded text: "with+space" is "with space", "a%2Fb" is "a/b" and
    // "100%25" is "100%". Two entries hold a line break and a zero byte.
    const char* encoded;
    bool safe;
  } urls[] = {
      {"ok-url", true},
      {"v1.2_x", true},
      {"%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82-%D0%9C%D0%B8%D1%80", true},  // привет-Мир
      {"with+space", false},
      {"a%2Fb", false},
      {"a%3Fb", false},
      {"a%23b", false},
      {"100%25", false},
      {"x%0Ay", false},
      {"x%00y", false},
      {"-lead", false},
      {"a..b", false},
  };
  for (const auto& form : kUrlForms) {
    for (const auto& url : urls) {
      const std::string what = std::string(form.path) + " url=" + url.encoded;
      const auto r = Send("POST", form.path, std::string(form.body) + "&url=" + url.encoded);
      // Read after each post, whether it was accepted or not, so an earlier save cannot be taken
      // for one made by a later URL.
      const auto calls = Calls();
      if (url.safe) {
        EXPECT_EQ(r.status, 302) << what << ": " << FormError(form.key);
        EXPECT_TRUE(Stored(calls, form.stores)) << what;
      } else {
        // A refused form is shown again with status 200, so the status alone does not tell why;
        // the message and the journal are checked too.
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_THAT(FormError(form.key), HasSubstr("URL может состоять только из")) << what;
        EXPECT_FALSE(Stored(calls, form.stores)) << what;
      }
    }
  }
}

// Rows saved before the check stay reachable to edits that keep their URL as it stands.
TEST_F(Content, AStoredUnsafeURLLeftUnchangedIsAccepted) {
  articles->stored.URL = "old url";
  // The element at index 1 is the tag with id 2, which the edits below use.
  tags->all[1].URL = "two/2";
  const struct {
    const char* path;
    const char* body;
    const char* stores;
  } edits[] = {
      {"/admin/article/edit/5", "title=T&text=x&publish_time=2026-02-03&url=old+url",
       "tx article update 5 old url"},
      {"/admin/tag/edit/2", "tag=T&url=two%2F2", "tag update 2 two/2"},
      // A tag edit without "url" keeps the stored one.
      {"/admin/tag/edit/2", "tag=T", "tag update 2 two/2"},
  };
  for (const auto& e : edits) {
    const auto r = Send("POST", e.path, e.body);
    EXPECT_EQ(r.status, 302) << e.body;
    EXPECT_TRUE(Stored(Calls(), e.stores)) << e.body;
  }
  // Changed into another unsafe URL, it is refused.
  const auto r = Send("POST", "/admin/tag/edit/2", "tag=T&url=two%2F3");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(Stored(Calls(), "tag update"));
}

TEST_F(Content, EverySaveAndDeleteRedirectsWithItsNotice) {
  const struct {
    const char* path;
    std::string body;
    const char* location;
    const char* notice;
  } cases[] = {
      {"/admin/article/add", std::string(kArticle), "/admin", "qb_notice=saved"},
      {"/admin/article/edit/5", std::string(kArticle), "/admin", "qb_notice=saved"},
      {"/admin/article/delete/5", "", "/admin", "qb_notice=deleted"},
      {"/admin/tag/add", "tag=T&url=t", "/admin/tag", "qb_notice=saved"},
      {"/admin/tag/edit/2", "url=renamed", "/admin/tag", "qb_notice=saved"},
      {"/admin/tag/delete/3", "", "/admin/tag", "qb_notice=deleted"},
  };
  for (const auto& c : cases) {
    const auto r = Send("POST", c.path, c.body);
    EXPECT_EQ(r.status, 302) << c.path;
    EXPECT_EQ(r.Header("Location"), c.location) << c.path;
    // Stops the test when the cookie is missing, because the next line dereferences the header.
    ASSERT_EQ(r.Count("Set-Cookie"), 1) << c.path;
    EXPECT_THAT(*r.Header("Set-Cookie"), HasSubstr(c.notice)) << c.path;
  }
  // A refused form sets none.
  const auto r = Send("POST", "/admin/tag/add", "tag=T&url=one");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Count("Set-Cookie"), 0);
}

TEST_F(Content, ApplyShowsTheNoticeAndTheNewPublicAddressAtOnce) {
  const auto r = Send("POST", "/admin/article/edit/5?action=apply", std::string(kArticle));
  EXPECT_EQ(r.status, 200);
  // The page itself carries the notice, so no cookie is needed to bring it over a redirect.
  EXPECT_EQ(r.Count("Set-Cookie"), 0);
  std::lock_guard lock(views->mu);
  EXPECT_EQ(*views->last.at("notice").AsString(), "Сохранено");
  // Built from the posted URL, although the fake store still holds "old-url". Russian is the
  // default language, so the address has no prefix.
  EXPECT_EQ(*views->last.at("view_url").AsString(), "/article/new-url");
  EXPECT_EQ(*views->last.at("view_active").AsBool(), false);  // kArticle sends no is_active
}

TEST_F(Content, EditPageLinksToTheStoredArticleOnTheSite) {
  articles->stored.Language = 2;  // English: its pages are under /en
  EXPECT_EQ(Send("GET", "/admin/article/edit/5").status, 200);
  {
    std::lock_guard lock(views->mu);
    EXPECT_EQ(*views->last.at("view_url").AsString(), "/en/article/old-url");
    // Active because the stored article is; a GET posts nothing that could change it.
    EXPECT_EQ(*views->last.at("view_active").AsBool(), true);
  }
  articles->stored.Language = 1;
  EXPECT_EQ(Send("GET", "/admin/article/edit/5").status, 200);
  std::lock_guard lock(views->mu);
  EXPECT_EQ(*views->last.at("view_url").AsString(), "/article/old-url");
}

TEST_F(Content, AddFormDefaultsToTodayAndKeepsAPostedDate) {
  const auto today = [] {
    // Whole days of the system clock, so the date is the UTC one.
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day d{now};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return std::string(buf);
  };
  // The date is taken on both sides of the request, and either is accepted, so the test also holds
  // when midnight passes in between.
  const std::string before = today();
  EXPECT_EQ(Send("GET", "/admin/article/add").status, 200);
  const std::string after = today();
  std::string shown;
  {
    std::lock_guard lock(views->mu);
    shown = *views->last.at("form").AsMap()->at("PublishTime").AsString();
  }
  EXPECT_TRUE(shown == before || shown == after) << shown;
  // A refused post shows the date as posted, even an empty one.
  EXPECT_EQ(Send("POST", "/admin/article/add", "title=T&url=u&text=x&publish_time=").status, 200);
  std::lock_guard lock(views->mu);
  EXPECT_EQ(*views->last.at("form").AsMap()->at("PublishTime").AsString(), "");
}

// The source is written, replaced and removed inside the article's own transaction.
TEST_F(Content, MarkdownSourcesChangeWithTheArticleInOneTransaction) {
  // What runs up to the commit; the cache removals after it are the other tests' business.
  const auto TxCalls = [this] {
    auto calls = Calls();
    const auto commit = std::find(calls.begin(), calls.end(), "commit");
    // Cuts after "commit" and keeps the entry itself. A transaction that was rolled back has none,
    // and then the whole journal is returned and the comparison fails visibly.
    if (commit != calls.end()) calls.erase(commit + 1, calls.end());
    return calls;
  };
  auto r = Send("POST", "/admin/md/add",
                "title=T&url=md&publish_time=2026-02-03&format=markdown&text=%23+H");
  EXPECT_EQ(r.status, 302);
  // The source is stored as written, "# H" after decoding, and under the new id 42. The form has
  // no tags, so there is no links entry.
  EXPECT_THAT(TxCalls(), ElementsAre("begin", "tx article add md lang 1",
                                     "tx source set 42 markdown # H", "commit"));

  r = Send("POST", "/admin/md/edit/5", std::string(kArticle) + "&format=markdown");
  EXPECT_EQ(r.status, 302);
  // The posted form names no tags, so both stored ones are unlinked, after the article and its
  // source are written.
  EXPECT_THAT(TxCalls(),
              ElementsAre("begin", "tx article update 5 new-url", "tx source set 5 markdown x",
                          "tx links delete 5 1,2", "commit"));

  // Leaving Markdown drops the source; an HTML article never had one to drop.
  sources->stored = models::ArticleSource{5, "markdown", "x"};
  r = Send("POST", "/admin/md/edit/5", std::string(kArticle) + "&format=html");
  EXPECT_EQ(r.status, 302);
  EXPECT_THAT(TxCalls(), ElementsAre("begin", "tx article update 5 new-url", "tx source delete 5",
                                     "tx links delete 5 1,2", "commit"));
  // Makes article 5 an HTML one again. The next save must then leave out the "source delete"
  // entry.
  sources->stored.reset();
  r = Send("POST", "/admin/md/edit/5", std::string(kArticle));
  EXPECT_THAT(TxCalls(), ElementsAre("begin", "tx article update 5 new-url",
                                     "tx links delete 5 1,2", "commit"));

  r = Send("POST", "/admin/md/delete/5");
  // The source removal is expected although nothing is stored: a deletion does not look first.
  // Links and source both go before the article they belong to.
  EXPECT_THAT(TxCalls(), ElementsAre("begin", "tx links delete all 5", "tx source delete 5",
                                     "tx article delete 5", "commit"));
}
