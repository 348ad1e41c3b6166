/*
 * Wires the provider's services to the public pages and registers their routes. Each store is
 * wrapped in an adapter to the interface its handler expects, and optional features are added to
 * the extras only when the database, and for redirects also the settings, allow them. The page
 * handlers are then built from those extras, and one handler serves both the plain path and its
 * "/en" twin.
 */
#include "internal/server/public_handlers.h"

#include "internal/adapters/handler.h"
#include "internal/services/handler/feeds.h"
#include "internal/services/handler/handler.h"
#include "internal/services/handler/page.h"

namespace server {

// Init calls this before it registers the admin routes, so a broad pattern added here would be met
// first by requests meant for them.
void initPublicHandlers(http::App& app, const ServiceProvider& provider) {
  const auto cache = adapters::Adapt<handler::CacheService>(provider.CacheService());
  const auto articles = adapters::Adapt<handler::ArticleRepository>(provider.ArticleRepository());
  const auto tags = adapters::Adapt<handler::TagRepository>(provider.TagRepository());

  // Filled completely before the page handlers are built from it. A feature whose condition fails
  // leaves its member at the default, and its repository is not asked for.
  handler::Extras extras;
  extras.site = adapters::Adapt<handler::Site>(provider.Site());
  extras.pages = std::make_shared<const handler::PageServer>(
      cache, handler::PageServer::Options{.compress = provider.ConfigService().Compression()});
  if (provider.Migrations().Has(migrations::kArticleTranslation)) {
    extras.translations =
        adapters::Adapt<handler::TranslationRepository>(provider.TranslationRepository());
  }
  if (RedirectsOn(provider)) {
    extras.redirects = adapters::Adapt<handler::RedirectRepository>(provider.RedirectRepository());
  }

  const auto mainPage = handler::NewMainPageHandler(cache, articles, extras);
  const auto tagPage = handler::NewTagPageHandler(cache, articles, tags, extras);
  const auto articlePage = handler::NewArticlePageHandler(cache, articles, tags, extras);

  // "lang" matches only "en": any other first segment finds no route and ends in 404.
  app.Get("/:lang<regex(^en$)>", mainPage.handler());
  app.Get("/", mainPage.handler());
  app.Get("/:lang<regex(^en$)>/tag/:tag", tagPage.handler());
  app.Get("/tag/:tag", tagPage.handler());
  app.Get("/:lang<regex(^en$)>/article/:article", articlePage.handler());
  app.Get("/article/:article", articlePage.handler());

  // Feeds, the sitemap and robots.txt: paths no page route answers.
  const bool translations = provider.Migrations().Has(migrations::kArticleTranslation);
  // A null translation repository tells the adapter that the translation table is missing; the
  // feeds are registered either way.
  const auto feedStore = std::make_shared<const adapters::Adapter<handler::FeedRepository>>(
      provider.FeedRepository(), translations ? &provider.TranslationRepository() : nullptr);
  // Search has a path for each language, so both are listed as disallowed.
  const handler::Feeds feeds(cache, feedStore, tags, extras.site,
                             {.compress = provider.ConfigService().Compression(),
                              .disallow = {"/admin", "/search", "/en/search"}});
  app.Get("/:lang<regex(^en$)>/atom.xml", feeds.LanguageFeed());
  app.Get("/atom.xml", feeds.LanguageFeed());
  app.Get("/:lang<regex(^en$)>/tag/:tag/atom.xml", feeds.TagFeed());
  app.Get("/tag/:tag/atom.xml", feeds.TagFeed());
  app.Get("/sitemap.xml", feeds.Sitemap());
  app.Get("/robots.txt", feeds.Robots());

  const auto searchPage = handler::NewSearchPageHandler(
      adapters::Adapt<handler::SearchService>(provider.SearchService()));
  // The one-segment "/search" is not taken by the "/:lang" route registered earlier, because that
  // pattern accepts "en" alone.
  app.Get("/:lang<regex(^en$)>/search", searchPage.handler());
  app.Get("/search", searchPage.handler());
  // Uploaded images, served from the database so that every instance has them.
  if (provider.Migrations().Has(migrations::kMedia)) {
    // The media repository is requested only inside this branch, as its store may be used only
    // once the migration is applied.
    app.Get("/media/:name", handler::MediaHandler(adapters::Adapt<handler::MediaRepository>(
                                provider.MediaRepository())));
  }
}

}  // namespace server
