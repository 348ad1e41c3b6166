/*
 * Tests password hashing, password checks and token handling of auth::Service against real
 * libxcrypt and the real jwt code; only the settings, and in one test the clock, are faked. Hashes
 * made by the service are checked by the service, while CryptHash supplies ones with costs and
 * versions the service does not produce itself. Tokens are examined both as raw text, through
 * Split, and through jwt::Parse with an explicit current time. Tests that change the settings do
 * so through the FakeConfig they share with the service.
 */
#include "internal/services/auth/auth.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base64/base64.h"
#include "platform/jwt/jwt.h"

namespace {

using namespace std::chrono_literals;

models::User User(std::string name) {
  models::User u;
  u.Username = std::move(name);
  return u;
}

// The fields are public and the service holds the same object by shared_ptr, so a test can change
// a setting after the service is built and the next call sees it.
class FakeConfig : public auth::Config {
 public:
  std::chrono::nanoseconds JWTLifeTime() const override { return lifetime; }
  std::string JWTSecretKey() const override { return key; }

  std::chrono::nanoseconds lifetime = 1h;
  std::string key = "secret-key";
};

// config must be declared before service, which is initialised from it; gtest builds a new pair
// for each test.
class AuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  auth::Service service{config};
};

// A hash made by libxcrypt directly, with the given prefix and cost.
std::string CryptHash(const char* prefix, int cost, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null salt, libxcrypt draws the random bytes itself. A failure gives an empty string,
  // which callers notice by its length.
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  return out == nullptr ? "" : out;
}

