/*
 * Starts an http::App on a local port and follows a notice between admin pages: set by one
 * redirect, passed on by another, shown by a page and cleared in the same answer. The fixture puts
 * NoticeMiddleware in front of three small routes, and the tests send them requests built as text,
 * so each test names the cookie itself where a browser would add it. Views stands in for the
 * templates and keeps the data of the latest render, from which Shown reads the notice.
 */
#include "internal/services/handler/admin/notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/services/i18n/i18n.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

using ::testing::HasSubstr;

class Views : public http::Views {
 public:
  // Replaces last on every call, so a notice from an earlier page cannot pass for one of this
  // page. The lock pairs with the one in Shown, and the fields are mutable because the interface
  // makes Render const.
  errors::Result<> Render(std::string& out, std::string_view, const value::Map& data,
                          std::string_view layout) const override {
    std::lock_guard lock(mu);
    last = data;
    lastLayout = layout;
    out += "page";
    return {};
  }
  mutable std::mutex mu;
  mutable value::Map last;
  mutable std::string lastLayout;
};

class NoticeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::Init({{.ID = 1, .URL = "ru", .Title = "Русский", .IsDefault = true}}));
  }
  void SetUp() override { Start(false); }
  void Start(bool secure) {
    // A test may call Start again after SetUp, as the Secure test does for each mode, so the app
    // already running is shut down first.
    if (app) app->Shutdown();
    app = std::make_unique<http::App>(http::Settings{.views = views});
    auto group = app->Group("/admin", admin::NoticeMiddleware(secure));
    group.Post("/save", [](http::Ctx& c) {
      return admin::RedirectWithNotice(c, "/admin/list?x=1#top", admin::Notice::kSaved);
    });
    group.Get("/list", [](http::Ctx& c) { return admin::Render(c, "admin/list", {}); });
    group.Get("/hop", [](http::Ctx& c) { return c.Redirect("/admin/list"); });
    // Port 0 lets the system pick a free port; the one it picked is kept for Send.
    auto p = app->Start("127.0.0.1:0");
    ASSERT_TRUE(p);
    port = *p;
  }
  void TearDown() override { app->Shutdown(); }

  std::string SetCookie(std::string_view method, std::string_view path,
                        std::string_view cookie = "") {
    const auto r = Send(method, path, cookie);
    EXPECT_EQ(r.Count("Set-Cookie"), 1) << path;
    return std::string(r.Header("Set-Cookie").value_or(""));
  }

  http::testing::Response Send(std::string_view method, std::string_view path,
                               std::string_view cookie = "") {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
    if (!cookie.empty()) req += "Cookie: " + std::string(cookie) + "\r\n";
    // The empty body is declared for GET as well as POST, and the blank line ends the headers.
    req += "Content-Length: 0\r\n\r\n";
    auto r = http::testing::Fetch(port, req);
    EXPECT_TRUE(r);
    return r.value_or(http::testing::Response{});
  }
  // A render without the key reads as "(none)", which lets a test tell no notice from an empty
  // one. A value under the key must be a string, as the pointer is followed unchecked.
  std::string Shown() {
    std::lock_guard lock(views->mu);
    const auto it = views->last.find("notice");
    return it == views->last.end() ? "(none)" : *it->second.AsString();
  }

  std::shared_ptr<Views> views = std::make_shared<Views>();
  std::unique_ptr<http::App> app;
  std::uint16_t port = 0;
};

TEST_F(NoticeTest, SurvivesTheRedirectOnceThenGoes) {
  auto r = Send("POST", "/admin/save");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/admin/list?x=1#top");  // the Location as the handler gave it
  ASSERT_EQ(r.Count("Set-Cookie"), 1);
  EXPECT_EQ(*r.Header("Set-Cookie"),
            "qb_notice=saved; max-age=60; path=/admin; HttpOnly; SameSite=Lax");

  // A redirect on the way passes it on untouched.
  r = Send("GET", "/admin/hop", "qb_notice=saved");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Count("Set-Cookie"), 0);

  r = Send("GET", "/admin/list", "qb_notice=saved");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Shown(), "Сохранено");
  EXPECT_EQ(views->lastLayout, "admin/_layout");
  ASSERT_EQ(r.Count("Set-Cookie"), 1);
  // A browser matches a removal by name and path, so the path must be the one the cookie was set
  // with; otherwise the notice would show again.
  EXPECT_THAT(*r.Header("Set-Cookie"), HasSubstr("qb_notice=; max-age=0; path=/admin"));

  // Once the browser has dropped it, the next page has no notice and sets no cookie.
  r = Send("GET", "/admin/list");
  EXPECT_EQ(Shown(), "(none)");
  EXPECT_EQ(r.Count("Set-Cookie"), 0);
}

// A site served over https gets both the notice and its removal with Secure, and nothing else
// about them changes.
TEST_F(NoticeTest, CookiesAreSecureOnlyOnAnHTTPSSite) {
  for (const bool secure : {false, true}) {
    Start(secure);
    const std::string suffix = secure ? "; secure; SameSite=Lax" : "; SameSite=Lax";
    EXPECT_EQ(SetCookie("POST", "/admin/save"),
              "qb_notice=saved; max-age=60; path=/admin; HttpOnly" + suffix);
    EXPECT_EQ(SetCookie("GET", "/admin/list", "qb_notice=saved"),
              "qb_notice=; max-age=0; path=/admin; HttpOnly" + suffix);
  }
}

TEST_F(NoticeTest, EachCodeHasItsTextAndAnUnknownOneShowsNothing) {
  const struct {
    std::string_view cookie, shown;
  } cases[] = {{"qb_notice=saved", "Сохранено"},
               {"qb_notice=deleted", "Удалено"},
               {"qb_notice=password", "Пароль изменён"},
               {"qb_notice=%3Cscript%3E", "(none)"},
               {"qb_notice=", "(none)"}};
  for (const auto& c : cases) {
    const auto r = Send("GET", "/admin/list", c.cookie);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Shown(), c.shown) << c.cookie;
  }
}

}  // namespace
