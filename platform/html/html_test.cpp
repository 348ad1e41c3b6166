/*
 * Checks the template engine from the outside, through its public calls: most tests parse a small
 * template, render it with fixed data and compare the whole output. The tables of cases pair a
 * source with the expected text or with part of the expected error message. NewEngine supplies the
 * registered functions and Data the values, and RenderOne joins the two for templates that stand
 * alone. Loading from disk, includes and layouts need several templates in one engine, so those
 * tests build their own or use the Pages fixture. Functions have to be registered before the first
 * Parse, because an unknown function name is already an error there.
 */
#include "platform/html/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ascii/ascii.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using value::Html;
using value::List;
using value::Map;
using value::Value;

// A fixed instant keeps the time cases repeatable. sys_days counts from midnight UTC, so adding
// 19h, 37min and 10s gives the expected text 2026-12-20T19:37:10Z.
const value::Time kWhen =
    value::Time(std::chrono::sys_days{std::chrono::year{2026} / 12 / 20}) + 19h + 37min + 10s;

// Turns an argument into text for the functions below: strings as they are, integers in decimal,
// null as empty text. A missing argument is therefore not an error here, and join2 .missing "x"
// renders as "-x".
std::string Text(const Value& v) {
  if (const auto* s = v.AsString()) return *s;
  if (const auto* i = v.AsInt()) return std::to_string(*i);
  return {};
}

// Each call builds a separate engine, so templates parsed in one case cannot be found by another.
html::Engine NewEngine() {
  html::Engine e;
  e.AddFunc("upper", [](const html::Args& a) -> errors::Result<Value> {
    return ascii::ToUpper(Text(a[0]));
  });
  // Joins in argument order, which shows where a pipeline puts its value: "a-b" piped through
  // upper and then into join2 "z" gives "z-A-B", so the piped value comes last.
  e.AddFunc("join2", [](const html::Args& a) -> errors::Result<Value> {
    return Text(a[0]) + "-" + Text(a[1]);
  });
  // Tells a missing key from an empty string, which look alike once printed.
  e.AddFunc("isnull", [](const html::Args& a) -> errors::Result<Value> { return a[0].IsNull(); });
  // Parses like the other functions and fails only when called, so it exercises errors that arise
  // in the middle of a render.
  e.AddFunc("fail", [](const html::Args&) -> errors::Result<Value> {
    return std::unexpected(errors::New("boom"));
  });
  // Wrapping the text in Html is what lets it through unescaped: noescape "<i>" prints <i> in HTML
  // text.
  e.AddFunc("noescape",
            [](const html::Args& a) -> errors::Result<Value> { return Html{Text(a[0])}; });
  // Takes no arguments and returns a value with fields, for the cases that read a field straight
  // from a call, as in clock.Month and (clock).Day.
  e.AddFunc("clock", [](const html::Args&) -> errors::Result<Value> { return kWhen; });
  return e;
}

// The values most cases read. The entries e, zero and empty are there to count as false in
// conditions, and ids has the string key "7" that a case looks up with the integer 7. The key
// missing must stay out of this map, since the null cases depend on its absence, and changing a
// value here changes the expected text of several tests.
Map Data() {
  return Map{
      {"s", "hi"},
      {"n", 3},
      {"f", 2.5},
      {"t", true},
      {"e", ""},
      {"zero", 0},
      {"list", List{"a", "b", "c"}},
      {"empty", List{}},
      {"m", Map{{"A", 1}, {"B", "x"}}},
      {"ids", Map{{"7", true}}},
      {"html", Html{"<b>x</b>"}},
      {"when", kWhen},
  };
}

// Renders src as the only template of a new engine. Parse and render errors are returned in the
// same form, so a caller sees the message but not which step failed.
errors::Result<std::string> RenderOne(std::string_view src, const Map& data) {
  html::Engine e = NewEngine();
  if (auto ok = e.Parse("t", src); !ok) return std::unexpected(ok.error());
  std::string out;
  if (auto ok = e.Render(out, "t", data); !ok) return std::unexpected(ok.error());
  return out;
}

