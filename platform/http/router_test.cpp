/*
 * Tests routing, middleware and error answers over real connections to an app started on a
 * loopback port. Echo handlers report in X-Seen and X-Route which route ran and what it received,
 * so the tests judge the router by its answers alone. Entries run in the order they are
 * registered, and the expectations rest on that: the first middleware covers every path, and the
 * group's token check stands before the group's routes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

using http::Ctx;
using http::testing::Fetch;
using http::testing::Get;

// A handler that tells which route ran, the method it saw and the parameters it got.
http::Handler Echo(std::string name, std::initializer_list<std::string_view> params = {}) {
  // Copied into strings because the handler outlives the initializer list, whose array is gone
  // after the registering call.
  std::vector<std::string> keys(params.begin(), params.end());
  return [name = std::move(name), keys = std::move(keys)](Ctx& c) -> errors::Result<> {
    // Builds, for example, "tag|GET|lang=en|tag=linux", with the parameters in the order of keys
    // rather than of the route.
    std::string seen = name + "|" + std::string(c.Method());
    for (const auto& k : keys) seen += "|" + k + "=" + std::string(c.Param(k));
    c.SetHeader("X-Seen", seen);
    c.SetHeader("X-Route", c.RoutePattern());
    c.SendString(seen);
    return {};
  };
}

// The test framework makes a new fixture for each test, so each one gets its own app and port.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered first and without a prefix, so it runs before any route, and its header also
    // appears on 404 and 405 answers.
    app_.Use([](Ctx& c) {
      c.SetHeader("X-Mw", "1");
      return c.Next();
    });
    // The constraint matters for the cases below: a plain ":lang" would also take "/ru" and
    // "/tag", which must give 404.
    app_.Get("/:lang<regex(^en$)>", Echo("main", {"lang"}));
    app_.Get("/", Echo("main"));
    app_.Get("/:lang<regex(^en$)>/tag/:tag", Echo("tag", {"lang", "tag"}));
    app_.Get("/tag/:tag", Echo("tag", {"tag"}));
    app_.Get("/item/:id<int>", Echo("item", {"id"}));
    app_.Post("/form", Echo("form"));
    app_.Get("/files/*", Echo("rest", {"*"}));
    app_.Get(
        "/chain",
        [](Ctx& c) {
          // The next handler reads this back through the same Ctx; if it were lost, the body would
          // say "nobody".
          c.SetLocal<std::string>("who", "first");
          return c.Next();
        },
        [](Ctx& c) -> errors::Result<> {
          const std::string* who = c.Local<std::string>("who");
          c.SendString("second after " + (who ? *who : std::string("nobody")));
          return {};
        });
    app_.Get("/fail", [](Ctx&) -> errors::Result<> {
      // The status sits under a wrapping error, so StatusOf has to look through the wrapper to
      // find 404.
      return std::unexpected(errors::Wrap("get", http::NewError(404)));
    });
    app_.Get("/boom",
             [](Ctx&) -> errors::Result<> { return std::unexpected(errors::New("db down")); });
    // Without the token the handler returns without calling Next, so nothing registered after it
    // runs and the redirect is the whole answer.
    auto admin = app_.Group("/admin", [](Ctx& c) -> errors::Result<> {
      if (c.Header("X-Token") != "ok") return c.Redirect("/admin/login");
      c.SetHeader("X-Admin", "1");
      return c.Next();
    });
    admin.Get("/", Echo("admin-list"));
    admin.All("/article/edit/:id<int>", Echo("edit", {"id"}));
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. Start
    // returns the port chosen.
    auto port = app_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
  }

  http::App app_;
  std::uint16_t port_ = 0;
};

// Sends each case as a request of its own and checks the status, the route that ran and the
// middleware's mark. Together the cases cover constraints, case folding, decoding, methods and
// group prefixes.
TEST_F(RouterTest, MatchesRoutesInOrder) {
  struct Case {
    std::string_view method, path, headers;
    int status;
    std::string_view seen;  // X-Seen of the route that ran; "" when none ran
  };
  // The integer cases probe both bounds: 9223372036854775808 is one above the signed maximum,
  // while 99999999999999999999 does not fit 64 bits at all. "/form" is registered for POST alone,
  // so GET there gives 405 and not 404.
  const Case cases[] = {
      {"GET", "/", "", 200, "main|GET"},
      {"GET", "/en", "", 200, "main|GET|lang=en"},
      {"GET", "/en/", "", 200, "main|GET|lang=en"},
      // the constraint sees the segment as sent
      {"GET", "/EN", "", 404, ""},
      {"GET", "/ru", "", 404, ""},
      {"GET", "/de/tag/x", "", 404, ""},
      {"GET", "/en/tag/linux", "", 200, "tag|GET|lang=en|tag=linux"},
      // literal segments ignore case and one trailing slash
      {"GET", "/en/TAG/linux/", "", 200, "tag|GET|lang=en|tag=linux"},
      {"GET", "/Tag/Linux", "", 200, "tag|GET|tag=Linux"},
      {"GET", "/tag/%D0%BF%20x", "", 200, "tag|GET|tag=\xD0\xBF x"},
      {"GET", "/tag/x?page=2", "", 200, "tag|GET|tag=x"},
      {"GET", "/tag", "", 404, ""},
      {"GET", "/tag/a/b", "", 404, ""},
      {"GET", "/item/42", "", 200, "item|GET|id=42"},
      {"GET", "/item/-3", "", 200, "item|GET|id=-3"},
      {"GET", "/item/4x", "", 404, ""},
      {"GET", "/item/99999999999999999999", "", 404, ""},
      {"GET", "/item/+5", "", 200, "item|GET|id=+5"},
      {"GET", "/item/-9223372036854775808", "", 200, "item|GET|id=-9223372036854775808"},
      {"GET", "/item/9223372036854775808", "", 404, ""},
      // one sign at most
      {"GET", "/item/--6", "", 404, ""},
      {"GET", "/item/+-6", "", 404, ""},
      {"GET", "/item/-", "", 404, ""},
      {"GET", "/files/css/site.css", "", 200, "rest|GET|*=css/site.css"},
      // HEAD is answered by GET routes, and the handler sees HEAD
      {"HEAD", "/tag/x", "", 200, "tag|HEAD|tag=x"},
      // another method on a routed path: 405; on an unknown path: 404
      {"POST", "/tag/x", "", 405, ""},
      {"DELETE", "/", "", 405, ""},
      {"GET", "/form", "", 405, ""},
      {"POST", "/nowhere", "", 404, ""},
      {"POST", "/form", "Content-Length: 0\r\n", 200, "form|POST"},
      {"BREW", "/", "", 501, ""},
      // group middleware runs for every path under the prefix, routed or not
      {"GET", "/admin", "", 302, ""},
      {"GET", "/admin/nothing", "", 302, ""},
      {"PATCH", "/ADMIN/Article/edit/5", "", 302, ""},
      {"GET", "/admin", "X-Token: ok\r\n", 200, "admin-list|GET"},
      {"GET", "/admin/", "X-Token: ok\r\n", 200, "admin-list|GET"},
      {"GET", "/admin/nothing", "X-Token: ok\r\n", 404, ""},
      {"PATCH", "/admin/article/edit/7", "X-Token: ok\r\n", 200, "edit|PATCH|id=7"},
      {"OPTIONS", "/admin/article/edit/7", "X-Token: ok\r\n", 200, "edit|OPTIONS|id=7"},
      {"GET", "/admin/article/edit/x", "X-Token: ok\r\n", 404, ""},
      // a longer word that merely starts with the prefix is not under it
      {"GET", "/administrator", "", 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + std::string(tc.path));
    // The last argument marks HEAD, whose answer announces a length but has no body to wait for.
    auto r = Fetch(port_, Get(tc.path, tc.method, tc.headers), tc.method == "HEAD");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    // A missing header reads as "", so an empty expectation means that no Echo handler ran.
    EXPECT_EQ(r->Header("X-Seen").value_or(""), tc.seen);
    // an unknown method is refused before any entry runs
    EXPECT_EQ(r->Header("X-Mw").value_or(""), tc.status == 501 ? "" : "1");
    EXPECT_FALSE(r->Header("Server").has_value());
    if (tc.status == 302) {
      EXPECT_EQ(r->Header("Location").value_or(""), "/admin/login");
    }
    if (tc.method == "HEAD") {
      // Echo sends the same text as its body, so the announced length is that of seen: 14 for
      // "tag|HEAD|tag=x".
      EXPECT_EQ(r->Header("Content-Length").value_or(""), std::to_string(tc.seen.size()));
    }
  }
}

// The requests differ from the patterns in case, escapes, trailing slash and query, yet the
// reported pattern must keep its registered spelling, constraints included.
TEST_F(RouterTest, RoutePatternNamesTheRouteAsRegisteredNeverThePath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/en", "/:lang<regex(^en$)>"},
      {"/en/TAG/linux/", "/:lang<regex(^en$)>/tag/:tag"},
      {"/tag/%D0%BF%20x?page=2", "/tag/:tag"},
      {"/files/css/site.css", "/files/*"},
  };
  for (const auto& [path, pattern] : cases) {
    SCOPED_TRACE(path);
    auto r = Fetch(port_, Get(path));
    ASSERT_TRUE(r.has_value());
    // The fallback text keeps a missing header from looking like an empty pattern.
    EXPECT_EQ(r->Header("X-Route").value_or("(none)"), pattern);
  }
  // Kept apart from the table because it needs the token. It also shows that a group's prefix is
  // part of the reported pattern.
  auto r = Fetch(port_, Get("/admin/article/edit/7", "GET", "X-Token: ok\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header("X-Route").value_or("(none)"), "/admin/article/edit/:id<int>");
}

// Both handlers belong to one entry, so Next has to move on inside that entry before it looks at
// later ones. The body shows the order as well as the shared local.
TEST_F(RouterTest, HandlersOfOneRoutePassOnWithNextAndShareLocals) {
  auto r = Fetch(port_, Get("/chain"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "second after first");
}

// The first error comes from Next finding no route, the other two from handlers. All reach the
// default handler the same way, since this app sets no handler of its own.
TEST_F(RouterTest, DefaultErrorHandlerAnswersTheStatusOfTheError) {
  struct Case {
    std::string_view path;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"/nowhere", 404, "Not Found"},
      {"/fail", 404, "Not Found"},              // a wrapped status error keeps its code
      {"/boom", 500, "Internal Server Error"},  // the error's own text is not shown
  };
  for (const auto& tc : cases) {
    auto r = Fetch(port_, Get(tc.path));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status) << tc.path;
    EXPECT_EQ(r->body, tc.body) << tc.path;
    EXPECT_EQ(r->Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
}

// Covers three ways into a replaced handler: no route matched, a handler failed with a plain
// error, and the replaced handler failed as well.
TEST(ErrorHandler, ReplacedHandlerSeesTheErrorAndItsOwnFailureGives500) {
  http::App app({.error_handler = [](Ctx& c, const errors::Error& err) -> errors::Result<> {
    if (c.Path() == "/broken") return std::unexpected(errors::New("template missing"));
    c.Status(http::StatusOf(err));
    c.SendString("custom " + std::to_string(http::StatusOf(err)) + " " + err.Message());
    return {};
  }});
  app.Get("/x", [](Ctx& c) -> errors::Result<> {
    c.SetHeader("X-Partial", "1");
    return std::unexpected(errors::New("x failed"));
  });
  app.Get("/broken", [](Ctx&) -> errors::Result<> { return std::unexpected(errors::New("boom")); });
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());

  auto missing = Fetch(*port, Get("/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  // An error made from a status alone has the status reason as its message, which the custom page
  // repeats.
  EXPECT_EQ(missing->body, "custom 404 Not Found");

  auto failed = Fetch(*port, Get("/x"));
  ASSERT_TRUE(failed.has_value());
  // A plain error carries no status, so StatusOf falls back to 500, while the handler still gets
  // the original message.
  EXPECT_EQ(failed->body, "custom 500 x failed");

  auto broken = Fetch(*port, Get("/broken"));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 500);
  // Neither "boom" nor "template missing" shows up: when the error handler fails, Access::Run
  // resets the response and sends its fixed text.
  EXPECT_EQ(broken->body, "Internal Server Error");
  EXPECT_EQ(broken->Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(broken->Header("X-Content-Type-Options").value_or(""), "nosniff");
}

}  // namespace
