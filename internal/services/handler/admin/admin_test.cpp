/*
 * Runs the sign-in, sign-out and password-change handlers inside a real http::App on a loopback
 * port and sends them raw HTTP requests. Around them stand small implementations of the admin
 * interfaces: Auth passes hashing and tokens on to the real auth::Service, Users keeps one user in
 * memory, and Views records the last page rendered instead of producing HTML. Tests steer a case
 * by changing these shared objects before a request and read the outcome from the response, the
 * recorded page and the stored user. TokenStandsForUser is also called directly, without the
 * server.
 */
#include "internal/services/handler/admin/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "basekit/db/scan.h"
#include "internal/services/auth/auth.h"
#include "internal/services/i18n/i18n.h"
#include "platform/ascii/ascii.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"
#include "platform/jwt/jwt.h"

namespace {

using namespace std::chrono_literals;
using http::testing::Fetch;
using ::testing::HasSubstr;

// The real service behind the interface, with what the handlers asked of it recorded.
class Auth : public admin::AuthService, public auth::Config {
 public:
  // The service takes its settings from this same object. The deleter does nothing because the
  // pointer does not own it: a real one would delete the object a second time.
  Auth() : real_(std::shared_ptr<const auth::Config>(this, [](const auth::Config*) {})) {}
  errors::Result<std::string> GeneratePasswordHash(std::string_view p) const override {
    return real_.GeneratePasswordHash(p);
  }
  errors::Result<std::string> GenerateToken(const models::User& u) const override {
    return real_.GenerateToken(u);
  }
  // Ignores the request and returns the prepared claims, so the password-change handler runs
  // without a token or the check that normally precedes it.
  value::Map GetClaims(const http::Ctx&) const override { return claims; }
  bool IsCorrectPassword(std::string_view p, std::string_view h) const override {
    std::lock_guard lock(mu);
    // The view may point into a string of the handler that is gone by the time a test looks, so
    // the hash is copied.
    checked_hashes.emplace_back(h);
    return real_.IsCorrectPassword(p, h);
  }
  std::chrono::nanoseconds JWTLifeTime() const override { return 2h; }
  std::string JWTSecretKey() const override { return key; }

  std::string key = "k";
  // The expiry is a double, as a JSON number would be, and lies centuries ahead.
  value::Map claims{{"name", "admin"}, {"exp", 1e10}};
  mutable std::mutex mu;
  mutable std::vector<std::string> checked_hashes;

 private:
  // Declared last, so that key and the other members exist before the service is given a pointer
  // to this object, and outlive it.
  auth::Service real_;
};

class Config : public admin::ConfigService {
 public:
  std::string JWTCookie() const override { return "token"; }
  // Must equal Auth::JWTLifeTime: the tokens are made with that one, and the time of issue is
  // worked out as "exp" minus the lifetime.
  std::chrono::nanoseconds JWTLifeTime() const override { return 2h; }
  bool SecureCookies() const override { return secure; }
  bool secure = false;
};

class Users : public admin::UserRepository {
 public:
  errors::Result<models::User> Get(const ctx::Context&, const std::string& name) const override {
    std::lock_guard lock(mu);
    // Two different failures: a lost connection has to end in the error page, while ErrNoRows
    // below means that there is no such user, which sign-in treats like a wrong password.
    if (fail) return std::unexpected(errors::Wrap("get", errors::New("connection lost")));
    if (name != user.Username) return std::unexpected(errors::Wrap("get", basekit::db::ErrNoRows));
    return user;
  }
  errors::Result<std::uint64_t> Add(const ctx::Context&, const std::string&,
                                    const std::string&) const override {
    return std::unexpected(errors::New("not used"));
  }
  errors::Result<> UpdatePassword(const ctx::Context&, std::uint64_t id,
                                  const std::string& hash) const override {
    std::lock_guard lock(mu);
    if (id == user.ID) {
      user.Password = hash;
      // As the store does: the change is the row's update time, to the second.
      user.UpdatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }
    // Counts every call, even one with an unknown id, so a count of 0 proves that a handler never
    // tried to write.
    ++updates;
    return {};
  }

