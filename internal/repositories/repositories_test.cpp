// Every store operation against the real MariaDB server of the test run, on a small fixture.
#include "internal/repositories/repositories.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "basekit/db/db.h"
#include "basekit/db/testing/dbtest.h"
#include "internal/adapters/repositories.h"

namespace repositories {
namespace {

using namespace std::chrono;
using basekit::db::ErrNoRows;
using models::Article;

// These ids match the language rows a fresh test database holds, as the Languages test checks: 1
// is "ru" and 2 is "en".
constexpr models::LanguageID kRu = 1;
constexpr models::LanguageID kEn = 2;

// Builds a time from calendar fields by adding the clock part to midnight of the day. No time zone
// is applied, so At(2024, 2, 29, 13, 45, 7) is 13:45:07 UTC on that day.
basekit::db::Time At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return basekit::db::Time(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) +
                           seconds(ss));
}

// Title and Text are derived from the URL, so a test can tell which row it got back: "new" has the
// title "Title of new". The optional fields stay unset, and the id is left for the store to
// assign.
Article MakeArticle(std::string url, models::LanguageID lang, bool active, basekit::db::Time when) {
  Article a;
  a.URL = std::move(url);
  a.Language = lang;
  a.IsActive = active;
  a.PublishTime = when;
  // Reads a.URL because url itself was moved from above.
  a.Title = "Title of " + a.URL;
  a.Text = "Text of " + a.URL;
  return a;
}

// Gives each test its own temporary database with the stores opened on it, so the ids, counts and
// lists a test expects come from its own rows and the initial schema alone. The stores work
// through db, while handle and tmp let a test run SQL of its own on the same database, to check or
// prepare what the stores don't expose.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_NEED_DB(server);
    tmp = std::make_unique<dbtest::TempDatabase>(server);
    handle = tmp->Open();
    db = adapters::Adapt<DB>(*handle);
    articles = InitArticleRepository(db);
    tags = InitTagRepository(db);
    links = InitArticleTagRepository(db);
    users = InitUserRepository(db);
    languages = InitLanguageRepository(db);
    translations = InitTranslationRepository(db);
    // The flag selects the statements that read the modification time. The FeedStore test at the
    // end covers the other setting.
    feeds = InitFeedRepository(db, true);
    redirects = InitRedirectRepository(db);
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
  // failed insert is reported and gives id 0, and the test goes on. The streamed message is
  // evaluated only on failure, so error() is not called on a good result.
  std::uint64_t AddArticle(const Article& a) {
    auto id = articles->Add(c, a);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // The tag store's Add returns no id, so the new tag is read back by its URL. A failed read is
  // reported and gives 0.
  std::uint64_t AddTag(const std::string& name, const std::string& url) {
    EXPECT_TRUE(tags->Add(c, {0, name, url}));
    auto t = tags->GetByURL(c, url);
    EXPECT_TRUE(t);
    return t ? t->ID : 0;
  }
  // Sorts the URLs so that comparisons don't depend on row order. Expected lists must therefore be
  // written in sorted order, as in {"en-only", "shared"}.
  static std::vector<std::string> URLs(const std::vector<models::Tag>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.URL);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the stores and handles declared
  // below are released before the temporary database. Keep this one first.
  std::unique_ptr<dbtest::TempDatabase> tmp;
  std::shared_ptr<basekit::db::DB> handle;
  std::shared_ptr<const DB> db;
  std::shared_ptr<ArticleRepository> articles;
  std::shared_ptr<TagRepository> tags;
  std::shared_ptr<ArticleTagRepository> links;
  std::shared_ptr<UserRepository> users;
  std::shared_ptr<LanguageRepository> languages;
  std::shared_ptr<TranslationRepository> translations;
  std::shared_ptr<FeedRepository> feeds;
  std::shared_ptr<RedirectRepository> redirects;
  // Carries no transaction. Calls made with c run outside any transaction a test has open, which
  // the transaction test uses to check visibility.
  const ctx::Context c = ctx::Background();
};

