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

// The key of a public page's cache entry: kind ("article" or "tag"), language code and URL,
// joined with nothing between them.
inline std::string CacheKey(std::string_view kind, std::string_view lang, std::string_view url) {
  std::string key;
  key.reserve(kind.size() + lang.size() + url.size());
  key.append(kind).append(lang).append(url);
  return key;
}

}  // namespace admin
