/*
 * Checks and normalises the URLs given as site origin or contact, and escapes text for a path.
 * Both parsers cut the scheme first, then take the authority up to the first "/", "?" or "#" and
 * have its port and host checked. An origin is rebuilt from its checked parts, while a contact URL
 * is returned as it came. Refusals carry a message about what the text must be.
 */
#include "platform/weburl/weburl.h"

#include <charconv>

#include "platform/ascii/ascii.h"

namespace weburl {

namespace {

std::unexpected<errors::Error> Bad(std::string_view why) {
  return std::unexpected(errors::New(std::string(why)));
}

// "http://" or "https://" in any letter case; the rest after it, or false.
bool CutScheme(std::string_view& text, std::string& scheme) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  // scheme is overwritten even when the function then returns false, while text is shortened only
  // on success.
  scheme = ascii::ToLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  text.remove_prefix(sep + 3);
  return true;
}

// A host name of letters, digits, "-" and "." (no empty label), or a bracketed IPv6 address.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(ascii::IsAlnum(c) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : host) {
    if (!(ascii::IsAlnum(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

// host[:port]; the port, when present, in 1..65535.
bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  // The last colon starts a port unless a "]" follows it. In "[::1]" it lies inside the brackets,
  // so the whole text is the host; in "[::1]:8443" it comes after them and 8443 is the port.
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80a" parses as 80 and is
    // refused only because end falls short. A number too large for unsigned is caught through ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return false;
    }
    host = authority.substr(0, colon);
  }
  return ValidHost(host);
}

}  // namespace

errors::Result<std::string> ParseOrigin(std::string_view text) {
  constexpr std::string_view kWant =
      "must be an absolute http or https URL of the site's root, such as https://blog.example";
  std::string scheme;
  if (!CutScheme(text, scheme)) return Bad(kWant);
  const std::size_t end = text.find_first_of("/?#");
  const std::string_view authority = text.substr(0, end);
  // With no delimiter end is npos, and substr(npos) would throw, hence the separate empty case.
  const std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
  if (authority.find('@') != std::string_view::npos || !ValidAuthority(authority)) {
    return Bad(kWant);
  }
  if (!rest.empty() && rest != "/") {
    return Bad("must name the site's root: no path, query or fragment");
  }
  return scheme + "://" + ascii::ToLower(authority);
}

errors::Result<std::string> ParseContact(std::string_view text) {
  std::string_view rest = text;
  std::string scheme;
  // Works on a copy, so that text still holds the scheme for the check and the return below.
  if (CutScheme(rest, scheme)) {
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    for (char c : text) {
      // The whole URL is checked here, path and query included, since ValidAuthority sees only the
      // authority. The cast keeps bytes from 0x80 up from comparing as negative and being refused.
      if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>') {
        return Bad("must be a mail address or an http or https URL");
      }
    }
    if (authority.find('@') == std::string_view::npos && ValidAuthority(authority)) {
      return std::string(text);
    }
    return Bad("must be a mail address or an http or https URL");
  }
  std::string_view address = text;
  if (address.size() >= 7 && ascii::ToLower(address.substr(0, 7)) == "mailto:")
    address.remove_prefix(7);
  const std::size_t at = address.find('@');
  // Requires exactly one "@" with something before it, and a dot in the host, so
  // "author@localhost" is refused. The npos test must come before substr(at + 1), as npos + 1
  // wraps to 0.
  if (at == 0 || at == std::string_view::npos || at != address.rfind('@') ||
      !ValidHost(address.substr(at + 1)) ||
      address.substr(at + 1).find('.') == std::string_view::npos) {
    return Bad("must be a mail address or an http or https URL");
  }
  for (char c : address.substr(0, at)) {
    if (!(ascii::IsAlnum(c) ||
          std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos)) {
      return Bad("must be a mail address or an http or https URL");
    }
  }
  return "mailto:" + std::string(address);
}

std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: 0xD1 gives the digits D
    // and 1.
    const auto c = static_cast<unsigned char>(ch);
    if (ascii::IsAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace weburl
