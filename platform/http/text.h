// Inside the framework: the few text helpers that header and path handling share. The ASCII
// ones are platform/ascii's.
#pragma once

#include <string_view>

#include "platform/ascii/ascii.h"

namespace http::detail {

using ascii::EqualFold;
using ascii::HexValue;
using ascii::ToLower;

// Without leading and trailing blanks (space, tab).
constexpr std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace http::detail
