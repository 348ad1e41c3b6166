// Routing: hostile methods and paths against the kinds of routes the site registers. The
// handlers check that what matched is what the pattern allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/app.h"
#include "platform/http/ctx.h"

namespace {

// A decimal integer with an optional sign.
bool Integer(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Site {
  http::App app{{.app_name = "fuzz"}};
  Site() {
    http::App* a = &app;
    a->Use([](http::Ctx& c) { return c.Next(); });
    a->Get("/", [](http::Ctx& c) -> errors::Result<> {
      c.SendString("home");
      return {};
    });
    a->Get("/:lang<regex(^en$)>/tag/:tag", [](http::Ctx& c) -> errors::Result<> {
      if (c.Param("lang").size() != 2 || c.Param("tag").empty()) std::abort();
      c.SendString("tag");
      return {};
    });
    a->Get("/article/:slug", [](http::Ctx& c) -> errors::Result<> {
      if (c.Param("slug").empty()) std::abort();
      return {};
    });
    auto admin = a->Group("/admin", [](http::Ctx& c) { return c.Next(); });
    admin.All("/article/edit/:id<int>", [](http::Ctx& c) -> errors::Result<> {
      if (!Integer(c.Param("id"))) std::abort();
      return {};
    });
    admin.Post("/login", [](http::Ctx& c) -> errors::Result<> { return c.Redirect("/admin/"); });
    a->Get("/files/*", [](http::Ctx& c) -> errors::Result<> {
      c.SendString(c.Param("*"));
      return {};
    });
  }
};

}  // namespace

// The first line is the method, the rest the request target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string raw(in.substr(0, nl));
  raw += ' ';
  raw += in.substr(nl + 1);
  raw += " HTTP/1.1\r\nHost: x\r\n\r\n";
  static const Site site;
  const std::string out = site.app.Exchange(raw);
  if (!out.empty() && !out.starts_with("HTTP/1.")) std::abort();
  return 0;
}
