/*
 * Stores the source an article was written in, apart from the article row itself. Rows are found,
 * replaced and removed by article id, so callers need no separate id for a source.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

errors::Result<models::ArticleSource> ArticleSourceRepository::Get(const ctx::Context& c,
                                                                   std::uint64_t articleID) const {
  return detail::Get<models::ArticleSource>(*db_, c,
                                            sqlb::Select({"article_id", "format", "source"})
                                                .From("article_source")
                                                .Where(sqlb::Eq{{"article_id", articleID}})
                                                .Limit(1)
                                                .ToSql());
}

// One statement covers both the first save and later ones. For article 7, the first call inserts a
// row and the second replaces its format and source. This relies on a unique key on article_id;
// without one, the second call would add another row.
errors::Result<> ArticleSourceRepository::Set(const ctx::Context& c,
                                              const models::ArticleSource& s) const {
  return detail::Exec(
      *db_, c,
      sqlb::Insert("article_source")
          .Columns({"article_id", "format", "source"})
          .Values({s.ArticleID, s.Format, s.Source})
          .Suffix("ON DUPLICATE KEY UPDATE format = VALUES(format), source = VALUES(source)")
          .ToSql());
}

errors::Result<> ArticleSourceRepository::Delete(const ctx::Context& c,
                                                 std::uint64_t articleID) const {
  return detail::Exec(
      *db_, c, sqlb::Delete("article_source").Where(sqlb::Eq{{"article_id", articleID}}).ToSql());
}

std::shared_ptr<ArticleSourceRepository> InitArticleSourceRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<ArticleSourceRepository>(std::move(db));
}

}  // namespace repositories
