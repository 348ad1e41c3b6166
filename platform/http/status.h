// Status errors: error values that carry an HTTP status code. A handler returns one to make the
// error handler answer with that status; errors::CodeOf finds the code through any wraps, and
// every error without a code counts as 500.
//
//   return std::unexpected(http::NewError(404));   // "Not Found", code 404
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace http {

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

// A status error whose text is the standard reason phrase of code.
errors::Error NewError(int code);

// A status error with a text of its own.
errors::Error NewError(int code, std::string message);

// The status an error stands for: its code when it carries one, else 500.
int StatusOf(const errors::Error& err);

}  // namespace http