TEST_F(Stores, ArticleRoundTripsEveryFieldAndNulls) {
  Article full = MakeArticle("полный-путь", kRu, true, At(2024, 2, 29, 13, 45, 7));
  full.Title = "Заголовок «статьи»";
  full.Image = "/img/a.png";
  full.PreviewText = "Кратко о главном";
  full.MetaKeywords = "ключ, слово";
  full.MetaDescription = "Описание";
  full.Text.assign(1 << 20, 'x');
  // Replaces two ASCII bytes with one two-byte UTF-8 letter every 4099 bytes, so the text keeps
  // its length of 1,048,576 bytes while holding 256 multi-byte characters at shifting offsets.
  for (std::size_t i = 0; i < full.Text.size(); i += 4099) full.Text.replace(i, 2, "ж");
  // The id is stored in the record so that the whole-record comparison below includes it.
  full.ID = AddArticle(full);
  ASSERT_NE(full.ID, 0u);

  Article bare = MakeArticle("bare", kEn, false, At(2023, 1, 1));
  bare.ID = AddArticle(bare);
  ASSERT_GT(bare.ID, full.ID);

  auto got = articles->GetByID(c, full.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, full);
  auto gotBare = articles->GetByURL(c, "bare", kEn);  // inactive, still found
  ASSERT_TRUE(gotBare);
  EXPECT_EQ(*gotBare, bare);
  EXPECT_FALSE(gotBare->Image || gotBare->PreviewText || gotBare->MetaKeywords ||
               gotBare->MetaDescription);
  // Counts through plain SQL to show that unset fields are stored as NULL and not as empty
  // strings. Only bare leaves all four unset, hence 1. Starting at -1 keeps a value that was never
  // scanned from passing.
  std::int64_t nulls = -1;
  ASSERT_TRUE(handle
                  ->QueryRowContext(c,
                                    "SELECT COUNT(*) FROM article WHERE image IS NULL AND "
                                    "preview_text IS NULL AND meta_keywords IS NULL AND "
                                    "meta_desc IS NULL")
                  .Scan(nulls));
  EXPECT_EQ(nulls, 1);
}

// The dates run from the first day of year 1 to the last second of 9999. 2262-04-12 is just past
// the last moment that a signed 64-bit count of nanoseconds since 1970 can hold, so a conversion
// through such a count would fail here.
TEST_F(Stores, DatesAcrossTheWholeCalendarRoundTrip) {
  for (const auto when :
       {At(1, 1, 1), At(1970, 1, 1), At(2262, 4, 12), At(9999, 12, 31, 23, 59, 59)}) {
    // The tick count keeps the URLs distinct: 1970-01-01 gives "d0" and the year 1 gives a
    // negative number.
    Article a = MakeArticle("d" + std::to_string(when.time_since_epoch().count()), kRu, true, when);
    const std::uint64_t id = AddArticle(a);
    auto got = articles->GetByID(c, id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->PublishTime, when);
  }
}

TEST_F(Stores, ArticleLookupsMissAcrossLanguages) {
  AddArticle(MakeArticle("only-ru", kRu, true, At(2024, 1, 1)));
  // Three ways to miss: the right URL in the other language, the URL in another letter case, and
  // an unknown id. Each must give the same wrapped message, with ErrNoRows still found as its
  // cause.
  for (auto r : {articles->GetByURL(c, "only-ru", kEn), articles->GetByURL(c, "ONLY-RU", kRu),
                 articles->GetByID(c, 999999)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "get: sql: no rows in result set");
    EXPECT_TRUE(errors::Is(r.error(), ErrNoRows));
  }
}

