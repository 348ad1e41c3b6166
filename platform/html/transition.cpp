// The transition of a context over literal text: one function per state, in a table.
//
// A transition function reads the start of the text in its state and returns the context it
// leads to with the number of bytes it read. Advance runs the functions of the markup states
// (text, tags, attributes, comments) directly. Attribute values and the bodies of <script>,
// <style>, <title> and <textarea> are containers: Advance first finds where the container ends
// (its quote, white space or ">", its end tag), runs the functions of the states inside it over
// what comes before that (an attribute value with its character references decoded), and then
// leaves the container.
#include <algorithm>
#include <array>

#include "platform/ascii/ascii.h"
#include "platform/html/context.h"

namespace html::detail {
namespace {

Element ElementOf(std::string_view name) {
  if (ascii::EqualFold(name, "script")) return Element::Script;
  if (ascii::EqualFold(name, "style")) return Element::Style;
  if (ascii::EqualFold(name, "textarea")) return Element::Textarea;
  if (ascii::EqualFold(name, "title")) return Element::Title;
  return Element::None;
}

// Decodes the character references that can hide quotes and brackets from the JavaScript and
// CSS trackers inside attribute values.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    unsigned cp = 0;
    bool ok = true;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"quot", '"'}, {"apos", '\''}, {"amp", '&'},  {"lt", '<'},
        {"gt", '>'},   {"sol", '/'},   {"grave", '`'}};
    const auto* named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                     [&](const auto& n) { return n.first == ref; });
    if (named != std::end(kNamed)) {
      cp = static_cast<unsigned char>(named->second);
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      for (char c : ref.substr(hex ? 2 : 1)) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && ascii::ToLower(c) >= 'a' && ascii::ToLower(c) <= 'f'
                    ? ascii::ToLower(c) - 'a' + 10
                    : -1;
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(d);
      }
    } else {
      ok = false;
    }
    if (!ok || cp >= 0x80) {
      // Non-ASCII references do not change any tracker state.
      out += ok ? 'x' : '&';
      if (ok) i = semi;
      continue;
    }
    out += static_cast<char>(cp);
    i = semi;
  }
  return out;
}

