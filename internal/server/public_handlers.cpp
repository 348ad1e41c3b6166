#include "internal/server/public_handlers.h"

#include <memory>

#include "internal/services/handler/handler.h"

namespace server {

namespace {

// The page cache as the handlers see it.
class cacheAdapter final : public handler::CacheService {
 public:
  explicit cacheAdapter(basekit::cache::Cache& cache) : cache_(cache) {}
  Entry Get(std::string_view key) const override {
    auto r = cache_.Get(key);
    return {std::move(r.value), r.found};
  }
  void Set(std::string_view key, std::any value,
           std::optional<std::chrono::nanoseconds> lifetime) const override {
    cache_.Set(key, std::move(value), lifetime);
  }

 private:
  basekit::cache::Cache& cache_;
};

class articleAdapter final : public handler::ArticleRepository {
 public:
  explicit articleAdapter(const repositories::ArticleRepository& store) : store_(store) {}
  handler::Result<std::vector<models::ArticlePreview>> GetAllPreview(
      const ctx::Context& c, models::LanguageID language) const override {
    return store_.GetAllPreview(c, language);
  }
  handler::Result<models::Article> GetByURL(const ctx::Context& c, const std::string& url,
                                            models::LanguageID language) const override {
    return store_.GetByURL(c, url, language);
  }
  handler::Result<std::vector<models::ArticlePreview>> GetPreviewByTagID(
      const ctx::Context& c, std::uint64_t tagID, models::LanguageID language) const override {
    return store_.GetPreviewByTagID(c, tagID, language);
  }

 private:
  const repositories::ArticleRepository& store_;
};

class tagAdapter final : public handler::TagRepository {
 public:
  explicit tagAdapter(const repositories::TagRepository& store) : store_(store) {}
  handler::Result<std::vector<models::Tag>> GetAllUsed(const ctx::Context& c,
                                                       models::LanguageID language) const override {
    return store_.GetAllUsed(c, language);
  }
  handler::Result<models::Tag> GetByURL(const ctx::Context& c,
                                        const std::string& url) const override {
    return store_.GetByURL(c, url);
  }

 private:
  const repositories::TagRepository& store_;
};

}  // namespace

void initPublicHandlers(http::App& app, const ServiceProvider& provider) {
  const auto cache = std::make_shared<const cacheAdapter>(provider.CacheService());
  const auto articles = std::make_shared<const articleAdapter>(provider.ArticleRepository());
  const auto tags = std::make_shared<const tagAdapter>(provider.TagRepository());

  const auto mainPage = handler::NewMainPageHandler(cache, articles);
  const auto tagPage = handler::NewTagPageHandler(cache, articles, tags);
  const auto articlePage = handler::NewArticlePageHandler(cache, articles, tags);

  // "lang" matches only "en": any other first segment finds no route and ends in 404.
  app.Get("/:lang<regex(^en$)>", mainPage.handler());
  app.Get("/", mainPage.handler());
  app.Get("/:lang<regex(^en$)>/tag/:tag", tagPage.handler());
  app.Get("/tag/:tag", tagPage.handler());
  app.Get("/:lang<regex(^en$)>/article/:article", articlePage.handler());
  app.Get("/article/:article", articlePage.handler());
}

}  // namespace server
