// The admin area's article and tag handlers: the lists, the add and edit forms and the delete
// confirmations. Each takes the services it needs through the narrow interfaces below, shares them
// with the request handler it returns, and returns it; they run behind the token check of the
// "/admin" group.
//
// An article's fields and its tag links change together in one read-committed transaction. After
// a change the public page of the article or tag is dropped from the page cache under the URL it
// had before, so the next reader sees the change; the list pages catch up when their entries
// expire. With the change feed on, every change also records those keys and the ids it changed
// inside its transaction, and the other instances drop the same keys when they read it.
//
// With redirects (URL_REDIRECTS), an article or tag whose URL changes keeps its old URL as a
// redirect, written in the same transaction; the cached redirects a change touches are dropped
// and recorded with the other keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/changefeed/changefeed.h"
#include "internal/services/handler/admin/admin.h"

namespace admin {

class ArticleRepository {
 public:
  virtual ~ArticleRepository() = default;
  [[nodiscard]] virtual errors::Result<std::vector<models::Article>> GetAll(
      const ctx::Context& c) const = 0;
  [[nodiscard]] virtual errors::Result<models::Article> GetByID(const ctx::Context& c,
                                                                std::uint64_t id) const = 0;
  [[nodiscard]] virtual errors::Result<models::Article> GetByURL(
      const ctx::Context& c, const std::string& url, models::LanguageID language) const = 0;
  // The new article's id.
  [[nodiscard]] virtual errors::Result<std::uint64_t> Add(const ctx::Context& c,
                                                          const models::Article& a) const = 0;
  [[nodiscard]] virtual errors::Result<> Update(const ctx::Context& c,
                                                const models::Article& a) const = 0;
  [[nodiscard]] virtual errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const = 0;
};

class TagRepository {
 public:
  virtual ~TagRepository() = default;
  [[nodiscard]] virtual errors::Result<std::vector<models::Tag>> GetAll(
      const ctx::Context& c) const = 0;
  [[nodiscard]] virtual errors::Result<models::Tag> GetByID(const ctx::Context& c,
                                                            std::uint64_t id) const = 0;
  [[nodiscard]] virtual errors::Result<models::Tag> GetByURL(const ctx::Context& c,
                                                             const std::string& url) const = 0;
  [[nodiscard]] virtual errors::Result<std::vector<models::Tag>> GetByArticleID(
      const ctx::Context& c, std::uint64_t articleID) const = 0;
  // Whether any article links to the tag.
  [[nodiscard]] virtual errors::Result<bool> IsUsed(const ctx::Context& c,
                                                    std::uint64_t id) const = 0;
  [[nodiscard]] virtual errors::Result<> Add(const ctx::Context& c, const models::Tag& t) const = 0;
  [[nodiscard]] virtual errors::Result<> Update(const ctx::Context& c,
                                                const models::Tag& t) const = 0;
  [[nodiscard]] virtual errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const = 0;
};

class ArticleTagRepository {
 public:
  virtual ~ArticleTagRepository() = default;
  [[nodiscard]] virtual errors::Result<> Add(const ctx::Context& c, std::uint64_t articleID,
                                             const std::vector<std::uint64_t>& tagIDs) const = 0;
  [[nodiscard]] virtual errors::Result<> Delete(const ctx::Context& c, std::uint64_t articleID,
                                                const std::vector<std::uint64_t>& tagIDs) const = 0;
  [[nodiscard]] virtual errors::Result<> DeleteByArticleID(const ctx::Context& c,
                                                           std::uint64_t articleID) const = 0;
};

// Translation links, kept in both directions; used only when their migration is applied.
class TranslationRepository {
 public:
  virtual ~TranslationRepository() = default;
  [[nodiscard]] virtual errors::Result<std::vector<models::Article>> GetTranslations(
      const ctx::Context& c, std::uint64_t id) const = 0;
  [[nodiscard]] virtual errors::Result<> Link(const ctx::Context& c, std::uint64_t a,
                                              std::uint64_t b) const = 0;
  [[nodiscard]] virtual errors::Result<> Unlink(const ctx::Context& c, std::uint64_t id) const = 0;
};

// The Markdown sources of articles. The article handlers get one only when the database has its
// table; without it every article is HTML, as before.
class ArticleSourceRepository {
 public:
  virtual ~ArticleSourceRepository() = default;
  // A missing source is basekit::db::ErrNoRows, possibly wrapped.
  [[nodiscard]] virtual errors::Result<models::ArticleSource> Get(
      const ctx::Context& c, std::uint64_t articleID) const = 0;
  [[nodiscard]] virtual errors::Result<> Set(const ctx::Context& c,
                                             const models::ArticleSource& s) const = 0;
  [[nodiscard]] virtual errors::Result<> Delete(const ctx::Context& c,
                                                std::uint64_t articleID) const = 0;
};

// Old URLs of articles and tags (URL_REDIRECTS). The handlers get one only when the setting is on
// and the database has its table; without it a changed URL simply stops answering.
class RedirectRepository {
 public:
  virtual ~RedirectRepository() = default;
  // The old URLs of the article or tag id (kind models::kRedirectArticle or kRedirectTag).
  [[nodiscard]] virtual errors::Result<std::vector<models::Redirect>> GetByTarget(
      const ctx::Context& c, std::string_view kind, std::uint64_t id) const = 0;
  // Records r; an old URL recorded before for another target now names r's.
  [[nodiscard]] virtual errors::Result<> Add(const ctx::Context& c,
                                             const models::Redirect& r) const = 0;
  [[nodiscard]] virtual errors::Result<> DeleteURL(const ctx::Context& c, std::string_view kind,
                                                   models::LanguageID language,
                                                   const std::string& url) const = 0;
  [[nodiscard]] virtual errors::Result<> DeleteByTarget(const ctx::Context& c,
                                                        std::string_view kind,
                                                        std::uint64_t id) const = 0;
};

// A piece of work run inside a transaction; it gets the context that carries the transaction
// and hands it to every store call.
using Work = std::function<errors::Result<>(const ctx::Context&)>;

class TransactionManager {
 public:
  virtual ~TransactionManager() = default;
  // Commits when work succeeds; otherwise rolls back and returns work's error.
  [[nodiscard]] virtual errors::Result<> ReadCommitted(const ctx::Context& c,
                                                       const Work& work) const = 0;
};

class CacheService {
 public:
  virtual ~CacheService() = default;
  virtual void Delete(std::string_view key) const = 0;
};

// The change feed as the handlers write it; handed in as nullptr while it is off, and the tag
// handlers then stay single store calls.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // Records the change on the transaction c carries.
  [[nodiscard]] virtual errors::Result<> Append(
      const ctx::Context& c, const basekit::changefeed::Change& change) const = 0;
};