bool IsJsIdentPart(char c) {
  return ascii::IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether a "/" after code s starts a regular expression or is a division.
JsCtx NextJsCtx(std::string_view s, JsCtx prev) {
  while (!s.empty() && ascii::IsHTMLSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return prev;
  const char c = s.back();
  switch (c) {
    case '+':
    case '-': {
      std::size_t run = 0;
      while (run < s.size() && s[s.size() - 1 - run] == c) ++run;
      return run % 2 == 1 ? JsCtx::Regexp : JsCtx::DivOp;  // x++ / 2, but a + /re/
    }
    case '.':
      return s.size() > 1 && s[s.size() - 2] >= '0' && s[s.size() - 2] <= '9' ? JsCtx::DivOp
                                                                              : JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      std::size_t j = s.size();
      while (j > 0 && IsJsIdentPart(s[j - 1])) --j;
      static constexpr std::array<std::string_view, 13> kKeywords = {
          "break", "case",       "continue", "delete", "do",  "else",  "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof"};
      const std::string_view word = s.substr(j);
      if (std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end() ||
          word == "void") {
        return JsCtx::Regexp;
      }
      return JsCtx::DivOp;
    }
  }
}

// The context after the ">" of a tag: the body of its element when that is raw text, else
// HTML text.
Context AfterTagEnd(Context c) {
  Context n;
  n.element = c.element;
  switch (c.element) {
    case Element::Script:
      n.state = State::Js;
      break;
    case Element::Style:
      n.state = State::Css;
      break;
    case Element::Textarea:
    case Element::Title:
      n.state = State::RcData;
      break;
    default:
      n.element = Element::None;
      break;
  }
  return n;
}

// The state of an attribute value of kind k.
State ValueState(AttrKind k) {
  switch (k) {
    case AttrKind::Url:
      return State::Url;
    case AttrKind::Js:
      return State::Js;
    case AttrKind::Css:
      return State::Css;
    default:
      return State::Attr;
  }
}

// Whether c goes on a tag or attribute name.
bool IsNameChar(char c) {
  return !ascii::IsHTMLSpace(c) && c != '=' && c != '>' && c != '/' && c != '"' && c != '\'';
}

// One step of the transition: the context it leads to, and the bytes of text it read.
struct Step {
  Context c;
  std::size_t n;
};
using StepResult = std::expected<Step, std::string>;
using Transition = StepResult (*)(Context, std::string_view);

// ---- Markup states ---------------------------------------------------------------------------

// Up to the next start tag, end tag or comment; a "<" that opens none of them is text.
StepResult InText(Context c, std::string_view s) {
  std::size_t i = s.find('<');
  while (i != std::string_view::npos) {
    const std::string_view rest = s.substr(i + 1);
    if (rest.starts_with("!--")) break;
    if (!rest.empty() && ascii::IsAlpha(rest[0])) break;
    if (rest.size() > 1 && rest[0] == '/' && ascii::IsAlpha(rest[1])) break;
    i = s.find('<', i + 1);
  }
  if (i == std::string_view::npos) return Step{c, s.size()};
  const std::string_view rest = s.substr(i + 1);
  if (rest.starts_with("!--")) {
    c.state = State::HtmlCmt;
    return Step{c, i + 4};
  }
  const std::size_t slash = rest.front() == '/' ? 1 : 0;
  std::size_t n = slash;
  while (n < rest.size() && IsNameChar(rest[n])) ++n;
  Context tag;
  tag.state = State::Tag;
  tag.element = slash ? Element::None : ElementOf(rest.substr(slash, n - slash));
  return Step{tag, i + 1 + n};
}

// Up to "-->".
StepResult InHtmlCmt(Context c, std::string_view s) {
  const std::size_t i = s.find("-->");
  if (i == std::string_view::npos) return Step{c, s.size()};
  return Step{Context{}, i + 3};
}

// An attribute name: the first character belongs to it whatever it is, as browsers read
// "<a "x">". A name that goes on after an action holds no kind of value of its own.
Step ReadName(Context c, std::string_view s, bool starts) {
  std::size_t n = 1;
  while (n < s.size() && IsNameChar(s[n])) ++n;
  c.attr = starts ? AttrKindOf(s.substr(0, n)) : AttrKind::None;
  c.state = State::AttrName;
  return Step{c, n};
}

// Between attributes: white space and "/" are skipped, anything else starts a name.
StepResult InTag(Context c, std::string_view s) {
  const char ch = s.front();
  if (ch == '>') return Step{AfterTagEnd(c), 1};
  if (ascii::IsHTMLSpace(ch) || ch == '/') return Step{c, 1};
  return ReadName(c, s, true);
}

// As between attributes, but "=" opens the value of the name before it.
StepResult InAfterName(Context c, std::string_view s) {
  if (s.front() != '=') return InTag(c, s);
  c.state = State::BeforeValue;
  return Step{c, 1};
}

// The name ends at white space or "/", and at "=" or ">", read as after the name.
StepResult InAttrName(Context c, std::string_view s) {
  const char ch = s.front();
  if (ch == '=' || ch == '>') return InAfterName(c, s);
  if (ascii::IsHTMLSpace(ch) || ch == '/') {
    c.state = State::AfterName;
    return Step{c, 1};
  }
  return ReadName(c, s, false);
}

// White space, then the value opens: after its quote, or unquoted at its first character.
StepResult InBeforeValue(Context c, std::string_view s) {
  const char ch = s.front();
  if (ascii::IsHTMLSpace(ch)) return Step{c, 1};
  if (ch == '>') return Step{AfterTagEnd(c), 1};  // "<a href=>": an empty value
  c.state = ValueState(c.attr);
  c.attr = AttrKind::None;
  c.url = UrlPart::None;
  c.js = JsCtx::Regexp;
  if (ch == '"' || ch == '\'') {
    c.delim = ch == '"' ? Delim::Double : Delim::Single;
    return Step{c, 1};
  }
  c.delim = Delim::Space;
  return Step{c, 0};
}

// ---- States inside a container ---------------------------------------------------------------
// Each reads text that holds no end of its container.

// Plain text: nothing in it changes the context.
StepResult InPlain(Context c, std::string_view s) { return Step{c, s.size()}; }

// A URL: a "?" or "#" moves to the query or fragment, anything else past the start.
StepResult InUrl(Context c, std::string_view s) {
  if (s.find_first_of("?#") != std::string_view::npos)
    c.url = UrlPart::QueryOrFrag;
  else if (c.url == UrlPart::None)
    c.url = UrlPart::PreQuery;
  return Step{c, s.size()};
}

// Up to the next string, template literal, comment or regular expression.
StepResult InJs(Context c, std::string_view s) {
  const std::size_t i = s.find_first_of("\"'`/");
  if (i == std::string_view::npos) {
    c.js = NextJsCtx(s, c.js);
    return Step{c, s.size()};
  }
  c.js = NextJsCtx(s.substr(0, i), c.js);
  const std::string_view rest = s.substr(i + 1);
  switch (s[i]) {
    case '"':
      c.state = State::JsDqStr;
      break;
    case '\'':
      c.state = State::JsSqStr;
      break;
    case '`':
      c.state = State::JsTmplLit;
      break;
    default:
      if (rest.starts_with('/')) {
        c.state = State::JsLineCmt;
        return Step{c, i + 2};
      }
      if (rest.starts_with('*')) {
        c.state = State::JsBlockCmt;
        return Step{c, i + 2};
      }
      if (c.js == JsCtx::Unknown)
        return std::unexpected("'/' could start a division or a regular expression");
      if (c.js == JsCtx::Regexp)
        c.state = State::JsRegexp;
      else
        c.js = JsCtx::Regexp;  // a division: what follows it is an operand
      break;
  }
  return Step{c, i + 1};
}

// Up to the closing quote or backtick, past backslash escapes; then back to the code (JavaScript
// or CSS) around the string.
StepResult InString(Context c, std::string_view s) {
  const bool css = c.state == State::CssDqStr || c.state == State::CssSqStr;
  const char q = c.state == State::JsDqStr || c.state == State::CssDqStr   ? '"'
                 : c.state == State::JsSqStr || c.state == State::CssSqStr ? '\''
                                                                           : '`';
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) break;
    if (q == '`' && s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      return std::unexpected("${...} substitutions in template literals are not supported");
    }
  }
  if (i >= s.size()) return Step{c, s.size()};
  if (css) {
    c.state = State::Css;
  } else {
    c.state = State::Js;
    c.js = JsCtx::DivOp;
  }
  return Step{c, i + 1};
}

