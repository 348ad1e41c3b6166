/*
 * Builds the services of the application one after another and returns them in a single
 * ServiceProvider. Init walks the table kSteps; a step reads what earlier steps stored in the
 * provider and stores its own result there, so the order of the table is the order of
 * dependencies. The first step that fails ends the start-up with its error, and the partly filled
 * provider is destroyed. Some steps also set work going that continues after Init: the cache
 * sweep, the building of the search index and the polling for changes.
 */
#include "internal/service_provider/service_provider.h"

#include <string_view>

#include "basekit/smtp/smtp.h"
#include "internal/adapters/auth.h"
#include "internal/adapters/changefeed.h"
#include "internal/adapters/logger.h"
#include "internal/adapters/repositories.h"
#include "internal/adapters/sitesearch.h"
#include "internal/services/i18n/i18n.h"

namespace service_provider {

using StepResult = errors::Result<>;

// One function per start-up step. A step builds its service from those of the steps before it.
struct Steps {
  // Has to be the first step: the later ones dereference p.config without checking it. The
  // configuration is stored as const, so no step can change it for the next.
  static StepResult Config(ServiceProvider& p) {
    auto cfg = config::Init();
    if (!cfg) return std::unexpected(cfg.error());
    p.config = std::make_unique<const config::Service>(std::move(*cfg));
    return {};
  }

  // Starts the sweep; a setting left out arrives as zero.
  static StepResult Cache(ServiceProvider& p) {
    namespace cache = basekit::cache;
    p.cache = cache::NewCache(
        cache::NewConfig(cache::WithExpiration(p.config->CacheDefaultDuration()),
                         cache::WithCleanupInterval(p.config->CacheCleanupInterval())));
    return {};
  }

  static StepResult Auth(ServiceProvider& p) {
    p.auth = std::make_unique<const auth::Service>(adapters::Adapt<auth::Config>(*p.config));
    return {};
  }

  // Both lifetimes are always applied, so an absent setting is a present zero (no limit).
  static StepResult DB(ServiceProvider& p) {
    namespace db = basekit::db;
    const config::Service& c = *p.config;
    // Only the opening of the handle can fail this step. p.db is set after the check, so later
    // steps do not meet a failed handle.
    auto handle = db::NewDB(db::NewConfig({
        db::WithDriver(c.DBDriver()),
        db::WithHost(c.DBHost()),
        db::WithPort(c.DBPort()),
        db::WithUsername(c.DBUser()),
        db::WithPassword(c.DBPassword()),
        db::WithDatabase(c.DBName()),
        db::WithMaxIdleConns(c.DBMaxIdleConns()),
        db::WithMaxOpenConns(c.DBMaxOpenConns()),
        db::WithMaxIdleConnLifetime(c.DBMaxIdleConnLifetime()),
        db::WithMaxOpenConnLifetime(c.DBMaxOpenConnLifetime()),
        db::WithConnWaitTimeout(c.DBConnWaitTimeout()),
        db::WithIOTimeout(c.DBIOTimeout()),
        db::WithStatementTimeout(c.DBStatementTimeout()),
    }));
    if (!handle) return std::unexpected(handle.error());
    p.db = std::move(*handle);
    return {};
  }

  static StepResult TransactionManager(ServiceProvider& p) {
    // Uses the same p.db that the repositories are built on in the next step, so transactions and
    // plain statements go to one database handle.
    p.tm = std::make_unique<const basekit::db::TxManager>(basekit::db::NewTransactionManager(p.db));
    return {};
  }

  static StepResult Repositories(ServiceProvider& p) {
    // Adapted once and shared by all the repositories made here.
    const auto handle = adapters::Adapt<repositories::DB>(*p.db);
    p.articleRepository = repositories::InitArticleRepository(handle);
    p.tagRepository = repositories::InitTagRepository(handle);
    p.articleTagRepository = repositories::InitArticleTagRepository(handle);
    p.userRepository = repositories::InitUserRepository(handle);
    p.languageRepository = repositories::InitLanguageRepository(handle);
    p.migrationRepository = repositories::InitMigrationRepository(handle);
    p.translationRepository = repositories::InitTranslationRepository(handle);
    // Kept in the provider because one repository is still to come: the feed repository needs to
    // know the schema, so the Migrations step builds it from this handle.
    p.handle = handle;
    p.articleSourceRepository = repositories::InitArticleSourceRepository(handle);
    p.mediaRepository = repositories::InitMediaRepository(handle);
    p.redirectRepository = repositories::InitRedirectRepository(handle);
    return {};
  }

