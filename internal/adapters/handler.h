// The page cache, the stores and the search as the public page handlers use them.
#pragma once

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "internal/adapters/adapter.h"
#include "internal/repositories/repositories.h"
#include "internal/services/handler/feeds.h"
#include "internal/services/handler/handler.h"
#include "internal/services/handler/head.h"
#include "internal/services/site/site.h"

namespace adapters {

// Gives the public page handlers narrow views of the stores, the page cache, the site settings and
// the search. Most calls go straight through to a referenced service, with errors returned
// untouched. Two adapters do a little more: the cache one reshapes a lookup into the handler's own
// Entry, and the feed one answers with an empty list when there is no translation store. The
// services are not owned here and must outlive the adapters.
template <>
class Adapter<handler::MediaRepository> final : public handler::MediaRepository {
 public:
  explicit Adapter(const repositories::MediaRepository& s) : s_(s) {}
  errors::Result<models::Media> GetByName(const ctx::Context& c,
                                          const std::string& name) const override {
    return s_.GetByName(c, name);
  }
  errors::Result<models::Media> GetInfoByName(const ctx::Context& c,
                                              const std::string& name) const override {
    return s_.GetInfoByName(c, name);
  }

 private:
  const repositories::MediaRepository& s_;
};

template <>
class Adapter<handler::RedirectRepository> final : public handler::RedirectRepository {
 public:
  explicit Adapter(const repositories::RedirectRepository& s) : s_(s) {}
  // Success carries a string, not a redirect record. Articles are looked up by URL and language,
  // tags in TagTarget by URL alone.
  errors::Result<std::string> ArticleTarget(const ctx::Context& c, const std::string& url,
                                            models::LanguageID language) const override {
    return s_.ArticleTarget(c, url, language);
  }
  errors::Result<std::string> TagTarget(const ctx::Context& c,
                                        const std::string& url) const override {
    return s_.TagTarget(c, url);
  }

 private:
  const repositories::RedirectRepository& s_;
};

template <>
class Adapter<handler::CacheService> final : public handler::CacheService {
 public:
  // Needs a mutable cache, as Set changes it; the methods stay const because only the reference
  // belongs to the adapter. If the admin handlers' adapter is built on the same cache, its Delete
  // removes what Set stored here, provided both sides form the key alike.
  explicit Adapter(basekit::cache::Cache& s) : s_(s) {}
  // Check the found flag before using the value: the flag is what marks a miss.
  Entry Get(std::string_view key) const override {
    auto r = s_.Get(key);
    // r is a local object, so moving its value out spares a copy of the std::any without touching
    // r's other field.
    return {std::move(r.value), r.found};
  }
  // The value is taken by value and moved on, so a caller that passes a temporary pays for no
  // copy. An empty lifetime is forwarded as it is, leaving its meaning to the cache.
  void Set(std::string_view key, std::any value,
           std::optional<std::chrono::nanoseconds> lifetime) const override {
    s_.Set(key, std::move(value), lifetime);
  }

 private:
  basekit::cache::Cache& s_;
};

template <>
class Adapter<handler::ArticleRepository> final : public handler::ArticleRepository {
 public:
  explicit Adapter(const repositories::ArticleRepository& s) : s_(s) {}
  // Returns previews, not full articles; GetByURL is the call here that yields a whole
  // models::Article.
  errors::Result<std::vector<models::ArticlePreview>> GetAllPreview(
      const ctx::Context& c, models::LanguageID language) const override {
    return s_.GetAllPreview(c, language);
  }
  errors::Result<models::Article> GetByURL(const ctx::Context& c, const std::string& url,
                                           models::LanguageID language) const override {
    return s_.GetByURL(c, url, language);
  }
  // Works within a single language, so a tag's articles across languages take one call for each.
  // The search adapter in sitesearch.h loops over this same store method for that reason.
  errors::Result<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      const ctx::Context& c, std::uint64_t tagID, models::LanguageID language) const override {
    return s_.GetPreviewByTagID(c, tagID, language);
  }

 private:
  const repositories::ArticleRepository& s_;
};

