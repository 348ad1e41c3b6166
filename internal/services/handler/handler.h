// The public pages: the article list, the page of one tag and the page of one article, each in
// the default language and in English.
//
// A handler takes the page language from the route, looks its page data up in the cache and, on
// a miss, reads the stores, maps the records to view records, fills the page data and stores it
// before rendering the page inside "_layout". Cached values are shared by every request and never
// changed once stored: the article page adds its sidebars to a copy made for each response.
//
// Cache keys (L the language code, U the slug from the path, joined without separator):
//   "all-preview-articles" + L   page data of the article list
//   "tag" + L + U                page data of a tag page
//   "article" + L + U            page data of an article page, without the sidebars
//   "recent-articles" + L        the first three previews of the language
//   "used-tags" + L              the tags of the language's active articles
//   "page:" + any key above of a      the rendered bytes of that page (see page.h), valid only
//     page's data                       while the entries it was drawn from are unchanged
//   "redirect-article" + L + U   with redirects: the path an old article URL answers 301 with
//   "redirect-tag" + L + U       with redirects: the same for an old tag URL
// Every entry is stored with no lifetime of its own, so it lives for the cache's default
// expiration. Failures and pages that were not found are never stored. The admin handlers remove
// a redirect entry when its article or tag changes its URL again or is deleted, and when a new
// one takes the old URL (see admin/content.h).
//
// With Extras the pages also carry their heads (head.h), link translated articles and keep their
// rendered bytes; without them they render as the plain pages always did.
//
//   auto main = handler::NewMainPageHandler(cache, articles);
//   app.Get("/", main.handler());
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dto/dto.h"
#include "internal/models/models.h"
#include "internal/services/sitesearch/sitesearch.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"
#include "platform/http/ctx.h"
#include "platform/value/value.h"

namespace handler {

// What the handlers need of the page cache.
class CacheService {
 public:
  struct Entry {
    std::any value;
    bool found = false;
  };
  virtual ~CacheService() = default;
  virtual Entry Get(std::string_view key) const = 0;
  // An absent lifetime means the cache's default expiration.
  virtual void Set(std::string_view key, std::any value,
                   std::optional<std::chrono::nanoseconds> lifetime) const = 0;
};

// What the handlers need of the article store.
class ArticleRepository {
 public:
  virtual ~ArticleRepository() = default;
  // Active articles of the language, newest first.
  virtual errors::Result<std::vector<models::ArticlePreview>> GetAllPreview(
      const ctx::Context& c, models::LanguageID language) const = 0;
  // Inactive articles too; a missing one is basekit::db::ErrNoRows, possibly wrapped.
  virtual errors::Result<models::Article> GetByURL(const ctx::Context& c, const std::string& url,
                                                   models::LanguageID language) const = 0;
  // Active articles of the language linked to the tag, newest first.
  virtual errors::Result<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      const ctx::Context& c, std::uint64_t tagID, models::LanguageID language) const = 0;
};

// What the handlers need of the tag store.
class TagRepository {
 public:
  virtual ~TagRepository() = default;
  // Tags linked to at least one active article of the language.
  virtual errors::Result<std::vector<models::Tag>> GetAllUsed(
      const ctx::Context& c, models::LanguageID language) const = 0;
  // A missing tag is basekit::db::ErrNoRows, possibly wrapped.
  virtual errors::Result<models::Tag> GetByURL(const ctx::Context& c,
                                               const std::string& url) const = 0;
  // The tags linked to the article.
  virtual errors::Result<std::vector<models::Tag>> GetByArticleID(
      const ctx::Context& c, std::uint64_t articleID) const = 0;
};

// What the article page needs of the translation links.
class TranslationRepository {
 public:
  virtual ~TranslationRepository() = default;
  // The articles linked to the article as its translations, active or not.
  virtual errors::Result<std::vector<models::Article>> GetTranslations(const ctx::Context& c,
                                                                       std::uint64_t id) const = 0;
};

