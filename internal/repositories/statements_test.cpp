// The statement texts and argument orders every store operation sends, through a handle that
// records them (no database needed).
#include <gtest/gtest.h>

// GCC 12 reports copies of std::variant arguments in the table below as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <functional>

#include "internal/repositories/repositories.h"

namespace repositories {
namespace {

using basekit::db::Arg;
using basekit::db::Args;

// One recorded call. The text is an owned string because the operation passes a view, and the
// built statement behind that view may be gone by the time the test compares it.
struct Sent {
  std::string text;
  Args args;
};

// Stands in for the database behind the repositories. Each override records the statement first
// and picks the outcome afterwards, so a call that is told to fail still leaves its entry in the
// list.
class RecordingDB final : public DB {
 public:
  // Mutable because the overrides are const, as the handle's interface demands, yet must append
  // here.
  mutable std::vector<Sent> sent;
  std::optional<errors::Error> fail;  // returned by every operation when set

  errors::Result<basekit::db::Result> ExecContext(const ctx::Context&, std::string_view q,
                                                  const Args& a) const override {
    sent.push_back({std::string(q), a});
    if (fail) return std::unexpected(*fail);
    return basekit::db::Result{1, 0};
  }
  errors::Result<> GetContext(const ctx::Context&, basekit::db::RecordDest, std::string_view q,
                              const Args& a) const override {
    sent.push_back({std::string(q), a});
    // This override never succeeds and never fills the destination. Without a set failure it
    // reports the missing-row error, which is how the last test gets its not-found case.
    return std::unexpected(fail.value_or(basekit::db::ErrNoRows));
  }
  basekit::db::Row QueryRowContext(const ctx::Context&, std::string_view q,
                                   const Args& a) const override {
    sent.push_back({std::string(q), a});
    if (fail) return basekit::db::Row(std::unexpected(*fail));
    // One row with one column is enough for both users of this call: the insert that reads back an
    // id and the query that reads a count. Each of them scans the same 42.
    basekit::db::Rows rows({"x"});
    rows.Append(std::uint64_t{42});
    return basekit::db::Row(std::move(rows));
  }
  errors::Result<> SelectContext(const ctx::Context&, basekit::db::ListDest, std::string_view q,
                                 const Args& a) const override {
    sent.push_back({std::string(q), a});
    if (fail) return std::unexpected(*fail);
    // Success without touching the destination, so list operations see an empty result.
    return {};
  }
};

// The full article column list, shared by the expected texts of GetAll, GetActiveAfter, GetByURL
// and GetByID. A case adds its own tail, starting with a space, so a change to the columns is made
// here once.
const std::string kArticleCols =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active, language FROM article";

// Builds the repositories over one recording handle. Each test gets a fresh fixture, so a failure
// set in one test can't leak into another.
class Statements : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and the repositories
  // below are built from this pointer.
  std::shared_ptr<RecordingDB> db = std::make_shared<RecordingDB>();
  std::shared_ptr<ArticleRepository> articles = InitArticleRepository(db);
  std::shared_ptr<TagRepository> tags = InitTagRepository(db);
  std::shared_ptr<ArticleTagRepository> links = InitArticleTagRepository(db);
  std::shared_ptr<UserRepository> users = InitUserRepository(db);
  std::shared_ptr<LanguageRepository> languages = InitLanguageRepository(db);
  const ctx::Context c = ctx::Background();
};

// Runs each operation against the recorder and compares what was sent with a literal text and
// argument list. Results are cast to void because they don't matter here: the single-row reads,
// for instance, all end in the missing-row error. A new operation needs a case of its own to be
// covered.
TEST_F(Statements, EveryOperationSendsItsTextAndArguments) {
  // The image and the two meta fields are left unset, and the expected arguments show them bound
  // as nulls. The other fields get values that can be told apart, so two swapped columns make the
  // comparison fail.
  models::Article a;
  a.ID = 9;
  a.URL = "u";
  a.PublishTime = basekit::db::Time(std::chrono::seconds(86400));
  a.Title = "t";
  a.Text = "body";
  a.PreviewText = "p";
  a.IsActive = true;
  a.Language = 2;
  // Name and URL differ only in their capital letter, which is enough to expose a swap: the insert
  // must bind "Linux" for the tag column and "linux" for url.
  const models::Tag tag{5, "Linux", "linux"};
  // The nine values that the article update sets, in column order. The language is not among them,
  // since the update leaves it alone. The insert case spells out the same nine and adds language 2
  // as a tenth.
  const Args articleArgs = {"u", a.PublishTime, "t", nullptr, "body", "p", nullptr, nullptr, true};

  // Arguments are listed in placeholder order, which can differ from parameter order:
  // GetPreviewByTagID is called with tag 7 and language 1 but binds 1 first and 7 second. The
  // lambdas capture by reference, which holds because they run before this test body ends. The
  // link insert is given the tags 3, 2, 3 to pin that a repeated id is sent as it came.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string text;
    Args args;
  } cases[] = {
      {"GetAllPreview",
       [&] { (void)articles->GetAllPreview(c, 2); },
       "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = ? "
       "AND language = ? ORDER BY publish_time DESC",
       {true, std::uint8_t{2}}},
      {"GetAll",
       [&] { (void)articles->GetAll(c); },
       kArticleCols + " ORDER BY publish_time DESC",
       {}},
      {"GetPreviewByTagID",
       [&] { (void)articles->GetPreviewByTagID(c, 7, 1); },
       "SELECT a.id, a.url, a.publish_time, a.title, a.preview_text, a.image FROM article a, "
       "article_tag at WHERE a.is_active = true AND a.language = ? AND at.article_id = a.id AND "
       "at.tag_id = ? ORDER BY a.publish_time DESC",
       {std::uint8_t{1}, std::uint64_t{7}}},
      {"GetActiveAfter",
       [&] { (void)articles->GetActiveAfter(c, 2, 40, 200); },
       kArticleCols + " WHERE is_active = true AND language = ? AND id > ? ORDER BY id LIMIT ?",
       {std::uint8_t{2}, std::uint64_t{40}, std::uint64_t{200}}},
      {"article GetByURL",
       [&] { (void)articles->GetByURL(c, "slug", 2); },
       kArticleCols + " WHERE language = ? AND url = ? LIMIT 1",
       {std::uint8_t{2}, "slug"}},
      {"article GetByID",
       [&] { (void)articles->GetByID(c, 3); },
       kArticleCols + " WHERE id = ? LIMIT 1",
       {std::uint64_t{3}}},
      {"article Add",
       [&] { (void)articles->Add(c, a); },
       "INSERT INTO article "
       "(url,publish_time,title,image,text,preview_text,meta_keywords,meta_desc,is_active,"
       "language) VALUES (?,?,?,?,?,?,?,?,?,?) RETURNING id",
       {"u", a.PublishTime, "t", nullptr, "body", "p", nullptr, nullptr, true, std::uint8_t{2}}},
      {"article Update", [&] { (void)articles->Update(c, a); },
       "UPDATE article SET url = ?, publish_time = ?, title = ?, image = ?, text = ?, "
       "preview_text = ?, meta_keywords = ?, meta_desc = ?, is_active = ? WHERE id = ?",
       [&] {
         // The update binds the nine column values and then the id for its WHERE clause, so
         // article 9 ends up as the tenth argument.
         Args x = articleArgs;
         x.push_back(std::uint64_t{9});
         return x;
       }()},
      {"article Delete",
       [&] { (void)articles->Delete(c, 4); },
       "DELETE FROM article WHERE id = ?",
       {std::uint64_t{4}}},
      {"tag GetByURL",
       [&] { (void)tags->GetByURL(c, "go"); },
       "SELECT id, url, tag FROM tag WHERE url = ? LIMIT 1",
       {"go"}},
      {"tag GetByID",
       [&] { (void)tags->GetByID(c, 5); },
       "SELECT id, url, tag FROM tag WHERE id = ? LIMIT 1",
       {std::uint64_t{5}}},
      {"tag GetAll", [&] { (void)tags->GetAll(c); }, "SELECT id, url, tag FROM tag", {}},
      {"GetAllUsed",
       [&] { (void)tags->GetAllUsed(c, 1); },
       "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
       "at.article_id IN (SELECT id FROM article WHERE is_active = true AND language = ?) GROUP "
       "BY t.id",
       {std::uint8_t{1}}},
      {"GetByArticleID",
       [&] { (void)tags->GetByArticleID(c, 8); },
       "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
       "at.article_id = ?",
       {std::uint64_t{8}}},
      {"IsUsed",
       [&] { (void)tags->IsUsed(c, 5); },
       "SELECT COUNT(tag_id) FROM article_tag WHERE tag_id = ?",
       {std::uint64_t{5}}},
      {"tag Add",
       [&] { (void)tags->Add(c, tag); },
       "INSERT INTO tag (tag,url) VALUES (?,?)",
       {"Linux", "linux"}},
      {"tag Update",
       [&] { (void)tags->Update(c, tag); },
       "UPDATE tag SET tag = ?, url = ? WHERE id = ?",
       {"Linux", "linux", std::uint64_t{5}}},
      {"tag Delete",
       [&] { (void)tags->Delete(c, 5); },
       "DELETE FROM tag WHERE id = ?",
       {std::uint64_t{5}}},
      {"links Add",
       [&] {
         (void)links->Add(c, 1, {3, 2, 3});
       },
       "INSERT INTO article_tag (article_id,tag_id) VALUES (?,?),(?,?),(?,?)",
       {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1},
        std::uint64_t{3}}},
      {"links Delete",
       [&] {
         (void)links->Delete(c, 1, {6, 4});
       },
       "DELETE FROM article_tag WHERE article_id = ? AND tag_id IN (?,?)",
       {std::uint64_t{1}, std::uint64_t{6}, std::uint64_t{4}}},
      {"DeleteByArticleID",
       [&] { (void)links->DeleteByArticleID(c, 1); },
       "DELETE FROM article_tag WHERE article_id = ?",
       {std::uint64_t{1}}},
      {"user Get",
       [&] { (void)users->Get(c, "admin"); },
       "SELECT id, username, password, created_at, updated_at FROM \"user\" WHERE username = ?",
       {"admin"}},
      {"UpdatePassword",
       [&] { (void)users->UpdatePassword(c, 1, "$2a$10$h"); },
       "UPDATE \"user\" SET password = ?, updated_at = NOW() WHERE id = ?",
       {"$2a$10$h", std::uint64_t{1}}},
      {"user Add",
       [&] { (void)users->Add(c, "admin", "$2a$10$h"); },
       "INSERT INTO \"user\" (username,password) VALUES (?,?) RETURNING id",
       {"admin", "$2a$10$h"}},
      {"language GetAll",
       [&] { (void)languages->GetAll(c); },
       "SELECT id, url, title, is_default FROM language",
       {}},
  };
  for (const Case& k : cases) {
    // Without this the first entry would still belong to the previous case, and the size check
    // would fail from the second case on.
    db->sent.clear();
    k.call();
    // An ASSERT, because the next lines index the first entry and must not run on an empty list.
    // It also pins that an operation sends exactly one statement.
    ASSERT_EQ(db->sent.size(), 1u) << k.name;
    EXPECT_EQ(db->sent[0].text, k.text) << k.name;
    // Variants compare equal only if they hold the same alternative and the same value. That is
    // why the expected lists spell out std::uint8_t for languages and std::uint64_t for ids and
    // limits.
    EXPECT_EQ(db->sent[0].args, k.args) << k.name;
  }
}

