// The stores: articles, tags, article-tag links, users and languages. Each holds only the query
// handle and passes the caller's context on unchanged, so an operation called inside a
// transaction joins it. Failures carry the step that failed: "build query: ", "select: ",
// "get: ", "exec: " or "query row: ", with the cause kept; a record that is not found is
// basekit::db::ErrNoRows inside "get: ".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/repositories/handle.h"

namespace repositories {

class ArticleRepository {
 public:
  explicit ArticleRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // Active articles of the language, newest first.
  errors::Result<std::vector<models::ArticlePreview>> GetAllPreview(
      const ctx::Context& c, models::LanguageID language) const;
  // Every article of every language, active or not, newest first.
  errors::Result<std::vector<models::Article>> GetAll(const ctx::Context& c) const;
  // Active articles of the language with ids above afterID, by id, at most limit: all of them
  // a batch at a time.
  errors::Result<std::vector<models::Article>> GetActiveAfter(const ctx::Context& c,
                                                              models::LanguageID language,
                                                              std::uint64_t afterID,
                                                              std::uint64_t limit) const;
  // Active articles of the language linked to the tag, newest first.
  errors::Result<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      const ctx::Context& c, std::uint64_t tagID, models::LanguageID language) const;
  // Finds inactive articles too.
  errors::Result<models::Article> GetByURL(const ctx::Context& c, const std::string& url,
                                           models::LanguageID language) const;
  errors::Result<models::Article> GetByID(const ctx::Context& c, std::uint64_t id) const;
  // The new article's id; the record's ID is not used.
  errors::Result<std::uint64_t> Add(const ctx::Context& c, const models::Article& a) const;
  // Writes everything but the language; an unknown id is no error.
  errors::Result<> Update(const ctx::Context& c, const models::Article& a) const;
  // Leaves the links alone; an unknown id is no error.
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const;

 private:
  std::shared_ptr<const DB> db_;
};

class TagRepository {
 public:
  explicit TagRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // Tags linked to at least one active article of the language, each once.
  errors::Result<std::vector<models::Tag>> GetAllUsed(const ctx::Context& c,
                                                      models::LanguageID language) const;
  errors::Result<models::Tag> GetByURL(const ctx::Context& c, const std::string& url) const;
  errors::Result<models::Tag> GetByID(const ctx::Context& c, std::uint64_t id) const;
  errors::Result<std::vector<models::Tag>> GetAll(const ctx::Context& c) const;
  errors::Result<std::vector<models::Tag>> GetByArticleID(const ctx::Context& c,
                                                          std::uint64_t articleID) const;
  // Whether any link names the tag, whatever its article. Query and scan failures come back
  // as the client gives them.
  errors::Result<bool> IsUsed(const ctx::Context& c, std::uint64_t tagID) const;
  errors::Result<> Add(const ctx::Context& c, const models::Tag& t) const;
  errors::Result<> Update(const ctx::Context& c, const models::Tag& t) const;
  // Leaves the tag's links in place.
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const;

 private:
  std::shared_ptr<const DB> db_;
};

class ArticleTagRepository {
 public:
  explicit ArticleTagRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // One link per tag id, in list order, in one statement; an empty list sends nothing.
  errors::Result<> Add(const ctx::Context& c, std::uint64_t articleID,
                       const std::vector<std::uint64_t>& tagIDs) const;
  // Removes the article's links to these tags; an empty list sends nothing.
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t articleID,
                          const std::vector<std::uint64_t>& tagIDs) const;
  errors::Result<> DeleteByArticleID(const ctx::Context& c, std::uint64_t articleID) const;

 private:
  std::shared_ptr<const DB> db_;
};

class UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  errors::Result<models::User> Get(const ctx::Context& c, const std::string& username) const;
  // The new user's id, read from the row the insert returns.
  errors::Result<std::uint64_t> Add(const ctx::Context& c, const std::string& username,
                                    const std::string& passwordHash) const;
  // Sets the hash and updated_at to the server's time; an unknown id is no error.
  errors::Result<> UpdatePassword(const ctx::Context& c, std::uint64_t id,
                                  const std::string& passwordHash) const;

 private:
  std::shared_ptr<const DB> db_;
};

