/*
 * Recognises an image by its leading signature and reads width and height from fixed header
 * fields, without touching the pixels. Identify chooses the reader for the format; the reader
 * checks that the bytes it needs are there and passes the size to Sized, which refuses zero. No
 * state is kept, and any doubt ends in nullopt.
 */
#include "platform/imageinfo/imageinfo.h"

#include <cstddef>

namespace imageinfo {

namespace {

// Goes through unsigned char because a signed 0xFF would widen to 0xFFFFFFFF. The index is not
// checked, so callers test the length first.
std::uint32_t Byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
std::uint32_t BE16(std::string_view s, std::size_t i) { return Byte(s, i) << 8 | Byte(s, i + 1); }
std::uint32_t LE16(std::string_view s, std::size_t i) { return Byte(s, i) | Byte(s, i + 1) << 8; }
std::uint32_t BE32(std::string_view s, std::size_t i) { return BE16(s, i) << 16 | BE16(s, i + 2); }
std::uint32_t LE24(std::string_view s, std::size_t i) { return LE16(s, i) | Byte(s, i + 2) << 16; }

std::optional<Info> Sized(Info info, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  info.width = width;
  info.height = height;
  return info;
}

// 24 bytes reach just past the height at offsets 20 to 23.
std::optional<Info> PNG(std::string_view s) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (s.size() < 24 || s.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t w = BE32(s, 16), h = BE32(s, 20);
  // PNG limits both sizes to 31 bits.
  if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
  return Sized({"image/png", "png"}, w, h);
}

std::optional<Info> GIF(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  return Sized({"image/gif", "gif"}, LE16(s, 6), LE16(s, 8));
}

std::optional<Info> WebP(std::string_view s) {
  // Enough for the furthest read below, the VP8X height at offsets 27 to 29.
  if (s.size() < 30) return std::nullopt;
  const Info webp{"image/webp", "webp"};
  const std::string_view chunk = s.substr(12, 4);
  if (chunk == "VP8 ") {
    // A key frame: three bytes of frame tag, the start code, then 14-bit sizes.
    if (s.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    // The two bits above the 14-bit size hold a scaling hint and are masked off.
    return Sized(webp, LE16(s, 26) & 0x3FFF, LE16(s, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (Byte(s, 20) != 0x2F) return std::nullopt;
    const std::uint32_t b1 = Byte(s, 22), b2 = Byte(s, 23), b3 = Byte(s, 24);
    // Both sizes are stored less one, in 14 bits each, lowest bits first. Bytes 3f c0 3b 00 give 1
    // + 63 = 64 wide and 1 + (3 | 236) = 240 high.
    const std::uint32_t w = 1 + (Byte(s, 21) | (b1 & 0x3F) << 8);
    const std::uint32_t h = 1 + (b1 >> 6 | b2 << 2 | (b3 & 0x0F) << 10);
    return Sized(webp, w, h);
  }
  if (chunk == "VP8X") return Sized(webp, 1 + LE24(s, 24), 1 + LE24(s, 27));
  return std::nullopt;
}

std::optional<Info> JPEG(std::string_view s) {
  // Segments after SOI until a start-of-frame names the size.
  std::size_t i = 2;
  while (i + 4 <= s.size()) {
    if (Byte(s, i) != 0xFF) return std::nullopt;
    const std::uint32_t marker = Byte(s, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before a size
    const std::uint32_t length = BE16(s, i + 2);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie in the frame range but are no frame headers.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || i + 9 > s.size()) return std::nullopt;
      // JPEG stores the height before the width.
      return Sized({"image/jpeg", "jpg"}, BE16(s, i + 7), BE16(s, i + 5));
    }
    // The length counts its own two bytes but not the marker's two.
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Info> Identify(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return PNG(bytes);
  if (bytes.starts_with("\xff\xd8\xff")) return JPEG(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return GIF(bytes);
  // The size test comes first because substr throws when it starts past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return WebP(bytes);
  }
  return std::nullopt;
}

}  // namespace imageinfo
