/*
 * Reads and writes tags and the rows that link them to articles. An operation either builds its
 * statement with the query builder or uses a fixed text for the joins, then passes it with its
 * arguments to the shared helpers, which run it on the repository's handle and name the failing
 * step. Caller values travel as bound arguments and never become part of the text. The classes
 * keep no state between calls besides that handle, and each call sends at most one statement, so
 * work that spans several calls needs a transaction around it.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {
const std::vector<std::string> kTagColumns = {"id", "url", "tag"};

// The join gives one row per link, and GROUP BY folds them: a tag on articles 1 and 2 matches
// twice but is returned once. The subquery limits the links to active articles in the given
// language, so a tag used only by inactive ones is left out.
constexpr std::string_view kUsedTags =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id IN (SELECT id FROM article WHERE is_active = true AND language = ?) GROUP BY "
    "t.id";
// No grouping here, so the result has one row for each link of the article.
constexpr std::string_view kTagsOfArticle =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND "
    "at.article_id = ?";

// Turns ids into the builder's list type, which makes Eq write an IN test with one placeholder per
// id: 6 and 4 become IN (?,?).
sqlb::List IDs(const std::vector<std::uint64_t>& ids) { return {ids.begin(), ids.end()}; }
}  // namespace

errors::Result<std::vector<models::Tag>> TagRepository::GetAllUsed(
    const ctx::Context& c, models::LanguageID language) const {
  return detail::Select<models::Tag>(*db_, c, kUsedTags, {language});
}

// A URL without a tag is an error that matches ErrNoRows, not an empty tag.
errors::Result<models::Tag> TagRepository::GetByURL(const ctx::Context& c,
                                                    const std::string& url) const {
  return detail::Get<models::Tag>(
      *db_, c,
      sqlb::Select(kTagColumns).From("tag").Where(sqlb::Eq{{"url", url}}).Limit(1).ToSql());
}

errors::Result<models::Tag> TagRepository::GetByID(const ctx::Context& c, std::uint64_t id) const {
  return detail::Get<models::Tag>(
      *db_, c, sqlb::Select(kTagColumns).From("tag").Where(sqlb::Eq{{"id", id}}).Limit(1).ToSql());
}

errors::Result<std::vector<models::Tag>> TagRepository::GetAll(const ctx::Context& c) const {
  return detail::Select<models::Tag>(*db_, c, sqlb::Select(kTagColumns).From("tag").ToSql());
}

errors::Result<std::vector<models::Tag>> TagRepository::GetByArticleID(
    const ctx::Context& c, std::uint64_t articleID) const {
  return detail::Select<models::Tag>(*db_, c, kTagsOfArticle, {articleID});
}

// Reads a single number, so it scans the row itself instead of filling a record through the
// helpers. No links gives a count of 0 and therefore false.
errors::Result<bool> TagRepository::IsUsed(const ctx::Context& c, std::uint64_t tagID) const {
  auto built = sqlb::Select({"COUNT(tag_id)"})
                   .From("article_tag")
                   .Where(sqlb::Eq{{"tag_id", tagID}})
                   .ToSql();
  if (!built) return std::unexpected(errors::Wrap("build query", built.error()));
  std::int64_t count = 0;
  if (auto r = db_->QueryRowContext(c, built->text, detail::ToArgs(built->args)).Scan(count); !r) {
    // Passed on without a step name, unlike the build failure above; the statement tests expect
    // exactly this.
    return std::unexpected(r.error());
  }
  return count > 0;
}

errors::Result<> TagRepository::Add(const ctx::Context& c, const models::Tag& t) const {
  // Values follow the order of Columns, name first and URL second.
  return detail::Exec(*db_, c,
                      sqlb::Insert("tag").Columns({"tag", "url"}).Values({t.Tag, t.URL}).ToSql());
}

errors::Result<> TagRepository::Update(const ctx::Context& c, const models::Tag& t) const {
  return detail::Exec(*db_, c,
                      sqlb::Update("tag")
                          .Set("tag", t.Tag)
                          .Set("url", t.URL)
                          .Where(sqlb::Eq{{"id", t.ID}})
                          .ToSql());
}

// Names only the tag table; removing links is the job of the link repository below.
errors::Result<> TagRepository::Delete(const ctx::Context& c, std::uint64_t id) const {
  return detail::Exec(*db_, c, sqlb::Delete("tag").Where(sqlb::Eq{{"id", id}}).ToSql());
}

errors::Result<> ArticleTagRepository::Add(const ctx::Context& c, std::uint64_t articleID,
                                           const std::vector<std::uint64_t>& tagIDs) const {
  // An insert needs at least one row of values, so an empty list succeeds without a statement.
  if (tagIDs.empty()) return {};
  auto insert = sqlb::Insert("article_tag").Columns({"article_id", "tag_id"});
  // One row per id, all in a single statement: article 1 with tags 3 and 2 binds 1, 3, 1, 2.
  // Repeated ids are not filtered out.
  for (const std::uint64_t tagID : tagIDs) insert.Values({articleID, tagID});
  return detail::Exec(*db_, c, insert.ToSql());
}

errors::Result<> ArticleTagRepository::Delete(const ctx::Context& c, std::uint64_t articleID,
                                              const std::vector<std::uint64_t>& tagIDs) const {
  // Nothing to remove, and the IN list would have no elements.
  if (tagIDs.empty()) return {};
  // The two conditions are joined with AND, so other articles keep their links to the same tags.
  return detail::Exec(*db_, c,
                      sqlb::Delete("article_tag")
                          .Where(sqlb::Eq{{"article_id", articleID}})
                          .Where(sqlb::Eq{{"tag_id", IDs(tagIDs)}})
                          .ToSql());
}

errors::Result<> ArticleTagRepository::DeleteByArticleID(const ctx::Context& c,
                                                         std::uint64_t articleID) const {
  return detail::Exec(
      *db_, c, sqlb::Delete("article_tag").Where(sqlb::Eq{{"article_id", articleID}}).ToSql());
}

std::shared_ptr<TagRepository> InitTagRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<TagRepository>(std::move(db));
}

std::shared_ptr<ArticleTagRepository> InitArticleTagRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<ArticleTagRepository>(std::move(db));
}

}  // namespace repositories
