// The functions that templates call, with the names they are registered under:
//   now, noescape, concat, gridsep, version, asset, trans, link.
// They keep no state; version and asset read the configuration, which never changes after
// start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/services/config/config.h"
#include "platform/value/value.h"

namespace functions {

// What version needs of the service provider.
class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;
  [[nodiscard]] virtual const config::Service& ConfigService() const = 0;
};

// The current point in time of the system clock.
value::Time Now();

// s marked as trusted HTML, written by templates without escaping.
value::Html NoEscape(std::string_view s);

// The parts joined in order with nothing between them.
std::string Concat(std::span<const std::string_view> parts);

// True after every third item of a list of n items except after the last one: i + 1 is a
// multiple of 3 and differs from n (i is the 0-based index of the item).
bool GridSep(std::int64_t i, std::int64_t n);

// A function giving StaticVersion of the configuration as a decimal number, read at each call.
// sp must outlive it.
std::function<std::string()> Version(const ServiceProvider& sp);

// A function giving the address of an image or other file stored with a page (an article's
// image): url with "?v=" and StaticVersion appended when versioned static URLs are kept long
// (StaticMaxAge above zero) and url is a path on this site with no query or fragment, so that
// browsers keep it as long as the stylesheet; url unchanged otherwise. sp must outlive it.
std::function<std::string(std::string_view)> Asset(const ServiceProvider& sp);

// The text for key in lang.
std::string Trans(std::string_view lang, std::string_view key);

// The address of path in lang: path itself in the default language, else "/" + lang + path
// ("/" + lang for the root "/").
std::string Link(std::string_view lang, std::string_view path);

}  // namespace functions
