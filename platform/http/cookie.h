// Response cookies. The defaults are Path=/ and SameSite=Lax; Expires is written as an HTTP date
// in GMT. Names and values that could split the header (CR, LF, ";", other control bytes) are
// refused rather than sent.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/errors/errors.h"

namespace http {

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path = "/";
  std::string domain{};  // empty: not sent
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> expires{};
  std::optional<std::chrono::seconds> max_age{};
  bool secure = false;
  bool http_only = false;
  std::string same_site = "Lax";  // "Lax", "Strict", "None" or empty for none
};

// The value of a Set-Cookie header for c, or an error naming what was refused.
errors::Result<std::string> FormatSetCookie(const Cookie& c);

}  // namespace http