// What the pages need of the old URLs of articles and tags (URL_REDIRECTS).
class RedirectRepository {
 public:
  virtual ~RedirectRepository() = default;
  // The URL the active article that had url in language has now; basekit::db::ErrNoRows,
  // possibly wrapped, when url is no old URL of one.
  virtual errors::Result<std::string> ArticleTarget(const ctx::Context& c, const std::string& url,
                                                    models::LanguageID language) const = 0;
  // The URL the tag that had url has now; as above.
  virtual errors::Result<std::string> TagTarget(const ctx::Context& c,
                                                const std::string& url) const = 0;
};

class PageServer;
class Site;

// What the pages offer beyond the page data of their routes; each part is optional.
struct Extras {
  // The public base URL and credits: with it, every page carries its head (head.h).
  std::shared_ptr<const Site> site;
  // With it, rendered pages are kept and served with validators and compression (page.h).
  std::shared_ptr<const PageServer> pages;
  // With it, an article page links its active translation (the switch, alternates).
  std::shared_ptr<const TranslationRepository> translations;
  // With it, an article or tag URL that nothing has now but that an article or tag had answers
  // 301 to the page under its current URL, with the query kept and "Cache-Control: no-cache"
  // (browsers ask again, so an old URL that a new article takes shows it at once).
  std::shared_ptr<const RedirectRepository> redirects;
};

// What the search page needs of the search service.
class SearchService {
 public:
  virtual ~SearchService() = default;
  // Page page (from 1) of the hits of query in lang; sitesearch::ErrNotReady while the index is
  // built, search::ErrQueryTooLong and search::ErrTooManyWords past the limits.
  virtual errors::Result<std::shared_ptr<const sitesearch::Page>> Search(
      const std::string& lang, const std::string& query, std::size_t page) const = 0;
  virtual const search::Limits& Limits() const = 0;
};

// What the image route needs of the media store.
class MediaRepository {
 public:
  virtual ~MediaRepository() = default;
  // A missing image is basekit::db::ErrNoRows, possibly wrapped.
  virtual errors::Result<models::Media> GetByName(const ctx::Context& c,
                                                  const std::string& name) const = 0;
  // The same without the bytes.
  virtual errors::Result<models::Media> GetInfoByName(const ctx::Context& c,
                                                      const std::string& name) const = 0;
};

// GET "/media/:name": an uploaded image with its type, its ETag, a year's immutable
// Cache-Control and nosniff; 304 when If-None-Match names it; the 404 error when there is none.
http::Handler MediaHandler(std::shared_ptr<const MediaRepository> media);

// Page data as the cache holds it: shared and read-only.
using PageData = std::shared_ptr<const value::Map>;

// View records as a sidebar shows them, with their template value built once, so that a cache
// hit costs no conversion.
template <class Record>
struct ViewList {
  explicit ViewList(std::vector<Record> list)
      : records(std::move(list)), view(dto::ToValue(records)) {}
  std::vector<Record> records;
  value::Value view;
};

using RecentArticles = std::shared_ptr<const ViewList<dto::ArticlePreview>>;
using UsedTags = std::shared_ptr<const ViewList<dto::Tag>>;

// The article list: routes "/" and "/:lang<regex(^en$)>".
class mainPage {
 public:
  mainPage(std::shared_ptr<const CacheService> cache,
           std::shared_ptr<const ArticleRepository> articles, Extras more = {});
  [[nodiscard]] http::Handler handler() const;

 private:
  std::shared_ptr<const CacheService> cacheService;
  std::shared_ptr<const ArticleRepository> articleRepository;
  Extras extras;
};

// The page of one tag: routes "/tag/:tag" and "/:lang<regex(^en$)>/tag/:tag".
class tagPage {
 public:
  tagPage(std::shared_ptr<const CacheService> cache,
          std::shared_ptr<const ArticleRepository> articles,
          std::shared_ptr<const TagRepository> tags, Extras more = {});
  [[nodiscard]] http::Handler handler() const;

 private:
  std::shared_ptr<const CacheService> cacheService;
  std::shared_ptr<const ArticleRepository> articleRepository;
  std::shared_ptr<const TagRepository> tagRepository;
  Extras extras;
};

