// The admin area's account handlers: sign-in, sign-out and password change. Each takes the
// services it needs through the narrow interfaces below, shares them with the request handler it
// returns, and returns it. They run
// behind the token check of the "/admin" group, except sign-in, which runs behind the rate
// limiter instead.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/models/models.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"
#include "platform/http/ctx.h"
#include "platform/value/value.h"

namespace admin {

class AuthService {
 public:
  virtual ~AuthService() = default;
  [[nodiscard]] virtual errors::Result<std::string> GeneratePasswordHash(
      std::string_view password) const = 0;
  [[nodiscard]] virtual errors::Result<std::string> GenerateToken(
      const models::User& user) const = 0;
  [[nodiscard]] virtual value::Map GetClaims(const http::Ctx& c) const = 0;
  [[nodiscard]] virtual bool IsCorrectPassword(std::string_view password,
                                               std::string_view hash) const = 0;
};

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  [[nodiscard]] virtual std::string JWTCookie() const = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds JWTLifeTime() const = 0;
  // Whether the site is served over https, so its cookies go out with Secure.
  [[nodiscard]] virtual bool SecureCookies() const = 0;
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  [[nodiscard]] virtual errors::Result<models::User> Get(const ctx::Context& c,
                                                         const std::string& username) const = 0;
  [[nodiscard]] virtual errors::Result<std::uint64_t> Add(
      const ctx::Context& c, const std::string& username,
      const std::string& passwordHash) const = 0;
  [[nodiscard]] virtual errors::Result<> UpdatePassword(const ctx::Context& c, std::uint64_t id,
                                                        const std::string& passwordHash) const = 0;
};

// Any method: shows "admin/login"; a POST with the right name and password sets the token
// cookie and redirects to "/admin". A wrong name or password shows the page again with
// "hasErrors" true, and takes as long either way.
http::Handler LoginHandler(std::shared_ptr<const UserRepository> users,
                           std::shared_ptr<const AuthService> auth,
                           std::shared_ptr<const ConfigService> config);

// Any method: clears the token cookie and redirects to "/admin/login".
http::Handler LogoutHandler(std::shared_ptr<const ConfigService> config);

// Any method: shows "admin/user_change_password"; a POST with the right old password and a
// valid new one stores the new hash and redirects to "/admin" with a fresh token cookie: tokens
// issued before the change no longer pass (TokenStandsForUser), so the author stays signed in
// on this one only.
http::Handler ChangePassword(std::shared_ptr<const AuthService> auth,
                             std::shared_ptr<const UserRepository> users,
                             std::shared_ptr<const ConfigService> config);

// Sets the token cookie of a fresh token for user, expiring with it; a failure is logged.
errors::Result<> SetTokenCookie(http::Ctx& c, const AuthService& auth, const ConfigService& config,
                                const models::User& user);

// Whether verified claims still stand for their user, read with one indexed lookup: false when
// the "name" claim names no user, or when the token was issued ("exp" minus lifetime) before
// that user's last password change (a token of the change's own second counts as after it). A
// failed read is logged and returned, so it ends in the error page and never in a pass.
errors::Result<bool> TokenStandsForUser(const http::Ctx& c, const UserRepository& users,
                                        const value::Map& claims,
                                        std::chrono::nanoseconds lifetime);

}  // namespace admin