// Both fields only view their text, so strings built at run time must outlive the case. The
// meaning varies by test: src is a template source, except in the failed render test, where it is
// a template name, and want is either the full output or a part of the error message.
struct Case {
  std::string_view src;
  std::string_view want;
};

TEST(Syntax, EveryForm) {
  // Some results are less obvious. "and" yields its first false operand and "or" its first true
  // one, so and 1 0 2 prints 0 and or 0 "" "x" prints x. With more than two operands eq compares
  // the first with each of the others, so eq .s "a" "hi" is true for "hi". Null equals both "" and
  // 0 but not "x". Brackets around an action make an empty result visible in the expected text.
  const Case cases[] = {
      {"{{.s}}", "hi"},
      {"[{{.missing}}]", "[]"},
      {"{{.m.B}}", "x"},
      {"[{{.missing.deep}}]", "[]"},
      {"{{with .m}}{{.B}}{{$.s}}{{end}}", "xhi"},
      {"{{if .t}}y{{else}}n{{end}}", "y"},
      {"{{if .e}}y{{else if .n}}n{{else}}z{{end}}", "n"},
      {"{{if .e}}y{{else if .zero}}n{{else}}z{{end}}", "z"},
      {"{{if .e}}y{{else with .m}}{{.B}}{{end}}", "x"},
      {"{{range $i, $a := .list}}{{$i}}={{$a}};{{end}}", "0=a;1=b;2=c;"},
      {"{{range .list}}{{.}}{{end}}", "abc"},
      {"{{range .empty}}x{{else}}none{{end}}", "none"},
      {"{{range .missing}}x{{else}}none{{end}}", "none"},
      {"{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", "A1Bx"},
      {"{{with .m}}{{.A}}{{end}}", "1"},
      {"{{with .e}}x{{else}}empty{{end}}", "empty"},
      {"{{with $x := .s}}{{$x}}{{.}}{{end}}", "hihi"},
      {"{{eq .n 3}} {{eq .n 3.0}} {{eq .s \"a\" \"hi\"}} {{ne .s \"hi\"}}", "true true true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt .f 2}} {{ge \"a\" \"b\"}}", "true true true false"},
      {"{{eq .missing \"\"}} {{eq .missing 0}} {{eq .missing \"x\"}}", "true true false"},
      {"{{and 1 0 2}} {{or 0 \"\" \"x\"}} {{not .e}} {{and .t .s}}", "0 x true hi"},
      {"{{len .list}} {{len .s}} {{len .m}} {{len .missing}}", "3 2 2 0"},
      {"{{index .list 1}} {{index .m \"B\"}} {{index .ids 7}} [{{index .missing 1}}]",
       "b x true []"},
      {"{{.s | upper}} {{join2 .s \"x\" | upper}} {{upper (join2 \"a\" \"b\")}}", "HI HI-X A-B"},
      {"{{(join2 \"a\" \"b\") | upper | join2 \"z\"}}", "z-A-B"},
      {"{{$x := .n}}{{$x}}", "3"},
      {"{{$x := 1}}{{if .t}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"a  {{- .s -}}  b", "ahib"},
      {"a \n {{- /* note */ -}} \n b", "ab"},
      {"a{{/* x */}}b", "ab"},
      {"{{\"q\\\"s\"}} {{`raw`}} {{-5}} {{1.5}} {{true}} [{{nil}}] {{0x1F}}",
       "q&#34;s raw -5 1.5 true [] 31"},
      {"{{isnull .missing}} {{join2 .missing \"x\"}}", "true -x"},
      {"{{.when}} {{.when.Year}} {{clock.Month}} {{(clock).Day}}",
       "2026-12-20T19:37:10Z 2026 12 20"},
      {"{{.html}} {{noescape \"<i>\"}}", "<b>x</b> <i>"},
  };
  const Map data = Data();
  for (const Case& c : cases) {
    auto got = RenderOne(c.src, data);
    // Stops the test when there is no result, because the next line dereferences it. A mere
    // mismatch is only recorded, so the remaining cases still run.
    ASSERT_TRUE(got) << c.src << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.src;
  }
}

// With other delimiters the default ones are plain text, so the outer braces must come out
// unchanged.
TEST(Syntax, CustomDelimiters) {
  html::Engine e(html::Options{.left = "[[", .right = "]]", .layout_func = "embed"});
  ASSERT_TRUE(e.Parse("t", "{{ [[.s]] }}"));
  std::string out;
  ASSERT_TRUE(e.Render(out, "t", Data()));
  EXPECT_EQ(out, "{{ hi }}");
}

TEST(Escaping, HostileValuesInEveryContext) {
  // Holds a Value and not a string, so that numbers, null, maps and Html can be tried in the same
  // contexts as text.
  struct EscCase {
    std::string_view src;
    Value v;
    std::string_view want;
  };
  // The same value is treated differently by position. At the start of a URL "javascript:x" is
  // replaced by the blocked URL, but after "/tag/" it can no longer be a scheme and is kept. In a
  // query, "a&b=c d/é" is fully encoded to a%26b%3Dc%20d%2F%C3%A9. An empty unquoted attribute
  // value becomes the placeholder, since HTML would otherwise take the following href="/" as the
  // value of title. In an event handler the value is first written as a JavaScript string, then
  // its outer quotes become &#34; for the attribute.
  const EscCase cases[] = {
      // HTML text and RCDATA
      {"<p>{{.v}}</p>", "<script>alert('x')</script>",
       "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
      {"<p>{{.v}}</p>", "a & b", "<p>a &amp; b</p>"},
      {"<title>{{.v}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.v}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      // attribute values
      {"<a title=\"{{.v}}\">", "\" onclick=\"x", "<a title=\"&#34; onclick=&#34;x\">"},
      {"<a title='{{.v}}'>", "' x", "<a title='&#39; x'>"},
      {"<a title={{.v}}>", "a b>c", "<a title=a&#32;b&gt;c>"},
      {"<a title={{.v}} href=\"/\">", "", "<a title=ZquillbookZ href=\"/\">"},
      // URLs
      {"<a href=\"{{.v}}\">", "javascript:alert(1)", "<a href=\"about:invalid#ZquillbookZ\">"},
      {"<a href=\"{{.v}}\">", "JavaScript:alert(1)", "<a href=\"about:invalid#ZquillbookZ\">"},
      {"<a href=\"{{.v}}\">", " javascript:alert(1)", "<a href=\"about:invalid#ZquillbookZ\">"},
      {"<a href=\"{{.v}}\">", "java\tscript:alert(1)", "<a href=\"about:invalid#ZquillbookZ\">"},
      {"<img src=\"{{.v}}\">", "data:text/html,<script>",
       "<img src=\"about:invalid#ZquillbookZ\">"},
      {"<a data-href=\"{{.v}}\">", "vbscript:x", "<a data-href=\"about:invalid#ZquillbookZ\">"},
      {"<a href={{.v}}>", "javascript:x", "<a href=about:invalid#ZquillbookZ>"},
      {"<a href=\"{{.v}}\">", "https://example.org/a?b=1&c=2",
       "<a href=\"https://example.org/a?b=1&amp;c=2\">"},
      {"<a href=\"{{.v}}\">", "mailto:me@example.org", "<a href=\"mailto:me@example.org\">"},
      {"<a href=\"{{.v}}\">", "/article/a b?x=\"2\"", "<a href=\"/article/a%20b?x=%222%22\">"},
      {"<a href=\"{{.v}}\">", "foo/bar:baz", "<a href=\"foo/bar:baz\">"},
      {"<a href=\"/tag/{{.v}}\">", "javascript:x", "<a href=\"/tag/javascript:x\">"},
      {"<a href=\"/s?q={{.v}}\">", "a&b=c d/é", "<a href=\"/s?q=a%26b%3Dc%20d%2F%C3%A9\">"},
      {"<a href=\"{{.v}}\">", Html{"javascript:x"}, "<a href=\"about:invalid#ZquillbookZ\">"},
      // JavaScript
      {"<script>var x = {{.v}};</script>", "</script><script>alert(1)</script>",
       "<script>var x = "
       "\"\\u003C\\u002Fscript\\u003E\\u003Cscript\\u003Ealert(1)\\u003C\\u002Fscript\\u003E\";</"
       "script>"},
      {"<script>var n = {{.v}};</script>", 5, "<script>var n =  5 ;</script>"},
      {"<script>var n = {{.v}};</script>", Value(), "<script>var n =  null ;</script>"},
      {"<script>var o = {{.v}};</script>", Map{{"a", 1}, {"b", List{"x&y"}}},
       "<script>var o = {\"a\":1,\"b\":[\"x\\u0026y\"]};</script>"},
      {"<script>var s = '{{.v}}';</script>", "';alert(1)//",
       "<script>var s = '\\u0027;alert(1)\\u002F\\u002F';</script>"},
      {"<script>var s = \"{{.v}}\";</script>", "a\nb\xE2\x80\xA8\xFF",
       "<script>var s = \"a\\nb\\u2028\\ufffd\";</script>"},
      {"<script>var r = /{{.v}}/;</script>", "a.b/",
       "<script>var r = /a\\u002Eb\\u002F/;</script>"},
      {"<script>// {{.v}}\n</script>", "x", "<script>// \n</script>"},
      {"<script>var a = 1 / 2; var s = '{{.v}}';</script>", "'",
       "<script>var a = 1 / 2; var s = '\\u0027';</script>"},
      {"<button onclick=\"f({{.v}})\">", "\");alert(1)//",
       "<button onclick=\"f(&#34;\\u0022);alert(1)\\u002F\\u002F&#34;)\">"},
      {"<a onclick=\"f(&quot;{{.v}}&quot;)\">", "\"+alert(1)+\"",
       "<a onclick=\"f(&quot;\\u0022+alert(1)+\\u0022&quot;)\">"},
      // CSS
      {"<p style=\"color: {{.v}}\">", "red; background: url(javascript:x)",
       "<p style=\"color: ZquillbookZ\">"},
      {"<p style=\"width: {{.v}}\">", "expression(alert(1))", "<p style=\"width: ZquillbookZ\">"},
      {"<p style=\"width: {{.v}}\">", "eXpReSsIoN", "<p style=\"width: ZquillbookZ\">"},
      {"<p style=\"color: {{.v}}\">", "#ff0000", "<p style=\"color: #ff0000\">"},
      {"<style>p { color: {{.v}} }</style>", "red}</style><script>",
       "<style>p { color: ZquillbookZ }</style>"},
      {"<style>p::after { content: \"{{.v}}\" }</style>", "\"}</style>",
       "<style>p::after { content: \"\\22 \\7D \\3C \\2F style\\3E \" }</style>"},
      // comments and attribute names
      {"<!-- {{.v}} -->", "--><script>", "<!--  -->"},
      {"<input {{.v}}>", "onclick=alert(1)", "<input ZquillbookZ>"},
      {"<input {{.v}}>", "style", "<input ZquillbookZ>"},
      {"<input {{.v}}>", "checked", "<input checked>"},
      // trusted markup
      {"<div>{{.v}}</div>", Html{"<b>x</b>"}, "<div><b>x</b></div>"},
      {"<a title=\"{{.v}}\">", Html{"<b>x</b> &amp; \"q\""}, "<a title=\"x &amp; &#34;q&#34;\">"},
      {"<title>{{.v}}</title>", Html{"a &amp; <b>"}, "<title>a &amp; &lt;b&gt;</title>"},
      {"<script>var h = {{.v}};</script>", Html{"<b>"},
       "<script>var h = \"\\u003Cb\\u003E\";</script>"},
      // the context survives the end of an element
      {"<script>var a = 1;</script><p>{{.v}}</p>", "<i>",
       "<script>var a = 1;</script><p>&lt;i&gt;</p>"},
      {"<input {{if .t}}checked{{end}} value=\"{{.v}}\">", "\"", "<input checked value=\"&#34;\">"},
      // malformed tags still end
      {"<a \"x\" b'c'>{{.v}}", "<", "<a \"x\" b'c'>&lt;"},
  };
  for (const EscCase& c : cases) {
    Map data = Data();
    // Adds the case's value to a new copy of the data, so one case leaves nothing behind for the
    // next.
    data["v"] = c.v;
    auto got = RenderOne(c.src, data);
    ASSERT_TRUE(got) << c.src << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.src;
  }
}

// Compares EscapeText with the expected text and then with the engine's own output, so the two
// cannot drift apart unnoticed.
TEST(EscapeText, WritesWhatTheEngineWritesInTextAndQuotedValues) {
  using namespace std::string_view_literals;
  // The NUL case needs the sv suffix: a view made from a plain literal would end at the first NUL
  // and hold only "a", while this one holds four bytes. The case after it lists characters that
  // must pass unchanged, among them the backtick, the equals sign and non-ASCII letters.
  const Case cases[] = {
      {R"(<a href="x" onclick='y'>&amp;</a>)",
       "&lt;a href=&#34;x&#34; onclick=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;"},
      {"a\0b\0"sv, "a\uFFFDb\uFFFD"},
      {"plain текст = `x`\t\n", "plain текст = `x`\t\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html::EscapeText(c.src), c.want) << c.src;
    Map data = Data();
    // Built from the view and its length, so embedded NULs reach the engine.
    data["v"] = std::string(c.src);
    auto text = RenderOne("<p>{{.v}}</p><a title=\"{{.v}}\">", data);
    ASSERT_TRUE(text) << text.error().Message();
    // The escaped text is expected twice, once in the paragraph and once in the quoted title.
    EXPECT_EQ(*text, "<p>" + std::string(c.want) + "</p><a title=\"" + std::string(c.want) + "\">")
        << c.src;
  }
}

TEST(Load, FailuresNameFileAndLine) {
  const Case cases[] = {
      {"a\n{{if .a}}<a href=\"{{end}}\">", "t.html:2: {{if}} branches end in different contexts"},
      {"line1\n{{if .a}}x", "t.html:2: unexpected EOF"},
      {"{{end}}", "t.html:1: unexpected {{end}}"},
      {"x\n{{else}}", "t.html:2: unexpected {{else}}"},
      {"<a href=\"{{template \"x\"}}\">", "t.html:1: {{template \"x\"}} appears in a URL"},
      {"\n\n<div title=\"{{embed}}\">", "t.html:3: embed appears in an attribute value"},
      {"<p>\n<script>var a;", "t.html:2: template ends in JavaScript"},
      {"{{nosuch 1}}", "t.html:1: function \"nosuch\" not defined"},
      {"{{.a .b}}", "t.html:1: can't give argument to non-function"},
      {"{{$x}}", "t.html:1: undefined variable: $x"},
      {"{{if .a}}{{$x := 1}}{{end}}{{$x}}", "t.html:1: undefined variable: $x"},
      {"{{eq 1}}", "t.html:1: wrong number of arguments for eq"},
      {"\n{{.a", "t.html:2: unclosed action"},
      {"{{range .l}}<a href=\"{{end}}\">", "t.html:1: {{range}} body ends in a different context"},
      {"<a href=\"{{if .a}}/x?{{end}}{{.b}}\">",
       "t.html:1: action appears in an ambiguous context within a URL"},
      {"{{\"abc}}", "t.html:1: unterminated quoted string"},
      {"{{define \"x\"}}{{end}}", "t.html:1: {{define}} is not supported"},
  };
  // These strings are declared before the table that views them and must stay alive until its loop
  // ends.
  std::string deep_blocks, deep_parens;
  // None of the blocks is closed, yet the expected message is about depth and not about the end of
  // input, so the limit has to stop the parser before it reaches the end.
  for (int i = 0; i < 5000; ++i) deep_blocks += "{{if .a}}";
  for (int i = 0; i < 5000; ++i) deep_parens += "(";
  deep_parens = "{{" + deep_parens + "}}";
  // A pipeline looks flat but counts towards the same limit, as each stage takes the one before it
  // as an argument: .s | upper | upper amounts to upper (upper .s).
  std::string long_pipe = "{{.s";
  for (int i = 0; i < 5000; ++i) long_pipe += " | upper";
  long_pipe += "}}";
  const Case nested[] = {
      {deep_blocks, "t.html:1: blocks, parentheses and pipeline stages nested too deeply"},
      {deep_parens, "t.html:1: blocks, parentheses and pipeline stages nested too deeply"},
      {long_pipe, "t.html:1: blocks, parentheses and pipeline stages nested too deeply"}};
  for (const Case& c : nested) {
    html::Engine e = NewEngine();
    auto r = e.Parse("t", c.src, "t.html");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(std::string(c.want)));
  }
  for (const Case& c : cases) {
    html::Engine e = NewEngine();
    auto r = e.Parse("t", c.src, "t.html");
    ASSERT_FALSE(r) << c.src;
    EXPECT_THAT(r.error().Message(), HasSubstr(std::string(c.want))) << c.src;
    // A source that fails to parse must not leave a template behind under its name.
    EXPECT_FALSE(e.Has("t"));
  }
}

// A directory of its own for one test, removed with everything in it when the object goes out of
// scope, also when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place to form a unique name, so it needs a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "html_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  void Write(const std::string& rel, const std::string& text) const {
    // Opening a file for writing does not create its directories, so nested names such as
    // admin/deep/x.html need this first.
    std::filesystem::create_directories((path_ / rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before LoadDir reads it.
    std::ofstream(path_ / rel) << text;
  }
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Load, WalksTheDirectoryInLexicalOrderAndStopsAtTheFirstFailure) {
  TempDir dir;
  dir.Write("a.html", "<p>{{.s}}</p>");
  // Includes a template from another directory by its name, which is the relative path without the
  // extension.
  dir.Write("admin/login.html", "<form>{{template \"a\" .}}</form>");
  dir.Write("admin/deep/x.html", "x");
  dir.Write("b.txt", "not a template");
  // The error sits on the second line, to check that the message gives the file's full path and
  // the line within it.
  dir.Write("c.html", "ok\n{{if}}");
  // Valid by itself and sorted after c.html, so its absence later shows that the walk stopped at
  // the failure.
  dir.Write("d.html", "after the failure");
  html::Engine e = NewEngine();
  auto r = e.LoadDir(dir.Path(), ".html");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr((dir.Path() / "c.html").string() + ":2:"));
  EXPECT_TRUE(e.Has("a"));
  EXPECT_TRUE(e.Has("admin/login"));
  EXPECT_TRUE(e.Has("admin/deep/x"));
  EXPECT_FALSE(e.Has("b"));
  EXPECT_FALSE(e.Has("c"));
  EXPECT_FALSE(e.Has("d"));
  // What was loaded before the failure renders, includes and all.
  std::string out;
  ASSERT_TRUE(e.Render(out, "admin/login", Data()));
  EXPECT_EQ(out, "<form><p>hi</p></form>");

  // A directory that does not exist must give an error naming its path, not an empty engine and
  // success.
  html::Engine missing;
  auto m = missing.LoadDir(dir.Path() / "nope");
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), HasSubstr((dir.Path() / "nope").string()));
}

