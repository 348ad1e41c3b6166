/*
 * Sends raw HTTP requests through App::Exchange and reads the answers as text, so that middleware
 * and routing are checked together. One test runs a table of request headers past
 * NewSameOriginWrites and compares status lines; the other puts NewSecurityHeaders in front of a
 * few routes and looks for whole header lines. The expected policies are spelled out here, so
 * changing one in protect.cpp means changing it here too.
 */
#include "internal/server/protect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http/app.h"

namespace {

// The status line of what app answers to method on path with the extra header lines.
std::string StatusOf(const http::App& app, std::string_view method, std::string_view path,
                     std::string_view headers) {
  // Each line in headers must bring its own CRLF, since Content-Length follows it directly; an
  // empty string works as well.
  const std::string out =
      app.Exchange(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" +
                   std::string(headers) + "Content-Length: 0\r\n\r\n");
  return out.substr(0, out.find("\r\n"));
}

// The route answers 200 to whatever method gets through, so a 403 comes from the group's
// middleware and a 200 shows that the handler was reached.
std::unique_ptr<http::App> AdminApp(std::string site) {
  auto app = std::make_unique<http::App>();
  app->Group("/admin", server::NewSameOriginWrites(std::move(site)))
      .All("/login", [](http::Ctx& c) -> errors::Result<> {
        c.SendString("in");
        return {};
      });
  return app;
}

TEST(SameOriginWrites, CrossSiteWritesToTheAdminAreaAreRefused) {
  struct Case {
    const char* name;
    std::string site, method, headers;
    bool allowed;
  };
  // Without a site URL, Origin is compared with the Host, lower-cased and stripped of the scheme's
  // default port: for an https Origin, "blog.test:443" becomes "blog.test" and matches.
  // "blog.test:8080" does not end in ":80", so it keeps its port and differs from an http Origin
  // of plain "blog.test". With a site URL the scheme counts too.
  const Case cases[] = {
      {"our own form", "", "POST", "Host: blog.test:8080\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"typed or bookmarked", "", "POST", "Host: blog.test\r\nSec-Fetch-Site: none\r\n", true},
      {"a sibling subdomain", "", "POST", "Host: blog.test\r\nSec-Fetch-Site: same-site\r\n",
       false},
      {"another site", "", "POST", "Host: blog.test\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site decides over Origin", "", "POST",
       "Host: blog.test\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://blog.test\r\n", false},
      {"Origin of the Host", "", "POST",
       "Host: Blog.Test:8080\r\nOrigin: http://blog.test:8080\r\n", true},
      {"Origin with the default port left out", "", "POST",
       "Host: blog.test:443\r\nOrigin: https://blog.test\r\n", true},
      {"Origin of another port", "", "POST", "Host: blog.test:8080\r\nOrigin: http://blog.test\r\n",
       false},
      {"Origin of a sibling", "", "POST", "Host: blog.test\r\nOrigin: http://evil.blog.test\r\n",
       false},
      {"Origin null", "", "POST", "Host: blog.test\r\nOrigin: null\r\n", false},
      {"no Host to compare with", "", "POST", "Origin: http://blog.test\r\n", false},
      {"no browser headers at all", "", "POST", "Host: blog.test\r\n", true},
      {"SITE_URL's origin", "https://blog.example", "POST",
       "Host: 10.0.0.5:8080\r\nOrigin: https://blog.example\r\n", true},
      {"SITE_URL with its default port", "https://blog.example:443", "POST",
       "Host: 10.0.0.5\r\nOrigin: https://blog.example\r\n", true},
      {"SITE_URL set: the Host does not count", "https://blog.example", "POST",
       "Host: blog.test\r\nOrigin: http://blog.test\r\n", false},
      {"SITE_URL set: another scheme", "https://blog.example", "POST",
       "Host: blog.example\r\nOrigin: http://blog.example\r\n", false},
      {"any other writing method", "", "DELETE", "Host: blog.test\r\nOrigin: http://evil.test\r\n",
       false},
      {"GET is no write", "", "GET", "Host: blog.test\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"HEAD is no write", "", "HEAD", "Host: blog.test\r\nOrigin: http://evil.test\r\n", true},
      {"OPTIONS is no write", "", "OPTIONS", "Host: blog.test\r\nOrigin: http://evil.test\r\n",
       true},
  };
  // The site is fixed when the middleware is built, so each case needs its own application.
  for (const auto& tc : cases) {
    const auto app = AdminApp(tc.site);
    EXPECT_EQ(StatusOf(*app, tc.method, "/admin/login", tc.headers),
              tc.allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden")
        << tc.name;
  }
}

TEST(SecurityHeaders, EachKindOfAnswerGetsItsOwn) {
  http::App app;
  // Registered ahead of the routes so that it wraps them: it sets its headers after the handler
  // returns and can see a policy the handler chose.
  app.Use(server::NewSecurityHeaders());
  const http::Handler ok = [](http::Ctx& c) -> errors::Result<> {
    c.SendString("ok");
    return {};
  };
  app.Get("/", ok);
  app.Get("/admin/tag", ok);
  app.Get("/metrics", [](http::Ctx& c) -> errors::Result<> {
    c.SetHeader("Content-Security-Policy", "default-src 'self'; script-src 'nonce-x'");
    c.SendString("figures");
    return {};
  });
  app.Get("/admin/article/preview", [](http::Ctx& c) -> errors::Result<> {
    c.SetHeader("Content-Security-Policy", server::FramedPagePolicy());
    c.SendString("the article as published");
    return {};
  });
  const std::string admin = "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'";
  const std::string pub =
      "Content-Security-Policy: frame-ancestors 'none'; base-uri 'self'; object-src 'none'; "
      "form-action 'self'";
  // The public policy, framed by our own pages and in a sandbox of its own.
  const std::string framed =
      "Content-Security-Policy: frame-ancestors 'self'; base-uri 'self'; object-src 'none'; "
      "form-action 'self'; sandbox allow-scripts";
  struct Case {
    std::string path, csp;
    bool noStore;
  };
  // The first path segment picks the policy, letter case aside: "/ADMIN/Tag/" gives "ADMIN" and
  // counts as admin, while "/administrator" gives "administrator" and stays public. "/admin/nope"
  // has no route, yet its error answer must carry the admin headers.
  const Case cases[] = {
      {"/", pub, false},
      {"/article/missing", pub, false},  // an error page is an answer too
      {"/admin/tag", admin, true},
      {"/ADMIN/Tag/", admin, true},
      {"/admin/nope", admin, true},
      {"/metrics", "Content-Security-Policy: default-src 'self'; script-src 'nonce-x'", true},
      {"/administrator", pub, false},
      {"/admin/article/preview", framed, true},
  };
  for (const auto& tc : cases) {
    const std::string out = app.Exchange("GET " + tc.path + " HTTP/1.1\r\n\r\n");
    // The extra 2 keeps the CRLF that ends the last header line; the searches below want a CRLF on
    // both sides, so that they match whole lines, the last one included.
    const std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << tc.path;
    EXPECT_NE(head.find("\r\nReferrer-Policy: strict-origin-when-cross-origin\r\n"),
              std::string::npos)
        << tc.path;
    EXPECT_NE(head.find("\r\n" + tc.csp + "\r\n"), std::string::npos) << tc.path << "\n" << head;
    // Comparing with noStore also fails a public answer that gains no-store.
    EXPECT_EQ(head.find("\r\nCache-Control: no-store\r\n") != std::string::npos, tc.noStore)
        << tc.path;
  }
}

}  // namespace
