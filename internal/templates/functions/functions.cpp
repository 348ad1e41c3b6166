/*
 * Helpers that templates call for time, trusted markup, joined text, asset addresses and language
 * links. Version and Asset return closures that capture sp by reference and ask it for the
 * configuration on each call; the others work from their arguments, the clock or the i18n
 * registry.
 */
#include "internal/templates/functions/functions.h"

#include <chrono>

#include "internal/services/i18n/i18n.h"

namespace functions {

value::Time Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

value::Html NoEscape(std::string_view s) { return value::Html{std::string(s)}; }

std::string Concat(std::span<const std::string_view> parts) {
  // Adding up the sizes first lets the single reserve cover all the appends.
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

bool GridSep(std::int64_t i, std::int64_t n) { return (i + 1) % 3 == 0 && i + 1 != n; }

std::function<std::string()> Version(const ServiceProvider& sp) {
  return [&sp] { return std::to_string(sp.ConfigService().StaticVersion()); };
}

std::function<std::string(std::string_view)> Asset(const ServiceProvider& sp) {
  return [&sp](std::string_view url) {
    const config::Service& cfg = sp.ConfigService();
    // Browsers read "//host" and "/\host" as another host, and an address with "?" or "#" cannot
    // simply take "?v=" at its end.
    const bool local = url.starts_with('/') && !url.starts_with("//") &&
                       url.find_first_of("?#\\") == std::string_view::npos;
    if (cfg.StaticMaxAge().count() <= 0 || !local) return std::string(url);
    return std::string(url) + "?v=" + std::to_string(cfg.StaticVersion());
  };
}

std::string Trans(std::string_view lang, std::string_view key) { return i18n::T(lang, key); }

std::string Link(std::string_view lang, std::string_view path) {
  const i18n::Language def = i18n::DefaultLanguage();
  if (lang == def) return std::string(path);
  std::string out = "/";
  out.append(lang);
  // The root adds nothing, so "en" with "/" gives "/en" and not "/en/"; an empty path gives "/en"
  // too.
  if (path != "/") out.append(path);
  return out;
}

}  // namespace functions
