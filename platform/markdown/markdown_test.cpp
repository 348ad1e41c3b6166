/*
 * Compares the renderer's output with complete expected HTML, so a change in a tag, an attribute
 * or a line break shows up as a failure. A table of named cases drives ToHTML, a second table
 * checks HeadingID alone, and a last test renders the same source from several threads and
 * compares each result with one made beforehand.
 */
#include "platform/markdown/markdown.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The members are views, so they must point at text that outlives the test run; the string
// literals used below do.
struct Case {
  std::string_view name;
  std::string_view source;
  std::string_view html;
};

// The fixture shares its name with the function under test, which is why the calls are qualified
// with markdown::.
class ToHTML : public testing::TestWithParam<Case> {};

TEST_P(ToHTML, ExactOutput) { EXPECT_EQ(markdown::ToHTML(GetParam().source), GetParam().html); }

// The lambda at the end turns each case's name into the test's name, so names have to be unique
// and made of letters and digits. In InvalidUTF8 the literals are split after \xff because "b" is
// a hex digit and would be read as part of the escape. HeadingAnchorsUnique includes a heading
// whose own text, "Intro-1", collides with an id generated for an earlier repeat, so it must move
// on to "intro-1-1".
INSTANTIATE_TEST_SUITE_P(
    Markdown, ToHTML,
    testing::Values(
        Case{"Table", "| a | b |\n|:--|--:|\n| 1 | *2* |\n",
             "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n"
             "</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n"
             "<td align=\"right\"><em>2</em></td>\n</tr>\n</tbody>\n</table>\n"},
        Case{"FenceWithLanguage", "```go\nreturn nil\n```\n",
             "<pre><code class=\"language-go\"><span class=\"hl-keyword\">return</span> "
             "<span class=\"hl-literal\">nil</span>\n</code></pre>\n"},
        // The canonical name, whatever alias the fence used; words after the first are ignored.
        Case{"FenceAliasAndInfo", "~~~C++ title=\"x\"\nint\n~~~\n",
             "<pre><code class=\"language-cpp\"><span class=\"hl-type\">int</span>\n"
             "</code></pre>\n"},
        Case{"FenceWithoutLanguage", "```\na < b && c\n```\n",
             "<pre><code>a &lt; b &amp;&amp; c\n</code></pre>\n"},
        Case{"IndentedCode", "    x <y>\n", "<pre><code>x &lt;y&gt;\n</code></pre>\n"},
        Case{"UnknownLanguage", "```klingon\nqaStaH <nuq>\n```\n",
             "<pre><code class=\"language-klingon\">qaStaH &lt;nuq&gt;\n</code></pre>\n"},
        // A fence never closes the element it is written into, known language or not.
        Case{"HostileCodeHighlighted", "```js\n</code></pre><script>alert(1)</script>\n```\n",
             "<pre><code class=\"language-javascript\">&lt;/code&gt;&lt;/pre&gt;&lt;script&gt;"
             "alert(<span class=\"hl-number\">1</span>)&lt;/script&gt;\n</code></pre>\n"},
        Case{"HostileCodeUnknown", "```x\n</code><script>alert(1)</script>\n```\n",
             "<pre><code class=\"language-x\">&lt;/code&gt;&lt;script&gt;alert(1)&lt;/script&gt;"
             "\n</code></pre>\n"},
        Case{"NestedLists", "- one\n  - two\n    1. three\n- four\n",
             "<ul>\n<li>one\n<ul>\n<li>two\n<ol>\n<li>three</li>\n</ol>\n</li>\n</ul>\n</li>\n"
             "<li>four</li>\n</ul>\n"},
        Case{"HeadingAnchorsUnique", "# Intro\n\n## Intro\n\n### Intro-1\n\n## Intro\n",
             "<h1 id=\"intro\">Intro</h1>\n<h2 id=\"intro-1\">Intro</h2>\n"
             "<h3 id=\"intro-1-1\">Intro-1</h3>\n<h2 id=\"intro-2\">Intro</h2>\n"},
        Case{"CyrillicHeadings", "## Как это работает?\n\nSetext Ёлка\n---\n",
             "<h2 id=\"как-это-работает\">Как это работает?</h2>\n"
             "<h2 id=\"setext-ёлка\">Setext Ёлка</h2>\n"},
        Case{"HeadingWithMarkup", "# `std::expected` и **ошибки** — «кратко»\n",
             "<h1 id=\"stdexpected-и-ошибки-кратко\"><code>std::expected</code> и "
             "<strong>ошибки</strong> — «кратко»</h1>\n"},
        Case{"HeadingInsideQuote", "> # Q\n", "<blockquote>\n<h1 id=\"q\">Q</h1>\n</blockquote>\n"},
        // The author's HTML is written as it stands, blocks and inline alike.
        Case{"RawHTML", "<div class=\"note\">\n<script>x()</script>\n</div>\n\nA <kbd>b</kbd>\n",
             "<div class=\"note\">\n<script>x()</script>\n</div>\n<p>A <kbd>b</kbd></p>\n"},
        Case{"Extensions", "~~old~~ see https://example.org\n\n- [x] done\n- [ ] todo\n",
             "<p><del>old</del> see <a href=\"https://example.org\">https://example.org</a></p>\n"
             "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
             "<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n"},
        // Typed text collapses into no single paragraph: lines break into paragraphs as written.
        Case{"Paragraphs", "one\ntwo\n\nthree\n", "<p>one\ntwo</p>\n<p>three</p>\n"},
        Case{"InvalidUTF8",
             "a\xff"
             "b\n",
             "<p>a\xef\xbf\xbd"
             "b</p>\n"},
        Case{"Empty", "", ""}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Checks the id rules without a parser in between. In "C++ — что нового…" the pluses and the
// ellipsis disappear, while the spaces around the em dash and the dash itself merge into one "-".
// "ПРИВЕТ Ёж Ѓ" needs both Cyrillic ranges of the lowercasing, and "日本語" must come through
// untouched. Text with nothing to keep falls back to "section".
TEST(HeadingID, FromText) {
  const struct {
    std::string_view text, id;
  } cases[] = {
      {"Hello, World!", "hello-world"},
      {"  spaced   out  ", "spaced-out"},
      {"snake_case and dash-case", "snake_case-and-dash-case"},
      {"ПРИВЕТ Ёж Ѓ", "привет-ёж-ѓ"},
      {"C++ — что нового…", "c-что-нового"},
      {"?!", "section"},
      {"", "section"},
      {"日本語", "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown::HeadingID(c.text), c.id) << c.text;
}

// Saves of different articles may render at once.
TEST(ToHTMLConcurrency, RendersInParallel) {
  const std::string source = "# T\n\n```cpp\nint x;\n```\n\n| a |\n|---|\n| b |\n";
  // Rendered before any thread starts, so the one-time registration of extensions is already done
  // when the threads begin.
  const std::string expected = markdown::ToHTML(source);
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write to the same element. The vector has its full
  // size from the start and never moves while they run.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index t is captured by value because the loop goes on changing it; everything else is
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) mismatches[t] += markdown::ToHTML(source) != expected;
    });
  }
  // The counters may be read only after all threads have been joined.
  for (auto& th : threads) th.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
