// Loads the site's templates with the real engine and renders every page in its layout with
// representative data. The template functions are stand-ins with the real names and argument
// shapes: trans shows which key it was asked for, link follows the site's rule with "ru" as the
// default language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/html/html.h"
#include "platform/value/value.h"

namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using value::Html;
using value::List;
using value::Map;
using value::Value;

std::string Str(const Value& v) {
  if (const auto* s = v.AsString()) return *s;
  return {};
}

// Gives 0 for a value that is not an integer, in the same way as Str gives empty text.
std::int64_t Int(const Value& v) {
  if (const auto* i = v.AsInt()) return *i;
  return 0;
}

void AddStandIns(html::Engine& e) {
  e.AddFunc("now", [](const html::Args&) -> errors::Result<Value> {
    return Value(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  });
  e.AddFunc("noescape",
            [](const html::Args& a) -> errors::Result<Value> { return Value(Html{Str(a[0])}); });
  // Arguments that are not strings add nothing, because Str turns them into empty text.
  e.AddFunc("concat", [](const html::Args& a) -> errors::Result<Value> {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) out += Str(a[i]);
    return Value(out);
  });
  // Takes the 0-based index and the list length. Index 2 of 4 gives next = 3 and a break; index 2
  // of 3 gives none, since next equals the length.
  e.AddFunc("gridsep", [](const html::Args& a) -> errors::Result<Value> {
    const auto next = Int(a[0]) + 1;
    return Value(next % 3 == 0 && next != Int(a[1]));
  });
  // A constant, which the layout test looks for as "?v=7" behind the stylesheet and icon
  // addresses.
  e.AddFunc("version", [](const html::Args&) -> errors::Result<Value> { return Value("7"); });
  // The wrapping shows that an image address went through asset: "/img/git.svg" must appear in the
  // page as "A(/img/git.svg)".
  e.AddFunc("asset", [](const html::Args& a) -> errors::Result<Value> {
    return Value("A(" + Str(a[0]) + ")");
  });
  e.AddFunc("trans", [](const html::Args& a) -> errors::Result<Value> {
    return Value("T(" + Str(a[0]) + "," + Str(a[1]) + ")");
  });
  e.AddFunc("link", [](const html::Args& a) -> errors::Result<Value> {
    const std::string lang = Str(a[0]);
    const std::string path = Str(a[1]);
    // "ru" keeps the path as it is. Another language gets a prefix, and the root is handled apart
    // so that "en" leads to "/en" without a trailing slash.
    if (lang == "ru") return Value(path);
    if (path == "/") return Value("/" + lang);
    return Value("/" + lang + path);
  });
}

// One article card as the list pages and the sidebar receive it. The date comes twice, as text for
// the reader and in year-month-day form. URL is the last part of the address, to which the
// template adds the language and "/article/".
Map Preview(int id, std::string url, std::string title, std::string image = "/img/git.svg") {
  return Map{{"ID", id},
             {"URL", std::move(url)},
             {"Title", std::move(title)},
             {"PublishTime", "5 марта 2026"},
             {"PublishDate", "2026-03-05"},
             {"PreviewText", "Коротко о статье " + std::to_string(id)},
             {"Image", std::move(image)}};
}

Map TagView(int id, std::string url, std::string name) {
  return Map{{"ID", id}, {"URL", std::move(url)}, {"Tag", std::move(name)}};
}

// The keys shared by the public list pages. The description holds quotes, an ampersand and angle
// brackets on purpose, so the layout test can see it escaped inside an attribute.
Map PublicPage(std::string lang, List articles) {
  return Map{{"lang", std::move(lang)},      {"headTitle", "Блог"},
             {"pageTitle", "Все статьи"},    {"headDescription", "О \"коде\" & <сетях>"},
             {"headKeywords", "linux, c++"}, {"articles", std::move(articles)}};
}

// Counts matches that do not overlap, since each search resumes behind the previous match: "aa"
// occurs twice in "aaaa". The needle must not be empty, because the search would then resume at
// the same position and never end.
std::size_t Count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Shares one engine among all tests of the suite, so the templates are read from disk once. The
// tests use it through Render and Has and keep their page data local, which leaves them
// independent of each other's order.
class Templates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new html::Engine();
    AddStandIns(*engine_);
    // Tests run in this directory, which is the template directory itself.
    auto loaded = engine_->LoadDir(".", ".html");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // Renders a template inside a layout; an empty layout name renders the page alone, as the login
  // test does. A failed render is recorded without stopping the test, and whatever was written so
  // far is returned, so further checks on the text may fail as a consequence.
  static std::string Render(std::string_view name, const Map& data, std::string_view layout) {
    std::string out;
    auto r = engine_->Render(out, name, data, layout);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
    return out;
  }

  // Static because GoogleTest makes a new fixture object for each test, while the engine has to
  // last from SetUpTestSuite to TearDownTestSuite.
  static html::Engine* engine_;
};

