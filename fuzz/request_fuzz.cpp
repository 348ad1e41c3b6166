// The whole request path: raw bytes as a client would send them on one connection, through the
// framework's parser, middleware, routes, forms, cookies, static files and serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/app.h"
#include "platform/http/ctx.h"
#include "platform/http/status.h"

namespace {

// The record that the form route binds, with a string, a flag and a repeatable field.
struct Login {
  std::string Username;
  bool Remember = false;
  std::vector<std::string> Tags;
  static constexpr auto FormFields() {
    return std::tuple{std::pair{std::string_view("username"), &Login::Username},
                      std::pair{std::string_view("remember"), &Login::Remember},
                      std::pair{std::string_view("tag"), &Login::Tags}};
  }
};

// An application with small limits and one route for each way request data comes back: in a body,
// a redirect target, a cookie or an error status. The constructor registers everything, so a built
// site is ready to answer.
struct Site {
  http::App app{{.app_name = "fuzz",
                 .body_limit = 64 * 1024,
                 .header_limit = 4096,
                 .form_limits = {.fields = 32, .parts = 32},
                 .max_query_params = 16,
                 .max_cookies = 8,
                 .trusted_proxies = *netaddr::ParseSet("127.0.0.0/8, ::1, 10.0.0.0/8")}};
  Site() {
    app.Static("/", QB_FUZZ_WEB);
    app.Use([](http::Ctx& c) {
      c.AppendHeader("Vary", "Origin");
      return c.Next();
    });
    // The pattern admits "en" alone as the language.
    app.Get("/:lang<regex(^en$)>/article/:slug", [](http::Ctx& c) -> errors::Result<> {
      // Joins path, query, cookie and client address into one body, so a single request runs all
      // four lookups.
      c.SendString(std::string(c.Param("slug")) + c.Query("page") + std::string(c.Cookies("jwt")) +
                   std::string(c.ClientIP()));
      return {};
    });
    // The target is the request's own text, so the response header has to be written from
    // arbitrary characters.
    app.Get("/go", [](http::Ctx& c) { return c.Redirect(c.Query("to")); });
    app.Get("/cookie", [](http::Ctx& c) {
      return c.SetCookie(http::Cookie{.name = "jwt", .value = c.Query("v")});
    });
    app.Post("/form", [](http::Ctx& c) -> errors::Result<> {
      Login f;
      // A failed bind is returned, which sends the request down the error path instead of
      // answering with a half-filled record.
      if (auto r = c.BindForm(f); !r) return r;
      c.SendString(f.Username);
      return {};
    });
    app.All("/fail/:code<int>", [](http::Ctx& c) -> errors::Result<> {
      // The remainder keeps the status below 1000 in size: 1404 gives 404. Codes that are not real
      // HTTP statuses still get through, such as 7.
      const int code = std::atoi(std::string(c.Param("code")).c_str()) % 1000;
      return std::unexpected(errors::WithCode("failed", code));
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused for all later ones, so the setup is paid for once.
  static const Site site;
  const std::string out =
      site.app.Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  // No output at all is accepted; anything written must begin as an HTTP/1 status line.
  if (!out.empty() && !out.starts_with("HTTP/1.")) std::abort();
  return 0;
}
