// The error page over HTTP, with a small layout and error template that print the page data.
#include "internal/server/error_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/server/middleware.h"
#include "internal/server/template_engine.h"
#include "internal/server/testing/offline_provider.h"
#include "internal/services/i18n/i18n.h"
#include "platform/html/html.h"
#include "platform/http/testing/client.h"

namespace {

using http::testing::Fetch;
using http::testing::Get;

// Adapts html::Engine to the interface the framework renders through, so a test can serve
// templates parsed from strings.
class EngineViews final : public http::Views {
 public:
  explicit EngineViews(html::Engine engine) : engine_(std::move(engine)) {}
  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view layout) const override {
    return engine_.Render(out, name, data, layout);
  }

 private:
  html::Engine engine_;
};

// Without the error template the engine has only the layout, and rendering "error" fails. The
// markup here and the string built by page() must match character for character.
std::shared_ptr<const http::Views> views(bool withErrorTemplate) {
  html::Engine e;
  EXPECT_TRUE(
      e.Parse("_layout", "<html lang=\"{{.lang}}\"><title>{{.headTitle}}</title>{{embed}}</html>"));
  if (withErrorTemplate) {
    EXPECT_TRUE(e.Parse("error", "<p>{{.code}}</p><h1>{{.pageTitle}}</h1><p>{{.text}}</p>"));
  }
  return std::make_shared<EngineViews>(std::move(e));
}

struct Server {
  std::unique_ptr<http::App> app;
  std::uint16_t port = 0;
};

// Starts an app with the error handler under test and routes that fail in different ways: a
// wrapped 404, an exception, an error without a code and a code that is no error status.
Server start(std::shared_ptr<const http::Views> v) {
  Server s;
  s.app = std::make_unique<http::App>(http::Settings{
      .app_name = "t", .views = std::move(v), .error_handler = server::getErrorHandler()});
  // Turns the exception thrown by "/crash" into an error, which then comes out as the 500 page.
  s.app->Use(server::NewRecover());
  // The 404 sits inside a wrapping error, so the status has to be found through the wrap.
  auto notFound = [](http::Ctx&) -> errors::Result<> {
    return std::unexpected(errors::Wrap("get", http::NewError(404)));
  };
  s.app->Get("/article/:url", notFound);
  // The pattern accepts only "en" as the first segment; requests under it expect the English
  // texts.
  s.app->Get("/:lang<regex(^en$)>/article/:url", notFound);
  s.app->Get("/crash", [](http::Ctx&) -> errors::Result<> { throw std::runtime_error("boom"); });
  s.app->Get("/:lang<regex(^en$)>/fails", [](http::Ctx&) -> errors::Result<> {
    return std::unexpected(errors::Wrap("select", errors::New("connection refused")));
  });
  s.app->Get("/teapot", [](http::Ctx&) -> errors::Result<> {
    return std::unexpected(errors::WithCode("odd", 302));  // not an error status
  });
  s.app->Get("/", [](http::Ctx& c) -> errors::Result<> {
    c.SendString("home");
    return {};
  });
  auto port = s.app->Start("127.0.0.1:0");
  // The streamed message is evaluated only when the check fails, so error() is not touched after a
  // successful start.
  EXPECT_TRUE(port) << port.error().Message();
  s.port = port.value_or(0);
  return s;
}

class ErrorPage : public testing::Test {
 protected:
  // Loads the languages once for the whole suite, before any page is built. Russian is the one
  // expected for paths without a language prefix.
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::Init({{1, "ru", "Русский", true}, {2, "en", "English", false}}));
  }
};

// The exact body that the small templates from views() produce. code is the number printed on the
// page, which can differ from the HTTP status.
std::string page(std::string_view lang, int code, std::string_view titleKey,
                 std::string_view textKey) {
  return "<html lang=\"" + std::string(lang) + "\"><title>" + i18n::T(lang, "head_title") +
         "</title><p>" + std::to_string(code) + "</p><h1>" + i18n::T(lang, titleKey) + "</h1><p>" +
         i18n::T(lang, textKey) + "</p></html>";
}

