/*
 * Checks decoding against a table of well-formed and malformed sequences, encoding by a round trip
 * through the decoder, and counting on mixed text.
 */
#include "platform/utf8/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Decode, Sequences) {
  const struct {
    std::string_view in;
    char32_t cp;
    std::size_t n;
  } cases[] = {
      {"a", U'a', 1},
      {"\xd0\x81", U'Ё', 2},
      {"\xe2\x80\x94", U'—', 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\x80", utf8::kReplacement, 1},  // a continuation byte first
      {"\xd0", utf8::kReplacement, 1},  // truncated
      {"\xd0"
       "a",
       utf8::kReplacement, 1},                      // a broken continuation
      {"\xc0\xaf", utf8::kReplacement, 1},          // overlong "/"
      {"\xed\xa0\x80", utf8::kReplacement, 1},      // a surrogate
      {"\xf4\x90\x80\x80", utf8::kReplacement, 1},  // past U+10FFFF
      {"\xff", utf8::kReplacement, 1},
  };
  for (const auto& c : cases) {
    const auto [cp, n] = utf8::Decode(c.in, 0);
    EXPECT_EQ(cp, c.cp) << c.in;
    EXPECT_EQ(n, c.n) << c.in;
  }
}

TEST(Append, RoundTripsThroughDecode) {
  // The values sit on both sides of each length change: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three, 0xFFFF three and 0x10000 four.
  for (const char32_t cp : {U'\0', U'z', U'\x7f', U'\x80', U'я', U'\x7ff', U'\x800', U'€',
                            U'\xffff', U'\x10000', U'\x10ffff'}) {
    std::string s;
    utf8::Append(s, cp);
    const auto [back, n] = utf8::Decode(s, 0);
    EXPECT_EQ(back, cp);
    EXPECT_EQ(n, s.size());
  }
}

TEST(CodePoints, CountsSequencesNotBytes) {
  EXPECT_EQ(utf8::CodePoints(""), 0u);
  // Six Cyrillic letters of two bytes each and three ASCII characters: 15 bytes, 9 code points.
  EXPECT_EQ(utf8::CodePoints("пароль-ok"), 9u);
  EXPECT_EQ(utf8::CodePoints("\xf0\x9f\x98\x80x"), 2u);
  // D0 announces two bytes, but FF is no continuation, so D0 counts alone and FF is then read as a
  // lead of its own.
  EXPECT_EQ(utf8::CodePoints("\xd0\xff"), 2u);  // two malformed bytes
}

}  // namespace
