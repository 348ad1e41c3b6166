/*
 * Chooses a request's language; the registry is consulted only when the route names none.
 */
#include "internal/services/i18n/i18n.h"
#include "platform/http/ctx.h"

namespace i18n {

Language LanguageFromContext(const http::Ctx& c) {
  const std::string_view lang = c.Param("lang");
  if (!lang.empty()) return Language(lang);
  return DefaultLanguage();
}

}  // namespace i18n
