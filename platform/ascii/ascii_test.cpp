/*
 * Checks the ASCII helpers on single bytes and on whole texts. The byte classes and case mappings
 * run over all 256 byte values, with the C library or a condition written out in the test as the
 * reference. The text functions run over tables of inputs that include empty texts, embedded NUL
 * bytes and UTF-8. The tests share no state, so they can run in any order.
 */
#include "platform/ascii/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using namespace std::string_literals;

// Every byte against the C library's "C" locale, which knows ASCII only.
TEST(Ascii, ClassesAndCaseOfEveryByteMatchTheCLocale) {
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, values from 128 up become negative here. The C library's functions
    // need the unsigned value instead, hence the separate u.
    const char c = static_cast<char>(i);
    const auto u = static_cast<unsigned char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(ascii::IsUpper(c), std::isupper(u) != 0);
    EXPECT_EQ(ascii::IsLower(c), std::islower(u) != 0);
    EXPECT_EQ(ascii::IsAlpha(c), std::isalpha(u) != 0);
    EXPECT_EQ(ascii::IsDigit(c), std::isdigit(u) != 0);
    EXPECT_EQ(ascii::IsAlnum(c), std::isalnum(u) != 0);
    EXPECT_EQ(ascii::ToLower(c), static_cast<char>(std::tolower(u)));
    EXPECT_EQ(ascii::ToUpper(c), static_cast<char>(std::toupper(u)));
    // std::stoi throws on a text without digits, so std::isxdigit has to decide first; 'f' gives
    // 15, 'g' gives -1.
    const int hex = std::isxdigit(u) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
    EXPECT_EQ(ascii::HexValue(c), hex);
  }
}

TEST(Ascii, SpaceIsTheFourOfJsonAndHtmlAddsFormFeedBlankIsSpaceAndTab) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool four = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    EXPECT_EQ(ascii::IsSpace(c), four) << i;
    EXPECT_EQ(ascii::IsHTMLSpace(c), four || c == '\f') << i;
    EXPECT_EQ(ascii::IsBlank(c), c == ' ' || c == '\t') << i;
  }
  // std::isspace counts the vertical tab as space, so it could not serve as the reference for
  // these classes.
  EXPECT_FALSE(ascii::IsSpace('\v'));
  EXPECT_FALSE(ascii::IsHTMLSpace('\v'));
}

// The s suffix on the NUL cases keeps the bytes after the NUL, which a plain literal would lose on
// becoming a std::string.
TEST(Ascii, TrimBlanksTakesSpacesAndTabsFromBothEndsOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" \t gzip ;q=1\t ", "gzip ;q=1"},
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
      // Line ends and NUL are no blanks: a value holding them keeps them for its check.
      {"\r\nx\n", "\r\nx\n"},
      {" \0 "s, "\0"s},
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::TrimBlanks(c.in), c.want) << c.in;
}

TEST(Ascii, CaseMappingOfTextKeepsEveryOtherByte) {
  EXPECT_EQ(ascii::ToLower("GET /Ёлка?Q=Z"), "get /Ёлка?q=z");
  EXPECT_EQ(ascii::ToUpper("get /ёлка?q=z"), "GET /ёлка?Q=Z");
  EXPECT_EQ(ascii::ToLower("A\0B"s), "a\0b"s);
  EXPECT_EQ(ascii::ToLower(""), "");
}

TEST(Ascii, EqualFoldFoldsLettersOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"abc", "ab", false},
      // Pairs 0x20 apart that are no letters: folding by setting a bit would match them.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // UTF-8 bytes 0x20 apart ("Ð" lead byte vs "ð") stay different.
      {"\xD0\x81", "\xF0\x81", false},
      {"Ё", "ё", false},
      {"a\0b"s, "A\0B"s, true},
  };
  // Both argument orders are tried, so a comparison that folds just one side would fail.
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Ascii, LineBreakOrNulAnywhereIsFound) {
  // "value\0"s has its NUL as the last byte, which a scan that treats NUL as the terminator would
  // miss.
  for (const std::string& s : {"a\rb"s, "\n"s, "value\0"s, "\0"s, "x\r\n"s}) {
    EXPECT_TRUE(ascii::HasLineBreakOrNul(s)) << s.size();
  }
  for (const std::string& s : {""s, "text/html; charset=utf-8"s, "tab\there"s, "Ёлка"s}) {
    EXPECT_FALSE(ascii::HasLineBreakOrNul(s)) << s;
  }
}

}  // namespace
