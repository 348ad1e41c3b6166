/*
 * Checks form decoding and binding from the outside, through http::ParseForm, http::Bind and the
 * lookups of http::Form. Table-driven tests run named bodies through one loop, while others build
 * large or binary bodies to check the key index, the caps and the files. The helpers build bodies
 * with a known layout, so the expected values follow from their arguments.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/status.h"

namespace {

// The defaults are all non-empty or true, so a test can tell a field that Bind left alone from one
// that it emptied.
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

// Each disposition is pasted in after "form-data; ", which lets a caller add a filename. The CRLF
// written after the content is part of the next delimiter, so the parser gives the content back
// without it.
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
  // In the decoding case the escaped plus and equals signs survive because the body is split
  // before it is unescaped. In the multipart case the text part carries a filename, so it goes to
  // the files and Text keeps its default.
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
    // A fresh record per case, so a field that was not sent must show its default and not a value
    // from an earlier case.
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
  // 422 stands for a media type that is not handled, 400 for a multipart body that cannot be cut
  // into parts. With another boundary "--x" is found nowhere, and the unterminated body has no
  // CRLF plus "--x" after its content.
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

  // Parsing knows no field types, so "maybe" is accepted there and fails only in Bind, where
  // is_active meets a bool.
  auto form = http::ParseForm(kURLEncoded, "is_active=maybe");
  ASSERT_TRUE(form.has_value());
  ArticleForm f;
  EXPECT_FALSE(http::Bind(*form, f).has_value());
}

// "k0=v&k1=v&..." with distinct keys, each sent repeat times in turn.
std::string Fields(std::size_t keys, std::size_t repeat = 1) {
  std::string body;
  // Goes over all keys once per round, with the round as the value: Fields(2, 2) gives
  // "k0=0&k1=0&k0=1&k1=1".
  for (std::size_t r = 0; r < repeat; ++r) {
    for (std::size_t i = 0; i < keys; ++i) {
      if (!body.empty()) body += '&';
      body += "k" + std::to_string(i) + "=" + std::to_string(r);
    }
  }
  return body;
}

TEST(ParseForm, KeyComparisonsGrowLinearlyWithTheFields) {
  // The largest body here has 64000 * 3 = 192000 fields, far over the default cap of 10000.
  const http::FormLimits unlimited{.fields = SIZE_MAX, .parts = SIZE_MAX};
  for (const std::size_t repeat : {1, 3}) {
    SCOPED_TRACE(repeat);
    std::size_t previous = 0;
    // Doubling the keys also doubles the index, from 2048 slots at 1000 keys to 131072 at 64000.
    // It ends about 49% full at each size, which keeps the counts comparable.
    for (std::size_t keys = 1000; keys <= 64000; keys *= 2) {
      auto form = http::ParseForm(kURLEncoded, Fields(keys, repeat), unlimited);
      ASSERT_TRUE(form.has_value());
      ASSERT_EQ(form->Size(), keys);
      const std::size_t comparisons = form->KeyComparisons();
      // Every field looks at a slot or two; a scan of the earlier keys would look at thousands.
      EXPECT_LE(comparisons, 3 * keys * repeat) << keys;
      if (previous != 0) {
        // Twice the keys may cost at most 2.2 times the comparisons; a scan over the earlier keys
        // would cost about four times as many.
        EXPECT_LE(comparisons, previous * 22 / 10) << keys;
      }
      previous = comparisons;
    }
  }
}

TEST(ParseForm, EveryValueStaysWithItsKeyAsTheIndexGrows) {
  // These are 1501 fields under 500 keys. The index grows from 16 to 1024 slots during the first
  // round, so later rounds must find keys whose slots have moved.
  auto form = http::ParseForm(kURLEncoded, Fields(500, 3) + "&k7=last");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->Size(), 500U);
  const auto* k7 = form->Values("k7");
  ASSERT_NE(k7, nullptr);
  EXPECT_EQ(*k7, (std::vector<std::string>{"0", "1", "2", "last"}));
  EXPECT_EQ(form->Value("k499"), "0");
  EXPECT_EQ(form->Values("k500"), nullptr);
  // A form that was never filled has no index at all, so the lookup must return before probing it.
  EXPECT_EQ(http::Form().Values("k0"), nullptr);
}

TEST(ParseForm, CapsOnFieldsAndParts) {
  const http::FormLimits limits{.fields = 3, .parts = 4};
  const std::string file = "name=\"f\"; filename=\"a.txt\"";
  struct Case {
    std::string name, type, body;
    bool accepted;
  };
  // One value and three files make four parts, exactly the part cap, and a fourth file is one part
  // too many. Four plain values stay within the part cap, so there it is the field cap that
  // refuses.
  const std::vector<Case> cases = {
      {"fields at the cap", std::string(kURLEncoded), "a=1&b=2&a=3", true},
      {"empty pairs are no fields", std::string(kURLEncoded), "a=1&&b=2&&&c=3&", true},
      {"one field past the cap", std::string(kURLEncoded), "a=1&b=2&a=3&c", false},
      {"repeated key past the cap", std::string(kURLEncoded), "t=1&t=2&t=3&t=4", false},
      {"multipart values at the cap", "multipart/form-data; boundary=B",
       Multipart("B", {{"name=\"a\"", "1"}, {"name=\"b\"", "2"}, {"name=\"a\"", "3"}}), true},
      {"multipart value past the cap", "multipart/form-data; boundary=B",
       Multipart(
           "B",
           {{"name=\"a\"", "1"}, {"name=\"b\"", "2"}, {"name=\"c\"", "3"}, {"name=\"d\"", "4"}}),
       false},
      {"files count as parts only", "multipart/form-data; boundary=B",
       Multipart("B", {{"name=\"a\"", "1"}, {file, "x"}, {file, "y"}, {file, "z"}}), true},
      {"a part past the cap", "multipart/form-data; boundary=B",
       Multipart("B", {{"name=\"a\"", "1"}, {file, "x"}, {file, "y"}, {file, "z"}, {file, "w"}}),
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto form = http::ParseForm(tc.type, tc.body, limits);
    EXPECT_EQ(form.has_value(), tc.accepted);
    if (!form) {
      EXPECT_EQ(http::StatusOf(form.error()), 422);
    }
  }
  // The default caps take a real form and refuse a flood.
  EXPECT_TRUE(http::ParseForm(kURLEncoded, Fields(10000)).has_value());
  auto flood = http::ParseForm(kURLEncoded, Fields(10001));
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().Message(), "form: more than 10000 fields");
}

}  // namespace

namespace {

// The length of 30 is passed explicitly because the string constructor would otherwise stop at the
// first NUL.
TEST(ParseForm, FilesKeepTheirBytesApartFromTheValues) {
  // NUL inside and at the end, right before the delimiter.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff--B\r\nnot a boundary\0", 30);
  // The "--B" inside bytes follows \xff and not a CRLF, so it stays content. The last part has an
  // empty filename and no content, yet it is still a second file of the same field.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
      bytes + "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; " +
      "filename=\"\"\r\n\r\n\r\n--B--\r\n";
  auto form = http::ParseForm("multipart/form-data; boundary=B", body);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value("title"), "T");
  EXPECT_EQ(form->Values("file"), nullptr);
  const http::FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "photo.jpg");  // the first file of the field
  EXPECT_EQ(file->content_type, "image/jpeg");
  EXPECT_EQ(file->data, bytes);
  EXPECT_EQ(form->File("title"), nullptr);
  EXPECT_EQ(http::Form().File("file"), nullptr);
}

}  // namespace
