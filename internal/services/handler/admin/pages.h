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

// Logs err's text at error level and hands it back for returning.
errors::Error Logged(const http::Ctx& c, errors::Error err);

}  // namespace admin
