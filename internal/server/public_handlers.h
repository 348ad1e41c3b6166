// The public page routes: the article list, tag pages, article pages and the search page, in the
// default language and under "/en".
#pragma once

#include "internal/server/server.h"
#include "platform/http/app.h"

namespace server {

// Builds the three page handlers over the provider's cache and stores and registers their six
// routes, then the search page's two. The provider must outlive the application.
void initPublicHandlers(http::App& app, const ServiceProvider& provider);

}  // namespace server
