/*
 * Builds small image headers by hand and checks that Identify reads the right type and size from
 * them, or refuses them. The helpers write only what a header needs and no pixel data, so a case
 * can be cut or altered at a known offset.
 */
#include "platform/imageinfo/imageinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Big-endian, as PNG stores its numbers.
std::string BE32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string PNG(std::uint32_t w, std::uint32_t h) {
  // 13 is the IHDR data: two sizes of 4 bytes and 5 more. The checksum is left at zero, since
  // Identify does not look at it. The s suffix keeps the NUL bytes that a plain literal would end
  // at.
  return "\x89PNG\r\n\x1a\n"s + BE32(13) + "IHDR" + BE32(w) + BE32(h) + "\x08\x06\x00\x00\x00"s +
         BE32(0);
}

// SOI, an APP0 segment, then a baseline frame of h rows and w columns.
std::string JPEG(std::uint16_t w, std::uint16_t h, char frame = '\xc0') {
  // The APP0 length 0x10 covers itself and 14 bytes of data, so the frame marker stands at offset
  // 20.
  return "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s + "\xff" + frame +
         "\x00\x11\x08"s + static_cast<char>(h >> 8) + static_cast<char>(h) +
         static_cast<char>(w >> 8) + static_cast<char>(w) + "\x03\x01\x22\x00"s;
}

std::string RIFF(const std::string& chunk, const std::string& data) {
  // Chunk data starts at offset 20. Both length fields are fixed, as Identify reads neither.
  return "RIFF\x00\x00\x00\x00WEBP"s + chunk + "\x0a\x00\x00\x00"s + data;
}

TEST(Identify, ReadsTypeAndSizeFromTheBytes) {
  // Sizes in GIF and WebP are little-endian: 40 01 is 0x0140 = 320, and 80 02 is 0x0280 = 640.
  // VP8X stores them less one, so 7f 07 is 1919 and means 1920.
  const struct {
    const char* name;
    std::string bytes;
    imageinfo::Info want;
  } cases[] = {
      {"png", PNG(800, 600), {"image/png", "png", 800, 600}},
      {"jpeg baseline", JPEG(1200, 630), {"image/jpeg", "jpg", 1200, 630}},
      {"jpeg progressive", JPEG(17, 9, '\xc2'), {"image/jpeg", "jpg", 17, 9}},
      // Fill bytes and a segment of another kind before the frame.
      {"jpeg with fill and comment",
       "\xff\xd8\xff\xff\xfe\x00\x04hi"s + JPEG(5, 6).substr(2),
       {"image/jpeg", "jpg", 5, 6}},
      {"gif87a", "GIF87a\x40\x01\xf0\x00\x00\x00"s, {"image/gif", "gif", 320, 240}},
      {"gif89a", "GIF89a\x01\x00\x01\x00\x80\x00\x00"s, {"image/gif", "gif", 1, 1}},
      {"webp lossy",
       RIFF("VP8 ", "\x30\x01\x00\x9d\x01\x2a\x80\x02\xe0\x01\x00\x00"s),
       {"image/webp", "webp", 640, 480}},
      {"webp lossless",
       RIFF("VP8L", "\x2f\x3f\xc0\x3b\x00\x00\x00\x00\x00\x00"s),
       {"image/webp", "webp", 64, 240}},
      {"webp extended",
       RIFF("VP8X", "\x10\x00\x00\x00\x7f\x07\x00\x37\x04\x00"s),
       {"image/webp", "webp", 1920, 1080}},
  };
  for (const auto& c : cases) {
    const auto info = imageinfo::Identify(c.bytes);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(*info, c.want) << c.name;
  }
}

TEST(Identify, RefusesWhatIsNoImageWeServe) {
  // Cases aim at separate checks. The JPEG cut to 24 bytes still shows its frame marker at 20 and
  // a length, but the size would need 29. The WebP cases carry 12 data bytes, 32 in total, so they
  // pass the length test and fail on their content.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"},
      {"svg with xml prolog", "<?xml version=\"1.0\"?><svg/>"},
      {"html named .png", "<!DOCTYPE html><script>alert(1)</script>"},
      // HTML that starts like an image but is cut off before its size.
      {"png signature only", "\x89PNG\r\n\x1a\n<script>"s},
      {"png truncated", PNG(8, 8).substr(0, 20)},
      {"png of zero width", PNG(0, 8)},
      {"png wider than any", PNG(0x80000000u, 1)},
      {"jpeg without a frame", "\xff\xd8\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00"s},
      {"jpeg truncated", JPEG(5, 6).substr(0, 24)},
      {"jpeg bad segment length", "\xff\xd8\xff\xe0\x00\x01"s + std::string(20, '\0')},
      {"gif truncated", "GIF89a\x01\x00"s},
      {"riff but wave", "RIFF\x00\x00\x00\x00WAVEfmt "s + std::string(20, '\0')},
      {"webp of an unknown chunk", RIFF("ALPH", std::string(12, '\0'))},
      {"webp lossy without start code", RIFF("VP8 ", std::string(12, '\0'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(imageinfo::Identify(c.bytes).has_value()) << c.name;
}

}  // namespace
