/*
 * Supplies the articles and tags that feeds and the sitemap list, limited to active articles. The
 * constructor assembles the four query texts once, and the methods just bind their arguments to
 * them. Its modifiedAt flag decides whether the queries name a.modified_at, so with false they
 * also run on a table that lacks the column.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {

// The columns of an entry, the modification time given by modified ("NULL" without it).
std::string Columns(std::string_view modified, std::string_view text = "a.text") {
  // The aliases stay the same whatever expressions are passed in, because the record's fields are
  // filled by column name.
  return "a.id, a.url, a.title, " + std::string(text) +
         " AS text, a.preview_text, a.image, a.meta_keywords, a.publish_time, " +
         std::string(modified) + " AS modified_at, a.language";
}

}  // namespace

// The id in the ordering settles ties between equal publish times, so a limit cuts at the same
// place each time. For a used tag, COALESCE is needed because GREATEST gives NULL when one
// argument is NULL. An article published on 5 March and never saved since counts as 5 March, one
// saved on 9 March as 9 March.
FeedRepository::FeedRepository(std::shared_ptr<const DB> db, bool modifiedAt)
    : db_(std::move(db)),
      latest_("SELECT " + Columns(modifiedAt ? "a.modified_at" : "NULL") +
              " FROM article a WHERE a.is_active = true AND a.language = ? ORDER BY "
              "a.publish_time DESC, a.id DESC LIMIT ?"),
      // DISTINCT: a tag chosen twice for one article has two link rows.
      byTag_("SELECT DISTINCT " + Columns(modifiedAt ? "a.modified_at" : "NULL") +
             " FROM article a, article_tag at WHERE a.is_active = true AND a.language = ? AND "
             "at.article_id = a.id AND at.tag_id = ? ORDER BY a.publish_time DESC, a.id DESC "
             "LIMIT ?"),
      all_("SELECT " + Columns(modifiedAt ? "a.modified_at" : "NULL", "''") +
           " FROM article a WHERE a.is_active = true ORDER BY a.publish_time DESC, a.id DESC"),
      usedTags_(std::string("SELECT t.url, a.language, MAX(") +
                (modifiedAt ? "GREATEST(a.publish_time, COALESCE(a.modified_at, a.publish_time))"
                            : "a.publish_time") +
                ") AS updated FROM tag t, article_tag at, article a WHERE at.tag_id = t.id AND "
                "a.id = at.article_id AND a.is_active = true GROUP BY t.id, a.language ORDER BY "
                "a.language, t.url") {}

errors::Result<std::vector<models::FeedArticle>> FeedRepository::Latest(const ctx::Context& c,
                                                                        models::LanguageID language,
                                                                        std::uint32_t limit) const {
  return detail::Select<models::FeedArticle>(*db_, c, latest_, {language, limit});
}

errors::Result<std::vector<models::FeedArticle>> FeedRepository::LatestByTag(
    const ctx::Context& c, std::uint64_t tagID, models::LanguageID language,
    std::uint32_t limit) const {
  // The order follows the placeholders: language, tag, limit.
  return detail::Select<models::FeedArticle>(*db_, c, byTag_, {language, tagID, limit});
}

// Covers each language without a limit, and does not load the article texts.
errors::Result<std::vector<models::FeedArticle>> FeedRepository::AllActive(
    const ctx::Context& c) const {
  return detail::Select<models::FeedArticle>(*db_, c, all_, {});
}

// Gives one row per tag and language: a tag with active articles in two languages appears twice, a
// tag without any not at all.
errors::Result<std::vector<models::TagUse>> FeedRepository::UsedTags(const ctx::Context& c) const {
  return detail::Select<models::TagUse>(*db_, c, usedTags_, {});
}

std::shared_ptr<FeedRepository> InitFeedRepository(std::shared_ptr<const DB> db, bool modifiedAt) {
  return std::make_shared<FeedRepository>(std::move(db), modifiedAt);
}

}  // namespace repositories
