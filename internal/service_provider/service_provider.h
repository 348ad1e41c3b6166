// The composition root: builds every service once, in a fixed order, and keeps them for the life
// of the process. After Init returns nothing is written, so request tasks read it without locks.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "basekit/db/db.h"
#include "basekit/logger/logger.h"
#include "internal/helpers/errors/errors.h"
#include "internal/models/models.h"
#include "internal/repositories/repositories.h"
#include "internal/services/auth/auth.h"
#include "internal/services/config/config.h"
#include "internal/services/migrations/migrations.h"

namespace service_provider {

class ServiceProvider {
 public:
  [[nodiscard]] const config::Service& ConfigService() const { return *config; }
  [[nodiscard]] const auth::Service& AuthService() const { return *auth; }
  // The page cache; it guards itself, so callers share it freely.
  [[nodiscard]] basekit::cache::Cache& CacheService() const { return *cache; }
  [[nodiscard]] const basekit::db::TxManager& TransactionManager() const { return *tm; }
  [[nodiscard]] const repositories::ArticleRepository& ArticleRepository() const {
    return *articleRepository;
  }
  [[nodiscard]] const repositories::TagRepository& TagRepository() const { return *tagRepository; }
  [[nodiscard]] const repositories::ArticleTagRepository& ArticleTagRepository() const {
    return *articleTagRepository;
  }
  [[nodiscard]] const repositories::UserRepository& UserRepository() const {
    return *userRepository;
  }
  // The schema migrations the database has; features ask it before they are wired.
  [[nodiscard]] const migrations::Applied& Migrations() const { return *migrations; }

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
  // Read once during Init; no accessor.
  std::shared_ptr<const repositories::LanguageRepository> languageRepository;
  std::shared_ptr<const repositories::MigrationRepository> migrationRepository;
  std::unique_ptr<const migrations::Applied> migrations;

  // The one database handle, shared by the transaction manager and the stores; kept here only
  // to hand it from step to step.
  std::shared_ptr<basekit::db::DB> db;
  // The logger's options, collected by the steps before the logger is built.
  basekit::logger::ConfigOptions loggerOptions;
  // The language records read at start-up, for the translation registry.
  std::vector<models::Language> languages;
};

// Runs the start-up steps in order; the first failing step ends start-up with its message, ": "
// and the cause (the services built before it are left as they are).
std::expected<std::unique_ptr<ServiceProvider>, errors::Error> Init();

}  // namespace service_provider