class LanguageRepository {
 public:
  explicit LanguageRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  errors::Result<std::vector<models::Language>> GetAll(const ctx::Context& c) const;

 private:
  std::shared_ptr<const DB> db_;
};

// Translation links between articles (the article_translation table of a migration). A link is
// kept in both directions; Link and Unlink write both, and belong in the caller's transaction.
class TranslationRepository {
 public:
  explicit TranslationRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // The articles linked to id as its translations, active or not.
  errors::Result<std::vector<models::Article>> GetTranslations(const ctx::Context& c,
                                                               std::uint64_t id) const;
  // Every link, each direction once, for the sitemap.
  errors::Result<std::vector<models::TranslationLink>> GetAll(const ctx::Context& c) const;
  // Links a and b both ways; a link already there is kept.
  errors::Result<> Link(const ctx::Context& c, std::uint64_t a, std::uint64_t b) const;
  // Removes every link of id, in both directions.
  errors::Result<> Unlink(const ctx::Context& c, std::uint64_t id) const;

 private:
  std::shared_ptr<const DB> db_;
};

// What the feeds and the sitemap read: active articles with their text and modification time.
// Without the modification-time migration (modifiedAt false) ModifiedAt reads as absent.
class FeedRepository {
 public:
  FeedRepository(std::shared_ptr<const DB> db, bool modifiedAt);

  // The newest active articles of the language, at most limit.
  errors::Result<std::vector<models::FeedArticle>> Latest(const ctx::Context& c,
                                                          models::LanguageID language,
                                                          std::uint32_t limit) const;
  // The same, of those linked to the tag.
  errors::Result<std::vector<models::FeedArticle>> LatestByTag(const ctx::Context& c,
                                                               std::uint64_t tagID,
                                                               models::LanguageID language,
                                                               std::uint32_t limit) const;
  // Every active article of every language, newest first; Text is left empty.
  errors::Result<std::vector<models::FeedArticle>> AllActive(const ctx::Context& c) const;
  // Each tag used by an active article, once per language, with the latest change among them.
  errors::Result<std::vector<models::TagUse>> UsedTags(const ctx::Context& c) const;

 private:
  std::shared_ptr<const DB> db_;
  // The statements, with or without the modification time.
  std::string latest_, byTag_, all_, usedTags_;
};

// Markdown sources of articles (table article_source); HTML articles have none.
class ArticleSourceRepository {
 public:
  explicit ArticleSourceRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // A missing source is basekit::db::ErrNoRows inside "get: ".
  errors::Result<models::ArticleSource> Get(const ctx::Context& c, std::uint64_t articleID) const;
  // Inserts the source or replaces the article's one.
  errors::Result<> Set(const ctx::Context& c, const models::ArticleSource& s) const;
  // A missing source is no error.
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t articleID) const;

 private:
  std::shared_ptr<const DB> db_;
};

// Uploaded images (table media).
class MediaRepository {
 public:
  explicit MediaRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // The image named name with its bytes; a missing one is basekit::db::ErrNoRows inside "get: ".
  errors::Result<models::Media> GetByName(const ctx::Context& c, const std::string& name) const;
  // Everything but the bytes, as for a conditional request.
  errors::Result<models::Media> GetInfoByName(const ctx::Context& c, const std::string& name) const;
  errors::Result<models::Media> GetInfoByID(const ctx::Context& c, std::uint64_t id) const;
  // Every image without its bytes, newest first.
  errors::Result<std::vector<models::Media>> GetAll(const ctx::Context& c) const;
  // Stores m unless an image of that name is there already (the same bytes); either way the
  // stored one's id.
  errors::Result<std::uint64_t> Add(const ctx::Context& c, const models::Media& m) const;
  // An unknown id is no error.
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const;

