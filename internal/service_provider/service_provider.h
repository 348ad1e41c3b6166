// The composition root: builds every service once, in a fixed order, and keeps them for the life
// of the process. After Init returns nothing is written, so request tasks read it without locks.
//
// It owns every service; a service reaches another through an adapter (internal/adapters) that
// refers to it. Being the root, the provider itself is the application's view of the services
// (server::ServiceProvider), so it must outlive the application.
#pragma once

#include <memory>
#include <vector>

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "basekit/db/db.h"
#include "basekit/logger/logger.h"
#include "internal/models/models.h"
#include "internal/repositories/repositories.h"
#include "internal/server/server.h"
#include "internal/services/auth/auth.h"
#include "internal/services/config/config.h"
#include "internal/services/migrations/migrations.h"
#include "internal/services/site/site.h"
#include "platform/errors/errors.h"

namespace service_provider {

class ServiceProvider final : public server::ServiceProvider {
 public:
  [[nodiscard]] const config::Service& ConfigService() const override { return *config; }
  [[nodiscard]] const auth::Service& AuthService() const override { return *auth; }
  // The page cache; it guards itself, so callers share it freely.
  [[nodiscard]] basekit::cache::Cache& CacheService() const override { return *cache; }
  [[nodiscard]] const basekit::db::TxManager& TransactionManager() const override { return *tm; }
  [[nodiscard]] const repositories::ArticleRepository& ArticleRepository() const override {
    return *articleRepository;
  }
  [[nodiscard]] const repositories::TagRepository& TagRepository() const override {
    return *tagRepository;
  }
  [[nodiscard]] const repositories::ArticleTagRepository& ArticleTagRepository() const override {
    return *articleTagRepository;
  }
  [[nodiscard]] const repositories::UserRepository& UserRepository() const override {
    return *userRepository;
  }
  [[nodiscard]] const migrations::Applied& Migrations() const override { return *migrations; }
  // The public base URL and the author; the entry point tells it the port once bound.
  [[nodiscard]] const site::Site& Site() const override { return *site; }
  [[nodiscard]] const repositories::TranslationRepository& TranslationRepository() const override {
    return *translationRepository;
  }
  [[nodiscard]] const repositories::FeedRepository& FeedRepository() const override {
    return *feedRepository;
  }
  // Builds its index in the background from start-up.
  [[nodiscard]] sitesearch::Service& SearchService() const override { return *search; }
  // The change feed (CHANGE_POLL_INTERVAL), or nullptr while it is off. Subscribe to the
  // reader for the articles and tags other instances change.
  [[nodiscard]] const basekit::changefeed::Writer* ChangeFeedWriter() const override {
    return changeWriter.get();
  }
  [[nodiscard]] basekit::changefeed::Reader* ChangeFeedReader() const override {
    return changeReader.get();
  }
  [[nodiscard]] const basekit::db::DB* Database() const override { return db.get(); }
  // Closes the database pool, for a graceful stop: idle connections now, the others as they
  // come back.
  void CloseDatabase() const { (void)db->Close(); }
  [[nodiscard]] const repositories::ArticleSourceRepository& ArticleSourceRepository()
      const override {
    return *articleSourceRepository;
  }
  [[nodiscard]] const repositories::MediaRepository& MediaRepository() const override {
    return *mediaRepository;
  }
  [[nodiscard]] const repositories::RedirectRepository& RedirectRepository() const override {
    return *redirectRepository;
  }

 private:
  friend struct Steps;

  std::unique_ptr<const config::Service> config;
  std::unique_ptr<const auth::Service> auth;
  std::shared_ptr<basekit::cache::Cache> cache;
  std::unique_ptr<const basekit::db::TxManager> tm;
  std::shared_ptr<const repositories::ArticleRepository> articleRepository;
  std::shared_ptr<const repositories::TagRepository> tagRepository;
  std::shared_ptr<const repositories::ArticleTagRepository> articleTagRepository;
  std::shared_ptr<const repositories::UserRepository> userRepository;
  std::shared_ptr<const repositories::ArticleSourceRepository> articleSourceRepository;
  std::shared_ptr<const repositories::MediaRepository> mediaRepository;
  std::shared_ptr<const repositories::RedirectRepository> redirectRepository;
  // Read once during Init; no accessor.
  std::shared_ptr<const repositories::LanguageRepository> languageRepository;
  std::shared_ptr<const repositories::MigrationRepository> migrationRepository;
  std::unique_ptr<const migrations::Applied> migrations;
  std::unique_ptr<const site::Site> site;
  std::shared_ptr<const repositories::TranslationRepository> translationRepository;
  std::shared_ptr<const repositories::FeedRepository> feedRepository;
  // The query handle of the stores, kept for the stores built once the migrations are known.
  std::shared_ptr<const repositories::DB> handle;
  std::unique_ptr<sitesearch::Service> search;

  // The one database handle, shared by the transaction manager and the stores.
  std::shared_ptr<basekit::db::DB> db;
  // The logger's options, collected by the steps before the logger is built.
  basekit::logger::ConfigOptions loggerOptions;
  // The language records read at start-up, for the translation registry.
  std::vector<models::Language> languages;
  // Last: the reader's task uses the database, the cache and the search until it is destroyed.
  std::unique_ptr<const basekit::changefeed::Writer> changeWriter;
  std::unique_ptr<basekit::changefeed::Reader> changeReader;
};

// Runs the start-up steps in order; the first failing step ends start-up with its message, ": "
// and the cause (the services built before it are left as they are).
errors::Result<std::unique_ptr<ServiceProvider>> Init();

}  // namespace service_provider
