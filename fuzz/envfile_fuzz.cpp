// Settings files and their values: any text either parses or fails cleanly, and every value of a
// file that parsed goes through each conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/envfile/envfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed environment, so that a run depends on its input only.
  const envfile::Lookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/q";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  auto values = envfile::Parse(text, env);
  if (values) {
    for (const auto& [key, value] : *values) {
      if (key.empty()) std::abort();
      (void)envfile::ParseUint16(value);
      (void)envfile::ParseBool(value);
      (void)envfile::ParseDuration(value);
    }
  }
  // The whole input as one value, too.
  (void)envfile::ParseUint16(text);
  (void)envfile::ParseBool(text);
  (void)envfile::ParseDuration(text);
  return 0;
}
