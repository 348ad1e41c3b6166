// The pluggable template engine through which Ctx::Render draws pages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace http {

class Views {
 public:
  virtual ~Views() = default;

  // Appends template name, drawn inside layout (empty: no layout), with data to out. On error
  // out may hold partial output; the caller discards it.
  virtual errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                                  std::string_view layout) const = 0;
};

}  // namespace http
