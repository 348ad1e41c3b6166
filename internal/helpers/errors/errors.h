// The one way a request handler fails: log the failure at ERROR with the request's context (its
// attributes go into the record), then return it for the error handler to answer.
//
//   auto list = articles->GetAll(c.Context());
//   if (!list) return helpers::LoggedFailure(c, list.error());
//
// Failures that are no fault of the program (a page that is not there, a malformed form) are
// returned without this: they are answered, not logged at ERROR.
#pragma once

#include <expected>

#include "platform/errors/errors.h"  // IWYU pragma: export
#include "platform/http/ctx.h"

namespace helpers {

// err, after logging its text at ERROR with c's context; converts to any errors::Result.
std::unexpected<errors::Error> LoggedFailure(const http::Ctx& c, errors::Error err);

}  // namespace helpers
