/*
 * Pins the highlighter down from two sides: a table of snippets whose HTML must match byte for
 * byte, and a sweep of broken and random input that checks two properties, that the code can be
 * recovered and that no stray markup is left. The table runs through a parameterised fixture, so
 * each row is a test of its own. The sweep calls the same Highlight and undoes its output with
 * Unhighlight. Two smaller tests cover the lookup of languages by name. The tests share no state
 * and can run in any order.
 */
#include "platform/highlight/highlight.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The code back from highlighted HTML: tags dropped, the five references undone.
std::string Unhighlight(std::string_view html) {
  std::string out;
  // The index moves by a whole tag, a whole reference or one byte, so the loop header has no step
  // of its own.
  for (std::size_t i = 0; i < html.size();) {
    // A raw "<" can be taken for the start of a tag because one that belongs to the code is
    // written escaped.
    if (html[i] == '<') {
      i = html.find('>', i) + 1;
      continue;
    }
    if (html[i] == '&') {
      const auto semi = html.find(';', i);
      // The length takes in both "&" and ";": for "&lt;x" i is 0 and semi is 3, so ref is the four
      // bytes "&lt;".
      const std::string_view ref = html.substr(i, semi - i + 1);
      // A reference other than the first four comes back as a double quote, so an unexpected one
      // shows up as a mismatch unless the code had a quote there.
      out += ref == "&amp;"   ? '&'
             : ref == "&lt;"  ? '<'
             : ref == "&gt;"  ? '>'
             : ref == "&#39;" ? '\''
                              : '"';  // &#34;
      i = semi + 1;
      continue;
    }
    // Copied byte by byte, so invalid UTF-8 passes through unchanged.
    out += html[i++];
  }
  return out;
}

// One row of the table. The views point at string literals, which live as long as the program, so
// gtest may copy and keep rows.
struct Case {
  std::string_view lang;
  std::string_view code;
  std::string_view html;
};

class Highlighted : public testing::TestWithParam<Case> {};

TEST_P(Highlighted, ExactHTML) {
  const Case& c = GetParam();
  const auto html = highlight::Highlight(c.lang, c.code);
  // ASSERT rather than EXPECT, since the next check dereferences the optional.
  ASSERT_TRUE(html.has_value()) << c.lang;
  EXPECT_EQ(*html, c.html);
}

