// The type and size of an image, read from its first bytes (never from a file name): PNG, JPEG,
// GIF and WebP. Nothing is decoded; only the header that names the size is read, so a hostile
// file costs one bounded pass.
//
//   if (auto info = imageinfo::Identify(bytes)) serve(info->mime, info->width, info->height);
//
// Anything else (SVG, HTML, an empty or truncated file, a size of zero) is no image.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace imageinfo {

struct Info {
  std::string_view mime;       // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string_view extension;  // "png", "jpg", "gif" or "webp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Info&) const = default;
};

std::optional<Info> Identify(std::string_view bytes);

}  // namespace imageinfo
