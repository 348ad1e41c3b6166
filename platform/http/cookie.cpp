/*
 * Turns a Cookie into the text of one Set-Cookie header. FormatSetCookie passes every text field
 * through IsToken or IsSafe before it writes a byte, so a refused cookie yields an error and no
 * partial header. Attributes left empty or unset are skipped.
 */
#include "platform/http/cookie.h"

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/date.h"

namespace http {
namespace {

// RFC 7230 token characters.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// No control bytes (CR, LF, NUL, ...) and no ";" that would start another attribute.
bool IsSafe(std::string_view s) {
  for (const char ch : s) {
    // As unsigned, byte 0xE9 is 233 and passes; where char is signed it would be -23, fall below
    // 0x20 and be refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || ch == ';') return false;
  }
  return true;
}

}  // namespace

errors::Result<std::string> FormatSetCookie(const Cookie& c) {
  if (!IsToken(c.name)) return std::unexpected(errors::New("cookie: invalid name"));
  if (!IsSafe(c.value)) return std::unexpected(errors::New("cookie: invalid value"));
  if (!IsSafe(c.path) || !IsSafe(c.domain) || !IsSafe(c.same_site)) {
    return std::unexpected(errors::New("cookie: invalid attribute"));
  }
  std::string out;
  out.reserve(c.name.size() + c.value.size() + 80);
  out += c.name;
  out += '=';
  out += c.value;
  // Tests whether a duration is set, not its size, so zero seconds still sends max-age=0.
  if (c.max_age) {
    out += "; max-age=";
    out += std::to_string(c.max_age->count());
  }
  if (c.expires) {
    out += "; expires=";
    // Rounds down to whole seconds for the date format, so 19:05:09.000700 is sent as 19:05:09.
    out += FormatHTTPDate(std::chrono::floor<std::chrono::seconds>(*c.expires));
  }
  if (!c.domain.empty()) {
    out += "; domain=";
    out += c.domain;
  }
  if (!c.path.empty()) {
    out += "; path=";
    out += c.path;
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; secure";
  if (!c.same_site.empty()) {
    out += "; SameSite=";
    out += c.same_site;
  }
  return out;
}

}  // namespace http