  mutable std::mutex mu;
  // Mutable because the interface's methods are const, yet UpdatePassword has to change the stored
  // user.
  mutable models::User user;
  mutable int updates = 0;
  bool fail = false;
};

// Records what a handler rendered and writes a marker body.
struct Rendered {
  std::string name, layout;
  value::Map data;
};
class Views : public http::Views {
 public:
  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view layout) const override {
    std::lock_guard lock(mu);
    // Only the latest page is kept, so a test reads it before it sends the next request.
    last = {std::string(name), std::string(layout), data};
    out += "rendered " + std::string(name);
    return {};
  }
  mutable std::mutex mu;
  mutable Rendered last;
};

class AdminTest : public ::testing::Test {
 protected:
  // The expected titles and messages in the tests are Russian, so the translations are set up once
  // for the suite, with Russian as the default language.
  static void SetUpTestSuite() {
    models::Language ru;
    ru.ID = 1;
    ru.URL = "ru";
    ru.IsDefault = true;
    ASSERT_TRUE(i18n::Init({ru}));
  }

  void SetUp() override {
    users->user.ID = 3;
    users->user.Username = "admin";
    users->user.Password = *auth->GeneratePasswordHash("old-pass");
    // The error page shows the error's text, so the tests can tell failures apart.
    app = std::make_unique<http::App>(
        http::Settings{.views = views, .error_handler = [](http::Ctx& c, const errors::Error& e) {
                         c.Status(errors::CodeOf(e).value_or(500)).SendString(e.Message());
                         return errors::Result<>{};
                       }});
    // The routes stand alone, with neither the rate limiter nor the token check in front, so each
    // test sees the handler's own behaviour.
    app->All("/admin/login", admin::LoginHandler(users, auth, config));
    app->All("/admin/logout", admin::LogoutHandler(config));
    app->All("/admin/user/change-password", admin::ChangePassword(auth, users, config));
    // Port 0 lets the system pick a free port, so parallel test processes do not collide.
    auto p = app->Start("127.0.0.1:0");
    ASSERT_TRUE(p);
    port = *p;
  }
  void TearDown() override { app->Shutdown(); }

  http::testing::Response Post(std::string_view path, std::string_view body,
                               std::string_view type = "application/x-www-form-urlencoded") {
    // Content-Length counts bytes of the body as sent, percent escapes included. The body is not
    // encoded here, so callers pass it already escaped.
    std::string req =
        "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    auto r = Fetch(port, req);
    EXPECT_TRUE(r);
    // A failed fetch is reported above; the empty response lets the test carry on without reading
    // a missing value.
    return r.value_or(http::testing::Response{});
  }
  http::testing::Response Get(std::string_view path) {
    auto r = Fetch(port, http::testing::Get(path));
    EXPECT_TRUE(r);
    return r.value_or(http::testing::Response{});
  }
  Rendered Last() {
    std::lock_guard lock(views->mu);
    return views->last;
  }
  static std::string Str(const value::Map& m, const std::string& k) {
    auto it = m.find(k);
    return it != m.end() && it->second.AsString() ? *it->second.AsString() : "<none>";
  }

  std::shared_ptr<Auth> auth = std::make_shared<Auth>();
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<Users> users = std::make_shared<Users>();
  std::shared_ptr<Views> views = std::make_shared<Views>();
  std::unique_ptr<http::App> app;
  std::uint16_t port = 0;
};

