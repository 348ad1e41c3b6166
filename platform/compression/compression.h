// Whole-buffer gzip and brotli, for bodies that are compressed once and sent many times (zlib,
// libbrotli).
//
//   auto gz = compression::Gzip(page);          // a gzip member (RFC 1952), level 9
//   auto br = compression::Brotli(page, 11);    // a brotli stream (RFC 7932)
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace compression {

// level 1 (fastest) to 9 (smallest).
std::expected<std::string, errors::Error> Gzip(std::string_view data, int level = 9);
// quality 0 (fastest) to 11 (smallest); the window fits texts of a few MiB.
std::expected<std::string, errors::Error> Brotli(std::string_view data, int quality = 11);

// The decoders, for checking what the encoders made; they refuse output beyond limit bytes.
std::expected<std::string, errors::Error> Gunzip(std::string_view data,
                                                 std::size_t limit = 64 << 20);
std::expected<std::string, errors::Error> Unbrotli(std::string_view data,
                                                   std::size_t limit = 64 << 20);

}  // namespace compression
