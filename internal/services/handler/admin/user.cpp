/*
 * Lets a signed-in admin change their own password. The posted form passes the validator's rules
 * and then CheckNewPassword; only when both find nothing is the user looked up by the name in the
 * access token and the old password compared. The new hash is stored, the token cookie is set
 * again and the answer redirects with a notice. Problems with the input lead back to the form,
 * while failures of the services end the request.
 */
#include "internal/helpers/errors/errors.h"
#include "internal/helpers/i18n/i18n.h"
#include "internal/helpers/request/request.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/forms.h"
#include "internal/services/handler/admin/notice.h"
#include "internal/services/handler/admin/pages.h"
#include "internal/services/i18n/i18n.h"
#include "platform/utf8/utf8.h"
#include "platform/validator/validator.h"

namespace admin {

namespace {

// Fewer code points than this make a new password too easy to guess; the hash takes 72 bytes.
constexpr std::size_t kMinPasswordLength = 10;

// A non-empty new password (an empty one has the required rule's message) must be long enough
// and, when the form sends a confirmation, the same as it.
void CheckNewPassword(http::Ctx& c, const models::ChangePasswordForm& form, const std::string& lang,
                      helpers::i18n::ErrorsMap& errs) {
  // Counts characters rather than bytes: "пароль" is 12 bytes but 6 code points and is refused,
  // while "пароль1234" has exactly 10 and passes.
  if (!form.NewPassword.empty() && utf8::CodePoints(form.NewPassword) < kMinPasswordLength) {
    errs["ChangePasswordForm.NewPassword"] = i18n::T(lang, "admin_err_password_short");
  }
  auto posted = c.FormData();
  const auto* confirm = posted ? (*posted)->Values("new_password_confirm") : nullptr;
  // If the field was sent more than once, the last value counts. A field that is present but empty
  // is compared as an empty string, so it does not match a typed password.
  if (confirm != nullptr && (confirm->empty() ? "" : confirm->back()) != form.NewPassword) {
    errs["ChangePasswordForm.NewPasswordConfirm"] = i18n::T(lang, "admin_err_password_mismatch");
  }
}

}  // namespace

http::Handler ChangePassword(std::shared_ptr<const AuthService> auth,
                             std::shared_ptr<const UserRepository> users,
                             std::shared_ptr<const ConfigService> config) {
  return [auth = std::move(auth), users = std::move(users),
          config = std::move(config)](http::Ctx& c) -> errors::Result<> {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;
    models::ChangePasswordForm form;

    if (c.Method() == "POST") {
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
      page->Check(form);
      // Must follow Check, which replaces the error map and would wipe these messages.
      CheckNewPassword(c, form, lang, page->errs);
      if (page->errs.empty()) {
        const value::Map claims = auth->GetClaims(c);
        // The account comes from the token and not from the form, so a posted field cannot choose
        // whose password changes.
        const auto name = claims.find("name");
        if (name == claims.end() || name->second.AsString() == nullptr) {
          return helpers::LoggedFailure(c, errors::New("access token without a user name"));
        }
        auto user = users->Get(c.Context(), *name->second.AsString());
        if (!user) return helpers::LoggedFailure(c, user.error());
        if (auth->IsCorrectPassword(form.OldPassword, user->Password)) {
          auto hash = auth->GeneratePasswordHash(form.NewPassword);
          if (!hash) return helpers::LoggedFailure(c, hash.error());
          if (auto r = users->UpdatePassword(c.Context(), user->ID, *hash); !r) {
            return helpers::LoggedFailure(c, r.error());
          }
          // Comes after the update, so no new cookie is set for a password that was not stored.
          if (auto r = SetTokenCookie(c, *auth, *config, *user); !r) return r;
          return RedirectWithNotice(c, "/admin", Notice::kPasswordChanged);
        }
        // Found only once the other checks have passed, so a wrong old password is not reported
        // beside a short new one. Control then falls through to the form below.
        page->errs["ChangePasswordForm.OldPassword"] =
            i18n::T(lang, "admin_incorrect_old_password");
      }
    }

    return Render(c, "admin/user_change_password",
                  {{"form", ChangePasswordFormValue(form)},
                   {"errors", ErrorsValue(page->errs)},
                   {"section", "change_password"},
                   {"title", i18n::T(lang, "admin_change_password_title")}});
  };
}

}  // namespace admin
