// Which schema migrations the database has, read once at start-up after the other start-up
// steps. The server never creates or alters tables (scripts/migrate.sh does): a feature whose
// migration is missing stays off, and says so once, while everything else works on the older
// schema.
//
//   if (provider.Migrations().Has(migrations::kArticleTranslation)) { ... wire the feature ... }
//
// To add a migration: a new file db/migrations/NNNN_topic.sql (the next free number; never edit
// one that has landed; written so that a run that stopped part way can run again, with
// IF NOT EXISTS), and a Migration constant below, listed in kKnown, for the feature that needs
// it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"

namespace migrations {

// A migration a feature depends on.
struct Migration {
  // The file name in db/migrations without ".sql".
  std::string_view name;
  // What stays off without it, as the warning names it.
  std::string_view feature;
};

inline constexpr Migration kArticleTranslation{"0001_article_translation", "linked translations"};
inline constexpr Migration kArticleModifiedAt{"0002_article_modified_at",
                                              "modification times of articles"};

inline constexpr Migration kChangeFeed{"0003_change_feed",
                                       "the change feed (CHANGE_POLL_INTERVAL)"};
inline constexpr Migration kArticleModifiedOnSave{"0004_article_modified_on_save",
                                                  "modification times set by saves"};
inline constexpr Migration kArticleSource{"0005_article_source", "Markdown articles"};
inline constexpr Migration kMedia{"0006_media", "uploaded images"};
inline constexpr Migration kURLRedirect{"0007_url_redirect",
                                        "redirects from old URLs (URL_REDIRECTS)"};

// Every migration above: start-up warns about each one that is missing.
inline constexpr Migration kKnown[] = {kArticleTranslation, kArticleModifiedAt,
                                       kChangeFeed,         kArticleModifiedOnSave,
                                       kArticleSource,      kMedia,
                                       kURLRedirect};

class Applied {
 public:
  explicit Applied(const std::vector<models::Migration>& applied);

  [[nodiscard]] bool Has(const Migration& m) const;
  // One start-up warning for each migration of kKnown that is missing, naming it and the
  // feature that stays off.
  void WarnMissing() const;

 private:
  std::set<std::string, std::less<>> names_;
};

}  // namespace migrations
