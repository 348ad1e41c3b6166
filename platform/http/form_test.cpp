#include "platform/http/form.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/status.h"

namespace {

struct ArticleForm {
  std::string Title = "old title";
  std::string Text = "old text";
  bool IsActive = true;
  std::vector<std::string> Tags = {"old"};
  static constexpr auto FormFields() {
    return std::tuple{std::pair{std::string_view("title"), &ArticleForm::Title},
                      std::pair{std::string_view("text"), &ArticleForm::Text},
                      std::pair{std::string_view("is_active"), &ArticleForm::IsActive},
                      std::pair{std::string_view("tags"), &ArticleForm::Tags}};
  }
};

constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";

std::string Multipart(std::string_view boundary,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [disposition, content] : parts) {
    body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; " + disposition +
            "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + std::string(boundary) + "--\r\n";
}

TEST(BindForm, KeysFillFieldsByTheFormTable) {
  struct Case {
    std::string name;
    std::string type, body;
    std::string title, text;
    bool active;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"keys not sent leave fields",
       std::string(kURLEncoded),
       "",
       "old title",
       "old text",
       true,
       {"old"}},
      {"decoding",
       std::string(kURLEncoded),
       "title=Hello+w%C3%B6rld%21&text=a%2Bb%3Dc",
       "Hello w\xC3\xB6rld!",
       "a+b=c",
       true,
       {"old"}},
      {"empty values empty their fields",
       std::string(kURLEncoded),
       "title=&is_active=&tags=",
       "",
       "old text",
       false,
       {}},
      {"on is true, repeated keys",
       std::string(kURLEncoded),
       "is_active=on&tags=1&tags=7&tags=&unknown=x",
       "old title",
       "old text",
       true,
       {"1", "7"}},
      {"a key without =", std::string(kURLEncoded), "title&text=t", "", "t", true, {"old"}},
      {"bad escapes kept as written",
       std::string(kURLEncoded),
       "title=100%&text=%zz",
       "100%",
       "%zz",
       true,
       {"old"}},
      {"media type parameters and case",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "title=x",
       "x",
       "old text",
       true,
       {"old"}},
      {"multipart",
       "multipart/form-data; boundary=XyZ",
       Multipart("XyZ", {{"name=\"title\"", "Multi\r\nline"},
                         {"name=\"tags\"", "3"},
                         {"name=\"tags\"", "4"},
                         {"name=\"is_active\"", "off"},
                         {"name=\"text\"; filename=\"a.txt\"", "file bytes are no value"}}),
       "Multi\r\nline",
       "old text",
       false,
       {"3", "4"}},
      {"multipart with quoted boundary and preamble",
       "multipart/form-data; boundary=\"a b\"",
       "preamble\r\n" + Multipart("a b", {{"name=\"title\"", ""}}),
       "",
       "old text",
       true,
       {"old"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto form = http::ParseForm(tc.type, tc.body);
    ASSERT_TRUE(form.has_value()) << form.error().Message();
    ArticleForm f;
    ASSERT_TRUE(http::Bind(*form, f).has_value());
    EXPECT_EQ(f.Title, tc.title);
    EXPECT_EQ(f.Text, tc.text);
    EXPECT_EQ(f.IsActive, tc.active);
    EXPECT_EQ(f.Tags, tc.tags);
  }
}

TEST(BindForm, RefusedBodies) {
  struct Case {
    std::string name, type, body;
    int code;
  };
  const std::vector<Case> cases = {
      {"json", "application/json", "{\"title\":\"x\"}", 422},
      {"no content type", "", "title=x", 422},
      {"text", "text/plain", "title=x", 422},
      {"multipart without boundary", "multipart/form-data", "--x\r\n\r\n--x--", 400},
      {"multipart without closing delimiter", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nunterminated", 400},
      {"multipart with another boundary", "multipart/form-data; boundary=x",
       Multipart("y", {{"name=\"title\"", "t"}}), 400},
      {"multipart part without header end", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"title\"", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto form = http::ParseForm(tc.type, tc.body);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(http::StatusOf(form.error()), tc.code);
  }

  auto form = http::ParseForm(kURLEncoded, "is_active=maybe");
  ASSERT_TRUE(form.has_value());
  ArticleForm f;
  EXPECT_FALSE(http::Bind(*form, f).has_value());
}

}  // namespace
