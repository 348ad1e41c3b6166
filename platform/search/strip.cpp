/*
 * Reduces an HTML fragment to plain text in one pass from left to right. StripHTML looks at the
 * byte at i, treats it as white space, reference, comment, tag or text, and moves i past what it
 * read. Text goes out through emit, while separators only set pendingSpace, which the next text
 * turns into one space. decodeReference reads what follows "&", and isInline settles whether a tag
 * separates words.
 */
#include <xapian.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "platform/ascii/ascii.h"
#include "platform/search/text.h"
#include "platform/utf8/utf8.h"

namespace search {

namespace {

// Elements that sit inside a line of text: dropping them must not split a word
// ("std::<b>move</b>").
bool isInline(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kInline = {
      "a", "abbr", "b",     "code", "em",     "i",   "kbd", "mark", "q",
      "s", "samp", "small", "span", "strong", "sub", "sup", "u",    "var"};
  return std::any_of(kInline.begin(), kInline.end(),
                     [&](std::string_view n) { return ascii::EqualFold(n, name); });
}

struct Named {
  std::string_view name;
  std::string_view text;
};

// Names match exactly, letter case included. "nbsp" gives a plain space so that StripHTML can fold
// it into the white space around it.
constexpr std::array<Named, 14> kNamed = {{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"mdash", "—"},
    {"ndash", "–"},
    {"laquo", "«"},
    {"raquo", "»"},
    {"hellip", "…"},
    {"copy", "©"},
    {"rsquo", "’"},
    {"lsquo", "‘"},
}};

// Decodes the character reference at html[i] ('&') into out; returns the bytes it took, or 0 when
// it is no reference this decoder knows.
std::size_t decodeReference(std::string_view html, std::size_t i, std::string& out) {
  const std::size_t semi = html.find(';', i + 1);
  // The limit leaves at most 11 bytes between "&" and ";", so a stray "&" does not pair with a
  // semicolon far along the text.
  if (semi == std::string_view::npos || semi - i > 12) return 0;
  const std::string_view body = html.substr(i + 1, semi - i - 1);
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    // "&#x451;" leaves "451", read in base 16, and "&#1105;" leaves "1105" in base 10; both give
    // U+0451.
    const std::string_view digits = body.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // Every digit must be used, so "&#12a;" stays text. Zero, surrogates and values past U+10FFFF
    // are refused as well.
    if (ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    utf8::Append(out, cp);
    return semi - i + 1;
  }
  for (const Named& n : kNamed) {
    if (n.name == body) {
      out += n.text;
      return semi - i + 1;
    }
  }
  return 0;
}

}  // namespace

std::string StripHTML(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool pendingSpace = false;
  auto emit = [&](std::string_view text) {
    // The space is written only between two pieces of text, so none leads or trails the result.
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    out += text;
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (ascii::IsHTMLSpace(c)) {
      pendingSpace = true;
      ++i;
      continue;
    }
    if (c == '&') {
      std::string decoded;
      if (const std::size_t n = decodeReference(html, i, decoded); n > 0) {
        if (decoded == " ") {
          pendingSpace = true;
        } else {
          emit(decoded);
        }
        i += n;
        continue;
      }
      emit("&");
      ++i;
      continue;
    }
    if (c != '<') {
      // Copying byte by byte keeps UTF-8 intact, since no byte of a longer sequence equals "<" or
      // "&".
      emit(html.substr(i, 1));
      ++i;
      continue;
    }
    if (html.substr(i).starts_with("<!--")) {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      pendingSpace = true;
      continue;
    }
    // A tag: "<" then an optional "/" and a letter; anything else is text.
    std::size_t j = i + 1;
    const bool closing = j < html.size() && html[j] == '/';
    if (closing) ++j;
    const std::size_t nameBegin = j;
    while (j < html.size() && ascii::IsAlnum(html[j])) ++j;
    if (j == nameBegin || !ascii::IsAlpha(html[nameBegin])) {
      emit("<");
      ++i;
      continue;
    }
    const std::string_view name = html.substr(nameBegin, j - nameBegin);
    // The tag ends at the first ">" outside a quoted attribute value.
    char quote = 0;
    // quote holds the character that opened the value, or 0 outside one, so the ">" in title="1 >
    // 0" is passed over.
    while (j < html.size() && (quote != 0 || html[j] != '>')) {
      if (quote != 0 && html[j] == quote) {
        quote = 0;
      } else if (quote == 0 && (html[j] == '"' || html[j] == '\'')) {
        quote = html[j];
      }
      ++j;
    }
    i = j < html.size() ? j + 1 : html.size();
    if (!closing && (ascii::EqualFold(name, "script") || ascii::EqualFold(name, "style"))) {
      // Raw text up to the matching end tag, which may be in any letter case.
      const std::string end = "</" + std::string(name);
      // Other end tags, such as a "</p>" inside a script string, do not stop the scan. Without a
      // matching end tag k reaches the end and the rest is dropped.
      std::size_t k = i;
      while (k < html.size() && !ascii::EqualFold(html.substr(k, end.size()), end)) ++k;
      const std::size_t close = html.find('>', k);
      i = close == std::string_view::npos ? html.size() : close + 1;
      pendingSpace = true;
      continue;
    }
    if (!isInline(name)) pendingSpace = true;
  }
  return out;
}

}  // namespace search
