// The template engine of the application: every ".html" file below the template directory,
// with the functions now, noescape, concat, gridsep, version, asset, trans and link.
#pragma once

#include <memory>
#include <string>

#include "internal/server/server.h"
#include "platform/http/views.h"

namespace server {

// The engine over "./../../internal/templates", loaded once. A load failure is written to
// standard error as "failed to load views: " + its text; the templates read before it stay
// usable and start-up goes on. provider must outlive the engine.
std::shared_ptr<const http::Views> getViewsEngine(const ServiceProvider& provider);

// The same over another directory (tests).
std::shared_ptr<const http::Views> newViewsEngine(const ServiceProvider& provider,
                                                  const std::string& directory);

}  // namespace server
