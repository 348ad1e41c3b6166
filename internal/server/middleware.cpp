/*
 * Reads the CORS settings into a checked configuration and builds two layers for the handler
 * chain. Setting entries are lowered, validated and stored either as exact origins or as a prefix
 * and suffix around a "*". The CORS handler lowers the request's origin and compares it with those
 * stored forms, so both sides must keep the same normal form. It answers preflights itself and
 * passes other requests on. The recovery layer turns exceptions from the chain into returned
 * errors.
 */
#include "internal/server/middleware.h"

#include <algorithm>
#include <exception>

#include "platform/ascii/ascii.h"

namespace server {

namespace {

constexpr std::string_view kDefaultMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";

// Lower case only: callers lower the text first, so a capital letter here means a missed step and
// is rejected.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The dot checks exclude empty labels, as in ".a", "a." and "a..b".
bool ValidHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  return std::ranges::all_of(host, IsHostChar) && host.find("..") == std::string_view::npos;
}

bool ValidPort(std::string_view port) {
  // Five digits at most, all checked below, keep std::stoi from throwing: the largest value it can
  // meet is 99999, which the range check then rejects.
  if (port.empty() || port.size() > 5) return false;
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(port)) <= 65535;
}

// "host[:port]" or "[v6]:port" of an origin, in lower case.
bool ValidAuthority(std::string_view a, bool wildcard) {
  std::string_view host = a;
  // An IPv6 literal holds colons of its own, so it is cut at the bracket before a port is looked
  // for.
  if (a.starts_with('[')) {
    if (wildcard) return false;
    const auto close = a.find(']');
    // A closing bracket at index 1 means "[]", with no address inside.
    if (close == std::string_view::npos || close == 1) return false;
    const auto inside = a.substr(1, close - 1);
    if (!std::ranges::all_of(inside, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        })) {
      return false;
    }
    const auto rest = a.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && ValidPort(rest.substr(1)));
  }
  // A second colon stays in the host part and fails there, since it is no host character: "a:1:2"
  // leaves "a:1".
  if (const auto colon = a.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(a.substr(colon + 1))) return false;
    host = a.substr(0, colon);
  }
  if (wildcard) {
    if (!host.starts_with("*.")) return false;
    // What follows "*." must be a host name by itself, so "*." alone fails as empty.
    host.remove_prefix(2);
  }
  return ValidHostName(host);
}

// The origin in its compared form ("scheme://authority"), or nullopt when entry is none.
std::optional<std::string> NormalizeOrigin(std::string_view entry, bool& wildcard) {
  // Owns the lowered text; the views below point into it, so it must live until the result is
  // built.
  const std::string e = ascii::ToLower(entry);
  std::string_view rest = e;
  std::string_view scheme;
  if (rest.starts_with("http://")) {
    scheme = "http://";
  } else if (rest.starts_with("https://")) {
    scheme = "https://";
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);  // "/" is the only path allowed
  // A "*" in another place, as in "*example.com", leaves this false and then fails as no host
  // character.
  wildcard = rest.starts_with("*.");
  // Anything that is no authority character (path, query, fragment, user info, blanks) fails.
  if (rest.find_first_of("/?#@ \t\\%") != std::string_view::npos) return std::nullopt;
  if (!ValidAuthority(rest, wildcard)) return std::nullopt;
  return std::string(scheme) + std::string(rest);
}

}  // namespace

errors::Result<CORSConfig> ParseCORS(std::string_view origins, std::string_view methods) {
  CORSConfig cfg;
  // Drops blanks anywhere, so " GET, POST" becomes "GET,POST". Letter case is kept.
  for (const char c : methods) {
    if (c != ' ' && c != '\t') cfg.methods += c;
  }
  if (cfg.methods.empty()) cfg.methods = kDefaultMethods;

  // "*" counts only when it is the whole setting; inside a list it is an entry without a scheme
  // and fails.
  if (ascii::TrimBlanks(origins).empty() || ascii::TrimBlanks(origins) == "*") {
    cfg.allowAll = true;
    return cfg;
  }
  std::size_t start = 0;
  // The "<=" lets a trailing comma produce a last, empty entry, which is then rejected. After the
  // final entry start is size + 1 and the loop ends.
  while (start <= origins.size()) {
    auto end = origins.find(',', start);
    if (end == std::string_view::npos) end = origins.size();
    const std::string_view entry = ascii::TrimBlanks(origins.substr(start, end - start));
    start = end + 1;
    bool wildcard = false;
    const auto origin = NormalizeOrigin(entry, wildcard);
    if (!origin) {
      return std::unexpected(
          errors::New("[CORS] Invalid origin format in configuration: " + std::string(entry)));
    }
    if (wildcard) {
      const auto star = origin->find('*');
      cfg.wildcards.push_back({origin->substr(0, star), origin->substr(star + 1)});
    } else {
      cfg.origins.push_back(*origin);
    }
  }
  return cfg;
}

