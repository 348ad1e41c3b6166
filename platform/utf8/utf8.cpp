/*
 * Converts between UTF-8 bytes and code points, keeping no state between calls. Decoding takes the
 * length from the lead byte, gathers the payload bits and only then judges the value; counting
 * repeats that step to the end of the text. Encoding picks the length from the size of the value.
 */
#include "platform/utf8/utf8.h"

namespace utf8 {

std::pair<char32_t, std::size_t> Decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t n = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // Comes before the loop so that byte(k) stays inside s.
  if (i + n > s.size()) return {kReplacement, 1};
  // The mask keeps the lead's payload bits: for D0 81, 0x7F >> 2 is 0x1F, leaving 0x10, and the
  // loop then makes (0x10 << 6) | 0x01 = 0x401.
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, n};
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  // Decode returns a length of at least 1, so the loop ends on malformed input too.
  for (std::size_t i = 0; i < s.size(); ++n) i += Decode(s, i).second;
  return n;
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace utf8
