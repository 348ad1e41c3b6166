#include "internal/server/protect.h"

#include <string_view>

#include "platform/ascii/ascii.h"
#include "platform/http/status.h"
#include "platform/weburl/weburl.h"

namespace server {

namespace {

constexpr std::string_view kAdminPolicy = "default-src 'self'; frame-ancestors 'none'";
constexpr std::string_view kPublicPolicy =
    "frame-ancestors 'none'; base-uri 'self'; object-src 'none'; form-action 'self'";
// The public one but for its first and last directives.
constexpr std::string_view kFramedPolicy =
    "frame-ancestors 'self'; base-uri 'self'; object-src 'none'; form-action 'self'; "
    "sandbox allow-scripts";

// The first segment of path, as the router matches it: letter case aside.
bool Under(std::string_view path, std::string_view segment) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  return ascii::EqualFold(first, segment);
}

// "scheme://host" for an origin written with its scheme's default port, so that an origin with
// and without ":443" is one.
std::string WithoutDefaultPort(std::string origin) {
  if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  if (origin.starts_with("http://") && origin.ends_with(":80")) origin.resize(origin.size() - 3);
  return origin;
}

// Whether Origin names this site: SITE_URL's origin when set, else the Host of the request.
bool OwnOrigin(const http::Ctx& c, std::string_view origin, const std::string& site) {
  auto parsed = weburl::ParseOrigin(origin);  // "null" and other opaque origins fail here
  if (!parsed) return false;
  const std::string mine = WithoutDefaultPort(*parsed);
  if (!site.empty()) return mine == site;
  const std::string_view authority = std::string_view(mine).substr(mine.find("://") + 3);
  std::string host = ascii::ToLower(c.Header("Host"));
  const bool https = mine.starts_with("https://");
  if (host.ends_with(https ? ":443" : ":80")) host.resize(host.rfind(':'));
  return !host.empty() && authority == host;
}

}  // namespace

http::Handler NewSameOriginWrites(std::string siteURL) {
  std::string site = siteURL.empty() ? std::string() : WithoutDefaultPort(std::move(siteURL));
  return [site = std::move(site)](http::Ctx& c) -> errors::Result<> {
    const std::string_view method = c.Method();
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return c.Next();
    const std::string_view fetchSite = c.Header("Sec-Fetch-Site");
    const std::string_view origin = c.Header("Origin");
    const bool refused = !fetchSite.empty() ? fetchSite != "same-origin" && fetchSite != "none"
                                            : !origin.empty() && !OwnOrigin(c, origin, site);
    if (refused) return std::unexpected(http::NewError(403, "cross-site request refused"));
    return c.Next();
  };
}

http::Handler NewSecurityHeaders() {
  return [](http::Ctx& c) -> errors::Result<> {
    auto r = c.Next();
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    const std::string_view path = c.Path();
    if (Under(path, "admin") || Under(path, "metrics")) {
      if (c.ResponseHeader("Content-Security-Policy").empty()) {
        c.SetHeader("Content-Security-Policy", kAdminPolicy);
      }
      c.SetHeader("Cache-Control", "no-store");
    } else {
      c.SetHeader("Content-Security-Policy", kPublicPolicy);
    }
    return r;
  };
}

std::string_view FramedPagePolicy() { return kFramedPolicy; }

}  // namespace server
