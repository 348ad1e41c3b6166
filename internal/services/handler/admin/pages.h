// Page data pieces shared by the article and tag handlers.
#pragma once

#include <string>

#include "basekit/logger/logger.h"
#include "internal/helpers/i18n/i18n.h"
#include "internal/models/models.h"
#include "platform/http/ctx.h"
#include "platform/value/value.h"

namespace admin {

value::Value ArticleFormValue(const models::ArticleForm& f);
value::Value TagFormValue(const models::TagForm& f);
value::Value ErrorsValue(const helpers::i18n::ErrorsMap& errs);

// Sets errs[key] to the message of an unsafe URL unless url is safe, empty (the required rule
// speaks then) or the URL stored before the edit (stored; empty on add), which is kept as it is.
void CheckSlug(std::string_view url, std::string_view stored, const std::string& key,
               const std::string& lang, helpers::i18n::ErrorsMap& errs);

// Logs err's text at error level and hands it back for returning.
errors::Error Logged(const http::Ctx& c, errors::Error err);

}  // namespace admin