// An empty tag list is a successful no-op. Both the results and the empty record are checked, so
// an operation that sent a statement and then reported success would be caught.
TEST_F(Statements, EmptyLinkListsSendNothing) {
  EXPECT_TRUE(links->Add(c, 1, {}));
  EXPECT_TRUE(links->Delete(c, 1, {}));
  EXPECT_TRUE(db->sent.empty());
}

// Checks the error path of each kind of step: the message must start with the step's name, and the
// original error must still be found inside the wrapped one.
TEST_F(Statements, FailuresNameTheirStep) {
  const errors::Error cause = errors::New("boom");
  // Has to be set before the cases run, because their lambdas read error() without first checking
  // that the call failed.
  db->fail = cause;
  struct Case {
    std::function<std::optional<errors::Error>()> call;
    std::string prefix;
  } cases[] = {
      {[&] { return articles->GetAll(c).error(); }, "select: "},
      {[&] { return articles->GetPreviewByTagID(c, 1, 1).error(); }, "select: "},
      {[&] { return articles->GetByID(c, 1).error(); }, "get: "},
      {[&] { return articles->Add(c, {}).error(); }, "query row: "},
      {[&] { return articles->Update(c, {}).error(); }, "exec: "},
      {[&] { return tags->GetAllUsed(c, 1).error(); }, "select: "},
      {[&] { return tags->Delete(c, 1).error(); }, "exec: "},
      {[&] { return links->Add(c, 1, {2}).error(); }, "exec: "},
      {[&] { return users->Add(c, "a", "h").error(); }, "query row: "},
      {[&] { return users->UpdatePassword(c, 1, "h").error(); }, "exec: "},
      {[&] { return languages->GetAll(c).error(); }, "select: "},
      // The count query's failure comes back as the client gives it.
      {[&] { return tags->IsUsed(c, 1).error(); }, ""},
  };
  for (const Case& k : cases) {
    auto err = k.call();
    ASSERT_TRUE(err);
    // For GetByID this expects "get: boom"; for IsUsed the prefix is empty and the message is just
    // "boom".
    EXPECT_EQ(err->Message(), k.prefix + "boom");
    // Callers match on the cause and not on the text, so wrapping must keep it reachable.
    EXPECT_TRUE(errors::Is(*err, cause));
  }
}

// Covers the values that come back: the scanned id, the count turned into a bool, and the missing
// row.
TEST_F(Statements, ReturnedIdAndCountAreRead) {
  auto id = users->Add(c, "a", "h");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 42u);
  // The recorder's 42 is now read as a count, and anything above zero means the tag is in use.
  auto used = tags->IsUsed(c, 1);
  ASSERT_TRUE(used);
  EXPECT_TRUE(*used);
  // No failure is set, so the recorder answers with its default missing-row error. The wrapped
  // message gains the "get" prefix but still matches ErrNoRows, which lets a caller tell "not
  // found" from a real failure.
  auto missing = tags->GetByURL(c, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "get: sql: no rows in result set");
  EXPECT_TRUE(errors::Is(missing.error(), basekit::db::ErrNoRows));
}

}  // namespace
}  // namespace repositories