template <>
class Adapter<handler::TagRepository> final : public handler::TagRepository {
 public:
  explicit Adapter(const repositories::TagRepository& s) : s_(s) {}
  // Depends on the language, unlike GetByURL and GetByArticleID, which take none.
  errors::Result<std::vector<models::Tag>> GetAllUsed(const ctx::Context& c,
                                                      models::LanguageID language) const override {
    return s_.GetAllUsed(c, language);
  }
  errors::Result<models::Tag> GetByURL(const ctx::Context& c,
                                       const std::string& url) const override {
    return s_.GetByURL(c, url);
  }
  errors::Result<std::vector<models::Tag>> GetByArticleID(const ctx::Context& c,
                                                          std::uint64_t articleID) const override {
    return s_.GetByArticleID(c, articleID);
  }

 private:
  const repositories::TagRepository& s_;
};

template <>
class Adapter<handler::TranslationRepository> final : public handler::TranslationRepository {
 public:
  explicit Adapter(const repositories::TranslationRepository& s) : s_(s) {}
  // The same store method also serves the admin handlers, but Link and Unlink are not exposed
  // here, so pages can only read translations.
  errors::Result<std::vector<models::Article>> GetTranslations(const ctx::Context& c,
                                                               std::uint64_t id) const override {
    return s_.GetTranslations(c, id);
  }

 private:
  const repositories::TranslationRepository& s_;
};

template <>
class Adapter<handler::Site> final : public handler::Site {
 public:
  explicit Adapter(const site::Site& s) : s_(s) {}
  // Both URL and Absolute return owned strings, so the result does not depend on the view passed
  // in.
  std::string URL(std::string_view path) const override { return s_.URL(path); }
  std::string Absolute(std::string_view link) const override { return s_.Absolute(link); }
  std::string Author() const override { return s_.Author(); }
  std::string Contact() const override { return s_.Contact(); }

 private:
  const site::Site& s_;
};

// Over the feed store, and the translation store when translations are on (else no links).
template <>
class Adapter<handler::FeedRepository> final : public handler::FeedRepository {
 public:
  // The feed store is required and taken by reference; the translation store is a pointer because
  // it may be null. Neither is owned, so both must outlive the adapter.
  Adapter(const repositories::FeedRepository& feeds,
          const repositories::TranslationRepository* translations)
      : feeds_(feeds), translations_(translations) {}
  errors::Result<std::vector<models::FeedArticle>> Latest(const ctx::Context& c,
                                                          models::LanguageID language,
                                                          std::uint32_t limit) const override {
    return feeds_.Latest(c, language, limit);
  }
  // The tag's id comes before the language and the limit comes last, and integers convert
  // silently, so keep to this order.
  errors::Result<std::vector<models::FeedArticle>> LatestByTag(const ctx::Context& c,
                                                               std::uint64_t tagID,
                                                               models::LanguageID language,
                                                               std::uint32_t limit) const override {
    return feeds_.LatestByTag(c, tagID, language, limit);
  }
  // Takes neither a language nor a limit, unlike the two Latest calls, so the result is not
  // narrowed here.
  errors::Result<std::vector<models::FeedArticle>> AllActive(const ctx::Context& c) const override {
    return feeds_.AllActive(c);
  }
  errors::Result<std::vector<models::TagUse>> UsedTags(const ctx::Context& c) const override {
    return feeds_.UsedTags(c);
  }
  errors::Result<std::vector<models::TranslationLink>> TranslationLinks(
      const ctx::Context& c) const override {
    // Without a store the answer is a success with an empty list, not an error, so callers need no
    // separate case for translations being off.
    if (translations_ == nullptr) return std::vector<models::TranslationLink>{};
    return translations_->GetAll(c);
  }

 private:
  const repositories::FeedRepository& feeds_;
  const repositories::TranslationRepository* translations_;
};

template <>
class Adapter<handler::SearchService> final : public handler::SearchService {
 public:
  // A const service is enough for searching. The change feed's adapter takes the same type as
  // mutable because it calls Follow and Resync.
  explicit Adapter(const sitesearch::Service& s) : s_(s) {}
  // The page comes back as a shared pointer to const, so the caller keeps it alive by holding the
  // pointer and cannot alter it for other holders.
  errors::Result<std::shared_ptr<const sitesearch::Page>> Search(const std::string& lang,
                                                                 const std::string& query,
                                                                 std::size_t page) const override {
    return s_.Search(lang, query, page);
  }
  // Hands out a reference, not a copy, so a caller must not keep it beyond the life of the search
  // service.
  const search::Limits& Limits() const override { return s_.limits(); }

 private:
  const sitesearch::Service& s_;
};

}  // namespace adapters
