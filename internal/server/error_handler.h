// The application's error handler: every error that reaches the framework becomes the site's
// error page in the request's language.
#pragma once

#include "platform/http/app.h"

namespace server {

// Renders "error" inside "_layout" with the status of the error (its code, 500 when it has none)
// and the not-found texts for 404, the internal-error texts for everything else. A failing render
// is returned, so the framework answers a plain 500.
http::ErrorHandler getErrorHandler();

}  // namespace server
