// An article edit on the real MariaDB with the real transaction manager and article store, and a
// link store that fails on purpose: the article's row and links stay exactly as they were.
#include <gtest/gtest.h>

#include "basekit/db/db.h"
#include "basekit/db/testing/dbtest.h"
#include "basekit/db/tx.h"
#include "internal/adapters/admin.h"
#include "internal/adapters/repositories.h"
#include "internal/repositories/repositories.h"
#include "internal/services/handler/admin/content.h"
#include "internal/services/i18n/i18n.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

// The real link store, with one of its writes failing.
class FailingLinks final : public admin::ArticleTagRepository {
 public:
  // The store is kept by reference, so it has to outlive this object; the test creates it before
  // the loop. A name other than "Add" or "Delete" makes no write fail.
  FailingLinks(const repositories::ArticleTagRepository& real, std::string failing)
      : real_(real), failing_(std::move(failing)) {}
  errors::Result<> Add(const ctx::Context& c, std::uint64_t id,
                       const std::vector<std::uint64_t>& tags) const override {
    // Returns before the real store is called, so in this case no link row is written at all.
    if (failing_ == "Add") return std::unexpected(errors::New("exec: add failed on purpose"));
    return real_.Add(c, id, tags);
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id,
                          const std::vector<std::uint64_t>& tags) const override {
    // By now the real Add has put in tag 3, so this is the case where a link already written has
    // to be undone.
    if (failing_ == "Delete") return std::unexpected(errors::New("exec: delete failed on purpose"));
    return real_.Delete(c, id, tags);
  }
  errors::Result<> DeleteByArticleID(const ctx::Context& c, std::uint64_t id) const override {
    return real_.DeleteByArticleID(c, id);
  }

 private:
  const repositories::ArticleTagRepository& real_;
  std::string failing_;
};

class NoCache final : public admin::CacheService {
 public:
  // The handler gets a pointer to const, so the counter is mutable to let a const call record
  // itself.
  void Delete(std::string_view) const override { ++deletes; }
  mutable int deletes = 0;
};

class Views final : public http::Views {
 public:
  errors::Result<> Render(std::string&, std::string_view, const value::Map&,
                          std::string_view) const override {
    // Succeeds with the output left untouched, so the test needs no template files.
    return {};
  }
};

TEST(EditTransaction, FailingLinkStoreLeavesTheArticleAsItWas) {
  QB_NEED_DB(server);
  models::Language ru{.ID = 1, .URL = "ru", .Title = "Русский", .IsDefault = true};
  ASSERT_TRUE(i18n::Init({ru}));
  dbtest::TempDatabase tmp(server);
  // The article starts with tags 1 and 2 and tag 3 is free, which gives the edit one link to add
  // and one to remove.
  tmp.Exec(
      "INSERT INTO tag (id, tag, url) VALUES (1, 'a', 'a'), (2, 'b', 'b'), (3, 'c', 'c');"
      "INSERT INTO article (id, url, title, text, publish_time, is_active, language) VALUES "
      "(1, 'kept', 'Kept', 'old text', '2025-05-06 07:08:09', 1, 1);"
      "INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (1, 2);");
  // The stores and the transaction manager are built on this one handle, so they work on the same
  // temporary database.
  const auto handle = tmp.Open();
  const auto db = adapters::Adapt<repositories::DB>(*handle);
  const auto articleStore = repositories::InitArticleRepository(db);
  const auto tagStore = repositories::InitTagRepository(db);
  const auto linkStore = repositories::InitArticleTagRepository(db);
  const basekit::db::TxManager txm = basekit::db::NewTransactionManager(handle);

  const auto articles = adapters::Adapt<admin::ArticleRepository>(*articleStore);
  const auto tags = adapters::Adapt<admin::TagRepository>(*tagStore);
  const auto tm = adapters::Adapt<admin::TransactionManager>(txm);
  const auto c = ctx::Background();
  // Read once, ahead of both cases: the second case also depends on the first having left nothing
  // behind.
  const auto before = articleStore->GetByID(c, 1);
  ASSERT_TRUE(before);

  // Posted tags 2 and 3: 3 is added, then 1 removed; each write fails in one case.
  for (const char* failing : {"Add", "Delete"}) {
    SCOPED_TRACE(failing);
    const auto links = std::make_shared<const FailingLinks>(*linkStore, failing);
    // A new counter for each case, so the zero expected below covers this request alone.
    const auto cache = std::make_shared<const NoCache>();
    http::App app(http::Settings{.views = std::make_shared<Views>(),
                                 .error_handler = [](http::Ctx& ctx, const errors::Error& e) {
                                   // Puts the error's text in the body, where the test can look
                                   // for the deliberate failure.
                                   ctx.Status(http::StatusOf(e)).SendString(e.Message());
                                   return errors::Result<>{};
                                 }});
    app.All("/admin/article/edit/:id<int>",
            admin::EditArticleHandler(
                {.articles = articles, .tags = tags, .tm = tm, .links = links, .cache = cache}));
    // Port 0 lets the system pick a free port, and the result says which one to call.
    auto port = app.Start("127.0.0.1:0");
    ASSERT_TRUE(port);
    // Title, url, text and time all differ from the seeded row, so an update that survived would
    // show in the comparison.
    const std::string body =
        "title=New&url=changed&text=new+text&publish_time=2026-01-01&tag=2&tag=3";
    auto r =
        http::testing::Fetch(*port,
                             "POST /admin/article/edit/1 HTTP/1.1\r\nHost: t\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // Comes before the assertion on the reply, because a failed ASSERT leaves the function at once
    // and would skip the shutdown.
    app.Shutdown();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // A status of 500 could have another cause; the text shows that the request got as far as the
    // failing write.
    EXPECT_NE(r->body.find("failed on purpose"), std::string::npos) << r->body;
    // An edit that did not go through must not clear cached entries.
    EXPECT_EQ(cache->deletes, 0);

    const auto after = articleStore->GetByID(c, 1);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
    auto linked = tagStore->GetByArticleID(c, 1);
    ASSERT_TRUE(linked);
    std::vector<std::uint64_t> ids;
    for (const auto& t : *linked) ids.push_back(t.ID);
    // Sorted so that the order of the query's rows doesn't matter. A 3 here would mean the add
    // survived, a missing 1 that the removal did.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  }
}

}  // namespace
