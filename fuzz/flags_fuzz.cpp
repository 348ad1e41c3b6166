// Command lines: the input's NUL-separated parts are the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flags.h"

// Cuts the input into arguments, parses them with a two-flag set and aborts if the outcome
// contradicts itself; a rejected command line is a normal result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    // Without a NUL the whole remainder is taken. "a\0\0b" gives "a", "" and "b", while a trailing
    // NUL adds no empty argument.
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  flags::FlagSet set("quillbook");
  set.String("config", "", "Path to .env config file");
  set.String("v", "0", "Verbosity");
  const auto outcome = set.Parse(args);
  // An error has to say what went wrong.
  if (outcome.status == flags::Status::Error && outcome.message.empty()) std::abort();
  if (set.Rest().size() > args.size()) std::abort();
  (void)set.Get("config");
  (void)set.Get("v");
  (void)set.Usage();
  return 0;
}
