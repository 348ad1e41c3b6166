// Internals shared by the parser, the context analysis and the executor. Not part of the API.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/html.h"
#include "platform/value/value.h"

namespace html::detail {

// ---- Contexts of the HTML tokenizer ----------------------------------------------------------

enum class State : std::uint8_t {
  Text,
  RcData,       // <title>, <textarea>
  Tag,          // inside a tag, between attributes
  AttrName,     // inside an attribute name
  AfterName,    // after an attribute name, before "="
  BeforeValue,  // after "=", before the value
  Attr,         // plain attribute value
  Url,          // URL attribute value
  Js,           // JavaScript code (script element or event handler)
  JsDqStr,
  JsSqStr,
  JsTmplLit,
  JsRegexp,
  JsLineCmt,
  JsBlockCmt,
  Css,  // style element or style attribute
  CssDqStr,
  CssSqStr,
  CssCmt,
  HtmlCmt,
  Error,
};

enum class Delim : std::uint8_t { None, Double, Single, Space };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };
enum class AttrKind : std::uint8_t { None, Url, Js, Css };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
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
std::string Describe(const Context& c);

// ---- Escapers --------------------------------------------------------------------------------

enum class Esc : std::uint8_t {
  Elide,  // inside a comment: print nothing
  Text,
  RcData,
  Attr,
  AttrName,
  UrlFilter,  // start of a URL: scheme filtered, then normalised
  UrlNorm,    // later in the path: normalised
  UrlQuery,   // query or fragment: fully percent-encoded
  JsVal,
  JsStr,
  JsRegexp,
  CssVal,
  CssStr,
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

// The kind of value an attribute of this name holds.
AttrKind AttrKindOf(std::string_view name);

// What filters write in place of a value they reject.
inline constexpr std::string_view kBlocked = "ZquillbookZ";
inline constexpr std::string_view kBlockedUrl = "about:invalid#ZquillbookZ";

// Default text form of a value (strings as they are).
std::string_view Stringify(const value::Value& v, std::string& buf);

// ---- Syntax tree -----------------------------------------------------------------------------

enum class Builtin : std::uint8_t {
  None,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  Len,
  Index,
};

struct Expr {
  enum class Kind : std::uint8_t { Dot, Var, Literal, Call, Embed, Paren };
  Kind kind = Kind::Dot;
  Builtin builtin = Builtin::None;
  int slot = 0;   // Var
  int func = -1;  // Call of a registered function
  value::Value literal;
  std::string name;                 // Call: function name; Var: variable name (messages)
  std::vector<Expr> args;           // Call: arguments; Paren: the inner pipeline
  std::vector<std::string> fields;  // field chain applied to the result
};

struct Pipe {
  Expr expr;
  std::vector<int> decl;  // variables declared or assigned (range: index and element)
  bool assign = false;    // "=" rather than ":="
};

struct Node;
using NodeList = std::vector<Node>;

struct Node {
  enum class Kind : std::uint8_t { Text, Action, If, Range, With, Template };
  Kind kind = Kind::Text;
  bool has_pipe = false;      // Template: an argument pipeline is given
  bool has_embed = false;     // Action: calls the layout function somewhere
  bool direct_embed = false;  // Action: is exactly the layout function call
  int line = 0;
  std::string text;  // Text: literal bytes; Template: the included name
  Pipe pipe;
  Escaper esc;
  NodeList body;
  NodeList alt;  // else branch
};

struct Template {
  std::string name;
  std::string file;
  NodeList root;
  int slots = 1;  // slot 0 is "$"
  std::size_t text_size = 0;
};

struct FuncTable {
  std::vector<Function> funcs;
  std::map<std::string, int, std::less<>> index;
  std::string layout_func;
};

// Everything an engine holds: read-only once loaded.
struct Set {
  Options opts;
  FuncTable funcs;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> templates;

  [[nodiscard]] const Template* Find(std::string_view name) const {
    auto it = templates.find(name);
    return it == templates.end() ? nullptr : it->second.get();
  }
};

// Parses and analyses one template. Messages name file and line.
std::expected<Template, errors::Error> ParseTemplate(std::string_view name, std::string_view file,
                                                     std::string_view src, const Options& opts,
                                                     const FuncTable& funcs);

}  // namespace html::detail
