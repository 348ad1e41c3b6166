/*
 * Checks the exact text FormatSetCookie builds, the cookies it refuses, and the HTTP date
 * functions behind its expires attribute. Cases sit in tables run by a loop, and a failure prints
 * the case name or input.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http/date.h"

namespace {

using namespace std::chrono;

TEST(Cookie, Formatting) {
  struct Case {
    std::string name;
    http::Cookie cookie;
    std::string want;
  };
  // The 700 microseconds must vanish from the expected 19:05:09.
  const auto at =
      sys_days{year{2026} / 12 / 20} + hours{19} + minutes{5} + seconds{9} + microseconds{700};
  http::Cookie defaults{.name = "token", .value = "abc.def-ghi"};
  http::Cookie expiring = defaults;
  expiring.expires = at;
  expiring.http_only = true;
  // An empty value, unlike an empty name, is accepted and written as "token=".
  http::Cookie cleared{.name = "token", .value = ""};
  cleared.expires = at - seconds{1};
  http::Cookie full{.name = "s", .value = "v", .path = "/admin", .domain = "example.org"};
  full.max_age = seconds{60};
  full.secure = true;
  full.same_site = "Strict";
  const Case cases[] = {
      {"defaults", defaults, "token=abc.def-ghi; path=/; SameSite=Lax"},
      {"expiry in GMT", expiring,
       "token=abc.def-ghi; expires=Sun, 20 Dec 2026 19:05:09 GMT; path=/; HttpOnly; SameSite=Lax"},
      {"cleared", cleared, "token=; expires=Sun, 20 Dec 2026 19:05:08 GMT; path=/; SameSite=Lax"},
      {"every attribute", full,
       "s=v; max-age=60; domain=example.org; path=/admin; secure; SameSite=Strict"},
  };
  for (const auto& tc : cases) {
    auto got = http::FormatSetCookie(tc.cookie);
    // Stops the test on an error, because *got below may be read only when a value is present.
    ASSERT_TRUE(got.has_value()) << tc.name;
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

// Most cases break the name or value; the last one shows that attributes are checked too, with a
// line break in the path.
TEST(Cookie, RefusesHeaderInjection) {
  const http::Cookie bad[] = {
      {.name = "a", .value = "x\r\nSet-Cookie: evil=1"},
      {.name = "a", .value = "x; Domain=evil.example"},
      {.name = "a", .value = "x\ny"},
      {.name = "a\r\nX", .value = "x"},
      {.name = "a;b", .value = "x"},
      {.name = "a b", .value = "x"},
      {.name = "", .value = "x"},
      {.name = "a", .value = "x", .path = "/\r\nX: y"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(http::FormatSetCookie(c).has_value()) << c.name << "=" << c.value;
  }
}

// The three accepted texts spell the same instant, so the two-digit year 94 has to read as 1994.
TEST(HTTPDate, ParsesTheThreeFormsAndRejectsOthers) {
  const auto want = sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37};
  EXPECT_EQ(http::FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(http::ParseHTTPDate(text), want) << text;
  }
  // In order: no text, a missing GMT, a day February lacks, an hour past 23, and a word that is no
  // date.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday"}) {
    EXPECT_FALSE(http::ParseHTTPDate(text).has_value()) << text;
  }
}

}  // namespace
