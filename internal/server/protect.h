// Where a request comes from and what its answer may do in a browser: the check that refuses
// cross-site writes to the admin area, and the security headers of every answer.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/ctx.h"

namespace server {

// For a request under "/admin" whose method is not GET, HEAD or OPTIONS: 403 when the browser
// says it comes from another site (Sec-Fetch-Site present and neither "same-origin" nor
// "none"), or, without that header, when Origin is present and is not the site's own: the
// origin of siteURL when it is set, else an origin whose host and port are the request's Host.
// Requests without either header (not from a browser) pass.
http::Handler NewSameOriginWrites(std::string siteURL);

// Adds to every answer that passes through it: X-Content-Type-Options: nosniff and
// Referrer-Policy: strict-origin-when-cross-origin; on the admin area and the metrics page a
// Content-Security-Policy that allows our own scripts and styles only and no framing (a handler
// may set a stricter one of its own), and Cache-Control: no-store; on every other answer a
// Content-Security-Policy that forbids framing, <base>, plugins and foreign form targets but
// leaves an article's own scripts, styles and images alone.
http::Handler NewSecurityHeaders();

// The policy of a page the admin pages frame (the article preview): the public pages' policy with
// frame-ancestors 'self', sandboxed with scripts but without the site's origin, so that even
// opened on its own the author's scripts in it reach nothing of the admin area.
std::string_view FramedPagePolicy();

}  // namespace server