// The expected text fixes where spans start and stop, not just their colour. In SQL the doubled
// quote of 'a''b' gives two string spans side by side; in shell "$x" is one string span with none
// for the variable inside; in HTML "<a" and the closing ">" are separate tag spans. In JSON a
// quoted key is an attr, while a quoted value is a string. A lexer change that merges or splits
// spans fails here even if the page would look the same.
INSTANTIATE_TEST_SUITE_P(
    Languages, Highlighted,
    testing::Values(
        Case{"cpp", "int x = 42; // answer",
             R"(<span class="hl-type">int</span> x = <span class="hl-number">42</span>; )"
             R"(<span class="hl-comment">// answer</span>)"},
        // A fence's code that closes the element around it stays text.
        Case{
            "cpp", "auto s = \"</code><script>alert(1)</script>\";",
            R"(<span class="hl-keyword">auto</span> s = )"
            R"(<span class="hl-string">&#34;&lt;/code&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;</span>;)"},
        Case{"C++", "return nullptr;",
             R"(<span class="hl-keyword">return</span> <span class="hl-literal">nullptr</span>;)"},
        // A directive runs over lines that end in a backslash.
        Case{"c", "#define MAX(a, b) \\\n  ((a) > (b))\nint",
             "<span class=\"hl-meta\">#define MAX(a, b) \\\n  ((a) &gt; (b))</span>\n"
             "<span class=\"hl-type\">int</span>"},
        Case{"c", "/* a\n b */x", "<span class=\"hl-comment\">/* a\n b */</span>x"},
        Case{
            "cpp", "1'000'000 0x1Fu 1.5e-3",
            R"(<span class="hl-number">1&#39;000&#39;000</span> <span class="hl-number">0x1Fu</span> )"
            R"(<span class="hl-number">1.5e-3</span>)"},
        Case{"go", "func f() error { return nil }",
             R"(<span class="hl-keyword">func</span> f() <span class="hl-type">error</span> { )"
             R"(<span class="hl-keyword">return</span> <span class="hl-literal">nil</span> })"},
        // A raw string spans lines and knows no escapes.
        Case{"go", "`a\\`", R"(<span class="hl-string">`a\`</span>)"},
        Case{"python", "@cache\ndef f(x):\n    return \"\"\"doc\nmore\"\"\" # done",
             "<span class=\"hl-meta\">@cache</span>\n<span class=\"hl-keyword\">def</span> "
             "f(x):\n    <span class=\"hl-keyword\">return</span> <span "
             "class=\"hl-string\">&#34;&#34;&#34;doc\nmore&#34;&#34;&#34;</span> <span "
             "class=\"hl-comment\"># done</span>"},
        // An unclosed one-line string ends with its line.
        Case{"py", "x = 'open\ny = 1",
             "x = <span class=\"hl-string\">&#39;open</span>\ny = <span "
             "class=\"hl-number\">1</span>"},
        Case{
            "js", "const t = `a ${b}`; let u = undefined;",
            R"(<span class="hl-keyword">const</span> t = <span class="hl-string">`a ${b}`</span>; )"
            R"(<span class="hl-keyword">let</span> u = <span class="hl-literal">undefined</span>;)"},
        Case{"ts", "let n: number = Foo.x;",
             R"(<span class="hl-keyword">let</span> n: <span class="hl-type">number</span> = )"
             R"(<span class="hl-type">Foo</span>.x;)"},
        Case{"java", "@Override public String s() { return null; }",
             R"(<span class="hl-meta">@Override</span> <span class="hl-keyword">public</span> )"
             R"(<span class="hl-type">String</span> s() { <span class="hl-keyword">return</span> )"
             R"(<span class="hl-literal">null</span>; })"},
        // A lifetime is no character literal; a character literal is.
        Case{"rust", "#[derive(Debug)]\nfn f<'a>(c: char) { let x = 'y'; }",
             "<span class=\"hl-meta\">#[derive(Debug)]</span>\n<span "
             "class=\"hl-keyword\">fn</span> f&lt;&#39;a&gt;(c: <span "
             "class=\"hl-type\">char</span>) "
             "{ <span class=\"hl-keyword\">let</span> x = <span "
             "class=\"hl-string\">&#39;y&#39;</span>; }"},
        // "#" inside a word is no comment; variables in every form.
        Case{"bash", "echo a#b $HOME ${x} $1 # note",
             R"(echo a#b <span class="hl-var">$HOME</span> <span class="hl-var">${x}</span> )"
             R"(<span class="hl-var">$1</span> <span class="hl-comment"># note</span>)"},
        Case{
            "sh", "if [ -n \"$x\" ]; then exit 1; fi",
            R"(<span class="hl-keyword">if</span> [ -n <span class="hl-string">&#34;$x&#34;</span> ]; )"
            R"(<span class="hl-keyword">then</span> <span class="hl-keyword">exit</span> )"
            R"(<span class="hl-number">1</span>; <span class="hl-keyword">fi</span>)"},
        // Keywords in any letter case.
        Case{
            "SQL", "SELECT id FROM article WHERE url = 'a''b' -- x",
            R"(<span class="hl-keyword">SELECT</span> id <span class="hl-keyword">FROM</span> )"
            R"(article <span class="hl-keyword">WHERE</span> url = <span class="hl-string">&#39;a&#39;</span>)"
            R"(<span class="hl-string">&#39;b&#39;</span> <span class="hl-comment">-- x</span>)"},
        Case{
            "json", "{\"k\": [1, true, \"v\"]}",
            R"({<span class="hl-attr">&#34;k&#34;</span>: [<span class="hl-number">1</span>, )"
            R"(<span class="hl-literal">true</span>, <span class="hl-string">&#34;v&#34;</span>]})"},
        Case{"yaml", "name: web # x\nports:\n  - 80",
             "<span class=\"hl-attr\">name</span>: web <span class=\"hl-comment\"># x</span>\n"
             "<span class=\"hl-attr\">ports</span>:\n  - <span class=\"hl-number\">80</span>"},
        Case{"toml", "[server]\nport = 8080",
             "<span class=\"hl-meta\">[server]</span>\n<span class=\"hl-attr\">port</span> = "
             "<span class=\"hl-number\">8080</span>"},
        Case{
            "css", "@media screen { a { font-size: 2em; } }",
            R"(<span class="hl-meta">@media</span> screen { a { <span class="hl-attr">font-size</span>: )"
            R"(<span class="hl-number">2em</span>; } })"},
        Case{"html", "<a href=\"/x\" hidden>T &amp; U</a><!-- c -->",
             R"(<span class="hl-tag">&lt;a</span> <span class="hl-attr">href</span>=)"
             R"(<span class="hl-string">&#34;/x&#34;</span> <span class="hl-attr">hidden</span>)"
             R"(<span class="hl-tag">&gt;</span>T <span class="hl-literal">&amp;amp;</span> U)"
             R"(<span class="hl-tag">&lt;/a</span><span class="hl-tag">&gt;</span>)"
             R"(<span class="hl-comment">&lt;!-- c --&gt;</span>)"},
        // A script body is text up to its end tag, whatever it holds.
        Case{
            "html", "<script>if (a<b) x();</script>",
            R"(<span class="hl-tag">&lt;script</span><span class="hl-tag">&gt;</span>if (a&lt;b) x();)"
            R"(<span class="hl-tag">&lt;/script</span><span class="hl-tag">&gt;</span>)"},
        Case{"diff", "@@ -1 +1 @@\n-old\n+new\n same",
             "<span class=\"hl-meta\">@@ -1 +1 @@</span>\n<span class=\"hl-del\">-old</span>\n"
             "<span class=\"hl-ins\">+new</span>\n same"}));