TEST_F(AuthTest, HashesByByteLength) {
  std::string cyrillic;
  // 40 letters of 2 bytes are 80 bytes: under the limit if characters were counted, over it in
  // bytes.
  for (int i = 0; i < 40; ++i) cyrillic += "я";  // 80 bytes
  struct Case {
    const char* name;
    std::string password;
    const char* error;  // nullptr: hashes and then verifies
  };
  const Case cases[] = {
      {"72 bytes", std::string(72, 'a'), nullptr},
      {"73 bytes", std::string(73, 'a'), "bcrypt: password length exceeds 72 bytes"},
      {"40 two-byte characters", cyrillic, "bcrypt: password length exceeds 72 bytes"},
      {"empty", "", nullptr},
      {"multibyte within 72", "пароль", nullptr},
      {"NUL byte", std::string("abc\0xyz", 7), "bcrypt: password contains a NUL byte"},
  };
  // "$2a$10$" and 53 characters of bcrypt's alphabet.
  const auto well_formed = [](const std::string& h) {
    // 7 + 53 = 60 characters; the alphabet search starts at index 7 because '$' is not part of the
    // alphabet.
    return h.size() == 60 && h.starts_with("$2a$10$") &&
           h.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                               7) == std::string::npos;
  };
  for (const auto& c : cases) {
    const auto hash = service.GeneratePasswordHash(c.password);
    if (c.error != nullptr) {
      ASSERT_FALSE(hash) << c.name;
      EXPECT_EQ(hash.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(hash) << c.name << ": " << hash.error().Message();
    EXPECT_TRUE(well_formed(*hash)) << c.name << ": " << *hash;
    // The round trip shows that the accepted edge cases, 72 bytes and the empty password, can also
    // be used to sign in.
    EXPECT_TRUE(service.IsCorrectPassword(c.password, *hash)) << c.name;
  }
}

// Both wrong passwords agree with the right one on the first 71 bytes, so a hash that dropped byte
// 72 would accept them.
TEST_F(AuthTest, EveryByteUpToTheLimitCounts) {
  const std::string p72(72, 'a');
  const auto hash = service.GeneratePasswordHash(p72);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(service.IsCorrectPassword(std::string(71, 'a'), *hash));
  EXPECT_FALSE(service.IsCorrectPassword(std::string(71, 'a') + "b", *hash));
}

TEST_F(AuthTest, SamePasswordTwiceGivesTwoHashesThatBothCheck) {
  const auto a = service.GeneratePasswordHash("correct horse");
  const auto b = service.GeneratePasswordHash("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Indexes 7 to 28 hold the salt. Comparing them alone shows that the salt itself changed, not
  // just the digest.
  EXPECT_NE(a->substr(7, 22), b->substr(7, 22));  // fresh salt
  EXPECT_TRUE(service.IsCorrectPassword("correct horse", *a));
  EXPECT_TRUE(service.IsCorrectPassword("correct horse", *b));
}

TEST_F(AuthTest, ChecksHashesOfOtherCostsAndVersions) {
  // None of these costs is the service's own 10, so a check passes only if cost and version are
  // taken from the stored hash. Cost 12 means 2^12 rounds, four times the work of cost 10.
  for (const auto& hash : {CryptHash("$2a$", 12, "secret"), CryptHash("$2b$", 4, "secret"),
                           CryptHash("$2y$", 5, "secret")}) {
    ASSERT_EQ(hash.size(), 60u);
    EXPECT_TRUE(service.IsCorrectPassword("secret", hash)) << hash;
    EXPECT_FALSE(service.IsCorrectPassword("Secret", hash)) << hash;
  }
}

TEST_F(AuthTest, EveryProblemChecksFalse) {
  const std::string hash = *service.GeneratePasswordHash("secret");
  // Changes one character of a valid hash and keeps its length, so a refusal comes from that
  // position: 2 is the version letter, 40 lies in the digest.
  auto with = [&](std::size_t pos, char c) {
    std::string h = hash;
    h[pos] = c;
    return h;
  };
  struct Case {
    const char* name;
    std::string password;
    std::string hash;
  };
  // Most malformed hashes are built to be 60 characters long, so that the length test alone cannot
  // refuse them: "$2a$32" is 6 characters plus the 54 left from index 6, and "$6$saltsalt$" is 12
  // plus 48. In the NUL case a C string would end after "secret" and match the hash, so it must be
  // refused before bcrypt.
  const Case cases[] = {
      {"wrong password", "secreT", hash},
      {"arguments swapped", hash, "secret"},
      {"empty hash", "secret", ""},
      {"58 bytes", "secret", hash.substr(0, 58)},
      {"59 bytes", "secret", hash.substr(0, 59)},
      {"trailing byte", "secret", hash + "a"},
      {"not bcrypt", "secret", "$6$saltsalt$" + std::string(48, 'a')},
      {"unknown version", "secret", with(2, 'c')},
      {"cost out of range", "secret", "$2a$32" + hash.substr(6)},
      {"cost too low", "secret", "$2a$03" + hash.substr(6)},
      {"cost not digits", "secret", "$2a$1x" + hash.substr(6)},
      {"character outside the alphabet", "secret", with(40, '!')},
      {"NUL after the password", std::string("secret\0xyz", 10), hash},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(service.IsCorrectPassword(c.password, c.hash)) << c.name;
  }
}

TEST(DummyHash, IsAWellFormedCostTenHash) {
  // A malformed dummy would be refused before bcrypt runs, and the timing would tell again.
  const std::string dummy(auth::kDummyPasswordHash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn("guess", dummy.c_str(), data.get(), sizeof(crypt_data));
  ASSERT_NE(out, nullptr);
  // The first 29 characters are version, cost and salt, which bcrypt copies from the setting to
  // its output; finding them there proves that the dummy was accepted and hashed.
  EXPECT_EQ(std::string(out).substr(0, 29), dummy.substr(0, 29));
  EXPECT_EQ(dummy.substr(0, 7), "$2a$10$");
  EXPECT_FALSE(auth::Service(std::make_shared<FakeConfig>()).IsCorrectPassword("", dummy));
}

struct Segments {
  std::string header, claims, signature;
};
// Cuts at the two dots and decodes the first two parts; the signature stays encoded. For "a.b.c",
// d1 is 1 and d2 is 3, so the middle is one character from index 2. A part that does not decode
// becomes "?", which fails the exact comparisons.
Segments Split(const std::string& token) {
  const auto d1 = token.find('.');
  const auto d2 = token.find('.', d1 + 1);
  return {base64::DecodeURL(token.substr(0, d1)).value_or("?"),
          base64::DecodeURL(token.substr(d1 + 1, d2 - d1 - 1)).value_or("?"), token.substr(d2 + 1)};
}

TEST(GenerateToken, ExactSegmentsAndExpiryWithoutTheFraction) {
  auto config = std::make_shared<FakeConfig>();
  // 2023-11-14T10:00:00.700Z
  const auto issued = std::chrono::system_clock::time_point(1699956000s + 700ms);
  const auth::Service service(config, [&] { return issued; });
  models::User user = User("admin");
  // ID and Password are filled in so that the exact match on the claims below would fail if either
  // reached the token.
  user.ID = 7;
  user.Password = "hash-not-in-token";

  const auto token = service.GenerateToken(user);
  ASSERT_TRUE(token) << token.error().Message();
  const auto s = Split(*token);
  EXPECT_EQ(s.header, R"({"alg":"HS256","typ":"JWT"})");
  // 1699956000.7 + 3600 is 1699959600.7, cut to whole seconds.
  EXPECT_EQ(s.claims, R"({"exp":1699959600,"name":"admin"})");

  const auto parsed =
      jwt::Parse(*token, "secret-key", std::chrono::floor<std::chrono::seconds>(issued));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_THAT(*parsed->claims.at("name").AsString(), "admin");
  // At the very second of exp the token is already refused.
  EXPECT_FALSE(jwt::Parse(*token, "secret-key", std::chrono::sys_seconds(1699959600s)));
}

TEST(GenerateToken, EscapesTheNameAsJson) {
  const auth::Service service(std::make_shared<FakeConfig>());
  const auto token = service.GenerateToken(User("a\"b\\ё"));
  ASSERT_TRUE(token);
  const auto parsed =
      jwt::Parse(*token, "secret-key",
                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->claims.at("name").AsString(), "a\"b\\ё");
}

TEST(GenerateToken, ReadsTheKeyOnEveryCallSoAChangedKeyInvalidatesOldTokens) {
  auto config = std::make_shared<FakeConfig>();
  const auth::Service service(config);
  // The same time, well within the one-hour lifetime, is used for both parses, so expiry cannot be
  // why the old token fails.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto old_token = service.GenerateToken(User("admin"));
  ASSERT_TRUE(old_token);
  config->key = "rotated-key";
  const auto new_token = service.GenerateToken(User("admin"));
  ASSERT_TRUE(new_token);
  EXPECT_TRUE(jwt::Parse(*new_token, "rotated-key", now));
  const auto old_parsed = jwt::Parse(*old_token, "rotated-key", now);
  ASSERT_FALSE(old_parsed);
  EXPECT_TRUE(errors::Is(old_parsed.error(), jwt::ErrSignature));
}

TEST(GenerateToken, EmptySecretKeyFails) {
  auto config = std::make_shared<FakeConfig>();
  config->key = "";
  const auto token = auth::Service(config).GenerateToken(User("admin"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "empty JWT secret key");
}

TEST(GetClaims, ReadsTheVerifiedTokenOfTheRequest) {
  const auth::Service service(std::make_shared<FakeConfig>());
  http::Ctx c;
  EXPECT_THROW((void)service.GetClaims(c), std::logic_error);
  // A value of another type under the same key counts as no token.
  c.SetLocal(auth::kUserLocal, std::string("not a token"));
  EXPECT_THROW((void)service.GetClaims(c), std::logic_error);

  const auto token = service.GenerateToken(User("admin"));
  ASSERT_TRUE(token);
  auto parsed =
      jwt::Parse(*token, "secret-key",
                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ASSERT_TRUE(parsed);
  c.SetLocal(auth::kUserLocal, std::move(*parsed));
  const auth::Claims claims = service.GetClaims(c);
  EXPECT_EQ(*claims.at("name").AsString(), "admin");
  EXPECT_NE(claims.at("exp").AsFloat(), nullptr);
}

}  // namespace