// A set of templates that refer to each other, parsed anew for each test. All of them parse
// without error, including those made to fail, because their faults show only when they are
// rendered.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.Parse("_layout", "<html><title>{{.s}}</title><main>{{embed}}</main></html>"));
    ASSERT_TRUE(e.Parse("page", "<h1>{{.s}}</h1>{{template \"part\" .list}}"));
    // Inside an included template both the dot and $ start as the argument passed to it. Called
    // from page, $ is the list and not the page's data.
    ASSERT_TRUE(e.Parse("part", "{{range .}}<i>{{.}}</i>{{end}}{{$}}"));
    ASSERT_TRUE(e.Parse("bad", "<p>{{fail}}</p>"));
    // Includes itself without a condition, so only the engine's depth limit ends the render.
    ASSERT_TRUE(e.Parse("self", "x{{template \"self\" .}}"));
    ASSERT_TRUE(e.Parse("field", "{{.s.Title}}"));
    ASSERT_TRUE(e.Parse("range", "{{index .list 5}}"));
    // Included names are looked up while rendering, so naming a template that does not exist is no
    // error here.
    ASSERT_TRUE(e.Parse("dangling", "{{template \"gone\" .}}"));
  }
  html::Engine e = NewEngine();
};

TEST_F(Pages, IncludeAndLayout) {
  std::string out;
  ASSERT_TRUE(e.Render(out, "page", Data()));
  // The range in part writes one i element per entry, and its closing {{$}} then prints the whole
  // list as [a b c].
  EXPECT_EQ(out, "<h1>hi</h1><i>a</i><i>b</i><i>c</i>[a b c]");
  // Render appends, so without this the second result would follow the first.
  out.clear();
  // The layout is rendered with the same data as the page, which is why its title shows "hi" too.
  ASSERT_TRUE(e.Render(out, "page", Data(), "_layout"));
  EXPECT_EQ(
      out, "<html><title>hi</title><main><h1>hi</h1><i>a</i><i>b</i><i>c</i>[a b c]</main></html>");
}

