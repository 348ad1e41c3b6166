#include "basekit/logger/logger.h"
#include "internal/helpers/i18n/i18n.h"
#include "internal/helpers/request/request.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/forms.h"
#include "internal/services/i18n/i18n.h"
#include "platform/validator/validator.h"

namespace admin {

namespace logger = basekit::logger;

http::Handler ChangePassword(const AuthService& auth, const UserRepository& users) {
  return [&auth, &users](http::Ctx& c) -> http::Result {
    validator::Validator v;
    auto translator = helpers::i18n::GetDefaultTranslator(v);
    if (!translator) {
      logger::Error(c.Context(), translator.error().Message());
      return std::unexpected(translator.error());
    }
    // Admin paths carry no language segment.
    const std::string lang = i18n::LanguageFromContext(c);
    models::ChangePasswordForm form;
    helpers::i18n::ErrorsMap errs;

    if (c.Method() == "POST") {
      if (auto r = c.BindForm(form); !r) {
        logger::Info(c.Context(), r.error().Message());
        return r;
      }
      errs = helpers::i18n::FormatValidateErrors(request::Validate(v, form), *translator);
      if (errs.empty()) {
        const value::Map claims = auth.GetClaims(c);
        const auto name = claims.find("name");
        if (name == claims.end() || name->second.AsString() == nullptr) {
          const auto err = errors::New("access token without a user name");
          logger::Error(c.Context(), err.Message());
          return std::unexpected(err);
        }
        auto user = users.Get(c.Context(), *name->second.AsString());
        if (!user) {
          logger::Error(c.Context(), user.error().Message());
          return std::unexpected(user.error());
        }
        if (auth.IsCorrectPassword(form.OldPassword, user->Password)) {
          auto hash = auth.GeneratePasswordHash(form.NewPassword);
          if (!hash) {
            logger::Error(c.Context(), hash.error().Message());
            return std::unexpected(hash.error());
          }
          if (auto r = users.UpdatePassword(c.Context(), user->ID, *hash); !r) {
            logger::Error(c.Context(), r.error().Message());
            return r;
          }
          return c.Redirect("/admin");
        }
        errs["ChangePasswordForm.OldPassword"] = i18n::T(lang, "admin_incorrect_old_password");
      }
    }

    value::Map errorsData;
    for (auto& [k, m] : errs) errorsData.emplace(k, std::move(m));
    return c.Render("admin/user_change_password",
                    {{"form", ChangePasswordFormValue(form)},
                     {"errors", std::move(errorsData)},
                     {"section", "change_password"},
                     {"title", i18n::T(lang, "admin_change_password_title")}},
                    "admin/_layout");
  };
}

}  // namespace admin
