// The one way a request handler fails: log the failure at ERROR with the request's context (its
// attributes go into the record), then return it for the error handler to answer.
//
//   auto list = articles->GetAll(c.Context());
//   if (!list) return helpers::LoggedFailure(c, list.error());
//
// Failures that are no fault of the program (a malformed form, a body over its cap) are the
// client's: Refused logs them at INFO instead, so they never raise an alert. A page that is not
// there is returned without either.
//
//   if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
#pragma once

#include <expected>

#include "platform/errors/errors.h"  // IWYU pragma: export
#include "platform/http/ctx.h"

namespace helpers {

// err, after logging its text at ERROR with c's context; converts to any errors::Result.
std::unexpected<errors::Error> LoggedFailure(const http::Ctx& c, errors::Error err);

// err, after logging its text at INFO with c's context; converts to any errors::Result.
std::unexpected<errors::Error> Refused(const http::Ctx& c, errors::Error err);

}  // namespace helpers
