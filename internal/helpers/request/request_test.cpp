/*
 * Tests ConvertToUint64 through a running server, since the parameter comes from a matched route,
 * and IsSafeSlug directly on strings. The handler writes either outcome into the body, so one
 * string comparison covers both the value and the error text.
 */
#include "internal/helpers/request/request.h"

#include <gtest/gtest.h>

#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

TEST(ConvertToUint64, ReadsThePathParameter) {
  http::App app;
  app.Get("/item/:id", [](http::Ctx& c) -> errors::Result<> {
    const auto id = request::ConvertToUint64(c, "id");
    c.SendString(id ? "ok " + std::to_string(*id) : "error " + id.error().Message());
    return {};
  });
  // Port 0 has the system pick a free one, which Start returns for the requests below.
  const auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Message();

  struct Case {
    const char* param;
    const char* want;
  };
  // 18446744073709551615 fits std::uint64_t but not the signed type used for parsing, so it is out
  // of range.
  const Case cases[] = {
      {"12", "ok 12"},
      {"0", "ok 0"},
      {"18446744073709551615",
       R"(error failed to convert: parsing "18446744073709551615": value out of range)"},
      {"-5", "error value must be positive"},
      {"abc", R"(error failed to convert: parsing "abc": invalid syntax)"},
      {"12abc", R"(error failed to convert: parsing "12abc": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const auto r = http::testing::Fetch(*port, http::testing::Get(std::string("/item/") + c.param));
    ASSERT_TRUE(r) << c.param;
    EXPECT_EQ(r->body, c.want) << c.param;
  }
  app.Shutdown();
}

}  // namespace

namespace {

TEST(IsSafeSlug, AcceptsLettersDigitsAndSeparatorsBetweenThem) {
  // The explicit length of 5 keeps the NUL and the x after it in the view. The last literal is
  // split because "\x83a" would take the a as another hex digit.
  const struct {
    std::string_view url;
    bool safe;
  } cases[] = {
      {"cpp23-expected", true},
      {"Git_Bisect.v2", true},
      {"привет-мир", true},
      {"ЁЖИК", true},
      {"мир2026", true},
      {"a", true},
      {"7", true},
      {"mixed-Кириллица_and.Latin", true},
      {"", false},
      {"with space", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%20b", false},
      {"tab\tx", false},
      {"nl\nx", false},
      {std::string_view("nul\0x", 5), false},
      {"-lead", false},
      {"trail.", false},
      {"double--dash", false},
      {"..", false},
      {"a+b", false},
      {"café", false},  // Latin letters outside ASCII
      {"日本", false},
      {"\xd0", false},  // a broken UTF-8 sequence
      {"\xd2\x83"
       "a",
       false},  // a Cyrillic combining mark
  };
  for (const auto& c : cases) EXPECT_EQ(request::IsSafeSlug(c.url), c.safe) << c.url;
}

}  // namespace
