/*
 * Checks the admin token check and the sign-in limiter over real HTTP: each test starts an
 * http::App on a free loopback port, sends requests with the testing client and compares status,
 * body and headers. Time comes from numbers injected through the now hooks, so tokens go stale and
 * rate windows roll over without waiting. Handlers that count their own runs show whether a
 * request got past the middleware. Requests need the port that Start returns, so routes are
 * registered first and the app started last.
 */
#include "internal/server/admin_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/services/auth/auth.h"
#include "platform/base64/base64.h"
#include "platform/http/testing/client.h"
#include "platform/jwt/jwt.h"

namespace {

using namespace std::chrono_literals;
using http::testing::Fetch;
using http::testing::Get;

// The present moment, in Unix seconds, for the code under test. Claims are built relative to it:
// an exp of kNow + 1 is still accepted, an exp of kNow is already stale.
constexpr long long kNow = 1'800'000'000;

// A failed signing gives an empty string, which Do sends as a request without a cookie.
std::string Token(std::string_view claims, std::string_view key = "key",
                  std::string_view header = jwt::kHeaderHS256) {
  return jwt::Sign(claims, key, header).value_or("");
}
// extra is spliced in raw behind the name, so it has to bring its own leading comma: Claims(5,
// ",\"nbf\":6") ends in "name":"admin","nbf":6 and the closing brace.
std::string Claims(long long exp, const std::string& extra = "") {
  return R"({"exp":)" + std::to_string(exp) + R"(,"name":"admin")" + extra + "}";
}

// Puts the token check in front of three routes that share one handler; its body is the token's
// name claim, or "anonymous" when the middleware stored no token.
class TokenCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { Build("key"); }
  void TearDown() override { app->Shutdown(); }

  // A test may call this again to change the key: the running app is shut down before it is
  // replaced, and port then names the new one. ran is not reset.
  void Build(std::string key) {
    if (app) app->Shutdown();
    app = std::make_unique<http::App>();
    server::JWTConfig cfg;
    cfg.cookie = "token";
    cfg.signingKey = std::move(key);
    // An exact, case-sensitive comparison, so "/admin/LOGIN" and "/admin/login/" are not exempt
    // from the check.
    cfg.filter = [](const http::Ctx& c) { return c.Path() == "/admin/login"; };
    cfg.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(kNow)); };
    auto admin = app->Group("/admin", server::NewJWTMiddleware(cfg));
    const http::Handler seen = [this](http::Ctx& c) -> errors::Result<> {
      ++ran;
      // Null on the filtered sign-in path, where the middleware passes the request on without
      // storing a token.
      const auto* token = c.Local<jwt::Token>(auth::kUserLocal);
      const std::string* name = token ? token->claims.at("name").AsString() : nullptr;
      c.SendString(name ? *name : "anonymous");
      return {};
    };
    admin.All("/login", seen);
    admin.All("/article/add", seen);
    admin.Get("/", seen);
    port = *app->Start("127.0.0.1:0");
  }

  // An empty token leaves the Cookie header out altogether. A failed exchange is recorded as a
  // test failure and yields a default Response, so the calling test can go on. The last argument
  // of Fetch marks HEAD, whose answers have no body.
  http::testing::Response Do(std::string_view method, std::string_view path,
                             std::string_view token = "") {
    const std::string extra = token.empty() ? "" : "Cookie: token=" + std::string(token) + "\r\n";
    auto r = Fetch(port, Get(path, method, extra), method == "HEAD");
    EXPECT_TRUE(r);
    return r.value_or(http::testing::Response{});
  }

  std::unique_ptr<http::App> app;
  std::uint16_t port = 0;
  std::atomic<int> ran{0};
};

