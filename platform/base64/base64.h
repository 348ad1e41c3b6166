// Base64 (RFC 4648): the standard alphabet with padding (section 4), as HTTP basic credentials
// and SMTP challenges carry it, and the URL alphabet without padding (section 5), as JSON Web
// Tokens do.
//
//   base64::Encode("user:pw");           // "dXNlcjpwdw=="
//   base64::DecodeURL("-_8");            // "\xfb\xff"
//
// Decoding is strict, so that every byte string has exactly one accepted text: only the
// alphabet's characters, no white space, padding exactly where the standard form needs it (and
// none in the URL form), and the unused low bits of the last character zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

std::string Encode(std::string_view bytes);
// The bytes, or nullopt when text is not canonical padded standard base64.
std::optional<std::string> Decode(std::string_view text);

std::string EncodeURL(std::string_view bytes);
// The bytes, or nullopt when text is not canonical unpadded base64url.
std::optional<std::string> DecodeURL(std::string_view text);

}  // namespace base64