errors::Result<CORSConfig> getCORSConfig(const config::Service& cfg) {
  return ParseCORS(cfg.CORSAllowOrigins(), cfg.CORSAllowMethods());
}

http::Handler NewCORS(CORSConfig cfg) {
  return [cfg = std::move(cfg)](http::Ctx& c) -> errors::Result<> {
    const std::string_view origin = c.Header("Origin");
    const std::string_view requestMethod = c.Header("Access-Control-Request-Method");
    const bool options = c.Method() == "OPTIONS";
    if (origin.empty()) {
      // The answer depends on Origin even when the request has none: without this, a cache could
      // hand an answer lacking the CORS headers to a cross-origin caller.
      if (!cfg.allowAll) c.AppendHeader("Vary", "Origin");
      return c.Next();
    }
    // OPTIONS without a requested method is no preflight, so it goes on to the rest of the chain.
    if (options && requestMethod.empty()) {
      c.AppendHeader("Vary", "Origin");
      return c.Next();
    }

    std::string allowed;
    if (cfg.allowAll) {
      allowed = "*";
    } else {
      const std::string o = ascii::ToLower(origin);
      if (std::ranges::find(cfg.origins, o) != cfg.origins.end()) {
        allowed = o;
      } else {
        for (const auto& w : cfg.wildcards) {
          if (o.size() <= w.prefix.size() + w.suffix.size() || !o.starts_with(w.prefix) ||
              !o.ends_with(w.suffix)) {
            continue;
          }
          const std::string_view middle = std::string_view(o).substr(
              w.prefix.size(), o.size() - w.prefix.size() - w.suffix.size());
          // Dots are allowed, so "a.b.example.com" matches "*.example.com"; a colon, slash or "@"
          // in the middle does not.
          if (std::ranges::all_of(middle, IsHostChar)) {
            allowed = o;
            break;
          }
        }
      }
    }
    const std::string_view requestHeaders = c.Header("Access-Control-Request-Headers");

    // A preflight ends here with 204 whether or not the origin is allowed. For a refused origin
    // the missing Access-Control-Allow-Origin is what makes the browser block the request.
    if (options) {
      c.AppendHeader("Vary", "Access-Control-Request-Method");
      c.AppendHeader("Vary", "Access-Control-Request-Headers");
      c.AppendHeader("Vary", "Origin");
      if (!allowed.empty()) c.SetHeader("Access-Control-Allow-Origin", allowed);
      c.SetHeader("Access-Control-Allow-Methods", cfg.methods);
      if (!requestHeaders.empty()) c.SetHeader("Access-Control-Allow-Headers", requestHeaders);
      c.Status(204);
      return {};
    }
    if (!cfg.allowAll) c.AppendHeader("Vary", "Origin");
    if (!allowed.empty()) c.SetHeader("Access-Control-Allow-Origin", allowed);
    if (!requestHeaders.empty()) c.SetHeader("Access-Control-Allow-Headers", requestHeaders);
    return c.Next();
  };
}

http::Handler NewRecover() {
  return [](http::Ctx& c) -> errors::Result<> {
    try {
      // Returned errors pass through unchanged; the catches only concern thrown ones.
      return c.Next();
    } catch (const errors::Error& err) {
      return std::unexpected(err);
    } catch (const std::exception& e) {
      return std::unexpected(errors::New(e.what()));
    } catch (...) {
      // A thrown value that is no std::exception, such as an int, offers no text to read, so a
      // fixed one is used.
      return std::unexpected(errors::New("unknown exception"));
    }
  };
}

}  // namespace server