// Up to the closing "/" outside a character class, past backslash escapes.
StepResult InJsRegexp(Context c, std::string_view s) {
  bool in_class = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '[') {
      in_class = true;
    } else if (s[i] == ']') {
      in_class = false;
    } else if (s[i] == '/' && !in_class) {
      break;
    }
  }
  if (i >= s.size()) return Step{c, s.size()};
  c.state = State::Js;
  c.js = JsCtx::DivOp;
  return Step{c, i + 1};
}

// Up to the end of the line.
StepResult InJsLineCmt(Context c, std::string_view s) {
  const std::size_t i = s.find('\n');
  if (i == std::string_view::npos) return Step{c, s.size()};
  c.state = State::Js;
  return Step{c, i + 1};
}

// Up to "*/", back to the code (JavaScript or CSS) around the comment.
StepResult InBlockCmt(Context c, std::string_view s) {
  const std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return Step{c, s.size()};
  c.state = c.state == State::JsBlockCmt ? State::Js : State::Css;
  return Step{c, i + 2};
}

// Up to the next string or comment.
StepResult InCss(Context c, std::string_view s) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') break;
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') break;
  }
  if (i >= s.size()) return Step{c, s.size()};
  if (s[i] == '/') {
    c.state = State::CssCmt;
    return Step{c, i + 2};
  }
  c.state = s[i] == '"' ? State::CssDqStr : State::CssSqStr;
  return Step{c, i + 1};
}

constexpr std::size_t Index(State s) { return static_cast<std::size_t>(s); }

// The transition of each state; a state left without one fails the build.
constexpr std::array<Transition, kStates> kTransitions = [] {
  std::array<Transition, kStates> t{};
  t[Index(State::Text)] = InText;
  t[Index(State::RcData)] = InPlain;
  t[Index(State::Tag)] = InTag;
  t[Index(State::AttrName)] = InAttrName;
  t[Index(State::AfterName)] = InAfterName;
  t[Index(State::BeforeValue)] = InBeforeValue;
  t[Index(State::Attr)] = InPlain;
  t[Index(State::Url)] = InUrl;
  t[Index(State::Js)] = InJs;
  t[Index(State::JsDqStr)] = InString;
  t[Index(State::JsSqStr)] = InString;
  t[Index(State::JsTmplLit)] = InString;
  t[Index(State::JsRegexp)] = InJsRegexp;
  t[Index(State::JsLineCmt)] = InJsLineCmt;
  t[Index(State::JsBlockCmt)] = InBlockCmt;
  t[Index(State::Css)] = InCss;
  t[Index(State::CssDqStr)] = InString;
  t[Index(State::CssSqStr)] = InString;
  t[Index(State::CssCmt)] = InBlockCmt;
  t[Index(State::HtmlCmt)] = InHtmlCmt;
  for (const Transition f : t) {
    if (f == nullptr) throw "a state without a transition";
  }
  return t;
}();

