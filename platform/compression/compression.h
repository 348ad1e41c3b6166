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
errors::Result<std::string> Gzip(std::string_view data, int level = 9);
// quality 0 (fastest) to 11 (smallest); the window fits texts of a few MiB.
errors::Result<std::string> Brotli(std::string_view data, int quality = 11);

// The decoders, for checking what the encoders made; they refuse output beyond limit bytes.
errors::Result<std::string> Gunzip(std::string_view data, std::size_t limit = 64 << 20);
errors::Result<std::string> Unbrotli(std::string_view data, std::size_t limit = 64 << 20);

}  // namespace compression