TEST_F(AdminTest, LoginPageShowsAnEmptyForm) {
  // PUT stands for the methods other than POST: it must show the form, not submit it. For HEAD,
  // Fetch gets an extra flag, true for that method alone.
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    const auto r =
        Fetch(port, http::testing::Get("/admin/login", method), method == std::string("HEAD"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << method;
    const auto last = Last();
    EXPECT_EQ(last.name, "admin/login");
    EXPECT_EQ(last.layout, "");
    EXPECT_EQ(*last.data.at("hasErrors").AsBool(), false);
    EXPECT_EQ(Str(*last.data.at("form").AsMap(), "Username"), "");
  }
}

// An unknown name, a wrong password and an empty one must be indistinguishable from outside, in
// the answer and in the work done. For an unknown user the password is therefore checked against a
// dummy hash, which costs a bcrypt run like a real one.
TEST_F(AdminTest, FailedSignInsLookAlike) {
  struct Case {
    const char* name;
    std::string body;
    std::string checked_hash;  // the hash the password was checked against
  };
  const Case cases[] = {
      {"unknown user", "username=nobody&password=old-pass", std::string(auth::kDummyPasswordHash)},
      {"wrong password", "username=admin&password=guess", users->user.Password},
      {"empty password", "username=admin&password=", users->user.Password},
  };
  for (const auto& c : cases) {
    auth->checked_hashes.clear();
    const auto r = Post("/admin/login", c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Count("Set-Cookie"), 0) << c.name;
    const auto last = Last();
    EXPECT_EQ(*last.data.at("hasErrors").AsBool(), true) << c.name;
    const value::Map& form = *last.data.at("form").AsMap();
    // The typed password must not travel back to the page.
    EXPECT_FALSE(form.contains("Password")) << c.name;
    // Exactly one check per attempt: none or a second one would make the response time tell the
    // cases apart.
    EXPECT_THAT(auth->checked_hashes, ::testing::ElementsAre(c.checked_hash)) << c.name;
  }
  // The name from the last case is still in the form, so the user need not type it again.
  EXPECT_EQ(Str(*Last().data.at("form").AsMap(), "Username"), "admin");
}

TEST_F(AdminTest, SignInSetsOneHttpOnlyTokenCookie) {
  const auto before = std::chrono::system_clock::now();
  const auto r = Post("/admin/login", "username=admin&password=old-pass");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location").value_or(""), "/admin");
  ASSERT_EQ(r.Count("Set-Cookie"), 1);
  const std::string cookie = *r.Header("Set-Cookie");
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr("; path=/"));
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr("; samesite=lax"));
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr("; httponly"));
  ASSERT_EQ(cookie.rfind("token=", 0), 0u) << cookie;
  // Skips the six characters of "token=" and stops before the first semicolon: in "token=abc;
  // path=/" it stands at 9, which leaves 9 - 6 = 3 characters, "abc".
  const std::string token = cookie.substr(6, cookie.find(';') - 6);
  const auto parsed = jwt::Parse(token, "k", std::chrono::floor<std::chrono::seconds>(before));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed->claims.at("name").AsString(), "admin");
  // Expires is now + lifetime, as an HTTP date.
  const auto expires = std::chrono::system_clock::to_time_t(before + 2h);
  // The pattern ends after the hour, so the moments between taking "before" and the handler's own
  // clock reading do not matter. Both sides are lowered because the attribute's spelling may vary.
  char want[64];
  std::tm tm{};
  gmtime_r(&expires, &tm);
  std::strftime(want, sizeof want, "expires=%a, %d %b %Y %H:", &tm);
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr(ascii::ToLower(want)));
}

TEST_F(AdminTest, SignInFailuresEndInTheErrorPage) {
  // The password is right, so the request gets as far as making the token, which fails without a
  // key. The error must reach the page and no cookie may be set.
  auth->key = "";
  auto r = Post("/admin/login", "username=admin&password=old-pass");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("empty JWT secret key"));
  EXPECT_EQ(r.Count("Set-Cookie"), 0);
  auth->key = "k";

  users->fail = true;
  r = Post("/admin/login", "username=admin&password=old-pass");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("connection lost"));
  users->fail = false;

  // A body of a type the form parser does not take is the client's error, hence 422 and not the
  // 500 given to errors without a code.
  r = Post("/admin/login", R"({"username":"admin"})", "text/plain");
  EXPECT_EQ(r.status, 422);
}

TEST_F(AdminTest, SignOutClearsTheCookie) {
  const auto r = Get("/admin/logout");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location").value_or(""), "/admin/login");
  ASSERT_EQ(r.Count("Set-Cookie"), 1);
  const std::string cookie = *r.Header("Set-Cookie");
  // The value is emptied as well as expired. The path has to match the one set at sign-in, since a
  // browser replaces a cookie only when name, domain and path agree.
  EXPECT_EQ(cookie.rfind("token=;", 0), 0u) << cookie;
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr("; httponly"));
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr("; path=/"));
  const auto past = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 1s);
  char want[64];
  std::tm tm{};
  gmtime_r(&past, &tm);
  // Stops at the year, so only the day is compared and not the exact second the handler chose.
  std::strftime(want, sizeof want, "expires=%a, %d %b %Y", &tm);
  EXPECT_THAT(ascii::ToLower(cookie), HasSubstr(ascii::ToLower(want)));
}

