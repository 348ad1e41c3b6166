// ASCII character classes and case mapping, for the texts that protocols and formats define in
// ASCII (header names, schemes, language codes, keywords). Bytes outside ASCII are never letters,
// digits or space here and pass through the case mappings unchanged, so UTF-8 text stays intact.
//
//   ascii::EqualFold("Content-Type", "content-type");   // true
//   ascii::ToLower("GET /A");                           // "get /a"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ascii {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Space, tab, line feed and carriage return: the white space of JSON, of the template syntax and
// of most line-oriented protocols.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// IsSpace and form feed: the white space of HTML.
constexpr bool IsHTMLSpace(char c) { return IsSpace(c) || c == '\f'; }
// Space and tab: the blanks around header values, list entries and the values of a line.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// s without its leading and trailing blanks.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// Equality without regard to ASCII letter case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s holds a carriage return, a line feed or a NUL byte: what a header field's name or
// value must never hold, since it would end the field (or the text) early and let the rest pass
// for a header of its own.
constexpr bool HasLineBreakOrNul(std::string_view s) {
  for (const char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

}  // namespace ascii
