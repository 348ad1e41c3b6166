/*
 * Converts between bytes and base64 text through one encoder and one decoder, each given the
 * alphabet to use. The encoder takes the alphabet as a string indexed by six-bit values, the
 * decoder as a reverse table built from that same string at compile time. Padding is handled
 * outside the shared decoder: Decode strips it first, while DecodeURL passes its text on
 * unchanged, so that a '=' there is refused as a character outside the alphabet.
 */
#include "platform/base64/base64.h"

#include <array>
#include <cstdint>

namespace base64 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character to six-bit value, kNone for characters outside the alphabet.
using Table = std::array<std::uint8_t, 256>;
constexpr std::uint8_t kNone = 0xFF;

// The index goes through unsigned char because a negative char would index outside the table.
constexpr Table MakeTable(std::string_view alphabet) {
  Table t{};
  t.fill(kNone);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = MakeTable(kStandard);
constexpr Table kURLTable = MakeTable(kURL);

std::string EncodeWith(std::string_view alphabet, bool pad, std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the step through std::uint8_t, a negative char would extend its sign and overwrite the
  // other bytes of the group.
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(std::uint8_t(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[n >> 18];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero: "f" is 0x66, so n is 0x660000, which gives the values 25 and 32,
  // "Zg", and then two '='.
  const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out += alphabet[n >> 18];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Decodes unpadded text; a length of 1 modulo 4 cannot end a byte string.
std::optional<std::string> DecodeWith(const Table& table, std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kNone) return std::nullopt;
    // At most 12 bits are pending at a time, so the mask drops only bits already written out.
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // The bits left over must be zero: "Zh" leaves 4 bits holding 1 and is refused, "Zg" leaves 0.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes) { return EncodeWith(kStandard, true, bytes); }

std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken off, so "Z===" leaves "Z=", which the table refuses.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return DecodeWith(kStandardTable, text.substr(0, text.size() - pad));
}

std::string EncodeURL(std::string_view bytes) { return EncodeWith(kURL, false, bytes); }

std::optional<std::string> DecodeURL(std::string_view text) { return DecodeWith(kURLTable, text); }

}  // namespace base64
