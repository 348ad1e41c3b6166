// The few URL forms the blog writes into pages, feeds and the sitemap.
//
//   auto base = weburl::ParseOrigin("https://Blog.Example/");   // "https://blog.example"
//   *base + "/article/" + weburl::EscapeSegment("таймеры");      // ".../article/%D1%82..."
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace weburl {

// An absolute http or https URL naming a site's root, as "scheme://host[:port]" with scheme and
// host in lower case and no trailing slash. Refuses anything else: other schemes, user info, a
// path other than "/", a query or fragment, an empty host or a port outside 1..65535.
errors::Result<std::string> ParseOrigin(std::string_view text);

// A contact address as a link: "mailto:" + address for a mail address (with or without the
// "mailto:" prefix), or an absolute http or https URL as given. Refuses anything else.
errors::Result<std::string> ParseContact(std::string_view text);

// text as one path segment: every byte but the unreserved ones (letters, digits, "-._~")
// percent-encoded in upper-case hex.
std::string EscapeSegment(std::string_view text);

}  // namespace weburl
