// What feed readers and search engines fetch besides the pages: Atom feeds of each language and
// of each tag in each language, the sitemap and robots.txt. Each is built once per fill of its
// cache entry and served like a page (ETag, Last-Modified, 304, compression).
//
// Cache keys (L the language code, U the tag's slug from the path), beside the table in
// handler.h:
//   "feed" + L          the language's feed        removed by article saves and deletions of L
//   "feed-tag" + L + U  a tag's feed in L          removed with the language's feed when the
//                                                  saved article has the tag, and in every
//                                                  language when the tag changes
//   "sitemap"           /sitemap.xml               expiry only
//   "robots"            /robots.txt                expiry only
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/services/handler/handler.h"
#include "internal/services/handler/head.h"
#include "platform/errors/errors.h"
#include "platform/http/ctx.h"

namespace handler {

// What the feeds and the sitemap read.
class FeedRepository {
 public:
  virtual ~FeedRepository() = default;
  virtual errors::Result<std::vector<models::FeedArticle>> Latest(const ctx::Context& c,
                                                                  models::LanguageID language,
                                                                  std::uint32_t limit) const = 0;
  virtual errors::Result<std::vector<models::FeedArticle>> LatestByTag(
      const ctx::Context& c, std::uint64_t tagID, models::LanguageID language,
      std::uint32_t limit) const = 0;
  virtual errors::Result<std::vector<models::FeedArticle>> AllActive(
      const ctx::Context& c) const = 0;
  virtual errors::Result<std::vector<models::TagUse>> UsedTags(const ctx::Context& c) const = 0;
  // Every translation link, each pair once; none when translations are off.
  virtual errors::Result<std::vector<models::TranslationLink>> TranslationLinks(
      const ctx::Context& c) const = 0;
};

// Entries of a feed.
inline constexpr std::uint32_t kFeedEntries = 20;

class Feeds {
 public:
  struct Options {
    bool compress = false;
    // Path prefixes robots.txt asks crawlers to leave alone, in order.
    std::vector<std::string> disallow = {"/admin"};
  };

  Feeds(std::shared_ptr<const CacheService> cache, std::shared_ptr<const FeedRepository> feeds,
        std::shared_ptr<const TagRepository> tags, std::shared_ptr<const Site> site,
        Options options);

  // "/atom.xml" and "/:lang<regex(^en$)>/atom.xml".
  [[nodiscard]] http::Handler LanguageFeed() const;
  // "/tag/:tag/atom.xml" and "/:lang<regex(^en$)>/tag/:tag/atom.xml".
  [[nodiscard]] http::Handler TagFeed() const;
  [[nodiscard]] http::Handler Sitemap() const;
  [[nodiscard]] http::Handler Robots() const;

 private:
  std::shared_ptr<const CacheService> cache_;
  std::shared_ptr<const FeedRepository> feeds_;
  std::shared_ptr<const TagRepository> tags_;
  std::shared_ptr<const Site> site_;
  Options options_;
};

std::string FeedKey(std::string_view lang);
std::string TagFeedKey(std::string_view lang, std::string_view url);

// A stable id for an article's feed entries: a name-based UUID (RFC 4122, version 5) of the
// site's base URL and the article's id, so it survives a change of the article's URL.
std::string EntryID(std::string_view base, std::uint64_t articleID);

}  // namespace handler