  static StepResult LoggerOptions(ServiceProvider& p) {
    namespace logger = basekit::logger;
    const config::Service& c = *p.config;
    // The options are collected over two steps: these come from the settings, and SMTP may add a
    // mail client. Nothing takes effect until the Logger step passes them all to Init.
    p.loggerOptions.Add(logger::WithEmailLogEnabled(c.LoggerEmailEnabled()))
        .Add(logger::WithEmailLogLevel(c.LoggerEmailLevel()))
        .Add(logger::WithEmailSubject(c.LoggerEmailSubject()))
        .Add(logger::WithEmailRecipient(c.LoggerEmailRecipient()))
        .Add(logger::WithStdoutLogEnabled(c.LoggerStdoutEnabled()))
        .Add(logger::WithStdoutLogLevel(c.LoggerStdoutLevel()));
    return {};
  }

  // Only complete mail settings make a client; whether mail logging is on plays no part.
  static StepResult SMTP(ServiceProvider& p) {
    namespace smtp = basekit::smtp;
    const config::Service& c = *p.config;
    // One missing value is enough to skip the client, and port 0 counts as missing. With host,
    // user and port set but no password, the step still succeeds and the logger simply gets no
    // mail client.
    if (c.SMTPPassword().empty() || c.SMTPUser().empty() || c.SMTPHost().empty() ||
        c.SMTPPort() == 0) {
      return {};
    }
    auto client = smtp::NewSMTP(smtp::NewConfig({
        smtp::WithPassword(c.SMTPPassword()),
        smtp::WithUsername(c.SMTPUser()),
        smtp::WithHost(c.SMTPHost()),
        smtp::WithPort(c.SMTPPort()),
    }));
    // Incomplete settings are accepted above, but complete ones that NewSMTP rejects end the
    // start-up.
    if (!client) return std::unexpected(client.error());
    // Not through Adapt: the logger sends through a client it may change.
    p.loggerOptions.Add(basekit::logger::WithSMTPClient(
        std::make_shared<adapters::Adapter<basekit::logger::SMTPClient>>(std::move(*client))));
    return {};
  }

  static StepResult Logger(ServiceProvider& p) {
    // Has to come after LoggerOptions and SMTP, which fill loggerOptions, and before Site, which
    // writes a warning through the logger.
    return basekit::logger::Init(basekit::logger::NewConfig(p.loggerOptions));
  }

  static StepResult Languages(ServiceProvider& p) {
    // Needs the repositories, and is a real query: a database that cannot answer it stops the
    // start-up here. The list is stored because both I18n and Search use it.
    auto all = p.languageRepository->GetAll(ctx::Background());
    if (!all) return std::unexpected(all.error());
    p.languages = std::move(*all);
    return {};
  }

  static StepResult I18n(ServiceProvider& p) { return i18n::Init(p.languages); }

  // Opens the indexes and starts building them; serving starts without waiting for that.
  static StepResult Search(ServiceProvider& p) {
    // Only the directory and the cache size come from the configuration; the other settings keep
    // their defaults.
    sitesearch::Settings settings;
    settings.dir = p.config->SearchIndexDir();
    settings.cacheEntries = p.config->SearchCacheEntries();
    // The index gets its articles and tags through an adapter over the two repositories, so this
    // step must follow Repositories, and Languages for the language list.
    auto s =
        sitesearch::Service::Open(settings, p.languages,
                                  std::make_shared<const adapters::Adapter<sitesearch::Articles>>(
                                      *p.articleRepository, *p.tagRepository, p.languages));
    if (!s) return std::unexpected(s.error());
    // Stored before Start, so the provider already owns the service when building begins. Start
    // gives no result to check, so problems in the build do not fail this step.
    p.search = std::move(*s);
    p.search->Start();
    return {};
  }

