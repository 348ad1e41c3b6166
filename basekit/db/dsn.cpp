/*
 * Splits a connection string into ConnParams from the outside in. ParseDSN cuts at the last slash,
 * takes credentials and address from the left part, then the database name and parameters from the
 * right. ParseAddress and ParseParams fill the same ConnParams, and the first error ends the
 * parse, so a caller gets a complete result or none.
 */
#include "basekit/db/dsn.h"

#include <charconv>

namespace basekit::db {

namespace {
errors::Error Invalid(const std::string& why) { return errors::New("invalid DSN: " + why); }

errors::Result<> ParseAddress(std::string_view addr, ConnParams& out) {
  // "[v6]:port", "host:port" or "host".
  std::string_view host = addr;
  std::string_view port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected(Invalid("bad address"));
    // For "[::1]:5" the bracket closes at index 4, so the host is the three characters "::1" and
    // rest is ":5".
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(Invalid("bad address"));
      port = rest.substr(1);
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  // An empty port, as in "h:", keeps the default 3306.
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops quietly at the first non-digit, so "33x" is caught only by comparing p with
    // the end. The range check must precede the cast, which would turn 65536 into 0.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return std::unexpected(Invalid("bad port"));
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  return {};
}

errors::Result<> ParseParams(std::string_view params, ConnParams& out) {
  while (!params.empty()) {
    const auto amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would read the last parameter
    // forever.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return std::unexpected(Invalid("bad parameter"));
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = kv.substr(eq + 1);
    if (key == "parseTime") {
      if (value != "true" && value != "false") {
        return std::unexpected(Invalid("parseTime must be true or false"));
      }
      out.parseTime = value == "true";
    } else {
      return std::unexpected(Invalid("unknown parameter " + std::string(key)));
    }
  }
  return {};
}
}  // namespace

errors::Result<ConnParams> ParseDSN(std::string_view dsn) {
  ConnParams out;
  const auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos)
    return std::unexpected(Invalid("missing the slash before the database name"));

  const std::string_view left = dsn.substr(0, slash);
  std::string_view address_part = left;
  if (const auto at = left.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = left.substr(0, at);
    const auto colon = cred.find(':');
    out.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
    address_part = left.substr(at + 1);
  }
  if (!address_part.empty()) {
    const auto open = address_part.find('(');
    std::string_view net = address_part.substr(0, open);
    if (net != "tcp") return std::unexpected(Invalid("only tcp connections are supported"));
    if (open != std::string_view::npos) {
      if (!address_part.ends_with(')')) return std::unexpected(Invalid("unclosed address"));
      // The 2 stands for both parentheses: "tcp(h:1)" has size 8 and open 3, which leaves the 3
      // characters "h:1".
      auto ok = ParseAddress(address_part.substr(open + 1, address_part.size() - open - 2), out);
      if (!ok) return std::unexpected(ok.error());
    } else {
      out.host = "127.0.0.1";
    }
  } else {
    out.host = "127.0.0.1";
  }

  std::string_view right = dsn.substr(slash + 1);
  const auto q = right.find('?');
  out.dbname = std::string(right.substr(0, q));
  if (q != std::string_view::npos) {
    auto ok = ParseParams(right.substr(q + 1), out);
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace basekit::db