// The cached page of an article that a change removes: under the language it is stored in (every
// language when its id names none) and the URL it had before the change; that language's feed;
// and, in the same language, the feeds of tags (those it had and has).
std::vector<std::string> ArticlePageKeys(const models::Article& stored,
                                         const std::vector<models::Tag>& tags = {});
// The cached pages and feeds of a tag that a change removes: a tag has a page and a feed in each
// language.
std::vector<std::string> TagPageKeys(const models::Tag& stored);
void DropPages(const CacheService& cache, const std::vector<std::string>& keys);

// With redirects (nullptr: nothing is done, no keys), inside the transaction of a save that gives
// the article or tag id (of kind, in language; a tag has language 0) the URL now, where it had
// was before (empty for a new one): was becomes an old URL of it, now is no old URL of anything
// any more (the new owner wins), and keys gains the cached redirects to drop: those of now and of
// every old URL of id, whose target or whose publication may have changed.
errors::Result<> MoveURL(const RedirectRepository* redirects, const ctx::Context& tc,
                         std::string_view kind, models::LanguageID language, std::uint64_t id,
                         const std::string& was, const std::string& now,
                         std::vector<std::string>& keys);
// The same for a deletion: id's old URLs are forgotten, and their cached redirects join keys.
errors::Result<> ForgetURLs(const RedirectRepository* redirects, const ctx::Context& tc,
                            std::string_view kind, models::LanguageID language, std::uint64_t id,
                            std::vector<std::string>& keys);
inline void DropArticlePage(const CacheService& cache, const models::Article& stored) {
  DropPages(cache, ArticlePageKeys(stored));
}
inline void DropTagPage(const CacheService& cache, const models::Tag& stored) {
  DropPages(cache, TagPageKeys(stored));
}

// GET: "admin/article", every article of every language, newest first.
http::Handler ArticleHandler(std::shared_ptr<const ArticleRepository> articles);