  // After every other step: the schema the features may use.
  static StepResult Migrations(ServiceProvider& p) {
    // Site and ChangeFeed still follow this step, and ChangeFeed reads the p.migrations set here.
    auto applied = p.migrationRepository->GetApplied(ctx::Background());
    if (!applied) return std::unexpected(applied.error());
    // A missing migration produces a warning and not an error, so the application also starts on
    // an older schema. The feed repository is told whether kArticleModifiedAt is applied and is
    // therefore built only after this line.
    p.migrations = std::make_unique<const migrations::Applied>(*applied);
    p.migrations->WarnMissing();
    // Its statements depend on the schema.
    p.feedRepository = repositories::InitFeedRepository(
        p.handle, p.migrations->Has(migrations::kArticleModifiedAt));
    return {};
  }

  static StepResult Site(ServiceProvider& p) {
    const config::Service& c = *p.config;
    p.site = std::make_unique<const site::Site>(c.SiteURL(), c.AppPort(), c.SiteAuthor(),
                                                c.SiteContact());
    // A missing address is not fatal: the step warns and succeeds.
    if (!p.site->Configured()) {
      basekit::logger::WarnAtStart(
          "SITE_URL is not set: absolute links in pages, feeds and the sitemap use "
          "http://localhost and the port the server listens on");
    }
    return {};
  }

  // Only when the setting asks for it and its table is there; polling starts at once.
  static StepResult ChangeFeed(ServiceProvider& p) {
    namespace feed = basekit::changefeed;
    const auto interval = p.config->ChangePollInterval();
    // A zero or negative interval switches polling off, and so does a missing kChangeFeed
    // migration. In both cases the step succeeds and leaves changeWriter and changeReader null, so
    // code that uses them has to check first.
    if (interval <= std::chrono::nanoseconds::zero() ||
        !p.migrations->Has(migrations::kChangeFeed)) {
      return {};
    }
    p.changeWriter = std::make_unique<const feed::Writer>(p.db);
    feed::Options options;
    options.interval = interval;
    p.changeReader = std::make_unique<feed::Reader>(p.db, options);
    // The consumer is attached before Start, so the reader does not begin polling without anyone
    // to receive the changes. It works on the cache and the search service, which earlier steps
    // have created.
    p.changeReader->Subscribe(
        std::make_shared<const adapters::Adapter<feed::Consumer>>(*p.cache, *p.search));
    p.changeReader->Start();
    return {};
  }
};

namespace {

// One row of the start-up table. The function is a plain pointer to a static member of Steps,
// which lets the whole table be constexpr.
struct Step {
  // Prefix of the error when the step fails; empty for steps that cannot fail.
  std::string_view failure;
  StepResult (*run)(ServiceProvider&);
};

// The start-up order.
constexpr Step kSteps[] = {
    {"can't init config", &Steps::Config},
    {"", &Steps::Cache},
    {"", &Steps::Auth},
    {"can't init DB service", &Steps::DB},
    {"", &Steps::TransactionManager},
    {"", &Steps::Repositories},
    {"", &Steps::LoggerOptions},
    {"can't init SMTP service", &Steps::SMTP},
    {"can't init logger service", &Steps::Logger},
    {"can't get languages", &Steps::Languages},
    {"can't init I18N service", &Steps::I18n},
    {"can't init search service", &Steps::Search},
    {"can't get migrations", &Steps::Migrations},
    {"", &Steps::Site},
    {"", &Steps::ChangeFeed},
};

}  // namespace

// Returns either a provider for which all steps succeeded or the error of the first one that
// failed; a partly built provider is not handed out.
errors::Result<std::unique_ptr<ServiceProvider>> Init() {
  auto p = std::make_unique<ServiceProvider>();
  for (const auto& step : kSteps) {
    if (auto r = step.run(*p); !r) {
      // A step without a prefix passes its error on unchanged. With one, the prefix goes in front:
      // a failed DB step gives "can't init DB service" followed by the cause.
      if (step.failure.empty()) return std::unexpected(r.error());
      return std::unexpected(errors::Wrap(step.failure, r.error()));
    }
  }
  return p;
}

}  // namespace service_provider