TEST(Highlight, UnknownLanguageIsNone) {
  // Each name guards the exactness of the lookup: "c#" must not fall back to "c", a trailing space
  // is not trimmed, and "pyth", longer than the alias "py" and shorter than "python", rules out
  // prefix matching in either direction.
  for (const std::string_view name : {"", "brainfuck", "c#", "cpp ", "pyth"}) {
    EXPECT_FALSE(highlight::Highlight(name, "x").has_value()) << name;
  }
}

TEST(Highlight, AliasesNameOneLanguage) {
  const struct {
    std::string_view alias, name;
  } cases[] = {{"C++", "cpp"},  {"hpp", "cpp"},  {"PY", "python"},    {"golang", "go"},
               {"yml", "yaml"}, {"xml", "html"}, {"console", "bash"}, {"MariaDB", "sql"}};
  for (const auto& c : cases) {
    const auto* lang = highlight::Find(c.alias);
    // Name takes a reference, so a null result has to stop the test before it is dereferenced.
    ASSERT_NE(lang, nullptr) << c.alias;
    EXPECT_EQ(highlight::Name(*lang), c.name);
  }
}

// Whatever the input, every character comes back exactly once and nothing but our own spans
// stays markup: code from every language's lexer, random bytes included.
TEST(Highlight, KeepsEveryCharacterAndEscapesAll) {
  // Chosen for where they stop: strings, comments and tags cut off before their close, "0x" and
  // "1e+" with no digits after them, a script body with half an end tag, an end tag in capitals,
  // and a complete two-byte UTF-8 character followed by the first byte of another.
  std::vector<std::string> inputs = {"\"unterminated",
                                     "/* open",
                                     "<!-- open",
                                     "<a b='c",
                                     "'\\",
                                     "\\",
                                     "$",
                                     "${",
                                     "#",
                                     "@",
                                     "0x",
                                     "1e+",
                                     "<",
                                     "</scr<script>",
                                     "<script></scr",
                                     "&#;",
                                     "'\xd1\x8f'",
                                     "\xd1\x8f\xd0",
                                     "<style>a<b</STYLE><i>"};
  // A fixed seed makes mt19937 produce the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Rich in bytes that open, close or escape something in one language or another, so that even
  // short random strings hit delimiters often. The last three bytes are not valid UTF-8 by
  // themselves.
  const std::string alphabet = "ab1 \n\t\"'`#/*-<>&=;:{}[]$@!.\\\x80\xd0\xff";
  for (int n = 0; n < 300; ++n) {
    std::string s;
    // Lengths run from 0 to 39, so the empty input can come up too.
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  // Each input goes to each language listed, whether it suits it or not: 19 fixed and 300 random
  // inputs through 14 languages make 4466 renders.
  for (const std::string_view lang : {"cpp", "go", "python", "js", "java", "rust", "bash", "sql",
                                      "json", "yaml", "toml", "css", "html", "diff"}) {
    for (const auto& in : inputs) {
      const auto html = highlight::Highlight(lang, in);
      ASSERT_TRUE(html.has_value());
      // Catches lost, doubled or reordered characters. A raw ">" would pass, as Unhighlight copies
      // it through, which is why the spans are stripped and the remainder searched below.
      EXPECT_EQ(Unhighlight(*html), in) << lang << ": " << in;
      // Outside our spans no "<" survives.
      std::string rest = *html;
      // A closing tag that came from the code itself would be escaped and so does not match here.
      for (const std::string_view tag : {"</span>"}) {
        for (auto p = rest.find(tag); p != std::string::npos; p = rest.find(tag)) {
          rest.erase(p, tag.size());
        }
      }
      for (auto p = rest.find("<span class=\"hl-"); p != std::string::npos;
           p = rest.find("<span class=\"hl-")) {
        // The +2 takes in the quote and ">" that end the opening tag, whatever its KIND: for <span
        // class="hl-tag"> at 0 the quote is found at 19 and 21 bytes go.
        rest.erase(p, rest.find("\">", p) + 2 - p);
      }
      EXPECT_EQ(rest.find('<'), std::string::npos) << lang << ": " << in;
      EXPECT_EQ(rest.find('>'), std::string::npos) << lang << ": " << in;
    }
  }
}

}  // namespace