html::Engine* Templates::engine_ = nullptr;

// Template names are paths relative to the loaded directory without the ".html" ending. A file
// that is renamed or moved fails here by name, before the cause has to be found in a page test.
TEST_F(Templates, EveryRenderedTemplateIsLoaded) {
  for (const char* name :
       {"_layout", "index", "tag", "article", "error", "search", "admin/_layout", "admin/login",
        "admin/user_change_password", "admin/article", "admin/article_edit", "admin/article_delete",
        "admin/tag", "admin/tag_edit", "admin/tag_delete"}) {
    EXPECT_TRUE(engine_->Has(name)) << name;
  }
}

// Renders the same page in both languages, since the switch and the brand link change places: on
// the "ru" page the switch leads to "/en" and the brand to "/", on the "en" page the other way
// round.
TEST_F(Templates, LayoutHeadAssetsAndLanguageSwitch) {
  struct Case {
    const char* lang;
    const char* other_link;  // the switch's link to the other language
    const char* home;
  };
  for (const Case& c : {Case{"ru", R"(href="/en" hreflang="en")", R"(class="brand" href="/")"},
                        Case{"en", R"(href="/" hreflang="ru")", R"(class="brand" href="/en")"}}) {
    SCOPED_TRACE(c.lang);
    const std::string out = Render("index", PublicPage(c.lang, {}), "_layout");
    // A double quote may be escaped as a number or by name. Both forms mean the same in HTML, so
    // either is accepted.
    EXPECT_THAT(out,
                AllOf(HasSubstr(std::string("<html lang=\"") + c.lang + "\">"),
                      HasSubstr("<title>Блог</title>"),
                      AnyOf(HasSubstr("content=\"О &#34;коде&#34; &amp; &lt;сетях&gt;\""),
                            HasSubstr("content=\"О &quot;коде&quot; &amp; &lt;сетях&gt;\"")),
                      HasSubstr(R"(<meta name="keywords" content="linux, c++">)"),
                      HasSubstr(R"(href="/css/site.css?v=7")"),
                      HasSubstr(R"(href="/favicon.svg?v=7")"), HasSubstr(c.other_link),
                      HasSubstr(c.home), HasSubstr(std::string("T(") + c.lang + ",footer_text)"),
                      HasSubstr(std::string("T(") + c.lang + ",footer_author)")));
    // The data holds no absolute address, so one found in the output would have been written into
    // the templates themselves.
    EXPECT_THAT(out, Not(HasSubstr("http://")));
    EXPECT_THAT(out, Not(HasSubstr("https://")));
  }
}

TEST_F(Templates, EveryPublicPageHasASearchBoxThatWorksWithoutScript) {
  // The form's target goes through link, so "en" searches under "/en/search" while the default
  // language has no prefix.
  for (const auto& [lang, action] : {std::pair{"ru", "/search"}, std::pair{"en", "/en/search"}}) {
    SCOPED_TRACE(lang);
    const std::string out = Render("index", PublicPage(lang, {}), "_layout");
    EXPECT_THAT(out, HasSubstr(std::string("action=\"") + action + "\" method=\"get\""));
    EXPECT_THAT(out, HasSubstr(R"(<input id="site-search-q" type="search" name="q")"));
    // The label's "for" has to repeat the id of the input checked above, or the hidden label would
    // no longer name the box for screen readers.
    EXPECT_THAT(out, HasSubstr(R"(<label class="visually-hidden" for="site-search-q">)"));
    EXPECT_THAT(out, HasSubstr(R"(<button type="submit">)"));
    // Only the search page keeps robots out.
    EXPECT_THAT(out, Not(HasSubstr("noindex")));
  }
}

// Data for the search page. The state picks which message or list is shown, and the two limits are
// numbers that the messages for queries that are too long or have too many words must quote.
Map SearchPage(std::string lang, std::string state, std::string query) {
  return Map{{"lang", std::move(lang)},   {"headTitle", "Блог"}, {"robots", "noindex"},
             {"query", std::move(query)}, {"maxLength", 200},    {"maxWords", 12},
             {"state", std::move(state)}};
}

