// The escaping analysis: contexts through the tree, an escaper for every action.
#include "platform/html/analysis.h"

#include <optional>
#include <string>

#include "platform/html/context.h"

namespace html::detail {
namespace {

// Walks the tree in document order, passing the context from node to node and writing the chosen
// escaper into each printing action on the way.
class Analyzer {
 public:
  std::optional<Failure> failure;

  // Once failure is set the returned context means nothing, so callers check failure before they
  // use it.
  Context List(NodeList& nodes, Context c) {
    for (Node& n : nodes) {
      if (failure) return c;
      c = One(n, c);
    }
    return c;
  }

 private:
  // Keeps the first failure; later ones could be mere consequences of it.
  void Fail(int line, std::string msg) {
    if (!failure) failure = Failure{line, std::move(msg)};
  }

  Context One(Node& n, Context c) {
    switch (n.kind) {
      case Node::Kind::Text: {
        auto next = Advance(c, n.text);
        if (!next) {
          Fail(n.line, next.error());
          return c;
        }
        return *next;
      }
      case Node::Kind::Action:
        return Action(n, c);
      case Node::Kind::If:
      case Node::Kind::With: {
        // Both branches start from c. Without an else the alt list is empty and b is c, so the
        // body alone must end where it began, or in a context that Join can merge with it.
        const Context a = List(n.body, c);
        const Context b = List(n.alt, c);
        if (failure) return c;
        auto j = Join(a, b);
        if (!j) {
          Fail(n.line, std::string("{{") + (n.kind == Node::Kind::If ? "if" : "with") +
                           "}} branches end in different contexts: " + Describe(a) + ", " +
                           Describe(b));
          return c;
        }
        return *j;
      }
      case Node::Kind::Range: {
        // The body runs after itself: its end must agree with its start.
        Context start = c;
        Context end = List(n.body, start);
        if (failure) return c;
        // The end may differ from the start and still be joined, but then the body has to be
        // analysed again from the joined context, which also overwrites the escapers of the first
        // pass. In JavaScript, a body of one action starts at Regexp and ends at DivOp; they join
        // to Unknown, the second pass ends at DivOp again, and joining that with Unknown changes
        // nothing, so the loop is stable.
        if (end != start) {
          auto j = Join(start, end);
          if (!j) {
            Fail(n.line, "{{range}} body ends in a different context: " + Describe(end));
            return c;
          }
          start = *j;
          end = List(n.body, start);
          if (failure) return c;
          auto j2 = Join(start, end);
          if (!j2 || *j2 != start) {
            Fail(n.line, "{{range}} body ends in a different context: " + Describe(end));
            return c;
          }
        }
        // Starts from c, not from the joined start, since the else branch runs when the body has
        // not run at all.
        const Context other = List(n.alt, c);
        if (failure) return c;
        auto j = Join(start, other);
        if (!j) {
          Fail(n.line, "{{range}} branches end in different contexts: " + Describe(start) + ", " +
                           Describe(other));
          return c;
        }
        return *j;
      }
      case Node::Kind::Template:
        if (c.state != State::Text) {
          Fail(n.line,
               "{{template \"" + n.text + "\"}} appears " + Describe(c) + ", outside HTML text");
        }
        // A called template begins and ends in HTML text, as Analyze demands of each template, so
        // the context after the call is known without looking into it.
        return Context{};
    }
    return c;
  }

  Context Action(Node& n, Context c) {
    if (!n.pipe.decl.empty()) return c;  // declarations print nothing
    // The nudged context is also what is returned, so the text after the action goes on inside the
    // value or name that the action began.
    c = Nudge(c);
    if (n.has_embed && c.state != State::Text) {
      Fail(n.line, "embed appears " + Describe(c) + ", outside HTML text");
      return c;
    }
    Escaper e;
    e.delim = c.delim;
    switch (c.state) {
      case State::Text:
        e.esc = Esc::Text;
        break;
      case State::RcData:
        e.esc = Esc::RcData;
        break;
      case State::HtmlCmt:
      case State::JsLineCmt:
      case State::JsBlockCmt:
      case State::CssCmt:
        e.esc = Esc::Elide;
        break;
      case State::AttrName:
        e.esc = Esc::AttrName;
        break;
      case State::Attr:
        e.esc = Esc::Attr;
        break;
      case State::Url:
        // The place within the URL decides: href="{{.}}" is filtered because the value could bring
        // its own scheme, "/a/{{.}}" is normalised, and in "/a?q={{.}}" the value is encoded as
        // part of a query. Unknown comes from branches that ended in different parts.
        switch (c.url) {
          case UrlPart::None:
            e.esc = Esc::UrlFilter;
            break;
          case UrlPart::PreQuery:
            e.esc = Esc::UrlNorm;
            break;
          case UrlPart::QueryOrFrag:
            e.esc = Esc::UrlQuery;
            break;
          case UrlPart::Unknown:
            Fail(n.line, "action appears in an ambiguous context within a URL");
            return c;
        }
        break;
      case State::Js:
        e.esc = Esc::JsVal;
        c.js = JsCtx::DivOp;  // a value is followed by an operator
        break;
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplLit:
        e.esc = Esc::JsStr;
        break;
      case State::JsRegexp:
        e.esc = Esc::JsRegexp;
        break;
      case State::Css:
        e.esc = Esc::CssVal;
        break;
      case State::CssDqStr:
      case State::CssSqStr:
        e.esc = Esc::CssStr;
        break;
      // Reached by states that Nudge leaves without a place for a value.
      default:
        Fail(n.line, "action appears " + Describe(c));
        return c;
    }
    n.esc = e;
    return c;
  }
};

}  // namespace

std::expected<void, Failure> Analyze(Template& t, int last_line) {
  Analyzer a;
  const Context end = a.List(t.root, Context{});
  if (a.failure) return std::unexpected(*a.failure);
  // Text after the template, or after a call to it, is taken to start in HTML text, so ending
  // inside a tag or a script is refused.
  if (end.state != State::Text) {
    return std::unexpected(
        Failure{last_line, "template ends " + Describe(end) + ", not in HTML text"});
  }
  return {};
}

}  // namespace html::detail
