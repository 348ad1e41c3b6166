#include "basekit/logger/logger.h"
#include "internal/helpers/i18n/i18n.h"
#include "internal/helpers/request/request.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/forms.h"
#include "internal/services/handler/admin/notice.h"
#include "internal/services/i18n/i18n.h"
#include "platform/utf8/utf8.h"
#include "platform/validator/validator.h"

namespace admin {

namespace logger = basekit::logger;

namespace {

// Fewer code points than this make a new password too easy to guess; the hash takes 72 bytes.
constexpr std::size_t kMinPasswordLength = 10;

// A non-empty new password (an empty one has the required rule's message) must be long enough
// and, when the form sends a confirmation, the same as it.
void CheckNewPassword(http::Ctx& c, const models::ChangePasswordForm& form, const std::string& lang,
                      helpers::i18n::ErrorsMap& errs) {
  if (!form.NewPassword.empty() && utf8::CodePoints(form.NewPassword) < kMinPasswordLength) {
    errs["ChangePasswordForm.NewPassword"] = i18n::T(lang, "admin_err_password_short");
  }
  auto posted = c.FormData();
  const auto* confirm = posted ? (*posted)->Values("new_password_confirm") : nullptr;
  if (confirm != nullptr && (confirm->empty() ? "" : confirm->back()) != form.NewPassword) {
    errs["ChangePasswordForm.NewPasswordConfirm"] = i18n::T(lang, "admin_err_password_mismatch");
  }
}

}  // namespace

http::Handler ChangePassword(const AuthService& auth, const UserRepository& users,
                             const ConfigService& config) {
  return [&auth, &users, &config](http::Ctx& c) -> http::Result {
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
      CheckNewPassword(c, form, lang, errs);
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
          if (auto r = SetTokenCookie(c, auth, config, *user); !r) return r;
          return RedirectWithNotice(c, "/admin", Notice::kPasswordChanged);
        }
        errs["ChangePasswordForm.OldPassword"] = i18n::T(lang, "admin_incorrect_old_password");
      }
    }

    value::Map errorsData;
    for (auto& [k, m] : errs) errorsData.emplace(k, std::move(m));
    return Render(c, "admin/user_change_password",
                  {{"form", ChangePasswordFormValue(form)},
                   {"errors", std::move(errorsData)},
                   {"section", "change_password"},
                   {"title", i18n::T(lang, "admin_change_password_title")}});
  };
}

}  // namespace admin