// The services the article add, edit and delete handlers share. articles, tags, tm and links are
// required, and cache too for edit and delete; the others may be nullptr, which turns their
// feature off:
// - translations: the form offers the article's language (add only; a form without one stores
//   the default language) and its translation among the other languages' articles; linking A to
//   B links B to A and drops both from any earlier link, in the same transaction, and the cached
//   pages of all of them go after the commit.
// - feed: every change is recorded in it too (see above).
// - sources: the form offers the format (page data "formats" true) and a post with "format"
//   "markdown" stores the source there and its rendered HTML as the article's text; any other
//   format stores the text as posted. Without sources every article is HTML.
// - redirects: a changed URL stays an old URL of the article, a URL taken is no old URL of
//   anything, and a deleted article's old URLs go (see MoveURL).
struct ArticleServices {
  std::shared_ptr<const ArticleRepository> articles = nullptr;
  std::shared_ptr<const TagRepository> tags = nullptr;
  std::shared_ptr<const TransactionManager> tm = nullptr;
  std::shared_ptr<const ArticleTagRepository> links = nullptr;
  std::shared_ptr<const CacheService> cache = nullptr;
  std::shared_ptr<const TranslationRepository> translations = nullptr;
  std::shared_ptr<const ChangeFeed> feed = nullptr;
  std::shared_ptr<const ArticleSourceRepository> sources = nullptr;
  std::shared_ptr<const RedirectRepository> redirects = nullptr;
};

// Any method: the empty form "admin/article_edit"; a valid POST stores the article under the
// request's language (or the chosen one, with translations) with its tag links and redirects to
// "/admin".
http::Handler AddArticleHandler(ArticleServices svc);

// Any method on "/article/edit/:id": GET shows the stored article (a Markdown one by its
// source), a valid POST stores the posted one and its links and redirects to "/admin", or, when
// "action" is neither empty nor "save", shows the form again. An unknown id is the 404 error.
// A Markdown article saved in another format is rendered once more as Markdown and that HTML
// becomes its text and what the form shows, so its page stays as the author saw it.
http::Handler EditArticleHandler(ArticleServices svc);

// Any method on "/article/delete/:id": POST deletes the article and its links and redirects to
// "/admin"; other methods show the confirmation "admin/article_delete".
http::Handler DeleteArticleHandler(ArticleServices svc);

// Any method on "/article/preview": the posted article form as its public page would show it
// ("article" in "_layout", in the request's language), Markdown rendered; nothing is read or
// stored. The answer is never cached and carries policy as its Content-Security-Policy: the
// public pages' one, but framed by the admin pages only (server::FramedPagePolicy).
http::Handler PreviewArticleHandler(std::string policy);

// GET: "admin/tag", every tag.
http::Handler TagHandler(std::shared_ptr<const TagRepository> tags);

// The services the tag add, edit and delete handlers share. tags is required, and cache too for
// edit and delete; with a feed or redirects (and the transaction manager), each tag save runs
// in a transaction of its own, recorded in the feed, and keeps old URLs as articles do.
struct TagServices {
  std::shared_ptr<const TagRepository> tags = nullptr;
  std::shared_ptr<const CacheService> cache = nullptr;
  std::shared_ptr<const ChangeFeed> feed = nullptr;
  std::shared_ptr<const TransactionManager> tm = nullptr;
  std::shared_ptr<const RedirectRepository> redirects = nullptr;
};

// Any method: the form "admin/tag_edit"; a valid POST adds the tag and redirects to
// "/admin/tag".
http::Handler AddTagHandler(TagServices svc);

// Any method on "/tag/edit/:id": the stored tag in "admin/tag_edit"; a valid POST over it
// (fields not sent keep their stored value) updates it and redirects to "/admin/tag".
http::Handler EditTagHandler(TagServices svc);

// Any method on "/tag/delete/:id": POST deletes the tag, linked or not, and redirects to
// "/admin/tag"; other methods show "admin/tag_delete" with "used".
http::Handler DeleteTagHandler(TagServices svc);

// Records the change when there is a feed.
errors::Result<> Record(const std::shared_ptr<const ChangeFeed>& feed, const ctx::Context& c,
                        const basekit::changefeed::Change& change);

// The tag ids of a posted form, in order, each once (the first occurrence keeps its place).
// Fails at the first entry that is not an unsigned decimal integer.
errors::Result<std::vector<std::uint64_t>> ParseTagIDs(const std::vector<std::string>& tags);

}  // namespace admin
