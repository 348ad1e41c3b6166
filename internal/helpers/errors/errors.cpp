/*
 * Both functions log the message before moving the error into the returned std::unexpected,
 * because after the move err no longer reliably holds its text.
 */
#include "internal/helpers/errors/errors.h"

#include <utility>

#include "basekit/logger/logger.h"

namespace helpers {

std::unexpected<errors::Error> LoggedFailure(const http::Ctx& c, errors::Error err) {
  basekit::logger::Error(c.Context(), err.Message());
  return std::unexpected(std::move(err));
}

std::unexpected<errors::Error> Refused(const http::Ctx& c, errors::Error err) {
  basekit::logger::Info(c.Context(), err.Message());
  return std::unexpected(std::move(err));
}

}  // namespace helpers
