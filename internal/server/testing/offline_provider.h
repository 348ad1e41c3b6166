// A service provider for tests of the application's set-up: the given settings, an empty page
// cache, a search over no articles (not ready until started), and stores and a transaction manager
// over a database that fails every statement with ErrOffline, so routes that reach a store end in
// the error page; tests that build the application without touching the database need nothing
// more.
#pragma once

#include <memory>
#include <utility>

#include "basekit/db/scan.h"
#include "internal/server/server.h"

namespace server::testing {

// Being an inline variable, it is one object shared by all source files that include this header.
inline const errors::Error ErrOffline = errors::New("offline: no database");

// A database handle that refuses every statement and every transaction.
class NoDatabase final : public repositories::DB, public basekit::db::TxDB {
 public:
  // Like the other overrides, it answers at once and ignores its arguments, so no statement text
  // is looked at.
  errors::Result<basekit::db::Result> ExecContext(const ctx::Context&, std::string_view,
                                                  const basekit::db::Args&) const override {
    return std::unexpected(ErrOffline);
  }
  // The destination is left as the caller passed it, as it is in SelectContext below.
  errors::Result<> GetContext(const ctx::Context&, basekit::db::RecordDest, std::string_view,
                              const basekit::db::Args&) const override {
    return std::unexpected(ErrOffline);
  }
  // The return type is a Row and not a result, so the error travels inside the Row.
  basekit::db::Row QueryRowContext(const ctx::Context&, std::string_view,
                                   const basekit::db::Args&) const override {
    return basekit::db::Row(std::unexpected(ErrOffline));
  }
  errors::Result<> SelectContext(const ctx::Context&, basekit::db::ListDest, std::string_view,
                                 const basekit::db::Args&) const override {
    return std::unexpected(ErrOffline);
  }
  // No Tx is handed out, so code that needs one gets the error before it can run a statement in
  // it.
  errors::Result<std::shared_ptr<basekit::db::Tx>> BeginTx(const ctx::Context&,
                                                           const basekit::db::TxOptions&) override {
    return std::unexpected(ErrOffline);
  }
};

// Owns all its services as members, built by their initialisers when the provider is constructed.
// The getters return references to what it owns, so those are valid only as long as the provider
// lives. Tests can build it without arguments, which means a default configuration.
class OfflineProvider final : public ServiceProvider {
 public:
  explicit OfflineProvider(config::Service cfg = {}) : cfg_(std::move(cfg)) {}
  [[nodiscard]] const config::Service& ConfigService() const override { return cfg_; }
  [[nodiscard]] const auth::Service& AuthService() const override { return auth_; }
  [[nodiscard]] const repositories::UserRepository& UserRepository() const override {
    return users_;
  }
  // The provider is const here but the cache is not: constness covers the pointer, not the object
  // it points to, so a request can fill the cache through a const provider. SearchService and
  // StartSearch rely on the same.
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
  // The first dereference takes the pointer out of the result of Open, the second reaches the
  // service. Both need Open to have succeeded. Until this is called, Ready stays false and the
  // search page answers 503.
  void StartSearch() const { (*search_)->Start(); }
  [[nodiscard]] const repositories::ArticleSourceRepository& ArticleSourceRepository()
      const override {
    return sources_;
  }
  [[nodiscard]] const repositories::MediaRepository& MediaRepository() const override {
    return media_;
  }
  [[nodiscard]] const repositories::RedirectRepository& RedirectRepository() const override {
    return redirects_;
  }

 private:
  // Members are initialised in the order of declaration, and the repositories and the transaction
  // manager below take db_ in their initialisers, so it has to stay above them. They all share
  // this one handle.
  std::shared_ptr<NoDatabase> db_ = std::make_shared<NoDatabase>();
  // site_ reads cfg_ in its initialiser, so cfg_ must stay above it.
  config::Service cfg_;
  // Built over a null pointer and not over cfg_, so the settings given to the provider do not
  // reach this service.
  auth::Service auth_{nullptr};
  repositories::UserRepository users_{db_};
  std::shared_ptr<basekit::cache::Cache> cache_ = basekit::cache::NewCache({});
  repositories::ArticleRepository articles_{db_};
  repositories::TagRepository tags_{db_};
  repositories::ArticleTagRepository links_{db_};
  basekit::db::TxManager tm_{db_};
  repositories::ArticleSourceRepository sources_{db_};
  repositories::MediaRepository media_{db_};
  repositories::RedirectRepository redirects_{db_};
  // An empty set of applied migrations.
  migrations::Applied migrations_{{}};
  site::Site site_{cfg_.SiteURL(), cfg_.AppPort(), cfg_.SiteAuthor(), cfg_.SiteContact()};
  repositories::TranslationRepository translations_{db_};
  // The flag is the one the real start-up takes from the presence of the kArticleModifiedAt
  // migration; false agrees with the empty migrations_ above.
  repositories::FeedRepository feeds_{db_, false};
  // The source of the search index. It does not use db_, whose errors would reach the index build:
  // its list queries succeed with nothing in them, so the build can finish and the search becomes
  // ready with no articles.
  class NoArticles final : public sitesearch::Articles {
   public:
    errors::Result<std::vector<models::Article>> Active(const ctx::Context&, models::LanguageID,
                                                        std::uint64_t, std::size_t) const override {
      return {};
    }
    errors::Result<models::Article> GetByID(const ctx::Context&, std::uint64_t) const override {
      // A single article has no empty form, so its absence is reported as the database's "no rows"
      // error, unlike the empty lists of the other queries.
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
  // Opened during construction with default settings, which is why a test can compare the cache
  // limit with a default Settings. The result is stored as it is, error included, and building
  // waits for StartSearch.
  errors::Result<std::unique_ptr<sitesearch::Service>> search_ =
      sitesearch::Service::Open({}, {{1, "ru", "Русский", true}, {2, "en", "English", false}},
                                std::make_shared<const NoArticles>());
};

}  // namespace server::testing