// Title and snippet are Html, so the template writes them as they are and the caller has to escape
// everything except the mark elements. The tag name is a plain string with markup in it, which the
// template must escape itself.
Map Hit(std::string url, value::Html title, value::Html snippet) {
  return Map{{"URL", std::move(url)},
             {"Title", std::move(title)},
             {"Snippet", std::move(snippet)},
             {"PublishTime", "5 марта 2026"},
             {"Tags", List{TagView(1, "linux", "<b>Linux</b>")}}};
}

TEST_F(Templates, SearchPageEscapesTheQueryAndShowsTheMarkedText) {
  // Attacks two places at once: the script element tries to run where the query is shown as text,
  // and the quote tries to close the value attribute and add an event handler.
  const std::string hostile = "<script>alert(1)</script>\" onfocus=\"x";
  Map page = SearchPage("ru", "results", hostile);
  // Previous page 1 and next page 3 describe a reader on page 2, so links in both directions are
  // expected.
  page.insert_or_assign("total", 12);
  page.insert_or_assign("prevPage", 1);
  page.insert_or_assign("nextPage", 3);
  page.insert_or_assign(
      "results", List{Hit("sys\"tem", value::Html{"Why <mark>&lt;script&gt;</mark>"},
                          value::Html{"…trust <mark>&lt;script&gt;</mark>alert(1) &amp; co"})});
  const std::string out = Render("search", page, "_layout");
  EXPECT_THAT(out, HasSubstr(R"(<meta name="robots" content="noindex">)"));
  EXPECT_THAT(out, Not(HasSubstr("<script>")));
  EXPECT_THAT(out, Not(HasSubstr("onfocus=\"x")));
  // The query stays in its box, escaped.
  EXPECT_THAT(
      out,
      AnyOf(HasSubstr(R"(value="&lt;script&gt;alert(1)&lt;/script&gt;&#34; onfocus=&#34;x")"),
            HasSubstr(R"(value="&lt;script&gt;alert(1)&lt;/script&gt;&quot; onfocus=&quot;x")")));
  // The marked text, escaped by the handler, stands in the title's link and the snippet.
  EXPECT_THAT(out, HasSubstr("Why <mark>&lt;script&gt;</mark></a>"));
  EXPECT_THAT(out, HasSubstr("…trust <mark>&lt;script&gt;</mark>alert(1) &amp; co"));
  EXPECT_THAT(out, HasSubstr("&lt;b&gt;Linux&lt;/b&gt;"));
  // Inside an address the quote is percent-encoded as %22, unlike in the value attribute, where it
  // becomes a character reference.
  EXPECT_THAT(out, HasSubstr(R"(href="/article/sys%22tem")"));
  // Page links carry the query percent-encoded.
  EXPECT_THAT(
      out, HasSubstr("?q=%3Cscript%3Ealert%281%29%3C%2Fscript%3E%22%20onfocus%3D%22x&amp;page=3"));
  EXPECT_THAT(out, HasSubstr("&amp;page=1"));
}

// Each state has its own wording in the page's language. The query "<b>" is shown back in the
// "empty" cases and must be escaped there, while the numbers 200 and 12 come from SearchPage and
// not from the template text.
TEST_F(Templates, SearchPageSaysWhyThereAreNoHits) {
  struct Case {
    const char* lang;
    const char* state;
    const char* says;
  };
  for (const Case& c : {Case{"ru", "form", "Что искать"},
                        Case{"ru", "empty", "По запросу «&lt;b&gt;» ничего не найдено."},
                        Case{"en", "empty", "Nothing was found for “&lt;b&gt;”."},
                        Case{"ru", "notReady", "индекс ещё строится"},
                        Case{"en", "tooLong", "at most 200 characters"},
                        Case{"ru", "tooManyWords", "не больше 12"}}) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.state);
    const std::string out = Render("search", SearchPage(c.lang, c.state, "<b>"), "_layout");
    EXPECT_THAT(out, HasSubstr(c.says));
    // None of these states may leave an empty result list in the page.
    EXPECT_THAT(out, Not(HasSubstr("search-results")));
    // This covers the whole page, so neither the search box nor the message may repeat the query
    // unescaped.
    EXPECT_THAT(out, Not(HasSubstr("<b>")));
  }
}

