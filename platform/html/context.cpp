// The small HTML tokenizer that decides the context of every action.
#include <algorithm>
#include <array>

#include "platform/html/internal.h"

namespace html::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

Element ElementOf(std::string_view name) {
  if (IEquals(name, "script")) return Element::Script;
  if (IEquals(name, "style")) return Element::Style;
  if (IEquals(name, "textarea")) return Element::Textarea;
  if (IEquals(name, "title")) return Element::Title;
  return Element::None;
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    default:
      return "";
  }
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
    if (ref == "quot")
      cp = '"';
    else if (ref == "apos")
      cp = '\'';
    else if (ref == "amp")
      cp = '&';
    else if (ref == "lt")
      cp = '<';
    else if (ref == "gt")
      cp = '>';
    else if (ref == "sol")
      cp = '/';
    else if (ref == "grave")
      cp = '`';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      for (char c : ref.substr(hex ? 2 : 1)) {
        int d = c >= '0' && c <= '9'                        ? c - '0'
                : hex && Lower(c) >= 'a' && Lower(c) <= 'f' ? Lower(c) - 'a' + 10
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
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether a "/" after code s starts a regular expression or is a division.
JsCtx NextJsCtx(std::string_view s, JsCtx prev) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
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

using Result = std::expected<Context, std::string>;

// JavaScript states over a piece of code that holds no end of its container.
Result AdvanceJs(Context c, std::string_view s) {
  while (!s.empty()) {
    switch (c.state) {
      case State::Js: {
        const std::size_t i = s.find_first_of("\"'`/");
        if (i == std::string_view::npos) {
          c.js = NextJsCtx(s, c.js);
          return c;
        }
        c.js = NextJsCtx(s.substr(0, i), c.js);
        const char q = s[i];
        s.remove_prefix(i + 1);
        if (q == '"')
          c.state = State::JsDqStr;
        else if (q == '\'')
          c.state = State::JsSqStr;
        else if (q == '`')
          c.state = State::JsTmplLit;
        else if (!s.empty() && s.front() == '/') {
          c.state = State::JsLineCmt;
          s.remove_prefix(1);
        } else if (!s.empty() && s.front() == '*') {
          c.state = State::JsBlockCmt;
          s.remove_prefix(1);
        } else if (c.js == JsCtx::Regexp) {
          c.state = State::JsRegexp;
        } else if (c.js == JsCtx::DivOp) {
          c.js = JsCtx::Regexp;
        } else {
          return std::unexpected("'/' could start a division or a regular expression");
        }
        break;
      }
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplLit: {
        const char q = c.state == State::JsDqStr ? '"' : c.state == State::JsSqStr ? '\'' : '`';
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
        if (i >= s.size()) return c;
        s.remove_prefix(i + 1);
        c.state = State::Js;
        c.js = JsCtx::DivOp;
        break;
      }
      case State::JsRegexp: {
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
        if (i >= s.size()) return c;
        s.remove_prefix(i + 1);
        c.state = State::Js;
        c.js = JsCtx::DivOp;
        break;
      }
      case State::JsLineCmt: {
        const std::size_t i = s.find('\n');
        if (i == std::string_view::npos) return c;
        s.remove_prefix(i + 1);
        c.state = State::Js;
        break;
      }
      case State::JsBlockCmt: {
        const std::size_t i = s.find("*/");
        if (i == std::string_view::npos) return c;
        s.remove_prefix(i + 2);
        c.state = State::Js;
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

Context AdvanceCss(Context c, std::string_view s) {
  while (!s.empty()) {
    switch (c.state) {
      case State::Css: {
        std::size_t i = 0;
        for (; i < s.size(); ++i) {
          if (s[i] == '"' || s[i] == '\'') break;
          if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') break;
        }
        if (i >= s.size()) return c;
        if (s[i] == '/') {
          c.state = State::CssCmt;
          s.remove_prefix(i + 2);
        } else {
          c.state = s[i] == '"' ? State::CssDqStr : State::CssSqStr;
          s.remove_prefix(i + 1);
        }
        break;
      }
      case State::CssDqStr:
      case State::CssSqStr: {
        const char q = c.state == State::CssDqStr ? '"' : '\'';
        std::size_t i = 0;
        for (; i < s.size(); ++i) {
          if (s[i] == '\\') {
            ++i;
            continue;
          }
          if (s[i] == q) break;
        }
        if (i >= s.size()) return c;
        s.remove_prefix(i + 1);
        c.state = State::Css;
        break;
      }
      case State::CssCmt: {
        const std::size_t i = s.find("*/");
        if (i == std::string_view::npos) return c;
        s.remove_prefix(i + 2);
        c.state = State::Css;
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

bool IsJsState(State s) { return s >= State::Js && s <= State::JsBlockCmt; }
bool IsCssState(State s) { return s >= State::Css && s <= State::CssCmt; }

// The inner states of a value or raw-text body over a piece that holds no end of it.
Result AdvanceInner(Context c, std::string_view s) {
  if (IsJsState(c.state)) return AdvanceJs(c, s);
  if (IsCssState(c.state)) return AdvanceCss(c, s);
  if (c.state == State::Url && !s.empty()) {
    const bool query = s.find_first_of("?#") != std::string_view::npos;
    if (query)
      c.url = UrlPart::QueryOrFrag;
    else if (c.url == UrlPart::None)
      c.url = UrlPart::PreQuery;
  }
  return c;
}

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

bool IsNameChar(char c) {
  return !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '"' && c != '\'';
}

}  // namespace

AttrKind AttrKindOf(std::string_view raw) {
  std::string name = ToLower(raw);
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

Result Advance(Context c, std::string_view s) {
  while (!s.empty()) {
    // Inside an attribute value: up to its delimiter.
    if (c.delim != Delim::None) {
      std::size_t end = c.delim == Delim::Double   ? s.find('"')
                        : c.delim == Delim::Single ? s.find('\'')
                                                   : s.find_first_of(" \t\r\n\f>");
      const std::string_view piece = s.substr(0, end);
      const std::string decoded =
          piece.find('&') == std::string_view::npos ? std::string(piece) : DecodeEntities(piece);
      auto inner = AdvanceInner(c, decoded);
      if (!inner) return inner;
      c = *inner;
      if (end == std::string_view::npos) return c;
      Context tag;
      tag.state = State::Tag;
      tag.element = c.element;
      c = tag;
      s.remove_prefix(end + (s[end] == '"' || s[end] == '\'' ? 1 : 0));
      continue;
    }
    switch (c.state) {
      case State::Text: {
        std::size_t i = s.find('<');
        while (i != std::string_view::npos) {
          const std::string_view rest = s.substr(i + 1);
          if (rest.starts_with("!--")) break;
          if (!rest.empty() && IsAlpha(rest[0])) break;
          if (rest.size() > 1 && rest[0] == '/' && IsAlpha(rest[1])) break;
          i = s.find('<', i + 1);
        }
        if (i == std::string_view::npos) return c;
        s.remove_prefix(i + 1);
        if (s.starts_with("!--")) {
          c.state = State::HtmlCmt;
          s.remove_prefix(3);
          break;
        }
        const bool closing = s.front() == '/';
        if (closing) s.remove_prefix(1);
        std::size_t n = 0;
        while (n < s.size() && IsNameChar(s[n])) ++n;
        c = Context{};
        c.state = State::Tag;
        c.element = closing ? Element::None : ElementOf(s.substr(0, n));
        s.remove_prefix(n);
        break;
      }
      case State::HtmlCmt: {
        const std::size_t i = s.find("-->");
        if (i == std::string_view::npos) return c;
        s.remove_prefix(i + 3);
        c = Context{};
        break;
      }
      case State::Tag:
      case State::AttrName:
      case State::AfterName:
      case State::BeforeValue: {
        const char ch = s.front();
        if (c.state == State::BeforeValue) {
          if (IsSpace(ch)) {
            s.remove_prefix(1);
            break;
          }
          if (ch == '>') {  // "<a href=>": an empty value
            s.remove_prefix(1);
            c = AfterTagEnd(c);
            break;
          }
          const AttrKind k = c.attr;
          c.state = ValueState(k);
          c.attr = AttrKind::None;
          c.url = UrlPart::None;
          c.js = JsCtx::Regexp;
          if (ch == '"' || ch == '\'') {
            c.delim = ch == '"' ? Delim::Double : Delim::Single;
            s.remove_prefix(1);
          } else {
            c.delim = Delim::Space;
          }
          break;
        }
        if (ch == '>') {
          s.remove_prefix(1);
          c = AfterTagEnd(c);
          break;
        }
        if (ch == '=' && c.state != State::Tag) {
          c.state = State::BeforeValue;
          s.remove_prefix(1);
          break;
        }
        if (IsSpace(ch) || ch == '/') {
          if (c.state == State::AttrName) c.state = State::AfterName;
          s.remove_prefix(1);
          break;
        }
        // An attribute name begins (or goes on after an action in AttrName). Its first
        // character belongs to it whatever it is, as browsers read "<a "x">".
        std::size_t n = 1;
        while (n < s.size() && IsNameChar(s[n])) ++n;
        c.attr = c.state == State::AttrName ? AttrKind::None : AttrKindOf(s.substr(0, n));
        c.state = State::AttrName;
        s.remove_prefix(n);
        break;
      }
      case State::RcData:
      default: {
        // The body of script, style, textarea or title: up to its end tag.
        const std::string_view name = ElementName(c.element);
        std::size_t end = std::string_view::npos;
        if (!name.empty()) {
          for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
            const std::string_view cand = s.substr(i + 2, name.size());
            const std::size_t after = i + 2 + name.size();
            if (IEquals(cand, name) &&
                (after >= s.size() || IsSpace(s[after]) || s[after] == '>' || s[after] == '/')) {
              end = i;
              break;
            }
          }
        }
        auto inner = AdvanceInner(c, s.substr(0, end));
        if (!inner) return inner;
        c = *inner;
        if (end == std::string_view::npos) return c;
        s.remove_prefix(end + 2 + name.size());
        c = Context{};
        c.state = State::Tag;
        break;
      }
    }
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

std::expected<Context, std::string> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  Context x = a;
  x.url = b.url;
  if (x == b && a.state == State::Url) {
    x.url = UrlPart::Unknown;
    return x;
  }
  x = a;
  x.js = b.js;
  if (x == b) {
    x.js = JsCtx::Unknown;
    return x;
  }
  const Context na = Nudge(a);
  const Context nb = Nudge(b);
  if (!(na == a && nb == b)) return Join(na, nb);
  return std::unexpected("contexts differ");
}

std::string Describe(const Context& c) {
  std::string s;
  switch (c.state) {
    case State::Text:
      s = "in HTML text";
      break;
    case State::RcData:
      s = "in the text of <" + std::string(ElementName(c.element)) + ">";
      break;
    case State::Tag:
      s = "inside a tag";
      break;
    case State::AttrName:
      s = "in an attribute name";
      break;
    case State::AfterName:
      s = "after an attribute name";
      break;
    case State::BeforeValue:
      s = "before an attribute value";
      break;
    case State::Attr:
      s = "in an attribute value";
      break;
    case State::Url:
      s = "in a URL";
      break;
    case State::Js:
      s = "in JavaScript";
      break;
    case State::JsDqStr:
    case State::JsSqStr:
    case State::JsTmplLit:
      s = "in a JavaScript string";
      break;
    case State::JsRegexp:
      s = "in a JavaScript regular expression";
      break;
    case State::JsLineCmt:
    case State::JsBlockCmt:
      s = "in a JavaScript comment";
      break;
    case State::Css:
      s = "in CSS";
      break;
    case State::CssDqStr:
    case State::CssSqStr:
      s = "in a CSS string";
      break;
    case State::CssCmt:
      s = "in a CSS comment";
      break;
    case State::HtmlCmt:
      s = "in an HTML comment";
      break;
    case State::Error:
      s = "in an error state";
      break;
  }
  if (c.delim != Delim::None && c.state != State::Attr) s += " in an attribute value";
  return s;
}

}  // namespace html::detail