// The draft has the latest date, so it would head the Russian previews if the active filter were
// lost, yet it must head GetAll, which doesn't filter. By date the full order is draft, new,
// english, old.
TEST_F(Stores, ListsFilterAndOrder) {
  AddArticle(MakeArticle("old", kRu, true, At(2020, 1, 1)));
  AddArticle(MakeArticle("new", kRu, true, At(2024, 1, 1)));
  AddArticle(MakeArticle("draft", kRu, false, At(2025, 1, 1)));
  AddArticle(MakeArticle("english", kEn, true, At(2022, 1, 1)));

  auto ru = articles->GetAllPreview(c, kRu);
  ASSERT_TRUE(ru);
  ASSERT_EQ(ru->size(), 2u);
  EXPECT_EQ((*ru)[0].URL, "new");
  EXPECT_EQ((*ru)[1].URL, "old");
  EXPECT_EQ((*ru)[0].Title, "Title of new");

  auto all = articles->GetAll(c);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().URL, "draft");
  EXPECT_EQ(all->back().URL, "old");

  // A language without articles is a success with an empty list, not an error.
  auto none = articles->GetAllPreview(c, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The active articles of a language in batches by id, newer rows included whatever their date.
  const std::uint64_t later = AddArticle(MakeArticle("later", kRu, true, At(2019, 1, 1)));
  std::vector<std::string> batches;
  std::uint64_t after = 0;
  // With a limit of 2, the first pass returns old and new, the second starts above the id of new
  // and returns later, and the third is empty and ends the loop. The draft and the English article
  // are skipped. The bound of 5 stops the loop if the cursor ever fails to advance.
  for (int i = 0; i < 5; ++i) {
    auto batch = articles->GetActiveAfter(c, kRu, after, 2);
    ASSERT_TRUE(batch) << batch.error().Message();
    if (batch->empty()) break;
    std::string urls;
    for (const Article& a : *batch) urls += (urls.empty() ? "" : ",") + a.URL;
    batches.push_back(urls);
    // The last row's id can serve as the cursor because each batch is ordered by id. Ordering by
    // date would skip or repeat rows.
    after = batch->back().ID;
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"old,new", "later"}));
  EXPECT_EQ(after, later);
}

TEST_F(Stores, UpdateKeepsLanguageAndDeleteRemoves) {
  Article a = MakeArticle("a", kRu, false, At(2024, 1, 1));
  a.ID = AddArticle(a);
  a.URL = "b";
  a.Title = "Новый";
  a.Image = "/i.png";
  a.IsActive = true;
  a.Language = kEn;  // not written
  ASSERT_TRUE(articles->Update(c, a));
  auto got = articles->GetByID(c, a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->URL, "b");
  EXPECT_EQ(got->Title, "Новый");
  EXPECT_EQ(got->Image, "/i.png");
  EXPECT_TRUE(got->IsActive);
  EXPECT_EQ(got->Language, kRu);

  // Updating or deleting an id that isn't there touches no row and still succeeds, so callers
  // can't use the result to learn whether the article existed.
  Article ghost = a;
  ghost.ID = 987654;
  EXPECT_TRUE(articles->Update(c, ghost));
  EXPECT_TRUE(articles->Delete(c, ghost.ID));
  ASSERT_TRUE(articles->Delete(c, a.ID));
  EXPECT_TRUE(errors::Is(articles->GetByID(c, a.ID).error(), ErrNoRows));
}

// Each tag stands for one case: shared is on active articles of both languages, draftOnly on an
// inactive article, enOnly on an English one, gone is deleted while linked, and unused has no link
// at all.
TEST_F(Stores, TagQueriesFollowLinksToActiveArticlesOnly) {
  const auto ru1 = AddArticle(MakeArticle("ru1", kRu, true, At(2024, 1, 1)));
  const auto ru2 = AddArticle(MakeArticle("ru2", kRu, true, At(2024, 2, 1)));
  const auto draft = AddArticle(MakeArticle("draft", kRu, false, At(2024, 3, 1)));
  const auto en = AddArticle(MakeArticle("en", kEn, true, At(2024, 4, 1)));
  const auto shared = AddTag("Общий", "shared");
  const auto draftOnly = AddTag("Черновик", "draft-only");
  const auto enOnly = AddTag("English", "en-only");
  const auto gone = AddTag("Gone", "gone");
  const auto unused = AddTag("Unused", "unused");
  ASSERT_TRUE(links->Add(c, ru1, {shared, gone}));
  ASSERT_TRUE(links->Add(c, ru2, {shared}));
  ASSERT_TRUE(links->Add(c, draft, {draftOnly}));
  ASSERT_TRUE(links->Add(c, en, {enOnly, shared}));
  ASSERT_TRUE(tags->Delete(c, gone));  // its links stay

  auto used = tags->GetAllUsed(c, kRu);
  ASSERT_TRUE(used);
  EXPECT_EQ(URLs(*used), std::vector<std::string>{"shared"});
  EXPECT_EQ(URLs(*tags->GetAllUsed(c, kEn)), (std::vector<std::string>{"en-only", "shared"}));

  auto ofRu1 = tags->GetByArticleID(c, ru1);
  ASSERT_TRUE(ofRu1);
  // The link from ru1 to gone still exists, but the read goes through the tag rows, so a deleted
  // tag drops out of the list.
  EXPECT_EQ(URLs(*ofRu1), std::vector<std::string>{"shared"});

  auto byTag = articles->GetPreviewByTagID(c, shared, kRu);
  ASSERT_TRUE(byTag);
  // Three articles carry the tag, but the English one is filtered out. ru2 is dated a month after
  // ru1 and comes first.
  ASSERT_EQ(byTag->size(), 2u);
  EXPECT_EQ((*byTag)[0].URL, "ru2");
  EXPECT_TRUE(articles->GetPreviewByTagID(c, draftOnly, kRu)->empty());

  EXPECT_TRUE(*tags->IsUsed(c, draftOnly));  // linked to an inactive article only
  EXPECT_TRUE(*tags->IsUsed(c, gone));       // links outlive their tag
  EXPECT_FALSE(*tags->IsUsed(c, unused));

  // The link is counted with plain SQL because reading an article's tags, as above, no longer
  // shows a link whose tag is deleted.
  std::int64_t goneLinks = 0;
  ASSERT_TRUE(
      handle->QueryRowContext(c, "SELECT COUNT(*) FROM article_tag WHERE tag_id = ?", {gone})
          .Scan(goneLinks));
  EXPECT_EQ(goneLinks, 1);
}

