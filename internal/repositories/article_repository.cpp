/*
 * Reads and writes the rows of the article table, as full records or as previews for lists. Each
 * method takes a statement, either built with sqlb or one of the fixed texts below, and hands it
 * with its arguments to a helper in detail that runs it on db_. Result columns reach the record's
 * fields by name, so a select list has to use the names in that record's Columns(). Some reads
 * return active articles of one language and others apply no such filter, so callers must pick the
 * method with care.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {
// The same eleven names as Article::Columns(), in an order of their own, which is fine because
// fields are filled by name. A new stored field has to be added in both places, and in Add and
// Update.
const std::vector<std::string> kArticleColumns = {
    "id",           "url",           "publish_time", "title",     "image",   "text",
    "preview_text", "meta_keywords", "meta_desc",    "is_active", "language"};
// Leaves out the article text, so a list does not load whole bodies.
const std::vector<std::string> kPreviewColumns = {"id",    "url",          "publish_time",
                                                  "title", "preview_text", "image"};

// The first placeholder is the language and the second the tag id.
constexpr std::string_view kPreviewByTag =
    "SELECT a.id, a.url, a.publish_time, a.title, a.preview_text, a.image FROM article a, "
    "article_tag at WHERE a.is_active = true AND a.language = ? AND at.article_id = a.id AND "
    "at.tag_id = ? ORDER BY a.publish_time DESC";
// Pages by id instead of by offset: if a batch ends with id 240, the next call passes 240 and
// starts at the first matching id above it. Rows added or removed between calls do not shift the
// following batches. The order by id is what makes the last row's id a valid place to resume.
constexpr std::string_view kActiveAfter =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active, language FROM article WHERE is_active = true AND language = ? AND id > ? "
    "ORDER BY id LIMIT ?";
}  // namespace

errors::Result<std::vector<models::ArticlePreview>> ArticleRepository::GetAllPreview(
    const ctx::Context& c, models::LanguageID language) const {
  return detail::Select<models::ArticlePreview>(
      *db_, c,
      sqlb::Select(kPreviewColumns)
          .From("article")
          .Where(sqlb::Eq{{"is_active", true}, {"language", language}})
          .OrderBy("publish_time DESC")
          .ToSql());
}

// Applies no filter, so inactive articles and those of other languages are included, unlike in
// GetAllPreview.
errors::Result<std::vector<models::Article>> ArticleRepository::GetAll(
    const ctx::Context& c) const {
  return detail::Select<models::Article>(
      *db_, c, sqlb::Select(kArticleColumns).From("article").OrderBy("publish_time DESC").ToSql());
}

errors::Result<std::vector<models::Article>> ArticleRepository::GetActiveAfter(
    const ctx::Context& c, models::LanguageID language, std::uint64_t afterID,
    std::uint64_t limit) const {
  return detail::Select<models::Article>(*db_, c, kActiveAfter, {language, afterID, limit});
}

errors::Result<std::vector<models::ArticlePreview>> ArticleRepository::GetPreviewByTagID(
    const ctx::Context& c, std::uint64_t tagID, models::LanguageID language) const {
  // The language goes first here although it is the last parameter. Both values are numbers, so a
  // swapped pair would not stand out.
  return detail::Select<models::ArticlePreview>(*db_, c, kPreviewByTag, {language, tagID});
}

// The language is part of the search because a URL alone need not name one article. Inactive
// articles are found too; a caller that must hide them has to look at IsActive.
errors::Result<models::Article> ArticleRepository::GetByURL(const ctx::Context& c,
                                                            const std::string& url,
                                                            models::LanguageID language) const {
  return detail::Get<models::Article>(*db_, c,
                                      sqlb::Select(kArticleColumns)
                                          .From("article")
                                          .Where(sqlb::Eq{{"language", language}, {"url", url}})
                                          .Limit(1)
                                          .ToSql());
}

errors::Result<models::Article> ArticleRepository::GetByID(const ctx::Context& c,
                                                           std::uint64_t id) const {
  return detail::Get<models::Article>(
      *db_, c,
      sqlb::Select(kArticleColumns).From("article").Where(sqlb::Eq{{"id", id}}).Limit(1).ToSql());
}

// The id in the record is ignored: the database assigns one, and RETURNING brings it back. Columns
// and values pair up by position, ten of each, so both lists must change together.
errors::Result<std::uint64_t> ArticleRepository::Add(const ctx::Context& c,
                                                     const models::Article& a) const {
  return detail::InsertReturningID(
      *db_, c,
      sqlb::Insert("article")
          .Columns({"url", "publish_time", "title", "image", "text", "preview_text",
                    "meta_keywords", "meta_desc", "is_active", "language"})
          .Values({a.URL, a.PublishTime, a.Title, a.Image, a.Text, a.PreviewText, a.MetaKeywords,
                   a.MetaDescription, a.IsActive, a.Language})
          .Suffix("RETURNING id")
          .ToSql());
}

// The language is not written. A record made from the admin form has Language at zero, and storing
// that would detach the article from its language. The other columns are overwritten as they stand
// in the record, so callers must pass a complete one.
errors::Result<> ArticleRepository::Update(const ctx::Context& c, const models::Article& a) const {
  return detail::Exec(*db_, c,
                      sqlb::Update("article")
                          .Set("url", a.URL)
                          .Set("publish_time", a.PublishTime)
                          .Set("title", a.Title)
                          .Set("image", a.Image)
                          .Set("text", a.Text)
                          .Set("preview_text", a.PreviewText)
                          .Set("meta_keywords", a.MetaKeywords)
                          .Set("meta_desc", a.MetaDescription)
                          .Set("is_active", a.IsActive)
                          .Where(sqlb::Eq{{"id", a.ID}})
                          .ToSql());
}

// The statement names the article table alone; it does not itself touch tag links or the stored
// source.
errors::Result<> ArticleRepository::Delete(const ctx::Context& c, std::uint64_t id) const {
  return detail::Exec(*db_, c, sqlb::Delete("article").Where(sqlb::Eq{{"id", id}}).ToSql());
}

std::shared_ptr<ArticleRepository> InitArticleRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<ArticleRepository>(std::move(db));
}

}  // namespace repositories
