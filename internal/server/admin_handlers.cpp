#include "internal/server/admin_handlers.h"

#include <memory>

#include "internal/services/auth/auth.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/content.h"
#include "internal/services/handler/admin/notice.h"
#include "internal/services/handler/admin/over.h"
#include "platform/jwt/jwt.h"
#include "platform/ratelimit/ratelimit.h"

namespace server {

namespace {

constexpr std::string_view kLoginPath = "/admin/login";

// What the admin handlers see of the concrete services.
class AuthAdapter final : public admin::AuthService {
 public:
  explicit AuthAdapter(const auth::Service& s) : s_(s) {}
  admin::Result<std::string> GeneratePasswordHash(std::string_view password) const override {
    return s_.GeneratePasswordHash(password);
  }
  admin::Result<std::string> GenerateToken(models::User user) const override {
    return s_.GenerateToken(std::move(user));
  }
  value::Map GetClaims(const http::Ctx& c) const override { return s_.GetClaims(c); }
  bool IsCorrectPassword(std::string_view password, std::string_view hash) const override {
    return s_.IsCorrectPassword(password, hash);
  }

 private:
  const auth::Service& s_;
};

class ConfigAdapter final : public admin::ConfigService {
 public:
  explicit ConfigAdapter(const config::Service& c) : c_(c) {}
  std::string JWTCookie() const override { return c_.JWTCookie(); }
  std::chrono::nanoseconds JWTLifeTime() const override { return c_.JWTLifeTime(); }

 private:
  const config::Service& c_;
};

class UsersAdapter final : public admin::UserRepository {
 public:
  explicit UsersAdapter(const repositories::UserRepository& r) : r_(r) {}
  admin::Result<models::User> Get(const ctx::Context& c,
                                  const std::string& username) const override {
    return r_.Get(c, username);
  }
  admin::Result<std::uint64_t> Add(const ctx::Context& c, const std::string& username,
                                   const std::string& passwordHash) const override {
    return r_.Add(c, username, passwordHash);
  }
  admin::Result<void> UpdatePassword(const ctx::Context& c, std::uint64_t id,
                                     const std::string& passwordHash) const override {
    return r_.UpdatePassword(c, id, passwordHash);
  }

