// A service provider for tests of the application's set-up: the given settings, an empty page
// cache, a search over no articles (not ready until started), and stores and a transaction manager
// without a database. Routes that reach a store fail; tests that build the application without
// touching the database need nothing more.
#pragma once

#include <memory>
#include <utility>

#include "basekit/db/scan.h"
#include "internal/server/server.h"

namespace server::testing {

class OfflineProvider final : public ServiceProvider {
 public:
  explicit OfflineProvider(config::Service cfg = {}) : cfg_(std::move(cfg)) {}
  [[nodiscard]] const config::Service& ConfigService() const override { return cfg_; }
  [[nodiscard]] const auth::Service& AuthService() const override { return auth_; }
  [[nodiscard]] const repositories::UserRepository& UserRepository() const override {
    return users_;
  }
  [[nodiscard]] basekit::cache::Cache& CacheService() const override { return *cache_; }
  [[nodiscard]] const repositories::ArticleRepository& ArticleRepository() const override {
    return articles_;
  }
  [[nodiscard]] const repositories::TagRepository& TagRepository() const override { return tags_; }
  [[nodiscard]] const repositories::ArticleTagRepository& ArticleTagRepository() const override {
    return links_;
  }
  [[nodiscard]] const basekit::db::TxManager& TransactionManager() const override { return tm_; }
  // A database without any migration: the features that need one stay off.
  [[nodiscard]] const migrations::Applied& Migrations() const override { return migrations_; }
  [[nodiscard]] const site::Site& Site() const override { return site_; }
  [[nodiscard]] const repositories::TranslationRepository& TranslationRepository() const override {
    return translations_;
  }
  [[nodiscard]] const repositories::FeedRepository& FeedRepository() const override {
    return feeds_;
  }
  // Over no articles, in the two languages; call StartSearch to have it built.
  [[nodiscard]] sitesearch::Service& SearchService() const override { return **search_; }
  void StartSearch() const { (*search_)->Start(); }

 private:
  config::Service cfg_;
  auth::Service auth_{nullptr};
  repositories::UserRepository users_{nullptr};
  std::shared_ptr<basekit::cache::Cache> cache_ = basekit::cache::NewCache({});
  repositories::ArticleRepository articles_{nullptr};
  repositories::TagRepository tags_{nullptr};
  repositories::ArticleTagRepository links_{nullptr};
  basekit::db::TxManager tm_{nullptr};
  migrations::Applied migrations_{{}};
  site::Site site_{cfg_.SiteURL(), cfg_.AppPort(), cfg_.SiteAuthor(), cfg_.SiteContact()};
  repositories::TranslationRepository translations_{nullptr};
  repositories::FeedRepository feeds_{nullptr, false};
  class NoArticles final : public sitesearch::Articles {
   public:
    errors::Result<std::vector<models::Article>> GetAll(const ctx::Context&) const override {
      return {};
    }
    errors::Result<models::Article> GetByID(const ctx::Context&, std::uint64_t) const override {
      return std::unexpected(basekit::db::ErrNoRows);
    }
    errors::Result<std::vector<models::Tag>> TagsOf(const ctx::Context&,
                                                    std::uint64_t) const override {
      return {};
    }
    errors::Result<std::vector<std::uint64_t>> ArticlesOf(const ctx::Context&,
                                                          std::uint64_t) const override {
      return {};
    }
  };
  errors::Result<std::unique_ptr<sitesearch::Service>> search_ =
      sitesearch::Service::Open({}, {{1, "ru", "Русский", true}, {2, "en", "English", false}},
                                std::make_shared<const NoArticles>());
};

}  // namespace server::testing
