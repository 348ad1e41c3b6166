// Reading and writing UTF-8 one code point at a time.
//
//   for (std::size_t i = 0; i < s.size();) {
//     const auto [cp, n] = utf8::Decode(s, i);  // U+FFFD and 1 on a malformed sequence
//     i += n;
//   }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point of the sequence starting at s[i] (i < s.size()) and its length in bytes. A
// malformed, overlong or truncated sequence, a surrogate or a value past U+10FFFF reads as
// kReplacement with length 1.
std::pair<char32_t, std::size_t> Decode(std::string_view s, std::size_t i);

// The number of code points in s, a malformed byte counting as one.
std::size_t CodePoints(std::string_view s);

// Appends cp (at most U+10FFFF) as UTF-8.
void Append(std::string& out, char32_t cp);

}  // namespace utf8
