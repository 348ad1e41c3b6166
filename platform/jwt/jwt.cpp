/*
 * Builds and verifies three-part tokens whose last part is an HMAC-SHA256 over the encoded text of
 * the first two. Sign encodes, joins and appends the MAC. Parse runs its checks in a fixed order:
 * key, size, dots, header and algorithm, signature, and only then the claims and their times. An
 * error about the claims therefore means that the signature had already matched. Failures travel
 * as errors::Result, mostly holding one of the constants below so that callers can tell them
 * apart.
 */
#include "platform/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/base64/base64.h"

namespace jwt {

const errors::Error ErrEmptyKey = errors::New("jwt: empty key");
const errors::Error ErrTooLarge = errors::New("jwt: token too large");
const errors::Error ErrMalformed = errors::New("jwt: malformed token");
const errors::Error ErrAlgorithm = errors::New("jwt: signing method not allowed");
const errors::Error ErrSignature = errors::New("jwt: signature is invalid");
const errors::Error ErrExpired = errors::New("jwt: token is expired");
const errors::Error ErrNotYetValid = errors::New("jwt: token is not valid yet");
const errors::Error ErrIssuedInFuture = errors::New("jwt: token used before issued");

namespace {

// Claims are flat in practice; the limit keeps the conversion's recursion shallow.
constexpr int kMaxDepth = 16;

using Digest = std::array<unsigned char, 32>;

errors::Result<Digest> HmacSha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  const unsigned char* r =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  // HMAC returns null on failure. The length test makes sure that the whole array was filled, so
  // no zero bytes left over from the initialiser can end up in a MAC.
  if (r == nullptr || len != out.size()) return std::unexpected(errors::New("jwt: hmac failed"));
  return out;
}

// Recurses once per nesting level, with the outermost object at depth 0. A container at depth 16
// still converts, but an element inside it is at depth 17 and makes the whole conversion fail.
errors::Result<value::Value> ToValue(const nlohmann::json& j, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ErrMalformed);
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return value::Value();
    case nlohmann::json::value_t::boolean:
      return value::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers become doubles too, so those beyond 2^53 may be rounded.
      return value::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return value::Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      value::List list;
      for (const auto& item : j) {
        auto v = ToValue(item, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return value::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      value::Map map;
      for (const auto& [k, item] : j.items()) {
        auto v = ToValue(item, depth + 1);
        if (!v) return v;
        map.insert_or_assign(k, std::move(*v));
      }
      return value::Value(std::move(map));
    }
    default:
      return std::unexpected(ErrMalformed);
  }
}

// A segment's bytes; a segment is unpadded base64url with one encoding per value.
errors::Result<std::string> DecodeSegment(std::string_view segment) {
  auto bytes = base64::DecodeURL(segment);
  // Whatever the decoder reports, callers see ErrMalformed.
  if (!bytes) return std::unexpected(ErrMalformed);
  return std::move(*bytes);
}

// A segment decoded and read as a JSON object.
errors::Result<value::Map> DecodeObject(std::string_view segment) {
  auto bytes = DecodeSegment(segment);
  if (!bytes) return std::unexpected(bytes.error());
  // With exceptions off, a failed parse yields a discarded value, for which is_object() is false.
  // The one test below thus covers both broken JSON and JSON of another type.
  const auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::unexpected(ErrMalformed);
  auto v = ToValue(j, 0);
  if (!v) return std::unexpected(v.error());
  return *v->AsMap();
}

// The time claim name as a number of seconds, absent when the claim is absent.
errors::Result<std::optional<double>> TimeClaim(const value::Map& claims, std::string_view name) {
  // The result has three outcomes, so callers test twice: first for an error (the claim is present
  // but not a number), then for an empty optional (no such claim, hence nothing to check).
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  const double* d = it->second.AsFloat();
  if (d == nullptr) return std::unexpected(ErrMalformed);
  return *d;
}

}  // namespace

errors::Result<std::string> Sign(std::string_view claims_json, std::string_view key,
                                 std::string_view header_json) {
  if (key.empty()) return std::unexpected(ErrEmptyKey);
  std::string token = base64::EncodeURL(header_json);
  token += '.';
  token += base64::EncodeURL(claims_json);
  // The MAC covers the encoded header, the first dot and the encoded claims, so it has to be taken
  // before the second dot is added.
  auto mac = HmacSha256(key, token);
  if (!mac) return std::unexpected(mac.error());
  token += '.';
  token +=
      base64::EncodeURL(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

errors::Result<Token> Parse(std::string_view token, std::string_view key,
                            std::chrono::sys_seconds now) {
  if (key.empty()) return std::unexpected(ErrEmptyKey);
  if (token.size() > kMaxTokenSize) return std::unexpected(ErrTooLarge);
  // Exactly two dots are required; a missing or a third one is malformed.
  const auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::unexpected(ErrMalformed);
  const auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(ErrMalformed);
  }
  const std::string_view signing_input = token.substr(0, dot2);

  Token out;
  auto header = DecodeObject(token.substr(0, dot1));
  if (!header) return std::unexpected(header.error());
  out.header = std::move(*header);
  // The comparison is exact, so "hs256" is refused, as is an "alg" that is missing or not a
  // string.
  const auto alg = out.header.find("alg");
  if (alg == out.header.end() || alg->second.AsString() == nullptr ||
      *alg->second.AsString() != "HS256") {
    return std::unexpected(ErrAlgorithm);
  }

  auto signature = DecodeSegment(token.substr(dot2 + 1));
  if (!signature) return std::unexpected(signature.error());
  auto mac = HmacSha256(key, signing_input);
  if (!mac) return std::unexpected(mac.error());
  // The sizes must be compared first: CRYPTO_memcmp reads mac->size() bytes from both sides and
  // would run past the end of a shorter signature.
  if (signature->size() != mac->size() ||
      CRYPTO_memcmp(signature->data(), mac->data(), mac->size()) != 0) {
    return std::unexpected(ErrSignature);
  }

  auto claims = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return std::unexpected(claims.error());
  out.claims = std::move(*claims);

  const double t = static_cast<double>(now.time_since_epoch().count());
  auto exp = TimeClaim(out.claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  // A token expires at the very second it names: at 1700000000 an "exp" of 1700000000 is refused
  // and 1700000001 passes. "nbf" and "iat" below still pass when equal to now.
  if (*exp && !(t < **exp)) return std::unexpected(ErrExpired);
  auto nbf = TimeClaim(out.claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  if (*nbf && **nbf > t) return std::unexpected(ErrNotYetValid);
  auto iat = TimeClaim(out.claims, "iat");
  if (!iat) return std::unexpected(iat.error());
  if (*iat && **iat > t) return std::unexpected(ErrIssuedInFuture);
  return out;
}

}  // namespace jwt