TEST_F(ErrorPage, StatusCodeAndLanguage) {
  struct Case {
    const char* request;
    int status;
    std::string body;
  };
  const std::string ruNotFound =
      page("ru", 404, "page_not_found_err_title", "page_not_found_err_desc");
  const std::string ruInternal = page("ru", 500, "internal_err_title", "internal_err_desc");
  // The page prints only 404 or 500: the POST to a GET route keeps its status 405 but shows 500
  // with the internal-error texts. The 302 from "/teapot" is no error status, so both its status
  // and its page become 500.
  const Case cases[] = {
      {"GET /no/such/page", 404, ruNotFound},
      {"GET /article/missing", 404, ruNotFound},
      {"GET /en/article/missing", 404,
       page("en", 404, "page_not_found_err_title", "page_not_found_err_desc")},
      {"POST /article/x", 405, ruInternal},
      {"GET /crash", 500, ruInternal},
      {"GET /en/fails", 500, page("en", 500, "internal_err_title", "internal_err_desc")},
      {"GET /teapot", 500, ruInternal},
  };
  auto s = start(views(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string line(c.request);
    // Splits at the first space: "GET /en/fails" gives the method "GET" and the path "/en/fails".
    const auto sp = line.find(' ');
    auto r = Fetch(s.port, Get(line.substr(sp + 1), line.substr(0, sp)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  }
  // The texts are the real ones, in both languages.
  EXPECT_NE(ruNotFound.find("Страница не найдена"), std::string::npos);
  EXPECT_NE(
      page("en", 404, "page_not_found_err_title", "page_not_found_err_desc").find("Page not found"),
      std::string::npos);

  // The server goes on after a crash.
  auto after = Fetch(s.port, Get("/"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "home");
  s.app->Shutdown();
}

// With no error template the handler's render fails and it returns that failure, so the framework
// answers in plain text. The status is then 500 for the missing page too, which would otherwise be
// 404.
TEST_F(ErrorPage, PageThatCannotRenderGivesPlainInternalServerError) {
  auto s = start(views(false));
  for (const char* path : {"/no/such/page", "/crash"}) {
    SCOPED_TRACE(path);
    auto r = Fetch(s.port, Get(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  s.app->Shutdown();
}

using Provider = server::testing::OfflineProvider;

// The site's own error template and layout, in both languages.
TEST_F(ErrorPage, SiteTemplatesShowTheTranslatedTexts) {
  const Provider provider;
  // The same failing routes as above, but with the views the site itself uses, so the checks below
  // look for fragments and not for a whole body.
  auto s = start(server::getViewsEngine(provider));
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string lang;
    const char* titleKey;
    const char* textKey;
  };
  const Case cases[] = {
      {"GET", "/no/such/page", 404, "ru", "page_not_found_err_title", "page_not_found_err_desc"},
      {"GET", "/en/article/missing", 404, "en", "page_not_found_err_title",
       "page_not_found_err_desc"},
      {"POST", "/article/x", 405, "ru", "internal_err_title", "internal_err_desc"},
      {"GET", "/en/fails", 500, "en", "internal_err_title", "internal_err_desc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Fetch(s.port, Get(c.path, c.method));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    const std::string title = i18n::T(c.lang, c.titleKey);
    const std::string text = i18n::T(c.lang, c.textKey);
    // An empty string is found in every body, so a missing translation would make the searches
    // below pass without proving anything.
    ASSERT_FALSE(title.empty());
    ASSERT_FALSE(text.empty());
    // The closing bracket is left out of the search, which leaves room for further attributes on
    // the element.
    EXPECT_NE(r->body.find("<html lang=\"" + c.lang + "\""), std::string::npos);
    EXPECT_NE(r->body.find(title), std::string::npos);
    EXPECT_NE(r->body.find(text), std::string::npos);
    EXPECT_NE(r->body.find(i18n::T(c.lang, "head_title")), std::string::npos);
    // A title of its own in the head, before the site's name.
    EXPECT_NE(r->body.find("<title>" + title + " — " + i18n::T(c.lang, "head_title") + "</title>"),
              std::string::npos);
    // Searching with the surrounding brackets matches the code only as the whole text of an
    // element. The 405 case has to show 500 here.
    EXPECT_NE(r->body.find(c.status == 404 ? ">404<" : ">500<"), std::string::npos);
  }
  s.app->Shutdown();
}

}  // namespace
