// Compact JSON Web Tokens signed with HMAC-SHA256 (JWS "HS256"), and nothing else.
//
//   auto token = jwt::Sign(R"({"exp":1700000000,"name":"admin"})", key);
//   auto parsed = jwt::Parse(*token, key, std::chrono::sys_seconds{...});
//   parsed->claims.at("name")   // value::Value holding "admin"
//
// Sign writes the header and claims exactly as given, so their member order is the caller's.
// Parse accepts only tokens whose header names "HS256" and whose signature verifies; the
// signature is compared in constant time. Claims come back as a map: JSON numbers as doubles,
// strings as strings, booleans, null, arrays as lists and objects as maps. The time claims
// "exp", "nbf" and "iat" are tested against the given moment without leeway: now must be
// before "exp", and neither "nbf" nor "iat" may lie after now.
//
// An empty key signs nothing and verifies nothing: with it anyone could forge a token.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace jwt {

// The header this library writes.
inline constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Tokens longer than this are refused before any decoding.
inline constexpr std::size_t kMaxTokenSize = 8192;

// Known failures, recognised with errors::Is.
extern const errors::Error ErrEmptyKey;
extern const errors::Error ErrTooLarge;
extern const errors::Error ErrMalformed;
extern const errors::Error ErrAlgorithm;
extern const errors::Error ErrSignature;
extern const errors::Error ErrExpired;
extern const errors::Error ErrNotYetValid;
extern const errors::Error ErrIssuedInFuture;

// A token whose signature verified.
struct Token {
  value::Map header;
  value::Map claims;
};

// The compact token for claims_json under header_json, signed with key. Both JSON texts are
// taken as given (their bytes are what is signed).
errors::Result<std::string> Sign(std::string_view claims_json, std::string_view key,
                                 std::string_view header_json = kHeaderHS256);

// Verifies token with key and tests its time claims at now.
errors::Result<Token> Parse(std::string_view token, std::string_view key,
                            std::chrono::sys_seconds now);

}  // namespace jwt
