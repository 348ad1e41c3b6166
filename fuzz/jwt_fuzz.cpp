// Tokens: arbitrary bytes as a token, and arbitrary header and claims signed and read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base64/base64.h"
#include "platform/jwt/jwt.h"

namespace {
constexpr std::string_view kKey = "fuzz-key";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::chrono::sys_seconds now{std::chrono::seconds(in.ConsumeIntegral<std::uint32_t>())};
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      // A token nobody signed must never verify.
      const std::string token = in.ConsumeRemainingBytesAsString();
      if (jwt::Parse(token, kKey, now)) std::abort();
      break;
    }
    case 1: {
      // Whatever header and claims are signed, reading them back either succeeds with the key
      // or fails; with another key it always fails.
      const std::string header = in.ConsumeRandomLengthString(256);
      const std::string claims = in.ConsumeRemainingBytesAsString();
      auto token = jwt::Sign(claims, kKey, header);
      if (!token) break;
      (void)jwt::Parse(*token, kKey, now);
      if (jwt::Parse(*token, "another-key", now)) std::abort();
      break;
    }
    default: {
      // One encoding per segment: decoding and encoding again gives the text back.
      const std::string text = in.ConsumeRemainingBytesAsString();
      auto decoded = base64::DecodeURL(text);
      if (decoded && base64::EncodeURL(*decoded) != text) std::abort();
      auto round = base64::DecodeURL(base64::EncodeURL(text));
      if (!round || *round != text) std::abort();
      decoded = base64::Decode(text);
      if (decoded && base64::Encode(*decoded) != text) std::abort();
      round = base64::Decode(base64::Encode(text));
      if (!round || *round != text) std::abort();
      break;
    }
  }
  return 0;
}