StepResult Transit(Context c, std::string_view s) { return kTransitions[Index(c.state)](c, s); }

// The states of a container over s, text that holds no end of it.
std::expected<Context, std::string> Inside(Context c, std::string_view s) {
  while (!s.empty()) {
    const StepResult step = Transit(c, s);
    if (!step) return std::unexpected(step.error());
    c = step->c;
    s.remove_prefix(step->n);
  }
  return c;
}

// ---- Containers ------------------------------------------------------------------------------

// An attribute value, up to its quote or, unquoted, to white space or ">". Character references
// are decoded first: they can hide quotes and brackets from the JavaScript and CSS states.
StepResult InAttrValue(Context c, std::string_view s) {
  const std::size_t end = c.delim == Delim::Double   ? s.find('"')
                          : c.delim == Delim::Single ? s.find('\'')
                                                     : s.find_first_of(" \t\r\n\f>");
  const std::string_view piece = s.substr(0, end);
  std::string decoded;
  std::string_view text = piece;
  if (piece.find('&') != std::string_view::npos) text = decoded = DecodeEntities(piece);
  auto inner = Inside(c, text);
  if (!inner) return std::unexpected(inner.error());
  if (end == std::string_view::npos) return Step{*inner, s.size()};
  Context tag;
  tag.state = State::Tag;
  tag.element = inner->element;
  return Step{tag, end + (s[end] == '"' || s[end] == '\'' ? 1 : 0)};
}

// The body of <script>, <style>, <title> or <textarea>, up to its end tag.
StepResult InElementBody(Context c, std::string_view s) {
  const std::string_view name = ElementName(c.element);
  std::size_t end = std::string_view::npos;
  if (!name.empty()) {
    for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
      const std::string_view cand = s.substr(i + 2, name.size());
      const std::size_t after = i + 2 + name.size();
      if (ascii::EqualFold(cand, name) && (after >= s.size() || ascii::IsHTMLSpace(s[after]) ||
                                           s[after] == '>' || s[after] == '/')) {
        end = i;
        break;
      }
    }
  }
  auto inner = Inside(c, s.substr(0, end));
  if (!inner) return std::unexpected(inner.error());
  if (end == std::string_view::npos) return Step{*inner, s.size()};
  Context tag;
  tag.state = State::Tag;
  return Step{tag, end + 2 + name.size()};
}

bool IsMarkup(State s) {
  return s == State::Text || s == State::Tag || s == State::AttrName || s == State::AfterName ||
         s == State::BeforeValue || s == State::HtmlCmt;
}

}  // namespace

AttrKind AttrKindOf(std::string_view raw) {
  std::string name = ascii::ToLower(raw);
  if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.starts_with("xmlns")) return AttrKind::Url;
    name = name.substr(colon + 1);
  }
  if (name.starts_with("data-")) name = name.substr(5);
  if (name.starts_with("on")) return AttrKind::Js;
  if (name == "style") return AttrKind::Css;
  static constexpr std::array<std::string_view, 18> kUrl = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "srcset", "usemap",   "xmlns"};
  if (std::find(kUrl.begin(), kUrl.end(), name) != kUrl.end()) return AttrKind::Url;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::Url;
  }
  return AttrKind::None;
}

std::expected<Context, std::string> Advance(Context c, std::string_view s) {
  while (!s.empty()) {
    const StepResult step = c.delim != Delim::None ? InAttrValue(c, s)
                            : IsMarkup(c.state)    ? Transit(c, s)
                                                   : InElementBody(c, s);
    if (!step) return std::unexpected(step.error());
    c = step->c;
    s.remove_prefix(step->n);
  }
  return c;
}

Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag:
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    case State::BeforeValue:
      c.state = ValueState(c.attr);
      c.delim = Delim::Space;
      c.attr = AttrKind::None;
      c.url = UrlPart::None;
      c.js = JsCtx::Regexp;
      break;
    default:
      break;
  }
  return c;
}

}  // namespace html::detail