TEST_F(Pages, FailedRendersLeaveTheOutputAlone) {
  // Here src names a template of the fixture. Both bad and self write some text before they fail,
  // so output sent straight to the caller's string would show up after "kept". Rendering _layout
  // as a page fails because its embed then has nothing to insert.
  const Case cases[] = {
      {"bad", "template: bad:1: error calling fail: boom"},
      {"self", "exceeded maximum template depth"},
      {"field", "template: field:1: can't evaluate field Title in type string"},
      {"range", "index out of range: 5"},
      {"dangling", "no such template \"gone\""},
      {"_layout", "embed called without a page to embed"},
      {"missing", "no template \"missing\""},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    auto r = e.Render(out, c.src, Data());
    ASSERT_FALSE(r) << c.src;
    EXPECT_THAT(r.error().Message(), HasSubstr(std::string(c.want))) << c.src;
    EXPECT_EQ(out, "kept") << c.src;
  }
  std::string out = "kept";
  // The failure now comes from the embedded page, when the layout has already produced its own
  // opening markup.
  auto r = e.Render(out, "bad", Data(), "_layout");
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(e.Render(out, "page", Data(), "nolayout"));
}

// Eight threads make 200 rounds on one engine, each with a successful and a failing render, so
// 3200 renders overlap. A failure in one must not disturb the output of another.
TEST_F(Pages, ParallelRendersShareNothing) {
  const Map data = Data();
  std::string want;
  ASSERT_TRUE(e.Render(want, "page", data, "_layout"));
  std::vector<std::jthread> threads;
  // Counted atomically because all the threads add to it.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        if (!e.Render(out, "page", data, "_layout") || out != want) ++wrong;
        std::string failed;
        if (e.Render(failed, "bad", data, "_layout") || !failed.empty()) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so after this line no thread is running and the count is final.
  // It also has to happen before the function ends, because the threads use its locals by
  // reference and wrong is destroyed before the vector.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