 private:
  const repositories::UserRepository& r_;
};

struct AdminServices {
  AuthAdapter auth;
  ConfigAdapter config;
  UsersAdapter users;
  admin::ArticlesOver<repositories::ArticleRepository> articles;
  admin::TagsOver<repositories::TagRepository> tags;
  admin::LinksOver<repositories::ArticleTagRepository> links;
  admin::TransactionsOver<basekit::db::TxManager> tm;
  admin::CacheOver<basekit::cache::Cache> cache;
};

// handler, keeping the adapters it refers to alive as long as the route table holds it.
http::Handler Keep(std::shared_ptr<const AdminServices> services, http::Handler handler) {
  return [services = std::move(services), handler = std::move(handler)](http::Ctx& c) {
    return handler(c);
  };
}

}  // namespace

JWTConfig getJWTConfig(const ServiceProvider& provider) {
  const config::Service& cfg = provider.ConfigService();
  JWTConfig out;
  out.cookie = cfg.JWTCookie();
  out.signingKey = cfg.JWTSecretKey();
  // Only the sign-in page itself, byte for byte: /admin/LOGIN or /admin/login/ reach the same
  // handler through the router's matching, but they are checked.
  out.filter = [](const http::Ctx& c) { return c.Path() == kLoginPath; };
  auto users = std::make_shared<const UsersAdapter>(provider.UserRepository());
  out.current = [users, lifetime = cfg.JWTLifeTime()](const http::Ctx& c,
                                                      const value::Map& claims) {
    return admin::TokenStandsForUser(c, *users, claims, lifetime);
  };
  return out;
}

http::Handler NewJWTMiddleware(JWTConfig cfg) {
  return [cfg = std::move(cfg)](http::Ctx& c) -> http::Result {
    if (cfg.filter && cfg.filter(c)) return c.Next();
    const std::string_view token = c.Cookies(cfg.cookie);
    if (token.empty()) return c.Redirect(kLoginPath);
    const auto now =
        cfg.now ? cfg.now()
                : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto parsed = jwt::Parse(token, cfg.signingKey, now);
    if (!parsed) return c.Redirect(kLoginPath);
    if (cfg.current) {
      auto stands = cfg.current(c, parsed->claims);
      if (!stands) return std::unexpected(stands.error());
      if (!*stands) return c.Redirect(kLoginPath);
    }
    c.SetLocal(auth::kUserLocal, std::move(*parsed));
    return c.Next();
  };
}

http::Handler NewLoginLimiter(std::int64_t max, std::chrono::nanoseconds window,
                              std::function<std::int64_t()> now) {
  std::shared_ptr<ratelimit::SecondClock> clock;
  if (!now) {
    clock = std::make_shared<ratelimit::SecondClock>();
    now = [c = clock.get()] { return c->Now(); };
  }
  auto limiter = std::make_shared<ratelimit::Limiter>(max, window, std::move(now));
  return [clock, limiter](http::Ctx& c) -> http::Result {
    const auto d = limiter->Take(c.IP());
    if (!d.allowed) {
      c.SetHeader("Retry-After", std::to_string(d.reset));
      c.Status(429).SendString("Too Many Requests");
      return {};
    }
    auto r = c.Next();
    c.SetHeader("X-RateLimit-Limit", std::to_string(d.limit));
    c.SetHeader("X-RateLimit-Remaining", std::to_string(d.remaining));
    c.SetHeader("X-RateLimit-Reset", std::to_string(d.reset));
    return r;
  };
}

void initAdminHandlers(http::App& app, const ServiceProvider& provider) {
  const config::Service& cfg = provider.ConfigService();
  const auto services = std::make_shared<const AdminServices>(AdminServices{
      AuthAdapter(provider.AuthService()), ConfigAdapter(cfg),
      UsersAdapter(provider.UserRepository()), admin::ArticlesOver(provider.ArticleRepository()),
      admin::TagsOver(provider.TagRepository()), admin::LinksOver(provider.ArticleTagRepository()),
      admin::TransactionsOver(provider.TransactionManager()),
      admin::CacheOver(provider.CacheService())});
  const AdminServices& s = *services;

  auto group =
      app.Group("/admin", NewJWTMiddleware(getJWTConfig(provider)), admin::NoticeMiddleware());
  group.Get("/", Keep(services, admin::ArticleHandler(s.articles)));
  group.All("/login",
            NewLoginLimiter(cfg.LoginRateLimiterMaxRequests(), cfg.LoginRateLimiterExpiration()),
            Keep(services, admin::LoginHandler(services->users, services->auth, services->config)));
  group.All("/logout", Keep(services, admin::LogoutHandler(services->config)));
  group.All(
      "/user/change-password",
      Keep(services, admin::ChangePassword(services->auth, services->users, services->config)));
  group.All("/article/add",
            Keep(services, admin::AddArticleHandler(s.tags, s.articles, s.tm, s.links)));
  group.All("/article/edit/:id<int>",
            Keep(services, admin::EditArticleHandler(s.articles, s.tags, s.tm, s.links, s.cache)));
  group.All("/article/delete/:id<int>",
            Keep(services, admin::DeleteArticleHandler(s.articles, s.tm, s.links, s.cache)));
  group.Get("/tag", Keep(services, admin::TagHandler(s.tags)));
  group.All("/tag/add", Keep(services, admin::AddTagHandler(s.tags)));
  group.All("/tag/edit/:id<int>", Keep(services, admin::EditTagHandler(s.tags, s.cache)));
  group.All("/tag/delete/:id<int>", Keep(services, admin::DeleteTagHandler(s.tags, s.cache)));
}

}  // namespace server
