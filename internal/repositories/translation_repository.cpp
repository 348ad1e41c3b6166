/*
 * Keeps track of which articles are translations of each other. A link is stored as two mirrored
 * rows, so a lookup by article id finds the partner from either side. Linking writes both rows,
 * unlinking clears both directions, and the full listing reports a pair once.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {

constexpr std::string_view kTranslations =
    "SELECT a.id, a.url, a.publish_time, a.title, a.image, a.text, a.preview_text, "
    "a.meta_keywords, a.meta_desc, a.is_active, a.language FROM article_translation t, article a "
    "WHERE t.article_id = ? AND a.id = t.translation_id ORDER BY a.language";
// The comparison keeps one row of each mirrored pair: of (3, 8) and (8, 3) only (3, 8) is
// returned.
constexpr std::string_view kAllLinks =
    "SELECT article_id, translation_id FROM article_translation WHERE article_id < "
    "translation_id ORDER BY article_id";
// Both rows in one statement; IGNORE keeps a row that is already there.
constexpr std::string_view kLink =
    "INSERT IGNORE INTO article_translation (article_id, translation_id) VALUES (?, ?), (?, ?)";
// Both columns are tested because the article appears on either side of its pairs.
constexpr std::string_view kUnlink =
    "DELETE FROM article_translation WHERE article_id = ? OR translation_id = ?";

// Runs a fixed text that needs no build step, with the same "exec" prefix the shared helper uses.
errors::Result<> Run(const DB& db, const ctx::Context& c, std::string_view text,
                     const basekit::db::Args& args) {
  if (auto r = db.ExecContext(c, text, args); !r) {
    return std::unexpected(errors::Wrap("exec", r.error()));
  }
  return {};
}

}  // namespace

errors::Result<std::vector<models::Article>> TranslationRepository::GetTranslations(
    const ctx::Context& c, std::uint64_t id) const {
  return detail::Select<models::Article>(*db_, c, kTranslations, {id});
}

errors::Result<std::vector<models::TranslationLink>> TranslationRepository::GetAll(
    const ctx::Context& c) const {
  return detail::Select<models::TranslationLink>(*db_, c, kAllLinks, {});
}

errors::Result<> TranslationRepository::Link(const ctx::Context& c, std::uint64_t a,
                                             std::uint64_t b) const {
  // Articles 3 and 8 bind 3, 8, 8, 3, which gives the rows (3, 8) and (8, 3).
  return Run(*db_, c, kLink, {a, b, b, a});
}

errors::Result<> TranslationRepository::Unlink(const ctx::Context& c, std::uint64_t id) const {
  return Run(*db_, c, kUnlink, {id, id});
}

std::shared_ptr<TranslationRepository> InitTranslationRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<TranslationRepository>(std::move(db));
}

}  // namespace repositories
