#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "platform/html/context.h"

namespace html::detail {

// Failures show the context field by field.
void PrintTo(const Context& c, std::ostream* os) {
  *os << Describe(c) << " (state " << static_cast<int>(c.state) << ", delim "
      << static_cast<int>(c.delim) << ", element " << static_cast<int>(c.element) << ", attr "
      << static_cast<int>(c.attr) << ", url " << static_cast<int>(c.url) << ", js "
      << static_cast<int>(c.js) << ")";
}

}  // namespace html::detail

namespace {

using html::detail::Advance;
using html::detail::AttrKind;
using html::detail::Context;
using html::detail::Delim;
using html::detail::Element;
using html::detail::JsCtx;
using html::detail::State;
using html::detail::UrlPart;

struct Case {
  std::string_view markup;
  Context want;
};

// The markup before the ^ of each state's example in context.h leads to that state.
TEST(Transition, EveryStateFromItsExample) {
  const Case cases[] = {
      {"<p>", {}},
      {"<title>", {.state = State::RcData, .element = Element::Title}},
      {"<a ", {.state = State::Tag}},
      {"<a hr", {.state = State::AttrName}},
      {"<a href ", {.state = State::AfterName, .attr = AttrKind::Url}},
      {"<a href=", {.state = State::BeforeValue, .attr = AttrKind::Url}},
      {"<p title=\"", {.state = State::Attr, .delim = Delim::Double}},
      {"<a href=\"", {.state = State::Url, .delim = Delim::Double}},
      {"<script>f(", {.state = State::Js, .element = Element::Script}},
      {"<a onclick=\"f(", {.state = State::Js, .delim = Delim::Double}},
      {"<script>f(\"", {.state = State::JsDqStr, .element = Element::Script}},
      {"<script>f('", {.state = State::JsSqStr, .element = Element::Script}},
      {"<script>f(`", {.state = State::JsTmplLit, .element = Element::Script}},
      {"<script>s.match(/", {.state = State::JsRegexp, .element = Element::Script}},
      {"<script>// ", {.state = State::JsLineCmt, .element = Element::Script}},
      {"<script>/* ", {.state = State::JsBlockCmt, .element = Element::Script}},
      {"<style>p { color: ", {.state = State::Css, .element = Element::Style}},
      {"<p style=\"color: ", {.state = State::Css, .delim = Delim::Double}},
      {"<style>q { quotes: \"", {.state = State::CssDqStr, .element = Element::Style}},
      {"<style>q { quotes: '", {.state = State::CssSqStr, .element = Element::Style}},
      {"<style>/* ", {.state = State::CssCmt, .element = Element::Style}},
      {"<!-- ", {.state = State::HtmlCmt}},
  };
  for (const Case& c : cases) {
    auto got = Advance(Context{}, c.markup);
    ASSERT_TRUE(got) << c.markup << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.markup;
  }
}

// Where containers end, what hides inside them, and what a "/" in JavaScript starts.
TEST(Transition, ContainersAndTheirInsides) {
  const Case cases[] = {
      // An end tag ends its element wherever it stands, in any letter case; other tags are text
      // inside <title> and <textarea>.
      {"<script>var s = \"</script><p>", {}},
      {"<SCRIPT>a</script >", {}},
      {"<textarea><p>", {.state = State::RcData, .element = Element::Textarea}},
      {"<p>a < b <!-- <a href=\" --> c", {}},
      {"<p>a</p ", {.state = State::Tag}},
      // Attribute values end at their quote, or unquoted at white space.
      {"<a title='x' ", {.state = State::Tag}},
      {"<a href=/x ", {.state = State::Tag}},
      {"<a href=\"x\" onclick=\"", {.state = State::Js, .delim = Delim::Double}},
      // Character references in a value are what the JavaScript inside it sees.
      {"<a onclick=\"f(&quot;", {.state = State::JsDqStr, .delim = Delim::Double}},
      {"<a onclick=\"f(&#39;", {.state = State::JsSqStr, .delim = Delim::Double}},
      // The parts of a URL.
      {"<a href=\"/x", {.state = State::Url, .delim = Delim::Double, .url = UrlPart::PreQuery}},
      {"<a href=/x", {.state = State::Url, .delim = Delim::Space, .url = UrlPart::PreQuery}},
      {"<a href=\"/x?", {.state = State::Url, .delim = Delim::Double, .url = UrlPart::QueryOrFrag}},
      {"<a href=\"/x#", {.state = State::Url, .delim = Delim::Double, .url = UrlPart::QueryOrFrag}},
      // Attributes that hold URLs, JavaScript and CSS under other names.
      {"<a data-src=\"", {.state = State::Url, .delim = Delim::Double}},
      {"<a xlink:href=\"", {.state = State::Url, .delim = Delim::Double}},
      {"<a onmouseover=", {.state = State::BeforeValue, .attr = AttrKind::Js}},
      {"<a data-style=", {.state = State::BeforeValue, .attr = AttrKind::Css}},
      // Escapes and character classes do not end strings and regular expressions.
      {"<style>p { content: \"a\\\"", {.state = State::CssDqStr, .element = Element::Style}},
      {"<script>f('a\\'", {.state = State::JsSqStr, .element = Element::Script}},
      {"<script>/[/]", {.state = State::JsRegexp, .element = Element::Script}},
      // After an operand "/" divides; after an operator or a keyword it starts a regular
      // expression; a comment keeps what the code before it says.
      {"<script>x = a / b / c",
       {.state = State::Js, .element = Element::Script, .js = JsCtx::DivOp}},
      {"<script>x++ /", {.state = State::Js, .element = Element::Script}},
      {"<script>x = +/", {.state = State::JsRegexp, .element = Element::Script}},
      {"<script>return /", {.state = State::JsRegexp, .element = Element::Script}},
      {"<script>x = // c\n/", {.state = State::JsRegexp, .element = Element::Script}},
      {"<script>x = a /* c */ /", {.state = State::Js, .element = Element::Script}},
      {"<script>f(\"a\") /", {.state = State::Js, .element = Element::Script}},
  };
  for (const Case& c : cases) {
    auto got = Advance(Context{}, c.markup);
    ASSERT_TRUE(got) << c.markup << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.markup;
  }
}

TEST(Transition, FailsWhereNoContextIsSafe) {
  struct Bad {
    Context from;
    std::string_view markup;
    std::string_view error;
  };
  const Bad cases[] = {
      {{}, "<script>`a${", "${...} substitutions in template literals are not supported"},
      {{.state = State::Js, .js = JsCtx::Unknown},
       "/",
       "'/' could start a division or a regular expression"},
  };
  for (const Bad& c : cases) {
    auto got = Advance(c.from, c.markup);
    ASSERT_FALSE(got) << c.markup << ": " << ::testing::PrintToString(*got);
    EXPECT_EQ(got.error(), c.error) << c.markup;
  }
}

}  // namespace
