/*
 * Puts the admin pages behind their checks and connects them to the services they use. A request
 * to the group passes the same-origin check, then the token check, then the notice middleware,
 * before it reaches a page handler; the sign-in page skips the token check but has a rate limiter
 * of its own. Stores and services are adapted once, at registration, and shared by the handlers.
 * Features that depend on an optional table or setting are decided at that moment too, by passing
 * a null pointer or leaving out the routes.
 */
#include "internal/server/admin_handlers.h"

#include <memory>

#include "internal/adapters/admin.h"
#include "internal/server/protect.h"
#include "internal/server/search_follow.h"
#include "internal/services/auth/auth.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/content.h"
#include "internal/services/handler/admin/notice.h"
#include "platform/jwt/jwt.h"
#include "platform/ratelimit/ratelimit.h"

namespace server {

namespace {

// Serves as the redirect target and as the one path let through without a token. It has to match
// the sign-in route registered below; otherwise the redirect would lead to a checked page and
// loop.
constexpr std::string_view kLoginPath = "/admin/login";

}  // namespace

// Leaves the clock unset, so the middleware uses the system time. Cookie name, key and lifetime
// are read once here, and a later change needs a new config.
JWTConfig getJWTConfig(const ServiceProvider& provider) {
  const config::Service& cfg = provider.ConfigService();
  JWTConfig out;
  out.cookie = cfg.JWTCookie();
  out.signingKey = cfg.JWTSecretKey();
  // Only the sign-in page itself, byte for byte: /admin/LOGIN or /admin/login/ reach the same
  // handler through the router's matching, but they are checked.
  out.filter = [](const http::Ctx& c) { return c.Path() == kLoginPath; };
  auto users = adapters::Adapt<admin::UserRepository>(provider.UserRepository());
  // The adapter is captured by value, which keeps it alive after this function returns. The check
  // runs for each request that carries a valid token, so a token can be turned down before it
  // expires.
  out.current = [users, lifetime = cfg.JWTLifeTime()](const http::Ctx& c,
                                                      const value::Map& claims) {
    return admin::TokenStandsForUser(c, *users, claims, lifetime);
  };
  return out;
}

// Lets a request through only with a token that parses and, if a check is configured, still stands
// for its user. A missing, invalid or outdated token leads to the sign-in page, while a check that
// could not be carried out is returned as an error.
http::Handler NewJWTMiddleware(JWTConfig cfg) {
  return [cfg = std::move(cfg)](http::Ctx& c) -> errors::Result<> {
    if (cfg.filter && cfg.filter(c)) return c.Next();
    const std::string_view token = c.Cookies(cfg.cookie);
    if (token.empty()) return c.Redirect(kLoginPath);
    // An injected clock wins over the system clock, which is cut to whole seconds.
    const auto now =
        cfg.now ? cfg.now()
                : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto parsed = jwt::Parse(token, cfg.signingKey, now);
    if (!parsed) return c.Redirect(kLoginPath);
    if (cfg.current) {
      auto stands = cfg.current(c, parsed->claims);
      // A failed lookup says nothing about the token, so it is reported as an error instead of
      // sending the user to sign in again.
      if (!stands) return std::unexpected(stands.error());
      if (!*stands) return c.Redirect(kLoginPath);
    }
    // Must come after the claims check, because the token is moved from here, and before Next, so
    // that later handlers can find it.
    c.SetLocal(auth::kUserLocal, std::move(*parsed));
    return c.Next();
  };
}

// Caps the requests per client address within the window. An empty clock function selects an
// internal clock, and the counter of refused requests may be null.
http::Handler NewLoginLimiter(std::int64_t max, std::chrono::nanoseconds window,
                              std::function<std::int64_t()> now,
                              prometheus::CounterValue* refused) {
  std::shared_ptr<ratelimit::SecondClock> clock;
  if (!now) {
    clock = std::make_shared<ratelimit::SecondClock>();
    // The lambda holds a raw pointer, so the returned handler captures the shared pointer as well.
    // Without that capture the clock would be destroyed on return while the limiter still calls
    // it.
    now = [c = clock.get()] { return c->Now(); };
  }
  // Created once per handler and shared by its copies, so counts carry over from one request to
  // the next.
  auto limiter = std::make_shared<ratelimit::Limiter>(max, window, std::move(now));
  return [clock, limiter, refused](http::Ctx& c) -> errors::Result<> {
    // Counted before the handler runs, so a request uses up its share whatever the outcome.
    const auto d = limiter->Take(c.ClientIP());
    if (!d.allowed) {
      if (refused) refused->Inc();
      c.SetHeader("Retry-After", std::to_string(d.reset));
      c.Status(429).SendString("Too Many Requests");
      // A refused request ends here as a complete response: the sign-in handler doesn't run, and
      // no error is raised.
      return {};
    }
    // The result is kept so that the limit headers are set whether or not the handler failed, and
    // is then passed on unchanged.
    auto r = c.Next();
    c.SetHeader("X-RateLimit-Limit", std::to_string(d.limit));
    c.SetHeader("X-RateLimit-Remaining", std::to_string(d.remaining));
    c.SetHeader("X-RateLimit-Reset", std::to_string(d.reset));
    return r;
  };
}

// Call once the provider's migration state is known, because that state decides which routes and
// services exist.
void initAdminHandlers(http::App& app, const ServiceProvider& provider,
                       prometheus::CounterValue* loginRefused) {
  using adapters::Adapt;
  const config::Service& cfg = provider.ConfigService();
  const auto auth = Adapt<admin::AuthService>(provider.AuthService());
  const auto config = Adapt<admin::ConfigService>(cfg);
  const auto users = Adapt<admin::UserRepository>(provider.UserRepository());
  const auto articles = Adapt<admin::ArticleRepository>(provider.ArticleRepository());
  const auto tags = Adapt<admin::TagRepository>(provider.TagRepository());
  const auto links = Adapt<admin::ArticleTagRepository>(provider.ArticleTagRepository());
  const auto tm = Adapt<admin::TransactionManager>(provider.TransactionManager());
  const auto cache = Adapt<admin::CacheService>(provider.CacheService());
  // Stays null when the provider has no feed writer.
  std::shared_ptr<const admin::ChangeFeed> feed;
  if (const auto* writer = provider.ChangeFeedWriter()) feed = Adapt<admin::ChangeFeed>(*writer);
  // Markdown articles need their table; without it every article is HTML.
  const std::shared_ptr<const admin::ArticleSourceRepository> sources =
      provider.Migrations().Has(migrations::kArticleSource)
          ? Adapt<admin::ArticleSourceRepository>(provider.ArticleSourceRepository())
          : nullptr;

  // Where a write comes from is checked before anything else, the sign-in form included.
  auto group = app.Group("/admin", NewSameOriginWrites(cfg.SiteURL()),
                         NewJWTMiddleware(getJWTConfig(provider)),
                         admin::NoticeMiddleware(config->SecureCookies()));
  group.Get("/", admin::ArticleHandler(articles));
  // The limiter covers this route alone. As it is registered for all methods, loading the form
  // counts towards the limit as well as submitting it.
  group.All("/login",
            NewLoginLimiter(cfg.LoginRateLimiterMaxRequests(), cfg.LoginRateLimiterExpiration(), {},
                            loginRefused),
            admin::LoginHandler(users, auth, config));
  group.All("/logout", admin::LogoutHandler(config));
  group.All("/user/change-password", admin::ChangePassword(auth, users, config));
  // Old URLs are kept only when asked for and on a schema that has their table.
  const std::shared_ptr<const admin::RedirectRepository> redirects =
      RedirectsOn(provider) ? Adapt<admin::RedirectRepository>(provider.RedirectRepository())
                            : nullptr;
  // Linked translations only on a schema that has their table.
  std::shared_ptr<const admin::TranslationRepository> translations;
  if (provider.Migrations().Has(migrations::kArticleTranslation)) {
    translations = Adapt<admin::TranslationRepository>(provider.TranslationRepository());
  }
  // The search index follows each change to an article or a tag's name.
  sitesearch::Service& search = provider.SearchService();
  // One bundle shared by the add, edit and delete handlers. Translations, feed, sources and
  // redirects may be null, so a handler has to test them before use.
  const admin::ArticleServices articleServices{.articles = articles,
                                               .tags = tags,
                                               .tm = tm,
                                               .links = links,
                                               .cache = cache,
                                               .translations = translations,
                                               .feed = feed,
                                               .sources = sources,
                                               .redirects = redirects};
  // The follower stands before the handler in the chain. The add path carries no article id, so
  // this variant is given the article repository, unlike the edit and delete routes.
  group.All("/article/add", FollowAddedArticle(search, provider.ArticleRepository()),
            admin::AddArticleHandler(articleServices));
  // The constraint admits only an integer id, so other paths don't reach the handler.
  group.All("/article/edit/:id<int>", FollowArticle(search),
            admin::EditArticleHandler(articleServices));
  group.All("/article/delete/:id<int>", FollowArticle(search),
            admin::DeleteArticleHandler(articleServices));
  group.All("/article/preview", admin::PreviewArticleHandler(std::string(FramedPagePolicy())));
  // Without the media table these routes are not registered at all, and a table added later has no
  // effect until the handlers are set up again.
  if (provider.Migrations().Has(migrations::kMedia)) {
    const auto media = Adapt<admin::MediaStore>(provider.MediaRepository());
    group.Get("/media", admin::MediaListHandler(media));
    group.All("/media/upload", admin::UploadMediaHandler(media));
    group.All("/media/delete/:id<int>", admin::DeleteMediaHandler(media));
  }
  group.Get("/tag", admin::TagHandler(tags));
  const admin::TagServices tagServices{
      .tags = tags, .cache = cache, .feed = feed, .tm = tm, .redirects = redirects};
  // Goes straight to its handler; the search follower wraps the edit and delete routes, whose
  // paths name an existing tag.
  group.All("/tag/add", admin::AddTagHandler(tagServices));
  group.All("/tag/edit/:id<int>", FollowTag(search), admin::EditTagHandler(tagServices));
  group.All("/tag/delete/:id<int>", FollowTag(search), admin::DeleteTagHandler(tagServices));
}

}  // namespace server
