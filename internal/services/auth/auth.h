// Passwords and access tokens of the admin area.
//
// Passwords are stored as bcrypt hashes ($2a$, cost 10, 16 random salt bytes, 60 characters).
// Access tokens are HS256 JSON Web Tokens with the claims {"exp":<unix seconds>,"name":<user>},
// signed with the configured secret key.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/models/models.h"
#include "platform/errors/errors.h"
#include "platform/fiber/blocking.h"
#include "platform/http/ctx.h"
#include "platform/jwt/jwt.h"
#include "platform/value/value.h"

namespace auth {

// What the service reads from the settings; both are read again on every call.
class Config {
 public:
  virtual ~Config() = default;
  [[nodiscard]] virtual std::chrono::nanoseconds JWTLifeTime() const = 0;
  [[nodiscard]] virtual std::string JWTSecretKey() const = 0;
};

// The claims of a verified token.
using Claims = value::Map;

// The request local under which the token check stores the verified jwt::Token.
inline constexpr std::string_view kUserLocal = "user";

// A well-formed cost-10 hash that matches no password a user can send (its password is not
// kept). Checking a password against it when the user name is unknown makes a failed sign-in
// take the same time whether or not the name exists.
inline constexpr std::string_view kDummyPasswordHash =
    "$2a$10$GtWGkxH/TPCwAT0FB21l8.TP7pNvWpjRZqFJwpEqAi7HC/AFlYdYa";

class Service {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Service(
      std::shared_ptr<const Config> config,
      Clock clock = [] { return std::chrono::system_clock::now(); });

  // The bcrypt hash of password's bytes as given. Fails with "bcrypt: password length exceeds
  // 72 bytes" past 72 bytes, and for a password holding a NUL byte (bcrypt would silently hash
  // only what comes before it).
  [[nodiscard]] errors::Result<std::string> GeneratePasswordHash(std::string_view password) const;

  // True only when password matches hash, a well-formed bcrypt hash of any cost. Every problem
  // (malformed hash, NUL byte in password, mismatch, a request that may not wait) is false. The
  // comparison takes constant time. Both run bcrypt on a small pool of threads of their own.
  [[nodiscard]] bool IsCorrectPassword(std::string_view password, std::string_view hash) const;

  // A signed token for user, expiring at now + JWTLifeTime() in whole seconds. Fails with "empty
  // JWT secret key" when no key is configured.
  [[nodiscard]] errors::Result<std::string> GenerateToken(const models::User& user) const;

  // The claims of the token that the token check verified for this request. Calling it on a
  // request that did not pass the check is a programming fault: it throws std::logic_error.
  [[nodiscard]] Claims GetClaims(const http::Ctx& c) const;

 private:
  errors::Result<std::string> Hash(const std::string& password, const std::string& setting) const;

  std::shared_ptr<const Config> config_;
  Clock clock_;
  std::shared_ptr<fiber::BlockingPool> hashing_;
};

}  // namespace auth