TEST_F(Templates, PreviewGridBreaksAfterEveryThirdCard) {
  struct Case {
    int articles;
    std::size_t grids;
  };
  // The page opens one grid and starts another at each break. With 7 cards breaks follow indexes 2
  // and 5, which makes 3 grids; with 3 cards index 2 is the last, so there is 1. No cards still
  // give one grid, together with the "empty" note.
  for (const Case& c : {Case{0, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{7, 3}}) {
    SCOPED_TRACE(c.articles);
    List list;
    for (int i = 0; i < c.articles; ++i)
      list.emplace_back(Preview(i, "a" + std::to_string(i), "T"));
    const std::string out = Render("index", PublicPage("en", list), "_layout");
    EXPECT_EQ(Count(out, R"(<div class="grid">)"), c.grids);
    EXPECT_EQ(Count(out, R"(<article class="card">)"), static_cast<std::size_t>(c.articles));
    // Opening and closing tags are counted separately, so a card left open across a grid break
    // would be noticed.
    EXPECT_EQ(Count(out, "</article>"), static_cast<std::size_t>(c.articles));
    EXPECT_EQ(out.find(R"(class="empty")") != std::string::npos, c.articles == 0);
  }
}

// Puts hostile text into the three fields an author fills: a quote in the address, a script in the
// title and a "javascript:" image. The "tag" template must also take its links and labels in the
// page's language.
TEST_F(Templates, PreviewsLinkInTheirLanguageAndEscapeAuthorText) {
  const std::string out = Render(
      "tag",
      PublicPage("en",
                 {Preview(1, "sys\"tem", "<script>alert(1)</script>", "javascript:alert(1)")}),
      "_layout");
  EXPECT_THAT(out, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(out, Not(HasSubstr("<script>")));
  EXPECT_THAT(out, Not(HasSubstr("javascript:")));
  EXPECT_THAT(out, Not(HasSubstr("sys\"tem")));
  // The expected text stops before the quote, so this line checks the language prefix and leaves
  // the encoding of the quote to the check above.
  EXPECT_THAT(out, HasSubstr("href=\"/en/article/sys"));
  EXPECT_THAT(out, HasSubstr("T(en,read)"));
  EXPECT_THAT(out, HasSubstr("T(en,to_main_page)"));
}

// The data separates trusted from untrusted text. Text is a plain string, yet its markup must
// reach the page unchanged, while the article's title and the sidebar's titles and tag names must
// be escaped. The sidebar lists the article itself, with ID 3, next to another one, so marking the
// current entry can be told apart from marking all of them.
TEST_F(Templates, ArticlePageBodyTitleAndSidebars) {
  Map page{{"lang", "ru"},
           {"headTitle", "Блог"},
           {"headDescription", "Описание"},
           {"headKeywords", "git"},
           {"pageTitle", Html{"Статья<br>Rebase &lt;без&gt; страха"}},
           {"article",
            Map{{"ID", 3},
                {"URL", "git-rebase"},
                {"Title", "Rebase <без> страха"},
                {"PublishTime", "21 октября 2026"},
                {"PublishDate", "2026-10-21"},
                {"Text", "<p>Тело</p><pre><code>git rebase -i main &amp;&amp; ok</code></pre>"},
                {"Image", "/img/git.svg"},
                {"MetaKeywords", "git"},
                {"MetaDescription", "Описание"}}},
           {"sidebarArticles",
            List{Preview(3, "git-rebase", "Rebase"), Preview(2, "explain", "<i>EXPLAIN</i>")}},
           {"sidebarTags", List{TagView(3, "git", "Git"), TagView(6, "sec", "A&B")}},
           {"articleTags", List{TagView(3, "git", "Git")}}};
  const std::string out = Render("article", page, "_layout");
  // The kicker is a line of its own, not part of the heading.
  EXPECT_THAT(out, HasSubstr("<p class=\"page-kicker\">T(ru,article_kicker)</p>\n    <h1 "
                             "class=\"page-title\">Rebase &lt;без&gt; страха</h1>"));
  EXPECT_THAT(out, HasSubstr(R"(<time datetime="2026-10-21">21 октября 2026</time>)"));
  // The article being read is marked in the sidebar, and only it.
  EXPECT_THAT(out, HasSubstr(R"(href="/article/git-rebase" aria-current="page">Rebase</a>)"));
  EXPECT_EQ(Count(out, R"(aria-current="page")"), 1u);
  EXPECT_THAT(out, HasSubstr(R"(<li><a href="/tag/git" rel="tag">Git</a></li>)"));
  EXPECT_THAT(out, HasSubstr("T(ru,article_tags)"));
  EXPECT_THAT(out,
              HasSubstr("<p>Тело</p><pre><code>git rebase -i main &amp;&amp; ok</code></pre>"));
  // The text contains a bracket followed by a quote, which would end an ordinary raw string too
  // early, so this one uses the delimiter x.
  EXPECT_THAT(out, HasSubstr(R"x(<img src="A(/img/git.svg)")x"));
  EXPECT_THAT(out, HasSubstr("21 октября 2026"));
  EXPECT_THAT(out, HasSubstr(R"(href="/article/explain")"));
  EXPECT_THAT(out, HasSubstr("&lt;i&gt;EXPLAIN&lt;/i&gt;"));
  EXPECT_THAT(out, HasSubstr(R"(href="/tag/sec")"));
  EXPECT_THAT(out, HasSubstr("A&amp;B"));
  EXPECT_THAT(out, HasSubstr("T(ru,recent_articles)"));
  EXPECT_THAT(out, HasSubstr("T(ru,tags)"));
}

// The head of a page with a translation, built from hostile texts: every value stays inside its
// attribute, and the structured data stays one script of JSON.
TEST_F(Templates, HeadLinksOpenGraphAndStructuredData) {
  // The quote and bracket try to leave an attribute, the script element tries to run, and the
  // opening comment mark tries to change how the rest of the page is parsed.
  const std::string evil = "\"><script>alert(1)</script><!--";
  Map page = PublicPage("en", {});
  page.insert_or_assign("headName", evil);
  // PublicPage has already set this key. insert_or_assign replaces the value, where insert would
  // keep the old description and the fallback would not be reached.
  page.insert_or_assign("headDescription", "");
  page.insert_or_assign("canonical", "https://blog.example/en/article/x");
  page.insert_or_assign(
      "alternates",
      List{Map{{"Lang", "ru"}, {"Href", "https://blog.example/article/%D1%85"}},
           Map{{"Lang", "en"}, {"Href", "https://blog.example/en/article/x"}},
           Map{{"Lang", "x-default"}, {"Href", "https://blog.example/article/%D1%85"}}});
  page.insert_or_assign("feeds", List{Map{{"Title", evil}, {"Href", "/en/atom.xml"}}});
  // Title and description both carry the hostile text, because each ends up in the content
  // attribute of a meta element.
  page.insert_or_assign("og", Map{{"SiteName", "Quillbook"},
                                  {"Type", "article"},
                                  {"Title", evil},
                                  {"URL", "https://blog.example/en/article/x"},
                                  {"Description", evil},
                                  {"Image", "https://blog.example/img/x.svg"},
                                  {"Locale", "en_US"},
                                  {"LocaleAlternates", List{"ru_RU"}}});
  // The map is written as JSON inside a script element, where character references are not
  // decoded, so the headline needs JSON escapes and not HTML ones.
  page.insert_or_assign("structuredData", Map{{"@type", "BlogPosting"}, {"headline", evil}});
  // The entry marked as current must appear as plain text in a span and the other one as a link,
  // with the addresses taken from here instead of being built from the language.
  page.insert_or_assign(
      "languageSwitch",
      List{Map{{"Lang", "ru"}, {"Label", "RU"}, {"Href", "/article/%D1%85"}, {"Current", false}},
           Map{{"Lang", "en"}, {"Label", "EN"}, {"Href", "/en/article/x"}, {"Current", true}}});
  page.insert_or_assign("site",
                        Map{{"Author", "A. <Author>"}, {"Contact", "mailto:a@blog.example"}});
  const std::string out = Render("index", page, "_layout");
  EXPECT_THAT(out, HasSubstr(R"(<link rel="canonical" href="https://blog.example/en/article/x">)"));
  EXPECT_THAT(out, HasSubstr(R"(<link rel="alternate" hreflang="ru" )"
                             R"(href="https://blog.example/article/%D1%85">)"));
  EXPECT_THAT(out, HasSubstr(R"(<link rel="alternate" hreflang="x-default" )"));
  EXPECT_THAT(out, HasSubstr(R"(type="application/atom+xml")"));
  EXPECT_THAT(out, HasSubstr(R"(<meta property="og:locale:alternate" content="ru_RU">)"));
  EXPECT_THAT(out, HasSubstr(R"(<meta name="twitter:card" content="summary_large_image">)"));
  EXPECT_THAT(out, HasSubstr(R"(<a href="/article/%D1%85" hreflang="ru" lang="ru">RU</a>)"));
  EXPECT_THAT(out, HasSubstr(R"(<span aria-current="true" lang="en">EN</span>)"));
  EXPECT_THAT(out, HasSubstr("© A. &lt;Author&gt; · <a href=\"mailto:a@blog.example\">"));
  // The description falls back to the Open Graph one when the page has none of its own.
  EXPECT_EQ(Count(out, R"(<meta name="description")"), 1u);
  // One script only, the structured data, with the markup of the title escaped as JSON.
  EXPECT_EQ(Count(out, "<script"), 1u);
  // An HTML parser ends a script at the first closing tag, even within a JSON string, so a second
  // one here would mean the headline had cut the data short.
  EXPECT_EQ(Count(out, "</script>"), 1u);
  EXPECT_THAT(out, HasSubstr(R"(<script type="application/ld+json">{"@type":"BlogPosting",)"));
  EXPECT_THAT(out, HasSubstr(R"(\u003C\u002Fscript\u003E)"));
  EXPECT_THAT(out, Not(HasSubstr("<!--")));
  EXPECT_THAT(out, Not(HasSubstr("\"><script>")));
}

// Gives the error page its few keys and nothing else, so layout and page must cope without
// description, keywords, articles or switch entries. With empty title and text the words depend on
// the code: 404 speaks of a missing page, 500 of something that went wrong.
TEST_F(Templates, ErrorPageWithOnlyItsKeys) {
  struct Case {
    const char* title;
    const char* text;
    int code;
    const char* want_title;
    const char* want_text;
  };
  // English has no error texts, so the page falls back to its own words instead of going blank.
  for (const Case& c :
       {Case{"Not found", "No <such> page", 404, "Not found", "No &lt;such&gt; page"},
        Case{"", "", 404, "Page not found", "There is no page"},
        Case{"", "", 500, "Something went wrong", "could not answer"}}) {
    SCOPED_TRACE(c.want_title);
    Map page{{"lang", "en"},
             {"headTitle", "Blog"},
             {"pageTitle", c.title},
             {"code", c.code},
             {"text", c.text}};
    const std::string out = Render("error", page, "_layout");
    // The switch leads to the start page of the other language, "/" for "ru", as the data names no
    // translated address.
    EXPECT_THAT(out,
                AllOf(HasSubstr("<title>Blog</title>"),
                      HasSubstr(">" + std::to_string(c.code) + "</p>"), HasSubstr(c.want_title),
                      HasSubstr(c.want_text), HasSubstr(R"(href="/" hreflang="ru")")));
    // A missing key must drop the whole meta element, not leave one with empty content.
    EXPECT_THAT(out, Not(HasSubstr("name=\"description\"")));
    EXPECT_THAT(out, Not(HasSubstr("name=\"keywords\"")));
  }
}

// The form data includes the password that was typed, as after a failed attempt. The user name may
// be filled in again, escaped, but the password must not appear whether the attempt failed or not.
TEST_F(Templates, LoginNeverEchoesThePassword) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    Map page{{"form", Map{{"Username", "au\"thor"}, {"Password", "s3cret-pass"}}},
             {"hasErrors", failed}};
    const std::string out = Render("admin/login", page, "");
    EXPECT_THAT(out, HasSubstr(R"(action="/admin/login")"));
    EXPECT_THAT(out, HasSubstr(R"(name="password" type="password")"));
    EXPECT_THAT(out, Not(HasSubstr("s3cret-pass")));
    EXPECT_THAT(out, Not(HasSubstr("au\"thor")));
    EXPECT_THAT(out, AnyOf(HasSubstr("au&#34;thor"), HasSubstr("au&quot;thor")));
    // The alert must be present exactly when hasErrors is true, so both directions are checked in
    // one comparison.
    EXPECT_EQ(out.find("role=\"alert\"") != std::string::npos, failed);
  }
}

// Renders the same article list each time and changes the section alone, which shows that the
// marked menu entry follows that key and not the template being rendered.
TEST_F(Templates, AdminLayoutMarksTheCurrentSection) {
  struct Case {
    const char* section;
    const char* current;
  };
  for (const Case& c :
       {Case{"article", R"(is-current" href="/admin")"},
        Case{"tag", R"(is-current" href="/admin/tag")"},
        Case{"change_password", R"(is-current" href="/admin/user/change-password")"}}) {
    SCOPED_TRACE(c.section);
    Map page{{"section", c.section}, {"articles", List{}}, {"tags", List{}}};
    const std::string out = Render("admin/article", page, "admin/_layout");
    // The expected text runs from the class into the address, so it ties the mark to one
    // particular link. The counts below then rule out a second marked entry.
    EXPECT_THAT(out, HasSubstr(c.current));
    EXPECT_EQ(Count(out, "is-current"), 1u);
    EXPECT_EQ(Count(out, R"(aria-current="page")"), 1u);
    EXPECT_THAT(out, HasSubstr(R"(action="/admin/logout")"));
  }
}

// Errors are found under the form's name, a dot and the field's name, so a renamed key would make
// its message vanish from the page. Both old and new password are in the data to prove that
// neither is written back into its input.
TEST_F(Templates, ChangePasswordShowsErrorsAndNoPasswords) {
  Map page{{"form", Map{{"OldPassword", "old-secret"}, {"NewPassword", "new-secret"}}},
           {"errors", Map{{"ChangePasswordForm.OldPassword", "Неверный старый пароль"},
                          {"ChangePasswordForm.NewPassword", "Новый пароль <обязателен>"}}},
           {"section", "change_password"},
           {"title", "Смена пароля"}};
  const std::string out = Render("admin/user_change_password", page, "admin/_layout");
  EXPECT_THAT(out, AllOf(HasSubstr("<title>Смена пароля · "), HasSubstr("Неверный старый пароль"),
                         HasSubstr("Новый пароль &lt;обязателен&gt;"),
                         HasSubstr(R"(name="old_password")"), HasSubstr(R"(name="new_password")")));
  EXPECT_THAT(out, Not(HasSubstr("old-secret")));
  EXPECT_THAT(out, Not(HasSubstr("new-secret")));
}

// A filled article form. Title has quotes that could end its value attribute, and Text has a
// closing textarea tag that could let the script after it out of the editor. ActiveTags is keyed
// by the tag's ID as a string, so "2" selects the tag with ID 2.
Map ArticleForm() {
  return Map{{"ID", 5},
             {"Title", "Заголовок \"в кавычках\""},
             {"Image", "/img/cpp.svg"},
             {"URL", "cpp23"},
             {"Text", "<p>текст</p></textarea><script>x()</script>"},
             {"PreviewText", "Анонс"},
             {"MetaKeywords", "c++"},
             {"MetaDescription", "Описание"},
             {"IsActive", true},
             {"PublishTime", "2026-11-09"},
             {"Tags", List{}},
             {"ActiveTags", Map{{"2", true}}}};
}

TEST_F(Templates, ArticleFormCarriesEveryFieldAndItsErrors) {
  Map page{{"form", ArticleForm()},
           {"errors", Map{{"ArticleForm.URL", "Статья с данным URL уже существует"},
                          {"ArticleForm.Title", "Название обязательно"}}},
           {"tags", List{TagView(1, "linux", "Linux"), TagView(2, "cpp", "C++")}},
           {"section", "article"},
           {"title", "Редактирование статьи"},
           {"show_apply", true}};
  const std::string out = Render("admin/article_edit", page, "admin/_layout");
  // These are the names under which the browser sends the fields back, so each one must be present
  // even if its value is empty.
  for (const char* field : {"title", "image", "url", "text", "preview_text", "meta_keywords",
                            "meta_description", "is_active", "publish_time"}) {
    EXPECT_THAT(out, HasSubstr(std::string("name=\"") + field + "\"")) << field;
  }
  EXPECT_THAT(out, HasSubstr(R"(name="publish_time" type="date" value="2026-11-09")"));
  EXPECT_THAT(out, HasSubstr(R"(name="is_active" type="checkbox" checked)"));
  // The bracket right after the value shows that tag 1 is not checked; tag 2, listed in
  // ActiveTags, has the attribute before its bracket.
  EXPECT_THAT(out, HasSubstr(R"(name="tag" value="1">)"));
  EXPECT_THAT(out, HasSubstr(R"(name="tag" value="2" checked>)"));
  EXPECT_THAT(out, HasSubstr(R"(name="action" value="save")"));
  EXPECT_THAT(out, HasSubstr(R"(name="action" value="apply")"));
  // The text must stay inside the editor as escaped characters, so that the author gets back what
  // was stored.
  EXPECT_THAT(out, HasSubstr("&lt;/textarea&gt;&lt;script&gt;"));
  EXPECT_THAT(out, Not(HasSubstr("<script>")));
  EXPECT_THAT(out, Not(HasSubstr("Заголовок \"в")));
  // Each message stands right after its own field.
  const auto url_input = out.find(R"(name="url")");
  const auto url_error = out.find("Статья с данным URL уже существует");
  const auto title_error = out.find("Название обязательно");
  // A failed find gives npos, the largest position, which would pass the "stands after" check
  // below. The test therefore stops here if a message is missing.
  ASSERT_NE(url_error, std::string::npos);
  ASSERT_NE(title_error, std::string::npos);
  // The positions must run: title message, url input, url message, preview_text input.
  EXPECT_LT(title_error, url_input);
  EXPECT_GT(url_error, url_input);
  EXPECT_LT(url_error, out.find(R"(name="preview_text")"));
}

// Covers the two sparse cases of the edit page: a new article, whose form has nothing but an empty
// ActiveTags, and data with no form at all. Neither may fail the render.
TEST_F(Templates, ArticleAddPageAndPageWithoutForm) {
  Map add{{"form", Map{{"ActiveTags", Map{}}}},
          {"errors", Map{}},
          {"tags", List{TagView(1, "linux", "Linux")}},
          {"section", "article"},
          {"title", "Новая статья"},
          {"show_apply", false}};
  std::string out = Render("admin/article_edit", add, "admin/_layout");
  EXPECT_THAT(out, HasSubstr(R"(name="action" value="save")"));
  EXPECT_THAT(out, Not(HasSubstr(R"(value="apply")")));
  // This looks at the whole page, so neither the tag box nor the is_active box may start out
  // checked on a new article.
  EXPECT_THAT(out, Not(HasSubstr("checked")));
  EXPECT_THAT(out, Not(HasSubstr("field-error")));

  // show_apply is true here, yet without a form there is nothing to apply: the page must show its
  // "empty" note instead.
  Map no_form{{"errors", Map{}}, {"tags", List{}}, {"section", "article"}, {"show_apply", true}};
  out = Render("admin/article_edit", no_form, "admin/_layout");
  // The search includes the start of the class, because the admin layout has a logout action of
  // its own and a bare form tag could match that.
  EXPECT_THAT(out, Not(HasSubstr("<form class=\"form")));
  EXPECT_THAT(out, HasSubstr(R"(class="empty")"));
}

// The edit and delete links are built from the ID and not from the URL, so an article with ID 12
// leads to ".../edit/12" even though its address is "bold". Titles are escaped here as on the
// public pages.
TEST_F(Templates, AdminListsLinkToEditAndDelete) {
  Map articles{{"section", "article"},
               {"articles", List{Map{{"ID", 12},
                                     {"Title", "<b>Жирный</b>"},
                                     {"URL", "bold"},
                                     {"PublishTime", "1 января 2026"}}}}};
  std::string out = Render("admin/article", articles, "admin/_layout");
  EXPECT_THAT(out, AllOf(HasSubstr(R"(href="/admin/article/edit/12")"),
                         HasSubstr(R"(href="/admin/article/delete/12")"),
                         HasSubstr(R"(href="/admin/article/add")"),
                         HasSubstr("&lt;b&gt;Жирный&lt;/b&gt;")));

  Map tags{{"section", "tag"}, {"tags", List{TagView(4, "cpp", "C++")}}};
  out = Render("admin/tag", tags, "admin/_layout");
  EXPECT_THAT(out, AllOf(HasSubstr(R"(href="/admin/tag/edit/4")"),
                         HasSubstr(R"(href="/admin/tag/delete/4")"),
                         HasSubstr(R"(href="/admin/tag/add")"), HasSubstr("C++")));
}

// Covers the tag form and both delete pages. The delete pages must ask through a form sent with
// post, so that following a link deletes nothing by itself.
TEST_F(Templates, TagFormAndConfirmationPages) {
  Map edit{{"form", Map{{"ID", 4}, {"Tag", "C\"++"}, {"URL", "cpp"}}},
           {"errors", Map{{"TagForm.URL", "Тег с данным URL уже существует"}}},
           {"section", "tag"},
           {"title", "Редактирование тега"}};
  std::string out = Render("admin/tag_edit", edit, "admin/_layout");
  EXPECT_THAT(out, AllOf(HasSubstr(R"(name="url" type="text" value="cpp")"),
                         HasSubstr("Тег с данным URL уже существует"), HasSubstr(R"(name="tag")"),
                         HasSubstr(R"(method="post")")));
  // The quote in the tag's name would end the value attribute if it were written as it is.
  EXPECT_THAT(out, Not(HasSubstr("C\"++")));

  // The warning that the tag is still attached to articles must appear when used is true and stay
  // away when it is false; the form is there in both cases.
  for (bool used : {false, true}) {
    SCOPED_TRACE(used);
    out = Render("admin/tag_delete", Map{{"tag", "<Linux>"}, {"used", used}, {"section", "tag"}},
                 "admin/_layout");
    EXPECT_THAT(out, AllOf(HasSubstr("&lt;Linux&gt;"), HasSubstr(R"(<form method="post")")));
    EXPECT_EQ(out.find("привязан к статьям") != std::string::npos, used);
  }

  // The article page takes its title as a plain string under "article", and the ampersand must
  // come out escaped.
  out = Render("admin/article_delete", Map{{"article", "A & B"}, {"section", "article"}},
               "admin/_layout");
  EXPECT_THAT(out, AllOf(HasSubstr("A &amp; B"), HasSubstr(R"(<form method="post")")));
}

}  // namespace