// The page of one article with its sidebars: routes "/article/:article" and
// "/:lang<regex(^en$)>/article/:article".
class articlePage {
 public:
  articlePage(std::shared_ptr<const CacheService> cache,
              std::shared_ptr<const ArticleRepository> articles,
              std::shared_ptr<const TagRepository> tags, Extras more = {});
  [[nodiscard]] http::Handler handler() const;

  // The page data of the active article url in lang, without the sidebars; the 404 status
  // error when there is none. hit tells whether it came from the cache. With redirects and
  // moved, an old URL of an article gives no page data and sets moved to the article's path.
  [[nodiscard]] errors::Result<PageData> article(
      const ctx::Context& c, const std::string& lang, const std::string& url, bool& hit,
      std::shared_ptr<const std::string>* moved = nullptr) const;
  // The newest three articles of lang (fewer when it has fewer); failures begin with
  // "can't get articles".
  [[nodiscard]] errors::Result<RecentArticles> recentArticles(const ctx::Context& c,
                                                              const std::string& lang) const;
  // The tags of lang's active articles; failures begin with "can't get tags".
  [[nodiscard]] errors::Result<UsedTags> tags(const ctx::Context& c, const std::string& lang) const;

 private:
  // The extra page data of Extras: the article's tags, its translation and the head.
  errors::Result<> addExtras(const ctx::Context& c, const std::string& lang,
                             const models::Article& record, const dto::Article& view,
                             value::Map& data) const;

  std::shared_ptr<const CacheService> cacheService;
  std::shared_ptr<const ArticleRepository> articleRepository;
  std::shared_ptr<const TagRepository> tagRepository;
  Extras extras;
};

// The search page: routes "/search" and "/:lang<regex(^en$)>/search", query "q" (and "page",
// from 1). It renders "search" in "_layout": the form alone for an empty query, else the hits or
// a message saying why there are none (status 400 for a query past the limits, 503 with
// Retry-After while the index is built). Never stored in the page cache: the search service
// keeps its own bounded cache of results. Robots are kept out ("robots" page data and
// X-Robots-Tag: noindex).
class searchPage {
 public:
  explicit searchPage(std::shared_ptr<const SearchService> search);
  [[nodiscard]] http::Handler handler() const;

 private:
  std::shared_ptr<const SearchService> searchService;
};

searchPage NewSearchPageHandler(std::shared_ptr<const SearchService> searchService);

mainPage NewMainPageHandler(std::shared_ptr<const CacheService> cacheService,
                            std::shared_ptr<const ArticleRepository> articleRepository,
                            Extras extras = {});
tagPage NewTagPageHandler(std::shared_ptr<const CacheService> cacheService,
                          std::shared_ptr<const ArticleRepository> articleRepository,
                          std::shared_ptr<const TagRepository> tagRepository, Extras extras = {});
articlePage NewArticlePageHandler(std::shared_ptr<const CacheService> cacheService,
                                  std::shared_ptr<const ArticleRepository> articleRepository,
                                  std::shared_ptr<const TagRepository> tagRepository,
                                  Extras extras = {});

// The request local under which the page handlers say whether the page's data came from the
// cache: a std::string "hit" or "miss".
inline constexpr std::string_view kCacheLocal = "cache";

// The page data of the article page of view in lang, without the sidebars and the head's
// extras: the core of what the cache holds under ArticleKey, and what the admin preview renders.
value::Map ArticlePageData(const std::string& lang, const dto::Article& view);

// The keys of a tag page and an article page, which the admin handlers remove after a change.
std::string TagKey(std::string_view lang, std::string_view url);
std::string ArticleKey(std::string_view lang, std::string_view url);
// The keys of the redirects of an old tag or article URL, which the admin handlers remove too.
std::string TagRedirectKey(std::string_view lang, std::string_view url);
std::string ArticleRedirectKey(std::string_view lang, std::string_view url);

// html with every <pre> block that has no tabindex given tabindex="0", so that a block that
// scrolls sideways can be reached and scrolled with the keyboard.
std::string FocusableCodeBlocks(std::string_view html);

}  // namespace handler
