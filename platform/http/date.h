// HTTP dates (IMF-fixdate, always GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

std::string FormatHTTPDate(std::chrono::sys_seconds t);

// Reads IMF-fixdate, the obsolete RFC 850 form and asctime's form; nullopt for anything else.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

}  // namespace http
