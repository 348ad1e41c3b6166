/*
 * Pins down the word and markup rules by example. Two tables compare the whole output of Fold and
 * StripHTML, and one sentence checks the offsets and joined flags of Tokenize. Fold is built on
 * Tokenize, so its rows cover splitting as well as folding. The table rows use EXPECT_EQ with the
 * row's name, so a failing row is named and the others still run.
 */
#include "platform/search/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

// One row of either table test: name appears in the failure message, in goes to the function, and
// out is the whole expected result.
struct FoldCase {
  const char* name;
  const char* in;
  const char* out;
};

TEST(FoldTest, FoldsCaseYoAccentsAndKeepsShortI) {
  // Two inputs are split into adjacent literals because a hex escape takes in every hex digit
  // after it: "\xfe" followed directly by "cd" would be read as one escape.
  const FoldCase cases[] = {
      {"case", "Connection POOL", "connection pool"},
      {"cyrillic case", "СТАТЬЯ Статья", "статья статья"},
      {"yo as ye", "Ёлка ёж", "елка еж"},
      {"stress mark dropped", "за\u0301мок", "замок"},
      {"grave-stressed e", "\u0450", "е"},
      {"short i precomposed kept", "йод бой", "йод бой"},
      {"short i decomposed composed", "и\u0306од", "йод"},
      {"short i not folded to i", "мой мои", "мой мои"},
      {"latin diacritics", "Café Übergröße naïve Łódź", "cafe ubergrosse naive lodz"},
      {"combining diacritic", "cafe\u0301", "cafe"},
      {"ligatures", "Æsir œuvre", "aesir oeuvre"},
      {"identifier stays one word", "SO_REUSEPORT", "so_reuseport"},
      {"qualified name splits", "std::expected<T, E>", "std expected t e"},
      {"apostrophe inside word", "don't dogs' ", "don't dogs"},
      {"c++ and c#", "C++ and C#, not C+", "c++ and c# not c"},
      {"plus inside a long word is no suffix", "boost++", "boost"},
      {"markup is punctuation", "<script>alert(1)</script>", "script alert 1 script"},
      {"invalid utf-8 separates",
       "ab\xff\xfe"
       "cd \xd0",
       "ab cd"},
      {"overlong encoding rejected",
       "a\xc0\xaf"
       "b",
       "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::Fold(c.in), c.out) << c.name;
}

TEST(TokenizeTest, OffsetsPointIntoTheSourceAndPhrasePunctuationJoins) {
  // Ё and ж take two bytes each, so the first word covers bytes 0 to 4, "std" begins at 6 and
  // "expected" at 11.
  const std::string text = "Ёж: std::expected, a-b c d";
  const auto toks = search::Tokenize(text);
  // ASSERT ends the test here on a wrong count, before toks is indexed.
  ASSERT_EQ(toks.size(), 7u);
  EXPECT_EQ(text.substr(toks[0].begin, toks[0].end - toks[0].begin), "Ёж");
  EXPECT_EQ(toks[0].word, "еж");
  std::vector<bool> joined;
  for (const auto& t : toks) joined.push_back(t.joined);
  // "std" follows ": " (a space), "expected" follows "::", "b" follows "-"; "c" and "d" stand
  // alone.
  EXPECT_THAT(joined, ElementsAre(false, false, true, false, true, false, false));
  EXPECT_EQ(text.substr(toks[2].begin, toks[2].end - toks[2].begin), "expected");
}

TEST(StripHTMLTest, KeepsReadableTextAndCodeWords) {
  // The script row holds a "</p>" inside its string and closes in capitals, so it checks both
  // which end tag counts and that its letter case does not.
  const FoldCase cases[] = {
      {"block tags separate", "<p>one</p><p>two</p>", "one two"},
      {"inline tags do not split words",
       "<pre><code><span class=\"k\">std</span>::<b>expected</b></code></pre>", "std::expected"},
      {"references decoded", "a &lt;b&gt; &amp; &quot;c&quot; &#1105; &#x451;&nbsp;d",
       "a <b> & \"c\" ё ё d"},
      {"unknown reference kept", "&bogus; &#0; &", "&bogus; &#0; &"},
      {"script and style dropped", "x<script>var a = '</p>';</SCRIPT>y<style>p{}</style>z",
       "x y z"},
      {"comment dropped", "a<!-- <p>hidden</p> -->b", "a b"},
      {"quoted > inside attribute", "<a title=\"1 > 0\">link</a>", "link"},
      {"lone < is text", "if a < b then", "if a < b then"},
      {"white space collapsed", "  a \n\t b  ", "a b"},
      {"unclosed tag swallows the rest", "text <p class=\"x", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::StripHTML(c.in), c.out) << c.name;
}

}  // namespace
