// The contexts of the small HTML tokenizer that decides how each action is escaped, and the
// transition of a context over literal text. Internal to the engine.
//
// A context is where the tokenizer stands in the markup: its state, and what the state needs to
// know of its surroundings (the quote that ends an attribute value, the element whose end tag
// ends a raw text body, which part of a URL, whether a "/" in JavaScript starts a regular
// expression). Advance moves a context over the literal text between two actions, one step per
// state: a table of transition functions, one for each state, in transition.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace html::detail {

// Where the tokenizer stands, shown at the ^ of an example of markup.
enum class State : std::uint8_t {
  Text,         // <p>^</p>                       HTML text
  RcData,       // <title>^</title>               text of <title> or <textarea>
  Tag,          // <a ^href="/">                  inside a tag, between attributes
  AttrName,     // <a hr^ef="/">                  inside an attribute name
  AfterName,    // <a href ^= "/">                after an attribute name, before "="
  BeforeValue,  // <a href=^"/">                  after "=", before the value
  Attr,         // <p title="^">                  a plain attribute value
  Url,          // <a href="^">                   a URL attribute value
  Js,           // <script>f(^)</script>          JavaScript code, also onclick="f(^)"
  JsDqStr,      // <script>f("^")</script>        a JavaScript string in double quotes
  JsSqStr,      // <script>f('^')</script>        a JavaScript string in single quotes
  JsTmplLit,    // <script>f(`^`)</script>        a JavaScript template literal
  JsRegexp,     // <script>s.match(/^/)</script>  a JavaScript regular expression
  JsLineCmt,    // <script>// ^</script>          a JavaScript line comment
  JsBlockCmt,   // <script>/* ^ */</script>       a JavaScript block comment
  Css,          // <style>p { color: ^ }</style>  CSS code, also style="color: ^"
  CssDqStr,     // <style>q { quotes: "^" }       a CSS string in double quotes
  CssSqStr,     // <style>q { quotes: '^' }       a CSS string in single quotes
  CssCmt,       // <style>/* ^ */</style>         a CSS comment
  HtmlCmt,      // <!-- ^ -->                     an HTML comment
};
inline constexpr std::size_t kStates = static_cast<std::size_t>(State::HtmlCmt) + 1;

// How the attribute value around the context ends: at a quote or at white space or ">".
enum class Delim : std::uint8_t { None, Double, Single, Space };
// The element whose end tag ends a raw text body, or whose start tag the context is inside.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };
// What the value of the attribute whose name was just read holds.
enum class AttrKind : std::uint8_t { None, Url, Js, Css };
// The part of a URL seen so far: nothing, the path, the query or fragment, or either.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// What a "/" in JavaScript code would start.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  Element element = Element::None;
  AttrKind attr = AttrKind::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  bool operator==(const Context&) const = default;
};

// Context after the literal text s, or an error message.
std::expected<Context, std::string> Advance(Context c, std::string_view s);
// The context an action sees: empty transitions taken (an action right after "=" is an
// unquoted value, one inside a tag is an attribute name).
Context Nudge(Context c);
// The context after two branches, or an error when they cannot meet.
std::expected<Context, std::string> Join(const Context& a, const Context& b);
// Where c stands, for messages: "in HTML text", "in a URL in an attribute value", ...
std::string Describe(const Context& c);

// The kind of value an attribute of this name holds.
AttrKind AttrKindOf(std::string_view name);
// The tag name of e, empty for None.
std::string_view ElementName(Element e);

}  // namespace html::detail
