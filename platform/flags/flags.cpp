/*
 * Keeps named string options and fills them from command-line arguments. Options are declared with
 * String before Parse, and Get reads the values afterwards; what follows the options goes to
 * rest_. Parse reports problems in its Outcome, which ParseOrExit turns into usage text and an
 * exit status.
 */
#include "platform/flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace flags {

void FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  Option opt{std::move(usage), defaultValue, std::move(defaultValue)};
  // Declaring a name again replaces the option, including a value already parsed.
  options_.insert_or_assign(std::move(name), std::move(opt));
}

const std::string& FlagSet::Get(std::string_view name) const {
  const auto it = options_.find(name);
  if (it == options_.end()) {
    throw std::out_of_range("flags: option not declared: " + std::string(name));
  }
  return it->second.value;
}

Outcome FlagSet::Parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument or a lone "-" also ends the options and stays in rest_.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {};
    }
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the options
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
    }
    // body has at least one character here, as a bare "--" has returned above. This refuses "---x"
    // and "-=x".
    if (body[0] == '-' || body[0] == '=') {
      return {Status::Error, "bad flag syntax: " + std::string(arg)};
    }
    // Splits at the first "=", so "-a=b=c" sets a to "b=c"; without one, name is the whole body.
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the program has not declared the name itself.
      if (name == "h" || name == "help") return {Status::Help, ""};
      return {Status::Error, "flag provided but not defined: -" + std::string(name)};
    }
    if (eq != std::string_view::npos) {
      it->second.value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "-a -b" sets a to "-b".
      it->second.value = args[++i];
    } else {
      return {Status::Error, "flag needs an argument: -" + std::string(name)};
    }
  }
  rest_.clear();
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name + " string\n    \t" + opt.usage;
    if (!opt.defaultValue.empty()) out += " (default \"" + opt.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  const Outcome outcome = Parse(args);
  if (outcome.status == Status::Ok) return;
  std::string text;
  if (outcome.status == Status::Error) text = outcome.message + "\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // Nothing has started yet that static destructors could race, but keep to one way of ending.
  std::_Exit(outcome.status == Status::Help ? 0 : 2);
}

std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL: "app\0-x\0" gives starts 0 and 4, then stops at 7. Empty
  // arguments are kept.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace flags
