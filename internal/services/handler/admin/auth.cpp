/*
 * Signs an admin in by name and password, keeps the sign-in as a token in a cookie, and clears it
 * on logout. A login post goes through form binding, validation, the user lookup and the password
 * check, and only then does SetTokenCookie issue a token. Login and logout build the cookie
 * through one helper, so its name and flags agree. TokenStandsForUser works on the claims of a
 * token: it looks the named user up again and compares the time of issue with the user's last
 * change.
 */
#include "internal/services/auth/auth.h"

#include <chrono>

#include "basekit/db/scan.h"
#include "internal/helpers/errors/errors.h"
#include "internal/helpers/request/request.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/forms.h"
#include "platform/validator/validator.h"

namespace admin {

namespace {

// Logout's cookie must carry the same name as login's, or the browser would keep the token beside
// it.
http::Cookie TokenCookie(const ConfigService& config, std::string value,
                         std::chrono::system_clock::time_point expires) {
  http::Cookie cookie;
  cookie.name = config.JWTCookie();
  cookie.value = std::move(value);
  cookie.expires = std::chrono::floor<std::chrono::microseconds>(expires);
  // Page scripts never need the token; keeping it from them keeps it from injected ones too.
  cookie.http_only = true;
  cookie.secure = config.SecureCookies();
  return cookie;
}

}  // namespace

http::Handler LoginHandler(std::shared_ptr<const UserRepository> users,
                           std::shared_ptr<const AuthService> auth,
                           std::shared_ptr<const ConfigService> config) {
  return [users = std::move(users), auth = std::move(auth),
          config = std::move(config)](http::Ctx& c) -> errors::Result<> {
    const validator::Validator v;
    models::LoginForm form;
    // Stays false for a plain page view. A post that reaches the render below has set it, so
    // invalid fields, an unknown name and a wrong password show the same page.
    bool hasErrors = false;

    if (c.Method() == "POST") {
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
      hasErrors = true;
      if (request::Validate(v, form).empty()) {
        auto user = users->Get(c.Context(), form.Username);
        if (!user) {
          // Only a missing row counts as a failed login; another store error ends the request as a
          // failure.
          if (!errors::Is(user.error(), basekit::db::ErrNoRows)) {
            return helpers::LoggedFailure(c, user.error());
          }
          // Spend the time a known name would cost, so the answer tells nothing about names.
          (void)auth->IsCorrectPassword(form.Password, auth::kDummyPasswordHash);
        } else if (auth->IsCorrectPassword(form.Password, user->Password)) {
          if (auto r = SetTokenCookie(c, *auth, *config, *user); !r) return r;
          return c.Redirect("/admin");
        }
      }
    }

    return c.Render("admin/login", {{"form", LoginFormValue(form)}, {"hasErrors", hasErrors}});
  };
}

errors::Result<> SetTokenCookie(http::Ctx& c, const AuthService& auth, const ConfigService& config,
                                const models::User& user) {
  auto token = auth.GenerateToken(user);
  if (!token) return helpers::LoggedFailure(c, token.error());
  // The cookie lasts as long as the configured token lifetime. The cast is needed because the
  // system clock may tick more coarsely than that lifetime is given.
  const auto expires =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(config.JWTLifeTime());
  if (auto r = c.SetCookie(TokenCookie(config, std::move(*token), expires)); !r) {
    return helpers::LoggedFailure(c, r.error());
  }
  return {};
}

// False means the token no longer counts: a claim is missing or mistyped, the user is gone, or the
// user changed after the issue. An error means only that the lookup failed.
errors::Result<bool> TokenStandsForUser(const http::Ctx& c, const UserRepository& users,
                                        const value::Map& claims,
                                        std::chrono::nanoseconds lifetime) {
  const auto name = claims.find("name");
  const auto exp = claims.find("exp");
  if (name == claims.end() || name->second.AsString() == nullptr || exp == claims.end() ||
      exp->second.AsFloat() == nullptr) {
    return false;
  }
  auto user = users.Get(c.Context(), *name->second.AsString());
  if (!user) {
    if (errors::Is(user.error(), basekit::db::ErrNoRows)) return false;
    return helpers::LoggedFailure(c, user.error());
  }
  // The change is stored to the second; a token issued within that second is the fresh one.
  const double issued = *exp->second.AsFloat() - std::chrono::duration<double>(lifetime).count();
  // A change at 1000.7 floors to 1000, so a token issued at 1000 passes (1000 > 999) and one
  // issued at 999 does not.
  const auto changed = std::chrono::floor<std::chrono::seconds>(user->UpdatedAt);
  return issued > static_cast<double>(changed.time_since_epoch().count()) - 1;
}

http::Handler LogoutHandler(std::shared_ptr<const ConfigService> config) {
  return [config = std::move(config)](http::Ctx& c) -> errors::Result<> {
    // An expiry in the past makes the browser discard the cookie at once.
    const auto expires = std::chrono::system_clock::now() - std::chrono::seconds(1);
    if (auto r = c.SetCookie(TokenCookie(*config, "", expires)); !r) {
      return helpers::LoggedFailure(c, r.error());
    }
    return c.Redirect("/admin/login");
  };
}

}  // namespace admin