TEST_F(Stores, TagCrud) {
  const auto id = AddTag("Linux", "linux");
  auto t = tags->GetByID(c, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (models::Tag{id, "Linux", "linux"}));
  ASSERT_TRUE(tags->Update(c, {id, "GNU/Linux", "gnu-linux"}));
  EXPECT_EQ(tags->GetByURL(c, "gnu-linux")->Tag, "GNU/Linux");
  EXPECT_TRUE(errors::Is(tags->GetByURL(c, "linux").error(), ErrNoRows));
  EXPECT_TRUE(errors::Is(tags->GetByURL(c, "GNU-LINUX").error(), ErrNoRows));  // byte for byte
  // An unknown id is accepted but must not create a tag: the list two lines below holds only the
  // renamed tag and "go".
  EXPECT_TRUE(tags->Update(c, {424242, "x", "y"}));
  AddTag("Go", "go");
  EXPECT_EQ(URLs(*tags->GetAll(c)), (std::vector<std::string>{"gnu-linux", "go"}));
  ASSERT_TRUE(tags->Delete(c, id));
  // The second delete finds nothing and still succeeds.
  EXPECT_TRUE(tags->Delete(c, id));
  EXPECT_EQ(tags->GetAll(c)->size(), 1u);
}

TEST_F(Stores, LinkWrites) {
  const auto a = AddArticle(MakeArticle("a", kRu, true, At(2024, 1, 1)));
  // The declarators are initialized from left to right, so t1, t2 and t3 get rising ids. The
  // sorted lists expected below rely on that.
  const auto t1 = AddTag("1", "t1"), t2 = AddTag("2", "t2"), t3 = AddTag("3", "t3");
  // Reads the article's links through the tag store, since the link store only writes. A failed
  // read is reported and counts as no tags. Sorting hides the order in which the links were added.
  auto linked = [&] {
    std::vector<std::uint64_t> out;
    const auto got = tags->GetByArticleID(c, a);
    EXPECT_TRUE(got);
    for (const auto& t : got.value_or(std::vector<models::Tag>{})) out.push_back(t.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(links->Add(c, a, {t3, t1, t2}));
  EXPECT_EQ(linked(), (std::vector<std::uint64_t>{t1, t2, t3}));
  // 999 is linked to nothing and is ignored, while the two ids that are linked come off in the
  // same call.
  ASSERT_TRUE(links->Delete(c, a, {t1, t3, 999}));
  EXPECT_EQ(linked(), std::vector<std::uint64_t>{t2});
  // An empty list must leave things as they are. For Delete it does not mean every link of the
  // article; that is what DeleteByArticleID is for.
  EXPECT_TRUE(links->Delete(c, a, {}));
  EXPECT_TRUE(links->Add(c, a, {}));
  ASSERT_TRUE(links->DeleteByArticleID(c, a));
  EXPECT_TRUE(linked().empty());
  EXPECT_TRUE(links->DeleteByArticleID(c, a));
}

TEST_F(Stores, AddInsideTransactionThenLinkOnTheSameConnection) {
  const auto tm = basekit::db::NewTransactionManager(handle);
  const auto t = AddTag("t", "t");
  std::uint64_t id = 0;
  // Store calls made with tc join the transaction, and those made with c do not. Mixing the two
  // inside the callback is deliberate here; in a write sequence it would leave a step outside the
  // transaction.
  auto r = tm.ReadCommitted(c, [&](const ctx::Context& tc) -> errors::Result<> {
    auto added = articles->Add(tc, MakeArticle("in-tx", kRu, true, At(2024, 1, 1)));
    if (!added) return std::unexpected(added.error());
    // Kept outside the callback so that the link can be checked after the commit.
    id = *added;
    // The new article is not visible outside the transaction yet.
    EXPECT_TRUE(errors::Is(articles->GetByID(c, id).error(), ErrNoRows));
    return links->Add(tc, id, {t});
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(URLs(*tags->GetByArticleID(c, id)), std::vector<std::string>{"t"});

  // A failure after the insert takes both back.
  auto failed = tm.ReadCommitted(c, [&](const ctx::Context& tc) -> errors::Result<> {
    auto added = articles->Add(tc, MakeArticle("rolled-back", kRu, true, At(2024, 1, 1)));
    if (!added) return std::unexpected(added.error());
    if (auto l = links->Add(tc, *added, {t}); !l) return l;
    // Returning an error from the callback makes the manager roll back, although both writes
    // before it succeeded.
    return std::unexpected(errors::New("validation"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(articles->GetByURL(c, "rolled-back", kRu).error(), ErrNoRows));
  // The one article left is "in-tx" from the first transaction.
  EXPECT_EQ(articles->GetAll(c)->size(), 1u);
}

TEST_F(Stores, Users) {
  auto id = users->Add(c, "author", "$2a$10$first");
  ASSERT_TRUE(id) << id.error().Message();
  auto u = users->Get(c, "author");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, *id);
  EXPECT_EQ(u->Password, "$2a$10$first");
  const auto now = time_point_cast<microseconds>(system_clock::now());
  // The tolerance allows for the time the test takes and for small clock differences, yet a server
  // time written in a zone an hour or more from UTC would fail.
  EXPECT_LT(abs(u->CreatedAt - now), minutes(2));
  EXPECT_EQ(u->CreatedAt, u->UpdatedAt);

  // Moves both times into the past, so that the check below can tell a column the password update
  // sets from one it leaves alone. MariaDB by default evaluates the assignments from left to
  // right, so updated_at receives the new created_at. The double quotes name a table only under
  // the ANSI_QUOTES mode.
  tmp->Exec("UPDATE \"user\" SET created_at = '2020-05-06 07:08:09', updated_at = created_at");
  ASSERT_TRUE(users->UpdatePassword(c, *id, "$2a$10$second"));
  u = users->Get(c, "author");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Password, "$2a$10$second");
  EXPECT_EQ(u->CreatedAt, At(2020, 5, 6, 7, 8, 9));
  EXPECT_LT(abs(u->UpdatedAt - now), minutes(2));  // the server's time, in UTC
  EXPECT_TRUE(users->UpdatePassword(c, 777, "h"));

  // "Author" differs from the stored "author" only in case, so the lookup by user name must be
  // case-sensitive.
  for (const std::string name : {"nobody", "Author"}) {
    auto missing = users->Get(c, name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "get: sql: no rows in result set");
    EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));
  }
}

TEST_F(Stores, Languages) {
  auto all = languages->GetAll(c);
  ASSERT_TRUE(all);
  // Sorted by id here so that the comparison doesn't depend on the order in which the store
  // returns the rows.
  std::sort(all->begin(), all->end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(*all, (std::vector<models::Language>{{1, "ru", "Русский", true},
                                                 {2, "en", "English", false}}));
  tmp->Exec("DELETE FROM language");
  auto none = languages->GetAll(c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Loading the script a second time must neither fail nor break the content. Afterwards both
// languages need previews and used tags, and every article must be found by its own URL and
// language and have text.
TEST_F(Stores, DemoContentLoadsTwiceAndReads) {
  const std::string demo = dbtest::ReadFile(dbtest::SourcePath("db/demo.sql"));
  tmp->Exec(demo);
  tmp->Exec(demo);  // the run command may meet it again
  auto all = articles->GetAll(c);
  ASSERT_TRUE(all) << all.error().Message();
  for (const models::LanguageID lang : {kRu, kEn}) {
    auto previews = articles->GetAllPreview(c, lang);
    ASSERT_TRUE(previews);
    EXPECT_FALSE(previews->empty()) << int(lang);
    auto used = tags->GetAllUsed(c, lang);
    ASSERT_TRUE(used);
    EXPECT_FALSE(used->empty()) << int(lang);
  }
  for (const Article& a : *all) {
    auto got = articles->GetByURL(c, a.URL, a.Language);
    ASSERT_TRUE(got) << a.URL;
    EXPECT_FALSE(got->Text.empty()) << a.URL;
  }
  // The LEFT JOIN keeps links whose article is missing, with a.id as NULL, so the count is the
  // number of links that lead nowhere. It starts at -1 so that 0 can only come from the query.
  std::int64_t dangling = -1;
  ASSERT_TRUE(handle
                  ->QueryRowContext(c,
                                    "SELECT COUNT(*) FROM article_tag at LEFT JOIN article a ON "
                                    "a.id = at.article_id WHERE a.id IS NULL")
                  .Scan(dangling));
  EXPECT_EQ(dangling, 0);
}

// Keeps the order of the list, unlike URLs above, which sorts.
std::vector<std::uint64_t> IDs(const std::vector<Article>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

// Uses two separate pairs, so that unlinking one can be seen to leave the other alone. The English
// article en is inactive, which must not hide it from its partner.
TEST_F(Stores, TranslationLinksGoBothWaysAndComeOffTogether) {
  const auto ru = AddArticle(MakeArticle("ru", kRu, true, At(2024, 1, 1)));
  const auto en = AddArticle(MakeArticle("en", kEn, false, At(2024, 1, 2)));
  const auto other = AddArticle(MakeArticle("other", kEn, true, At(2024, 1, 3)));
  const auto unrelated = AddArticle(MakeArticle("unrelated", kRu, true, At(2024, 1, 4)));
  const auto third = AddArticle(MakeArticle("third", kEn, true, At(2024, 1, 5)));
  ASSERT_TRUE(translations->Link(c, ru, en));
  ASSERT_TRUE(translations->Link(c, en, ru));  // the same link again: kept once
  ASSERT_TRUE(translations->Link(c, unrelated, third));

  EXPECT_EQ(IDs(*translations->GetTranslations(c, ru)), std::vector<std::uint64_t>{en});
  auto back = translations->GetTranslations(c, en);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].URL, "ru");
  EXPECT_TRUE((*back)[0].IsActive);  // inactive partners are found too; pages filter them
  auto all = translations->GetAll(c);
  ASSERT_TRUE(all);
  // Two pairs give two entries, although links are kept in both directions. Each entry has the
  // lower id first: ru was added before en, and unrelated before third.
  EXPECT_EQ(*all, (std::vector<models::TranslationLink>{{ru, en}, {unrelated, third}}));

  // Relinking one side: the old pair is gone in both directions, other pairs stay.
  ASSERT_TRUE(translations->Unlink(c, en));
  ASSERT_TRUE(translations->Link(c, ru, other));
  EXPECT_EQ(IDs(*translations->GetTranslations(c, ru)), std::vector<std::uint64_t>{other});
  EXPECT_TRUE(translations->GetTranslations(c, en)->empty());
  EXPECT_EQ(IDs(*translations->GetTranslations(c, third)), std::vector<std::uint64_t>{unrelated});

  ASSERT_TRUE(translations->Unlink(c, other));
  EXPECT_TRUE(translations->GetTranslations(c, ru)->empty());
  EXPECT_TRUE(translations->Unlink(c, 424242));
}

TEST_F(Stores, OldURLsLeadToTheCurrentURLOfTheirArticleOrTag) {
  using models::kRedirectArticle;
  using models::kRedirectTag;
  Article moved = MakeArticle("сейчас", kRu, true, At(2024, 1, 1));
  moved.ID = AddArticle(moved);
  const auto draft = AddArticle(MakeArticle("draft", kRu, false, At(2024, 1, 2)));
  const auto english = AddArticle(MakeArticle("now", kEn, true, At(2024, 1, 3)));
  const auto tag = AddTag("Tag", "tag-now");
  // The same old URL is recorded in both languages for different articles, so the language has to
  // be part of what identifies a row. The tag's row has language 0, and the draft's row is stored
  // like the others though it isn't followed while the article is inactive.
  for (const models::Redirect& r : std::vector<models::Redirect>{
           {std::string(kRedirectArticle), kRu, "было", moved.ID},
           {std::string(kRedirectArticle), kRu, "было-2", moved.ID},
           {std::string(kRedirectArticle), kRu, "draft-old", draft},
           {std::string(kRedirectArticle), kEn, "было", english},
           {std::string(kRedirectTag), 0, "tag-old", tag},
       }) {
    ASSERT_TRUE(redirects->Add(c, r));
  }
  // Turns a lookup into one string, so that each expectation fits on a line. A miss reads "no
  // rows", while another failure shows its own message and can't pass for a miss.
  const auto target = [&](const std::string& url, models::LanguageID lang) {
    auto r = redirects->ArticleTarget(c, url, lang);
    if (!r) return errors::Is(r.error(), ErrNoRows) ? std::string("no rows") : r.error().Message();
    return *r;
  };
  // Each old URL leads to the URL its article has now, in its own language; a draft's nowhere;
  // the letter case and a trailing blank are other URLs.
  EXPECT_EQ(target("было", kRu), "сейчас");
  EXPECT_EQ(target("было-2", kRu), "сейчас");
  EXPECT_EQ(target("было", kEn), "now");
  EXPECT_EQ(target("draft-old", kRu), "no rows");
  EXPECT_EQ(target("Было", kRu), "no rows");
  EXPECT_EQ(target("было ", kRu), "no rows");
  // A tag's old URL is not found as an article's, and further down the reverse is checked through
  // TagTarget.
  EXPECT_EQ(target("tag-old", kRu), "no rows");
  moved.URL = "потом";
  ASSERT_TRUE(articles->Update(c, moved));
  // Renaming the article was enough. No redirect was written, because the row names the article by
  // id and the URL is read from the article.
  EXPECT_EQ(target("было", kRu), "потом");
  auto tagTarget = redirects->TagTarget(c, "tag-old");
  ASSERT_TRUE(tagTarget);
  EXPECT_EQ(*tagTarget, "tag-now");
  EXPECT_TRUE(errors::Is(redirects->TagTarget(c, "было").error(), ErrNoRows));

  // An old URL recorded again names its new target.
  ASSERT_TRUE(redirects->Add(c, {std::string(kRedirectArticle), kRu, "draft-old", moved.ID}));
  EXPECT_EQ(target("draft-old", kRu), "потом");
  auto old = redirects->GetByTarget(c, kRedirectArticle, moved.ID);
  ASSERT_TRUE(old);
  std::vector<std::string> urls;
  for (const auto& r : *old) urls.push_back(r.URL);
  // All three are in one language, so the URL decides the order: Latin letters sort before
  // Cyrillic, and "было" before the longer "было-2".
  EXPECT_EQ(urls, (std::vector<std::string>{"draft-old", "было", "было-2"}));
  // A tag's old URLs are its own, even where a tag and an article share an id.
  auto tagOld = redirects->GetByTarget(c, kRedirectTag, tag);
  ASSERT_TRUE(tagOld);
  ASSERT_EQ(tagOld->size(), 1u);
  EXPECT_EQ((*tagOld)[0], (models::Redirect{std::string(kRedirectTag), 0, "tag-old", tag}));

  // Forgetting one URL, then every URL of one article, leaves the others.
  ASSERT_TRUE(redirects->DeleteURL(c, kRedirectArticle, kRu, "было"));
  EXPECT_EQ(target("было", kRu), "no rows");
  EXPECT_EQ(target("было", kEn), "now");
  ASSERT_TRUE(redirects->DeleteByTarget(c, kRedirectArticle, moved.ID));
  EXPECT_EQ(target("было-2", kRu), "no rows");
  EXPECT_EQ(target("было", kEn), "now");
  // Deleting a URL that was never recorded is a success.
  EXPECT_TRUE(redirects->DeleteURL(c, kRedirectArticle, kRu, "never-was"));
  ASSERT_TRUE(redirects->DeleteByTarget(c, kRedirectTag, tag));
  EXPECT_TRUE(errors::Is(redirects->TagTarget(c, "tag-old").error(), ErrNoRows));
}

// The three active Russian articles are inserted as January, March and February, so that neither
// insertion order nor id order matches the expected newest first. The draft has the latest date of
// all and must not appear in any feed.
TEST_F(Stores, FeedsReadActiveArticlesNewestFirstWithTheirModificationTime) {
  Article a = MakeArticle("a", kRu, true, At(2024, 1, 1));
  a.PreviewText = "анонс";
  const auto aID = AddArticle(a);
  const auto bID = AddArticle(MakeArticle("b", kRu, true, At(2024, 3, 1)));
  const auto cID = AddArticle(MakeArticle("c", kRu, true, At(2024, 2, 1)));
  AddArticle(MakeArticle("draft", kRu, false, At(2025, 1, 1)));
  const auto enID = AddArticle(MakeArticle("en", kEn, true, At(2024, 5, 1)));
  // A save records its time (the column updates itself on every change of the row).
  a.ID = aID;
  a.Title = "a, saved again";
  ASSERT_TRUE(articles->Update(c, a));
  const auto tag = AddTag("T", "t");
  // Naming the tag twice stores two links for the same article, so the tag feed below would list
  // it twice if its query didn't remove duplicates.
  ASSERT_TRUE(links->Add(c, aID, {tag, tag}));
  ASSERT_TRUE(links->Add(c, enID, {tag}));

  auto latest = feeds->Latest(c, kRu, 2);
  ASSERT_TRUE(latest) << latest.error().Message();
  // The limit of 2 cuts off a, the oldest of the three.
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].ID, bID);
  EXPECT_EQ((*latest)[1].ID, cID);
  // An article that was added and never updated has no modification time.
  EXPECT_FALSE((*latest)[0].ModifiedAt);
  EXPECT_EQ((*latest)[0].Text, "Text of b");

  auto byTag = feeds->LatestByTag(c, tag, kRu, 20);
  ASSERT_TRUE(byTag) << byTag.error().Message();
  ASSERT_EQ(byTag->size(), 1u);  // linked twice, listed once
  EXPECT_EQ((*byTag)[0].PreviewText, "анонс");
  ASSERT_TRUE((*byTag)[0].ModifiedAt);
  // The time is that of the Update above, so it lies after the publication date set in the record.
  EXPECT_GT(*(*byTag)[0].ModifiedAt, At(2024, 1, 1));

  auto all = feeds->AllActive(c);
  ASSERT_TRUE(all);
  // The four are a, b, c and en; the draft is left out. The text is empty below although the
  // article has one, because this read doesn't fetch it.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().ID, enID);
  EXPECT_EQ(all->front().Language, kEn);
  EXPECT_EQ(all->front().Text, "");

  auto used = feeds->UsedTags(c);
  ASSERT_TRUE(used) << used.error().Message();
  ASSERT_EQ(used->size(), 2u);
  EXPECT_EQ((*used)[0].Language, kRu);
  EXPECT_EQ((*used)[0].Updated, *(*byTag)[0].ModifiedAt);  // the save is later than publishing
  EXPECT_EQ((*used)[1].Language, kEn);
  // The English article was never saved again, so its publication time stands in as the latest
  // change.
  EXPECT_EQ((*used)[1].Updated, At(2024, 5, 1));
}

// Without the column the modification-time migration adds, the same reads work and report no
// modification.
TEST(FeedStore, OlderSchemaReadsWithoutModificationTimes) {
  QB_NEED_DB(server);
  // Creates the database without the migrations, so the column that holds the modification time
  // doesn't exist. The test builds its own database because the Stores fixture opens its feeds
  // with modification times on.
  dbtest::TempDatabase tmp(server, true, dbtest::Migrations::None);
  const auto handle = tmp.Open();
  const auto db = adapters::Adapt<DB>(*handle);
  const auto id = InitArticleRepository(db)->Add(ctx::Background(),
                                                 MakeArticle("a", kRu, true, At(2024, 1, 1)));
  ASSERT_TRUE(id);
  const auto old = InitFeedRepository(db, false);
  auto latest = old->Latest(ctx::Background(), kRu, 20);
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_FALSE((*latest)[0].ModifiedAt);
  EXPECT_TRUE(old->UsedTags(ctx::Background()));
  // With the flag on, the statement names the missing column and fails. This also proves that the
  // schema really is the older one; if the column were there, the reads above would show nothing.
  EXPECT_FALSE(InitFeedRepository(db, true)->Latest(ctx::Background(), kRu, 20));
}

}  // namespace
}  // namespace repositories
