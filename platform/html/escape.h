// The escapers: how a value is written in each context. Internal to the engine.
//
// The escaping analysis gives every action one Escaper; rendering calls Emit with it for each
// value the action prints. Inside an attribute value the primary escaper (URL, JavaScript, CSS)
// runs first and the attribute's own quoting after it, so a value can close neither.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/html/context.h"
#include "platform/value/value.h"

namespace html::detail {

enum class Esc : std::uint8_t {
  Elide,      // inside a comment: print nothing
  Text,       // HTML text; trusted HTML as it is
  RcData,     // text of <title> or <textarea>; trusted HTML loses its markup
  Attr,       // an attribute value
  AttrName,   // an attribute name: a harmless name or the blocked placeholder
  UrlFilter,  // start of a URL: scheme filtered, then normalised
  UrlNorm,    // later in the path: normalised
  UrlQuery,   // query or fragment: fully percent-encoded
  JsVal,      // JavaScript code: the value as JSON
  JsStr,      // inside a JavaScript string or template literal
  JsRegexp,   // inside a JavaScript regular expression
  CssVal,     // CSS code: a harmless value or the blocked placeholder
  CssStr,     // inside a CSS string
};

struct Escaper {
  Esc esc = Esc::Text;
  Delim delim = Delim::None;  // attribute quoting applied after the primary escaper
};

// Reusable working space of one render.
struct Scratch {
  std::string a;
  std::string b;
};

// Appends v to out, escaped for e.
void Emit(std::string& out, Scratch& scratch, const Escaper& e, const value::Value& v);

// What filters write in place of a value they reject.
inline constexpr std::string_view kBlocked = "ZquillbookZ";
inline constexpr std::string_view kBlockedUrl = "about:invalid#ZquillbookZ";

// Default text form of a value (strings as they are).
std::string_view Stringify(const value::Value& v, std::string& buf);

}  // namespace html::detail
