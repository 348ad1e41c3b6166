/*
 * Exercises Sign and Parse at a fixed moment, so no result depends on the real clock. Claims and
 * Exp assemble JSON text, Signed gives any header and claims a correct MAC, and WithSegment alters
 * a finished token without signing it again. Choosing between the last two decides which check in
 * Parse a case reaches: bad claims must be properly signed, or the signature check would refuse
 * them first.
 */
#include "platform/jwt/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base64/base64.h"

namespace {

using std::chrono::sys_seconds;

constexpr std::string_view kKey = "test-secret";
// Claims below are written relative to this second; a few literals, such as 1700000060, spell out
// the same moment plus or minus an offset.
constexpr long long kNow = 1'700'000'000;
const sys_seconds now{std::chrono::seconds(kNow)};

// Takes bare members, without the braces, so that several can be joined with commas first.
std::string Claims(std::string_view members) { return "{" + std::string(members) + "}"; }
std::string Exp(long long t) { return "\"exp\":" + std::to_string(t); }

std::string Signed(std::string_view claims, std::string_view header = jwt::kHeaderHS256,
                   std::string_view key = kKey) {
  // EXPECT is used because ASSERT can't appear in a function that returns a value. If signing
  // fails, the caller gets an empty string, which Parse refuses as malformed.
  auto t = jwt::Sign(claims, key, header);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// Replaces segment i (0..2) of a compact token.
std::string WithSegment(const std::string& token, int i, std::string_view segment) {
  // Expects a token with both dots in place. The old signature stays when segment 0 or 1 is
  // replaced, so such a token no longer matches its MAC.
  const auto d1 = token.find('.');
  const auto d2 = token.find('.', d1 + 1);
  std::string parts[3] = {token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1),
                          token.substr(d2 + 1)};
  parts[i] = std::string(segment);
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// Pins the default header, the unpadded encoding and the MAC all at once, since a change in any of
// them alters the text.
TEST(Sign, MatchesAKnownTokenByteForByte) {
  const auto token = jwt::Sign(R"({"sub":"1234567890","name":"John Doe","iat":1516239022})",
                               "your-256-bit-secret");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
            "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
}

TEST(Sign, EmptyKeyFails) {
  const auto token = jwt::Sign(Claims(Exp(kNow + 60)), "");
  ASSERT_FALSE(token);
  EXPECT_TRUE(errors::Is(token.error(), jwt::ErrEmptyKey));
}

// Covers each JSON kind that ToValue converts. The integers are read back with AsFloat because all
// numbers arrive as doubles.
TEST(Parse, DecodesClaimsAsValues) {
  const auto token = Signed(
      R"({"exp":1700000060,"name":"admin","f":1.5,"b":true,"n":null,"l":[1,"x"],"o":{"k":2}})");
  const auto parsed = jwt::Parse(token, kKey, now);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const auto& c = parsed->claims;
  ASSERT_NE(c.at("exp").AsFloat(), nullptr);
  EXPECT_EQ(*c.at("exp").AsFloat(), 1700000060.0);
  EXPECT_EQ(*c.at("name").AsString(), "admin");
  EXPECT_EQ(*c.at("f").AsFloat(), 1.5);
  EXPECT_EQ(*c.at("b").AsBool(), true);
  EXPECT_TRUE(c.at("n").IsNull());
  ASSERT_NE(c.at("l").AsList(), nullptr);
  EXPECT_EQ(*c.at("l").AsList()->at(0).AsFloat(), 1.0);
  EXPECT_EQ(*c.at("o").Find("k")->AsFloat(), 2.0);
  EXPECT_EQ(*parsed->header.at("typ").AsString(), "JWT");
}

TEST(Parse, TimeClaimsAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::string claims;
  };
  // These are the edge values that must still pass: "exp" has to lie after now, while "nbf" and
  // "iat" may equal it. The first case shows that no time claim is mandatory.
  const Case cases[] = {
      {"no time claims", Claims(R"("name":"a")")},
      {"exp one second ahead", Claims(Exp(kNow + 1))},
      {"nbf now", Claims("\"nbf\":" + std::to_string(kNow))},
      {"iat now", Claims("\"iat\":" + std::to_string(kNow))},
      {"all three", Claims(Exp(kNow + 60) + ",\"nbf\":" + std::to_string(kNow - 5) +
                           ",\"iat\":" + std::to_string(kNow - 5))},
  };
  for (const auto& c : cases) {
    const auto parsed = jwt::Parse(Signed(c.claims), kKey, now);
    EXPECT_TRUE(parsed) << c.name << ": " << (parsed ? "" : parsed.error().Message());
  }
}

TEST(Parse, RefusesForgedAndBrokenTokens) {
  const std::string good = Signed(Claims(Exp(kNow + 60) + R"(,"name":"admin")"));
  const std::string good_claims =
      good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string signature = good.substr(good.rfind('.') + 1);
  // The last signature character carries two unused bits: flipping one spells the same bytes.
  std::string respelled = signature;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A 32-byte MAC takes 43 characters, or 258 bits, which leaves two bits over in the last one.
  // Flipping the lowest bit of that character's alphabet index changes the spelling but not the
  // decoded bytes.
  respelled.back() = kAlphabet[kAlphabet.find(respelled.back()) ^ 1];
  ASSERT_NE(respelled, signature);

  struct Case {
    const char* name;
    std::string token;
    errors::Error want;
  };
  // The expected error shows where Parse stops. A signature cut to 40 characters still decodes, to
  // 30 bytes, so it fails as a wrong signature, while the respelled one fails in decoding. Broken
  // headers are reported as malformed although their MAC no longer matches either, because the
  // header is read first. An "exp" of 1699999999.5 shows that fractions count.
  const Case cases[] = {
      {"alg none, no signature",
       WithSegment(Signed(Claims(Exp(kNow + 60)), R"({"alg":"none","typ":"JWT"})"), 2, ""),
       jwt::ErrAlgorithm},
      {"alg none, signed", Signed(Claims(Exp(kNow + 60)), R"({"alg":"none","typ":"JWT"})"),
       jwt::ErrAlgorithm},
      {"HS512", Signed(Claims(Exp(kNow + 60)), R"({"alg":"HS512","typ":"JWT"})"),
       jwt::ErrAlgorithm},
      {"RS256", Signed(Claims(Exp(kNow + 60)), R"({"alg":"RS256","typ":"JWT"})"),
       jwt::ErrAlgorithm},
      {"alg in lower case", Signed(Claims(Exp(kNow + 60)), R"({"alg":"hs256"})"),
       jwt::ErrAlgorithm},
      {"alg missing", Signed(Claims(Exp(kNow + 60)), R"({"typ":"JWT"})"), jwt::ErrAlgorithm},
      {"alg not a string", Signed(Claims(Exp(kNow + 60)), R"({"alg":256})"), jwt::ErrAlgorithm},
      {"another key", Signed(Claims(Exp(kNow + 60)), jwt::kHeaderHS256, "other-secret"),
       jwt::ErrSignature},
      {"claims changed after signing",
       WithSegment(good, 1, base64::EncodeURL(Claims(Exp(kNow + 60) + R"(,"name":"root")"))),
       jwt::ErrSignature},
      {"signature removed", WithSegment(good, 2, ""), jwt::ErrSignature},
      {"signature truncated", WithSegment(good, 2, signature.substr(0, 40)), jwt::ErrSignature},
      {"signature respelled", WithSegment(good, 2, respelled), jwt::ErrMalformed},
      {"exp now", Signed(Claims(Exp(kNow))), jwt::ErrExpired},
      {"exp past", Signed(Claims(Exp(kNow - 3600))), jwt::ErrExpired},
      {"exp fraction before now", Signed(Claims("\"exp\":1699999999.5")), jwt::ErrExpired},
      {"nbf in the future", Signed(Claims(Exp(kNow + 60) + ",\"nbf\":" + std::to_string(kNow + 1))),
       jwt::ErrNotYetValid},
      {"iat in the future", Signed(Claims(Exp(kNow + 60) + ",\"iat\":" + std::to_string(kNow + 1))),
       jwt::ErrIssuedInFuture},
      {"exp not a number", Signed(Claims(R"("exp":"tomorrow")")), jwt::ErrMalformed},
      {"two segments", good.substr(0, good.rfind('.')), jwt::ErrMalformed},
      {"four segments", good + ".x", jwt::ErrMalformed},
      {"empty", "", jwt::ErrMalformed},
      {"padding", WithSegment(good, 0, base64::EncodeURL(jwt::kHeaderHS256) + "="),
       jwt::ErrMalformed},
      {"base64 with + and /", WithSegment(good, 0, "ab+/"), jwt::ErrMalformed},
      {"signature with padding", WithSegment(good, 2, signature + "="), jwt::ErrMalformed},
      {"impossible length", WithSegment(good, 0, "abcde"), jwt::ErrMalformed},
      {"header not JSON", WithSegment(good, 0, base64::EncodeURL("{\"alg\":")), jwt::ErrMalformed},
      {"header a JSON array", WithSegment(good, 0, base64::EncodeURL(R"(["HS256"])")),
       jwt::ErrMalformed},
      {"claims not JSON, signed", Signed("not json"), jwt::ErrMalformed},
      {"claims a JSON string, signed", Signed(R"("exp")"), jwt::ErrMalformed},
      {"claims nested too deep, signed",
       Signed(R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}"), jwt::ErrMalformed},
      {"claims invalid UTF-8, signed", Signed("{\"name\":\"\xff\"}"), jwt::ErrMalformed},
      {"oversized",
       Signed(Claims(Exp(kNow + 60) + ",\"pad\":\"" + std::string(jwt::kMaxTokenSize, 'x') + "\"")),
       jwt::ErrTooLarge},
  };
  // The unaltered token has to pass, otherwise the refusals below that are derived from it would
  // prove nothing.
  ASSERT_TRUE(jwt::Parse(good, kKey, now)) << good_claims;
  for (const auto& c : cases) {
    const auto parsed = jwt::Parse(c.token, kKey, now);
    // Stops the test here if a token is accepted, because the next line reads error(), which a
    // successful result doesn't have.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(errors::Is(parsed.error(), c.want))
        << c.name << ": got " << parsed.error().Message() << ", want " << c.want.Message();
  }
}

// Tries substitutions and a deletion at every position, so the header, both dots, the claims and
// the signature are all covered. Only refusal is checked, since the error depends on which part
// was hit.
TEST(Parse, EveryOneCharacterChangeIsRefused) {
  const std::string good = Signed(Claims(Exp(kNow + 60) + R"(,"name":"admin")"));
  ASSERT_TRUE(jwt::Parse(good, kKey, now));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The length is given explicitly so that the final NUL is among the 17 characters tried; built
    // from the bare literal, the view would end before it.
    for (const char c : std::string_view("AaBbQgw09-_.=+/ \0", 17)) {
      // Writing the same character back would leave the token valid.
      if (good[i] == c) continue;
      std::string forged = good;
      forged[i] = c;
      EXPECT_FALSE(jwt::Parse(forged, kKey, now)) << "position " << i << " as '" << c << "'";
    }
    std::string shorter = good;
    shorter.erase(i, 1);
    EXPECT_FALSE(jwt::Parse(shorter, kKey, now)) << "without position " << i;
  }
}

TEST(Parse, EmptyKeyRejectsEveryToken) {
  // The token carries a valid signature under the real key, so the empty key passed to Parse is
  // the only reason for refusal.
  const auto parsed = jwt::Parse(Signed(Claims(Exp(kNow + 60))), "", now);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(errors::Is(parsed.error(), jwt::ErrEmptyKey));
}

}  // namespace