 private:
  std::shared_ptr<const DB> db_;
};

// Old URLs of articles and tags (table url_redirect), each naming by id the article or tag that
// had it, so that every old URL leads to the current one however often it changed. The writes
// belong in the caller's transaction, beside the rename, add or delete they follow.
class RedirectRepository {
 public:
  explicit RedirectRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // The URL the active article that had url in language has now; a URL that is no old URL of
  // an active article is basekit::db::ErrNoRows inside "get: ".
  errors::Result<std::string> ArticleTarget(const ctx::Context& c, const std::string& url,
                                            models::LanguageID language) const;
  // The URL the tag that had url has now; as above.
  errors::Result<std::string> TagTarget(const ctx::Context& c, const std::string& url) const;
  // The old URLs of the article or tag id (kind models::kRedirectArticle or kRedirectTag).
  errors::Result<std::vector<models::Redirect>> GetByTarget(const ctx::Context& c,
                                                            std::string_view kind,
                                                            std::uint64_t id) const;
  // Records r; an old URL recorded before for another target now names r's.
  errors::Result<> Add(const ctx::Context& c, const models::Redirect& r) const;
  // Forgets one old URL, as when an article or tag takes it; a missing one is no error.
  errors::Result<> DeleteURL(const ctx::Context& c, std::string_view kind,
                             models::LanguageID language, const std::string& url) const;
  // Forgets every old URL of the article or tag id.
  errors::Result<> DeleteByTarget(const ctx::Context& c, std::string_view kind,
                                  std::uint64_t id) const;

 private:
  std::shared_ptr<const DB> db_;
};

// The record of applied schema migrations. Only reads: scripts/migrate.sh writes it.
class MigrationRepository {
 public:
  explicit MigrationRepository(std::shared_ptr<const DB> db) : db_(std::move(db)) {}

  // The migrations recorded as applied, in the order of their numbers; none when the database
  // has no record at all (a schema older than the first migration).
  errors::Result<std::vector<models::Migration>> GetApplied(const ctx::Context& c) const;

 private:
  std::shared_ptr<const DB> db_;
};

std::shared_ptr<ArticleRepository> InitArticleRepository(std::shared_ptr<const DB> db);
std::shared_ptr<TagRepository> InitTagRepository(std::shared_ptr<const DB> db);
std::shared_ptr<ArticleTagRepository> InitArticleTagRepository(std::shared_ptr<const DB> db);
std::shared_ptr<UserRepository> InitUserRepository(std::shared_ptr<const DB> db);
std::shared_ptr<LanguageRepository> InitLanguageRepository(std::shared_ptr<const DB> db);
std::shared_ptr<MigrationRepository> InitMigrationRepository(std::shared_ptr<const DB> db);
std::shared_ptr<ArticleSourceRepository> InitArticleSourceRepository(std::shared_ptr<const DB> db);
std::shared_ptr<TagRepository> InitTagRepository(std::shared_ptr<const DB> db);
std::shared_ptr<ArticleTagRepository> InitArticleTagRepository(std::shared_ptr<const DB> db);
std::shared_ptr<UserRepository> InitUserRepository(std::shared_ptr<const DB> db);
std::shared_ptr<LanguageRepository> InitLanguageRepository(std::shared_ptr<const DB> db);
std::shared_ptr<MigrationRepository> InitMigrationRepository(std::shared_ptr<const DB> db);
std::shared_ptr<TranslationRepository> InitTranslationRepository(std::shared_ptr<const DB> db);
std::shared_ptr<FeedRepository> InitFeedRepository(std::shared_ptr<const DB> db, bool modifiedAt);
std::shared_ptr<MediaRepository> InitMediaRepository(std::shared_ptr<const DB> db);
std::shared_ptr<RedirectRepository> InitRedirectRepository(std::shared_ptr<const DB> db);

}  // namespace repositories
