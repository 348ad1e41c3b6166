// Contexts: how two of them meet after branches, and how they read in messages.
#include "platform/html/context.h"

namespace html::detail {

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

// Tries the cheap merges first: contexts that differ just in the URL part or just in the meaning
// of "/" become one with that field Unknown.
std::expected<Context, std::string> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  Context x = a;
  x.url = b.url;
  // With b's URL part put in, x equals b exactly when nothing else differs. The price of Unknown
  // is paid later: an action in such a URL fails the analysis.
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
  // One branch may have stopped just before an empty transition that the other has already taken.
  // The retry happens when Nudge moved at least one side; if neither moved, the contexts really
  // differ.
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
  }
  // A URL, script or style can stand in an attribute, so the suffix tells onclick from a script
  // element. Attr is left out because its text says so already.
  if (c.delim != Delim::None && c.state != State::Attr) s += " in an attribute value";
  return s;
}

}  // namespace html::detail
