// Prints the bcrypt hash ($2a$, cost 10) of the password read from standard input, for putting
// the author's row into the database. One trailing newline is not part of the password.
//
//   printf '%s' "$password" | hashpw
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/services/auth/auth.h"

namespace {
// Hashing reads no setting.
class NoSettings final : public auth::Config {
 public:
  std::chrono::nanoseconds JWTLifeTime() const override { return {}; }
  std::string JWTSecretKey() const override { return {}; }
};
}  // namespace

int main() {
  std::string password((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
  if (password.ends_with('\n')) password.pop_back();
  if (password.empty()) {
    std::fputs("hashpw: empty password\n", stderr);
    return 2;
  }
  const auth::Service service(std::make_shared<NoSettings>());
  auto hash = service.GeneratePasswordHash(password);
  if (!hash) {
    std::fprintf(stderr, "hashpw: %s\n", hash.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", hash->c_str());
  return 0;
}
