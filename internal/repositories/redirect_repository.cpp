/*
 * Records old URLs of articles and tags in one table and resolves them, with the kind column
 * telling the two apart. A row holds the target's id, not its URL, and both lookups join to the
 * article or tag at read time, so a later rename needs no change to the rows already recorded. The
 * lookups scan a single string, while the other operations build their statement with sqlb and
 * hand it to the detail helpers.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {

// Only published articles are followed: an old link never reveals the URL of a draft.
constexpr std::string_view kArticleTarget =
    "SELECT a.url FROM url_redirect r, article a WHERE r.kind = 'article' AND r.language = ? AND "
    "r.url = ? AND a.id = r.target_id AND a.is_active = true LIMIT 1";
// Matches language 0 only, so a tag's redirect must be stored with Language 0 to be found here.
constexpr std::string_view kTagTarget =
    "SELECT t.url FROM url_redirect r, tag t WHERE r.kind = 'tag' AND r.language = 0 AND "
    "r.url = ? AND t.id = r.target_id LIMIT 1";

}  // namespace

errors::Result<std::string> RedirectRepository::ArticleTarget(const ctx::Context& c,
                                                              const std::string& url,
                                                              models::LanguageID language) const {
  std::string target;
  // The arguments follow the order of the placeholders, language and then url, which is the
  // reverse of the method's parameters.
  if (auto r = db_->QueryRowContext(c, kArticleTarget, {language, url}).Scan(target); !r) {
    return std::unexpected(errors::Wrap("get", r.error()));
  }
  return target;
}

errors::Result<std::string> RedirectRepository::TagTarget(const ctx::Context& c,
                                                          const std::string& url) const {
  std::string target;
  if (auto r = db_->QueryRowContext(c, kTagTarget, {url}).Scan(target); !r) {
    return std::unexpected(errors::Wrap("get", r.error()));
  }
  return target;
}

// The kind is matched beside the id because articles and tags are numbered in separate tables and
// may share an id.
errors::Result<std::vector<models::Redirect>> RedirectRepository::GetByTarget(
    const ctx::Context& c, std::string_view kind, std::uint64_t id) const {
  return detail::Select<models::Redirect>(
      *db_, c,
      sqlb::Select({"kind", "language", "url", "target_id"})
          .From("url_redirect")
          .Where(sqlb::Eq{{"kind", std::string(kind)}, {"target_id", id}})
          .OrderBy("language, url")
          .ToSql());
}

// The suffix takes effect when the insert collides with a unique key of the table. Only target_id
// is then rewritten, so recording an old URL again moves it to the new target instead of failing.
errors::Result<> RedirectRepository::Add(const ctx::Context& c, const models::Redirect& r) const {
  return detail::Exec(*db_, c,
                      sqlb::Insert("url_redirect")
                          .Columns({"kind", "language", "url", "target_id"})
                          .Values({r.Kind, r.Language, r.URL, r.TargetID})
                          .Suffix("ON DUPLICATE KEY UPDATE target_id = VALUES(target_id)")
                          .ToSql());
}

// The language is part of the match: forgetting a URL in one language keeps the same URL in
// another. For a tag the caller passes 0, the value TagTarget looks for.
errors::Result<> RedirectRepository::DeleteURL(const ctx::Context& c, std::string_view kind,
                                               models::LanguageID language,
                                               const std::string& url) const {
  return detail::Exec(
      *db_, c,
      sqlb::Delete("url_redirect")
          .Where(sqlb::Eq{{"kind", std::string(kind)}, {"language", language}, {"url", url}})
          .ToSql());
}

errors::Result<> RedirectRepository::DeleteByTarget(const ctx::Context& c, std::string_view kind,
                                                    std::uint64_t id) const {
  return detail::Exec(*db_, c,
                      sqlb::Delete("url_redirect")
                          .Where(sqlb::Eq{{"kind", std::string(kind)}, {"target_id", id}})
                          .ToSql());
}

std::shared_ptr<RedirectRepository> InitRedirectRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<RedirectRepository>(std::move(db));
}

}  // namespace repositories
