#include "internal/server/error_handler.h"

#include "internal/services/i18n/i18n.h"

namespace server {

http::ErrorHandler getErrorHandler() {
  return [](http::Ctx& c, const errors::Error& err) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    // Only error statuses go out; a stray code outside them counts as an internal error.
    int status = http::StatusOf(err);
    if (status < 400 || status > 599) status = 500;
    const bool notFound = status == 404;
    const std::string title =
        i18n::T(lang, notFound ? "page_not_found_err_title" : "internal_err_title");
    const value::Map data{
        {"pageTitle", title},
        // A title of its own in the head, and no place in search results.
        {"headName", title},
        {"robots", "noindex"},
        {"code", notFound ? 404 : 500},
        {"text", i18n::T(lang, notFound ? "page_not_found_err_desc" : "internal_err_desc")},
        {"headTitle", i18n::T(lang, "head_title")},
        {"lang", lang},
    };
    c.Status(status);
    return c.Render("error", data, "_layout");
  };
}

}  // namespace server