TEST_F(TokenCheckTest, EveryAdminPathWithoutATokenIsRedirected) {
  // The check comes before the route lookup, so even "/admin/nope" gives 302 and not 404. The
  // variants in case and trailing slash make sure that a differently spelled path does not slip
  // past the group or the filter.
  const char* paths[] = {"/admin",
                         "/admin/",
                         "/admin/article/add",
                         "/ADMIN/article/add",
                         "/Admin/Article/Add/",
                         "/admin/nope",
                         "/admin/LOGIN",
                         "/admin/login/"};
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"};
  for (const char* path : paths) {
    for (const char* method : methods) {
      const auto r = Do(method, path);
      EXPECT_EQ(r.status, 302) << method << " " << path;
      EXPECT_EQ(r.Header("Location").value_or(""), "/admin/login") << method << " " << path;
      EXPECT_EQ(r.Count("Set-Cookie"), 0);
    }
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(TokenCheckTest, OnlyTheExactSignInPathPassesUnchecked) {
  for (const char* method : {"GET", "POST", "PATCH"}) {
    const auto r = Do(method, "/admin/login");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "anonymous");
  }
  EXPECT_EQ(Do("GET", "/").status, 404);  // outside the group: not checked
}

TEST_F(TokenCheckTest, AValidTokenReachesTheHandlerWithItsClaims) {
  const std::string token = Token(Claims(kNow + 1));
  for (const char* path : {"/admin/article/add", "/ADMIN/article/add", "/admin", "/admin/LOGIN"}) {
    const auto r = Do("GET", path, token);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "admin") << path;
  }
  // The same path gives 302 without a token; with a valid one the request passes the check and
  // then finds no route.
  EXPECT_EQ(Do("GET", "/admin/nope", token).status, 404);
}

TEST_F(TokenCheckTest, ForgedOrStaleTokensAreRedirected) {
  struct Case {
    const char* name;
    std::string token;
  };
  // Each token has one thing wrong. The first four have good time claims, so only key, algorithm
  // or signature can refuse them; "alg none unsigned" ends in an empty third segment. The time
  // cases are correctly signed and sit on the boundary: exp equal to now, nbf and iat one second
  // ahead.
  const Case cases[] = {
      {"another key", Token(Claims(kNow + 60), "other")},
      {"HS512 header", Token(Claims(kNow + 60), "key", R"({"alg":"HS512","typ":"JWT"})")},
      {"alg none", Token(Claims(kNow + 60), "key", R"({"alg":"none","typ":"JWT"})")},
      {"alg none unsigned", base64::EncodeURL(R"({"alg":"none","typ":"JWT"})") + "." +
                                base64::EncodeURL(Claims(kNow + 60)) + "."},
      {"exp now", Token(Claims(kNow))},
      {"exp past", Token(Claims(kNow - 1))},
      {"nbf in the future", Token(Claims(kNow + 60, ",\"nbf\":" + std::to_string(kNow + 1)))},
      {"iat in the future", Token(Claims(kNow + 60, ",\"iat\":" + std::to_string(kNow + 1)))},
      {"malformed", "not.a.token"},
      {"two segments", "abc.def"},
  };
  for (const auto& c : cases) {
    const auto r = Do("GET", "/admin/article/add", c.token);
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(r.Header("Location").value_or(""), "/admin/login") << c.name;
    EXPECT_EQ(r.Count("Set-Cookie"), 0) << c.name;
  }
  EXPECT_EQ(ran, 0);
}

