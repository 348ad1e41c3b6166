/*
 * Hashes and checks passwords with bcrypt and issues the JWTs of the admin area. Both password
 * methods refuse overlong input and NUL bytes first, then go through Hash, which runs Bcrypt on
 * the pool made in the constructor. A bcrypt failure comes back as an empty string inside a
 * successful result, so callers must test the length as well as the error. Tokens take the key and
 * lifetime from config_ and the time from clock_ at the moment of the call.
 */
#include "internal/services/auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/ascii/ascii.h"

namespace auth {

namespace {

constexpr std::size_t kMaxPasswordBytes = 72;
constexpr int kCost = 10;
constexpr std::size_t kSaltBytes = 16;
// 7 characters of "$2a$10$", 22 of salt and 31 of digest.
constexpr std::size_t kHashSize = 60;

// getrandom may deliver less than asked or be interrupted by a signal, so the loop goes on from
// done: after 10 of 16 bytes it asks for 6 more at offset 10.
errors::Result<> FillRandom(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::New(std::string("random source: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool IsBcryptChar(char c) { return ascii::IsAlnum(c) || c == '.' || c == '/'; }

// "$2a$NN$" + 53 characters of bcrypt's alphabet, cost 04 to 31. Versions 2b and 2y are the same
// algorithm and are accepted too.
bool IsWellFormedHash(std::string_view hash) {
  // Must come first: the fixed indexes and substr(7) below rely on this length.
  if (hash.size() != kHashSize) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  // "12" gives 1 * 10 + 2 = 12; "39" passes the digit test above but is refused here.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (const char c : hash.substr(7)) {
    if (!IsBcryptChar(c)) return false;
  }
  return true;
}

// bcrypt of password under setting (a salt setting or a whole hash), or empty on failure.
std::string Bcrypt(const std::string& password, const std::string& setting) {
  // crypt_data is ~32 KiB: too big for the small stacks of request threads.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libxcrypt's failure strings start with '*', which no real hash does.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

// bcrypt takes tens of milliseconds of a processor: a request runs it on these threads, so that
// sign-ins never hold up an I/O thread nor take more than this many processors.
constexpr std::size_t kHashingThreads = 2;

}  // namespace

Service::Service(std::shared_ptr<const Config> config, Clock clock)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      hashing_(std::make_shared<fiber::BlockingPool>(kHashingThreads)) {}

errors::Result<std::string> Service::Hash(const std::string& password,
                                          const std::string& setting) const {
  // The lambda borrows password and setting, so both must stay alive until Offload is done with
  // it.
  return fiber::Offload(*hashing_,
                        [&]() -> errors::Result<std::string> { return Bcrypt(password, setting); });
}

errors::Result<std::string> Service::GeneratePasswordHash(std::string_view password) const {
  // Counts bytes, not characters. bcrypt ignores what follows byte 72, so longer passwords sharing
  // their first 72 bytes would be interchangeable.
  if (password.size() > kMaxPasswordBytes) {
    return std::unexpected(errors::New("bcrypt: password length exceeds 72 bytes"));
  }
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(errors::New("bcrypt: password contains a NUL byte"));
  }
  std::array<char, kSaltBytes> salt{};
  if (auto r = FillRandom(salt); !r) return std::unexpected(r.error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2a$", kCost, salt.data(), static_cast<int>(salt.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return std::unexpected(errors::New(std::string("bcrypt: ") + std::strerror(errno)));
  }
  auto hash = Hash(std::string(password), setting.data());
  if (!hash) return hash;
  if (hash->size() != kHashSize) return std::unexpected(errors::New("bcrypt: hashing failed"));
  return hash;
}

bool Service::IsCorrectPassword(std::string_view password, std::string_view hash) const {
  if (!IsWellFormedHash(hash)) return false;
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    return false;
  }
  // With a whole hash as the setting, bcrypt takes version, cost and salt from its first 29
  // characters, so the right password reproduces the hash exactly.
  const auto got = Hash(std::string(password), std::string(hash));
  // The size test keeps the comparison from reading 60 bytes out of the empty string of a failed
  // Bcrypt.
  return got && got->size() == hash.size() &&
         CRYPTO_memcmp(got->data(), hash.data(), hash.size()) == 0;
}

errors::Result<std::string> Service::GenerateToken(const models::User& user) const {
  const std::string key = config_->JWTSecretKey();
  if (key.empty()) return std::unexpected(errors::New("empty JWT secret key"));
  // Rounds down: 10:00:00.700 plus one hour expires at 11:00:00.
  const auto expires = std::chrono::floor<std::chrono::seconds>(
      clock_() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(config_->JWTLifeTime()));
  nlohmann::ordered_json claims;
  claims["exp"] = expires.time_since_epoch().count();
  claims["name"] = user.Username;
  // With the replace handler, invalid UTF-8 in the name becomes U+FFFD; the default handler would
  // throw.
  return jwt::Sign(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), key);
}

Claims Service::GetClaims(const http::Ctx& c) const {
  const auto* token = c.Local<jwt::Token>(kUserLocal);
  if (token == nullptr) throw std::logic_error("auth: no verified token for this request");
  return token->claims;
}

}  // namespace auth