TEST_F(AdminTest, ChangePasswordPage) {
  const auto r = Get("/admin/user/change-password");
  EXPECT_EQ(r.status, 200);
  const auto last = Last();
  EXPECT_EQ(last.name, "admin/user_change_password");
  EXPECT_EQ(last.layout, "admin/_layout");
  EXPECT_EQ(Str(last.data, "section"), "change_password");
  EXPECT_EQ(Str(last.data, "title"), "Смена пароля");
  // The page gets an "errors" map even when nothing was submitted, empty rather than absent.
  EXPECT_TRUE(last.data.at("errors").AsMap()->empty());
}

TEST_F(AdminTest, ChangePasswordRefusals) {
  const std::string original = users->user.Password;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string key, message;  // the one expected entry of "errors" on a 200
  };
  // The text "пароль-12" has 9 code points but 15 bytes, so a check that counted bytes would let
  // it pass. A confirmation that is sent, even empty, must match; leaving it out is allowed, as
  // the next test shows. The 73-byte password is long enough for the form and fails only in
  // bcrypt, so it ends in the error page and not in a form message.
  const Case cases[] = {
      {"wrong old password", "old_password=guess&new_password=new-passphrase", 200,
       "ChangePasswordForm.OldPassword", "Неверный старый пароль"},
      // Ten code points, whatever their bytes: nine Cyrillic letters and a digit pass, nine fail.
      {"nine code points",
       "old_password=old-pass&new_password=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C-12", 200,
       "ChangePasswordForm.NewPassword", "Новый пароль должен содержать не меньше 10 символов"},
      {"nine ASCII characters", "old_password=old-pass&new_password=123456789", 200,
       "ChangePasswordForm.NewPassword", "Новый пароль должен содержать не меньше 10 символов"},
      {"confirmation differs",
       "old_password=old-pass&new_password=new-passphrase&new_password_confirm=new-passphrasE", 200,
       "ChangePasswordForm.NewPasswordConfirm", "Пароли не совпадают"},
      {"confirmation sent empty",
       "old_password=old-pass&new_password=new-passphrase&new_password_confirm=", 200,
       "ChangePasswordForm.NewPasswordConfirm", "Пароли не совпадают"},
      {"empty new password", "old_password=old-pass&new_password=", 200,
       "ChangePasswordForm.NewPassword", "Новый пароль — обязательное поле"},
      {"73-byte new password", "old_password=old-pass&new_password=" + std::string(73, 'x'), 500,
       "", ""},
  };
  for (const auto& c : cases) {
    const auto r = Post("/admin/user/change-password", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      const value::Map& errs = *Last().data.at("errors").AsMap();
      // One message at a time: an empty new password is reported as required and not also as too
      // short.
      EXPECT_EQ(errs.size(), 1u) << c.name;
      EXPECT_EQ(Str(errs, c.key), c.message) << c.name;
      EXPECT_FALSE(Last().data.at("form").AsMap()->contains("OldPassword"));
    } else {
      EXPECT_THAT(r.body, HasSubstr("bcrypt: password length exceeds 72 bytes"));
    }
    // Checked on both paths, since a refusal must leave the stored hash alone whether it ends in
    // the form or in the error page.
    EXPECT_EQ(users->user.Password, original) << c.name;
  }
  EXPECT_EQ(users->updates, 0);
}

TEST_F(AdminTest, ChangePasswordStoresTheNewHash) {
  // Without a confirmation, as before it existed, and with a matching one; ten code points in
  // twenty bytes are long enough.
  const struct {
    // The cases depend on their order: the second signs off with the password the first one set.
    // Its new password, "пароль-123", is six two-byte letters and four ASCII characters, so ten
    // code points in 16 bytes.
    std::string body, password;
  } cases[] = {
      {"old_password=old-pass&new_password=new-passphrase", "new-passphrase"},
      {"old_password=new-passphrase&new_password=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C-123"
       "&new_password_confirm=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C-123",
       "пароль-123"},
  };
  int updates = 0;
  for (const auto& c : cases) {
    const auto r = Post("/admin/user/change-password", c.body);
    EXPECT_EQ(r.status, 302) << c.body;
    EXPECT_EQ(r.Header("Location").value_or(""), "/admin");
    // A fresh token and the notice.
    ASSERT_EQ(r.Count("Set-Cookie"), 2);
    std::string cookies;
    // Both cookies arrive under the same header name, so the list is walked instead of asking for
    // a single header.
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie") cookies += v + "\n";
    }
    EXPECT_THAT(cookies, HasSubstr("qb_notice=password"));
    EXPECT_THAT(cookies, HasSubstr("token="));
    EXPECT_EQ(users->updates, ++updates);
    EXPECT_TRUE(auth->IsCorrectPassword(c.password, users->user.Password));
  }
  EXPECT_FALSE(auth->IsCorrectPassword("old-pass", users->user.Password));
}

