/*
 * Tests Ctx through a running http::App: handlers are registered, the app listens on a loopback
 * port, and raw HTTP requests go in through Fetch. Handlers echo what they read into the body,
 * often joined with "|", so one string comparison covers several accessors. CtxTest shares its
 * routes among the tests on forms, cookies, headers, redirects and rendering, while CtxCaps builds
 * its own app with low limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

using http::Ctx;
using http::testing::Fetch;
using http::testing::Get;

// URL starts as "kept" to tell a field missing from the form, which leaves the default, from one
// sent empty, which overwrites it.
struct TagForm {
  std::string Name;
  std::string URL = "kept";
  static constexpr auto FormFields() {
    return std::tuple{std::pair{std::string_view("name"), &TagForm::Name},
                      std::pair{std::string_view("url"), &TagForm::URL}};
  }
};

// Draws "name/layout:" and the data's "title", or fails for the template "broken".
class FakeViews final : public http::Views {
 public:
  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view layout) const override {
    // Written before the failure below, so a failed render has partial output that Ctx::Render
    // must discard.
    out += std::string(name) + "/" + std::string(layout) + ":";
    if (name == "broken") return std::unexpected(errors::New("template broken"));
    if (auto it = data.find("title"); it != data.end() && it->second.AsString()) {
      out += *it->second.AsString();
    }
    return {};
  }
};

// Each test gets a fresh fixture, and with it an app and port of its own.
class CtxTest : public ::testing::Test {
 protected:
  // Registers the routes first and starts the server last, so requests find them all in place.
  void SetUp() override {
    app_.Post("/bind", [](Ctx& c) -> errors::Result<> {
      TagForm f;
      // The binding error is returned as it is, so the response status seen by the test comes from
      // the error.
      if (auto r = c.BindForm(f); !r) return r;
      c.SendString(f.Name + "|" + f.URL);
      return {};
    });
    app_.Get("/cookies", [](Ctx& c) -> errors::Result<> {
      c.SendString(std::string(c.Cookies("token")) + "|" + std::string(c.Cookies("lang")) + "|" +
                   std::string(c.Cookies("none")));
      return {};
    });
    app_.Get("/set-cookie", [](Ctx& c) -> errors::Result<> {
      if (auto r = c.SetCookie({.name = "a", .value = "1", .http_only = true}); !r) return r;
      if (auto r = c.SetCookie({.name = "b", .value = "2"}); !r) return r;
      // The value comes from the query, which lets a test send decoded CR and LF into SetCookie
      // after two cookies were already added.
      return c.SetCookie({.name = "c", .value = c.Query("v")});
    });
    app_.Get("/redirect", [](Ctx& c) { return c.Redirect(c.Query("to"), 303); });
    app_.Get("/vary", [](Ctx& c) -> errors::Result<> {
      // The repeated "Origin" must be dropped, while the two AddHeader calls below must give two
      // separate lines.
      c.AppendHeader("Vary", "Origin");
      c.AppendHeader("Vary", "Accept");
      c.AppendHeader("Vary", "Origin");
      c.AddHeader("X-Twice", "1");
      c.AddHeader("X-Twice", "2");
      c.SendString(std::string(c.Header("x-repeated")) + "|" + c.Query("q") + "|" + c.Query("e") +
                   "|" + std::string(c.IP()));
      return {};
    });
    app_.Get("/render/:name", [](Ctx& c) {
      return c.Render(c.Param("name"), value::Map{{"title", "Hello"}}, "_layout");
    });
    // Port 0 lets the system pick a free port, and Start returns the one chosen.
    auto port = app_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  // Builds a raw POST for /bind. Content-Length is computed from body, so even a malformed form
  // arrives as a complete request.
  std::string Post(std::string_view type, std::string_view body) {
    return "POST /bind HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  http::App app_{{.views = std::make_shared<FakeViews>()}};
  std::uint16_t port_ = 0;
};

TEST_F(CtxTest, BindFormReadsTheBodyByItsContentType) {
  struct Case {
    std::string type, body;
    int status;
    std::string answer;
  };
  // The first two cases cover a missing url, which stays "kept", and an empty one, which gives
  // just "|". The last two separate a content type that is not a form, 422, from a multipart body
  // that does not parse, 400.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "name=Linux+tips&other=1", 200, "Linux tips|kept"},
      {"multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\n\r\n--B--\r\n", 200, "|"},
      {"application/json", "{\"name\":\"x\"}", 422, "Unprocessable Entity"},
      {"multipart/form-data; boundary=B", "--B\r\nbroken", 400, "Bad Request"},
  };
  for (const auto& tc : cases) {
    auto r = Fetch(port_, Post(tc.type, tc.body));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status) << tc.type;
    EXPECT_EQ(r->body, tc.answer) << tc.type;
  }
}

TEST_F(CtxTest, CookiesAreReadAndWritten) {
  // Covers a quoted value, which is read without its quotes, and an absent cookie, which leaves
  // the last part of the answer empty.
  auto read = Fetch(port_, Get("/cookies", "GET", "Cookie: lang=en; token=\"abc.def\"\r\n"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, "abc.def|en|");
  // Two Cookie lines must be joined with "; " for both names to be found; a comma would make "ru,
  // token=t1" the value of lang.
  auto split = Fetch(port_, Get("/cookies", "GET", "Cookie: lang=ru\r\nCookie: token=t1\r\n"));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->body, "t1|ru|");

  auto set = Fetch(port_, Get("/set-cookie?v=ok"));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->status, 200);
  // Collected in order of arrival, so the comparison checks the order and that no cookie replaced
  // another.
  std::vector<std::string> cookies;
  for (const auto& [k, v] : set->headers) {
    if (k == "Set-Cookie") cookies.push_back(v);
  }
  EXPECT_EQ(cookies,
            (std::vector<std::string>{"a=1; path=/; HttpOnly; SameSite=Lax",
                                      "b=2; path=/; SameSite=Lax", "c=ok; path=/; SameSite=Lax"}));

  // The query decodes to "x", a line break and "Set-Cookie: evil=1". SetCookie refuses it, and the
  // handler's error becomes a 500.
  auto injected = Fetch(port_, Get("/set-cookie?v=x%0D%0ASet-Cookie:+evil=1"));
  ASSERT_TRUE(injected.has_value());
  EXPECT_EQ(injected->status, 500);
  // Looks at all header values, so the text may not turn up under another name either.
  for (const auto& [k, v] : injected->headers) EXPECT_EQ(v.find("evil"), std::string::npos);
}

TEST_F(CtxTest, RedirectRefusesLineBreaks) {
  auto ok = Fetch(port_, Get("/redirect?to=/admin/login"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(ok->Header("Location").value_or(""), "/admin/login");

  // %0D%0A decodes to CR LF, which would start an X-Evil header if it were written out.
  auto bad = Fetch(port_, Get("/redirect?to=/x%0D%0AX-Evil:+1"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 500);
  EXPECT_FALSE(bad->Header("X-Evil").has_value());
  // Redirect fails before it sets Location, so the error response must not carry one.
  EXPECT_FALSE(bad->Header("Location").has_value());
}

TEST_F(CtxTest, HeadersQueryAndAddress) {
  // "a%20b+c" holds both spellings of a space and must read "a b c". The empty e gives the gap
  // between two bars, and the two spellings of X-Repeated must read as one list.
  auto r = Fetch(port_, Get("/vary?q=a%20b+c&e=", "GET", "X-Repeated: 1\r\nx-repeated: 2\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header("Vary").value_or(""), "Origin, Accept");
  EXPECT_EQ(r->Count("X-Twice"), 2);
  EXPECT_EQ(r->body, "1, 2|a b c||127.0.0.1");
}

// The path parameter picks the template, so /render/tag draws "tag/_layout:" followed by the
// title.
TEST_F(CtxTest, RenderGoesThroughTheViews) {
  auto page = Fetch(port_, Get("/render/tag"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "tag/_layout:Hello");
  EXPECT_EQ(page->Header("Content-Type").value_or(""), "text/html; charset=utf-8");

  // a failed render leaves nothing of its partial output behind
  auto broken = Fetch(port_, Get("/render/broken"));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 500);
  // An exact match, so the "broken/_layout:" written before the failure would show up here.
  EXPECT_EQ(broken->body, "Internal Server Error");
}

// The caps are all 2, and each kind of input is tried at its cap and one past it.
TEST(CtxCaps, QueryCookiesAndFormsPastTheirCapsAre422) {
  // Declared before app, as are ran's contents, because the callbacks hold references to both and
  // locals are destroyed in reverse order.
  std::vector<std::string> refused;
  int ran = 0;
  http::Settings settings{.form_limits = {.fields = 2, .parts = 2},
                          .max_query_params = 2,
                          .max_cookies = 2,
                          .on_refused = [&](const Ctx& c, const errors::Error& err) {
                            refused.push_back(std::string(c.Path()) + ": " + err.Message());
                          }};
  http::App app(std::move(settings));
  app.All("/in", [&](Ctx& c) -> errors::Result<> {
    // Counted before the form is bound, so a request whose form is refused still counts as a run.
    ++ran;
    if (c.Method() == "POST") {
      TagForm f;
      if (auto r = c.BindForm(f); !r) return r;
    }
    c.SendString("ok");
    return {};
  });
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());

  const auto post = [](std::string_view body) {
    return "POST /in HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  struct Case {
    std::string name, request;
    int status;
  };
  // Empty pieces do not count: "a=1&&b=2&" is two parameters and "a=1; b=2;" two cookies. A
  // repeated name does count, so "a=1&b=2&a=3" is three, and cookies add up across header lines.
  const Case cases[] = {
      {"query at the cap", Get("/in?a=1&&b=2&"), 200},
      {"query past the cap", Get("/in?a=1&b=2&a=3"), 422},
      {"cookies at the cap", Get("/in", "GET", "Cookie: a=1; b=2;\r\n"), 200},
      {"cookies past the cap over two headers",
       Get("/in", "GET", "Cookie: a=1; b=2\r\nCookie: c=3\r\n"), 422},
      {"form at the cap", post("name=a&url=b"), 200},
      {"form past the cap", post("name=a&url=b&name=c"), 422},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Fetch(*port, tc.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
  }
  // The query and cookie refusals never reach the route; the form one is the handler's own.
  EXPECT_EQ(ran, 4);
  // Two entries, not three: on_refused hears of the query and cookie refusals but not of the error
  // the handler returned for its form.
  EXPECT_EQ(refused, (std::vector<std::string>{"/in: http: more than 2 query parameters",
                                               "/in: http: more than 2 cookies"}));
}

}  // namespace
