// The web application: framework settings, static files, the metrics page, the CORS and
// recovery layers, and the page routes, registered in the order in which requests meet them.
//
//   auto app = server::Init(provider);
//   (*app)->Listen(":" + std::to_string(port));
#pragma once

#include <expected>
#include <memory>

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "basekit/changefeed/changefeed.h"
#include "basekit/db/db.h"
#include "basekit/db/tx.h"
#include "internal/repositories/repositories.h"
#include "internal/services/auth/auth.h"
#include "internal/services/config/config.h"
#include "internal/services/migrations/migrations.h"
#include "internal/services/site/site.h"
#include "internal/services/sitesearch/sitesearch.h"
#include "platform/errors/errors.h"
#include "platform/http/app.h"

namespace server {

// The services the application reaches, as the service provider offers them.
class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;
  [[nodiscard]] virtual const config::Service& ConfigService() const = 0;
  [[nodiscard]] virtual const auth::Service& AuthService() const = 0;
  [[nodiscard]] virtual const repositories::UserRepository& UserRepository() const = 0;
  [[nodiscard]] virtual basekit::cache::Cache& CacheService() const = 0;
  [[nodiscard]] virtual const repositories::ArticleRepository& ArticleRepository() const = 0;
  [[nodiscard]] virtual const repositories::TagRepository& TagRepository() const = 0;
  [[nodiscard]] virtual const repositories::ArticleTagRepository& ArticleTagRepository() const = 0;
  [[nodiscard]] virtual const basekit::db::TxManager& TransactionManager() const = 0;
  // Which schema migrations the database has: features whose migration is missing stay off.
  [[nodiscard]] virtual const migrations::Applied& Migrations() const = 0;
  [[nodiscard]] virtual const site::Site& Site() const = 0;
  // Stores of features that need a migration; use them only when it is applied.
  [[nodiscard]] virtual const repositories::TranslationRepository& TranslationRepository()
      const = 0;
  [[nodiscard]] virtual const repositories::FeedRepository& FeedRepository() const = 0;
  // The site search; it guards itself.
  [[nodiscard]] virtual sitesearch::Service& SearchService() const = 0;
  // The change feed's writer, or nullptr while the feed is off.
  [[nodiscard]] virtual const basekit::changefeed::Writer* ChangeFeedWriter() const {
    return nullptr;
  }
  [[nodiscard]] virtual const basekit::changefeed::Reader* ChangeFeedReader() const {
    return nullptr;
  }
  // The database handle, for its pool's figures; nullptr where there is none (fakes).
  [[nodiscard]] virtual const basekit::db::DB* Database() const { return nullptr; }
  [[nodiscard]] virtual const repositories::ArticleSourceRepository& ArticleSourceRepository()
      const = 0;
  [[nodiscard]] virtual const repositories::MediaRepository& MediaRepository() const = 0;
  [[nodiscard]] virtual const repositories::RedirectRepository& RedirectRepository() const = 0;
};

// Whether old URLs of articles and tags answer with redirects: URL_REDIRECTS is on and the
// database has their table.
bool RedirectsOn(const ServiceProvider& provider);

// Builds the application. Fails when a setting it reads is malformed (a CORS origin). The
// provider must outlive the application.
errors::Result<std::unique_ptr<http::App>> Init(const ServiceProvider& provider);

}  // namespace server