TEST_F(AdminTest, ChangePasswordIssuesAFreshTokenAndEndsTheOldOne) {
  // Puts the last change in the current second and builds a token's claims issued in that same
  // second, which still counts as valid. Only the change made below can end it.
  users->user.UpdatedAt =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const value::Map before{
      {"name", "admin"},
      {"exp", static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      (users->user.UpdatedAt + 2h).time_since_epoch())
                                      .count())}};
  // Change times are kept in whole seconds, and a token from the change's own second passes. With
  // less than a full second between them the old token could still stand.
  std::this_thread::sleep_for(1100ms);  // the change falls in a later second than the old token
  const auto r =
      Post("/admin/user/change-password", "old_password=old-pass&new_password=new-passphrase");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(users->updates, 1);

  // The author stays signed in on the fresh token; the one from before the change is done.
  std::string cookie;
  for (const auto& [k, v] : r.headers) {
    if (k == "Set-Cookie" && v.starts_with("token=")) cookie = v;
  }
  // Must hold before the substr below, which throws on an empty string.
  ASSERT_FALSE(cookie.empty());
  const auto fresh =
      jwt::Parse(cookie.substr(6, cookie.find(';') - 6), auth->key,
                 std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  const http::Ctx c;
  // Comparing the result with a bool is true only if it holds that value, so a failed read would
  // break both expectations.
  EXPECT_EQ(admin::TokenStandsForUser(c, *users, fresh->claims, 2h), true);
  EXPECT_EQ(admin::TokenStandsForUser(c, *users, before, 2h), false);
}

TEST_F(AdminTest, TokenStandsForItsUserUntilThePasswordChanges) {
  const std::int64_t changed = 1'800'000'000;
  // The fraction must be dropped before comparing: token times are whole seconds, and a token
  // issued at 1'800'000'000 would otherwise seem 400ms older than the change.
  users->user.UpdatedAt = std::chrono::sys_seconds(std::chrono::seconds(changed)) + 400ms;
  // Works back from the wanted time of issue: for "changed" it gives 1'800'007'200, and taking off
  // the two hours leads back to 1'800'000'000.
  const auto exp = [&](std::int64_t issued) { return static_cast<double>(issued + 2 * 3600); };
  struct Case {
    const char* name;
    value::Map claims;
    bool stands;
  };
  const Case cases[] = {
      {"issued after the change", {{"name", "admin"}, {"exp", exp(changed + 60)}}, true},
      {"issued in the change's second", {{"name", "admin"}, {"exp", exp(changed)}}, true},
      {"issued a second before", {{"name", "admin"}, {"exp", exp(changed - 1)}}, false},
      {"issued long before", {{"name", "admin"}, {"exp", exp(changed - 86400)}}, false},
      {"a user that is gone", {{"name", "deleted"}, {"exp", exp(changed + 60)}}, false},
      {"no name", {{"exp", exp(changed + 60)}}, false},
      {"a name that is no text", {{"name", 3}, {"exp", exp(changed + 60)}}, false},
      {"no exp", {{"name", "admin"}}, false},
  };
  const http::Ctx c;
  for (const auto& tc : cases) {
    auto r = admin::TokenStandsForUser(c, *users, tc.claims, 2h);
    // Missing or odd claims are answered with false and not with an error, so each of these cases
    // must yield a value.
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(*r, tc.stands) << tc.name;
  }
  // A failed read is a failure, never a pass.
  users->fail = true;
  // The claims of the first case would pass, so the failure can only come from the read.
  auto r = admin::TokenStandsForUser(c, *users, cases[0].claims, 2h);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("connection lost"));
}

// The claims name a user the store does not have. Unlike at sign-in, there is no form to show for
// this: the lookup's error ends in the error page and nothing is written.
TEST_F(AdminTest, ChangePasswordForAUserThatIsGone) {
  auth->claims = {{"name", "deleted"}};
  const auto r =
      Post("/admin/user/change-password", "old_password=old-pass&new_password=new-passphrase");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(users->updates, 0);
}

}  // namespace