TEST(TokenCheck, ATokenThatNoLongerStandsForItsUserIsNoToken) {
  // What the user check answers for each name.
  const std::map<std::string, errors::Result<bool>> answers = {
      {"admin", true}, {"gone", false}, {"broken", std::unexpected(errors::New("db down"))}};
  // Prints the bare status and message, so the "broken" case can tell the hook's own error from a
  // redirect.
  http::App app({.error_handler = [](http::Ctx& c, const errors::Error& e) {
    c.Status(http::StatusOf(e)).SendString(e.Message());
    return errors::Result<>{};
  }});
  server::JWTConfig cfg;
  cfg.cookie = "token";
  cfg.signingKey = "key";
  cfg.now = [] { return std::chrono::sys_seconds(std::chrono::seconds(kNow)); };
  // at() throws for a name without an entry, so each name in cases needs one in answers.
  cfg.current = [&](const http::Ctx&, const value::Map& claims) {
    return answers.at(*claims.at("name").AsString());
  };
  int ran = 0;
  app.Group("/admin", server::NewJWTMiddleware(cfg))
      .Get("/", [&](http::Ctx& c) -> errors::Result<> {
        ++ran;
        c.SendString("in");
        return {};
      });
  const auto port = *app.Start("127.0.0.1:0");
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const Case cases[] = {{"admin", 200, "in"}, {"gone", 302, ""}, {"broken", 500, "db down"}};
  for (const auto& tc : cases) {
    const std::string token =
        Token(R"({"exp":)" + std::to_string(kNow + 60) + R"(,"name":")" + tc.name + R"("})");
    auto r = Fetch(port, Get("/admin", "GET", "Cookie: token=" + token + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
  }
  // Only "admin" got in; neither the redirect nor the error ran the handler.
  EXPECT_EQ(ran, 1);
}

TEST_F(TokenCheckTest, AnEmptyKeyRejectsEveryToken) {
  Build("");
  const auto r = Do("GET", "/admin/article/add", Token(Claims(kNow + 60)));
  EXPECT_EQ(r.status, 302);
  // The filter is asked before the key matters, so the sign-in page stays reachable.
  EXPECT_EQ(Do("GET", "/admin/login").status, 200);
}

TEST(LoginLimiter, FixedWindowAndItsReplacements) {
  struct Case {
    const char* name;
    std::int64_t max;
    std::chrono::nanoseconds window;
    std::int64_t want_max, want_window;
  };
  // Unusable settings fall back: a maximum of 0 becomes 5 and a window under one second becomes 60
  // s, while the valid maximum of 2 beside it is kept.
  const Case cases[] = {
      {"5 per 60 s", 5, 60s, 5, 60},
      {"maximum 0", 0, 60s, 5, 60},
      {"500 ms", 2, 500ms, 2, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> now{kNow};
    std::atomic<int> ran{0};
    prometheus::CounterValue refusals;
    http::App app;
    app.All("/admin/login",
            server::NewLoginLimiter(
                c.max, c.window, [&] { return now.load(); }, &refusals),
            [&](http::Ctx& ctx) -> errors::Result<> {
              ++ran;
              ctx.SendString("page");
              return {};
            });
    const auto port = *app.Start("127.0.0.1:0");
    for (std::int64_t i = 1; i <= c.want_max; ++i) {
      // GET and POST draw on the same count. With a maximum of 5 the remaining header runs 4, 3,
      // 2, 1, 0, and the reset stays at 60 because the clock stands still.
      const auto r = Fetch(port, Get("/admin/login", i % 2 ? "GET" : "POST"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("X-RateLimit-Limit"), std::to_string(c.want_max));
      EXPECT_EQ(r->Header("X-RateLimit-Remaining"), std::to_string(c.want_max - i));
      EXPECT_EQ(r->Header("X-RateLimit-Reset"), std::to_string(c.want_window));
    }
    // Ten seconds into the window, so Retry-After has to be 60 - 10 = 50.
    now += 10;
    const auto refused = Fetch(port, Get("/admin/login"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body, "Too Many Requests");
    EXPECT_EQ(refused->Header("Retry-After"), std::to_string(c.want_window - 10));
    EXPECT_FALSE(refused->Header("X-RateLimit-Remaining"));
    EXPECT_EQ(ran, c.want_max);
    EXPECT_EQ(refusals.Value(), 1u);

    // Exactly one window length after the first request a new window opens, and this request is
    // the first counted in it.
    now = kNow + c.want_window;
    const auto again = Fetch(port, Get("/admin/login"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->Header("X-RateLimit-Remaining"), std::to_string(c.want_max - 1));
    EXPECT_EQ(refusals.Value(), 1u);
    app.Shutdown();
  }
}

}  // namespace
