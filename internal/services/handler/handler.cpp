/*
 * Serves the main, tag and article pages. A request first looks for its page data in the cache
 * under a key made of kind, language and slug; on a miss the records are read from the
 * repositories, mapped to template values, given head data when a site is configured, and stored
 * as a shared immutable map. Rendering then goes through the page server if there is one, else
 * straight to the template. Slugs without a record are tried as old URLs before a 404 is returned.
 * Cached maps are shared between requests, so per-response additions go into a copy.
 */
#include "internal/services/handler/handler.h"

#include <algorithm>
#include <utility>

#include "basekit/db/scan.h"
#include "internal/helpers/errors/errors.h"
#include "internal/mapper/mapper.h"
#include "internal/services/handler/head.h"
#include "internal/services/handler/page.h"
#include "internal/services/i18n/i18n.h"
#include "platform/ascii/ascii.h"
#include "platform/html/html.h"
#include "platform/http/status.h"
#include "platform/weburl/weburl.h"

namespace handler {

namespace {

constexpr std::string_view kLayout = "_layout";
constexpr std::size_t kRecentArticles = 3;

// The value stored under key when it is a shared T; any other kind counts as a miss.
template <class T>
std::shared_ptr<const T> cached(const CacheService& cache, std::string_view key) {
  // The entry is a local copy and p points into it, so the shared pointer itself is returned and
  // keeps the value alive afterwards. any_cast matches the exact type: a value has to be stored as
  // std::shared_ptr<const T>. One stored as std::shared_ptr<T> would read as a miss on each
  // request.
  CacheService::Entry e = cache.Get(key);
  if (!e.found) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<const T>>(&e.value);
  return p != nullptr ? *p : nullptr;
}

// Whether the page's data came from the cache, for the access log.
void NoteCache(http::Ctx& c, bool hit) {
  // The tag handler calls this a second time with true when the page data is missing but a
  // redirect for the slug is cached.
  c.SetLocal<std::string>(kCacheLocal, hit ? "hit" : "miss");
}

// Separates "no such record", which leads to the redirect lookup or a 404, from real store
// failures, which are logged.
bool isNoRows(const errors::Error& err) { return errors::Is(err, basekit::db::ErrNoRows); }

// Lets the article handler pass a 404 on as it is instead of logging it as a failure.
bool isNotFound(const errors::Error& err) { return http::StatusOf(err) == 404; }

// A translated title whose own markup (the line break) is kept while name is escaped.
value::Html titleWith(const std::string& lang, std::string_view key, std::string_view name) {
  return value::Html{i18n::T(lang, key, html::EscapeText(name))};
}

// Renders template in the site layout: through the page server when there is one, so that the
// bytes are kept beside the sources they were drawn from.
errors::Result<> renderPage(http::Ctx& c, const Extras& extras, std::string_view key,
                            std::initializer_list<std::shared_ptr<const void>> sources,
                            std::string_view name, const value::Map& data) {
  if (!extras.pages) return c.Render(name, data, kLayout);
  // The lambda holds name and data by reference, so it is valid only while this call is running.
  return extras.pages->Serve(c, key, sources,
                             [&](http::Ctx& ctx) { return ctx.Render(name, data, kLayout); });
}

std::string articlePath(std::string_view lang, std::string_view url) {
  // The slug is escaped as a single path segment first, so a slash or question mark in it can't
  // change the shape of the path.
  return LinkIn(lang, "/article/" + weburl::EscapeSegment(url));
}

std::string tagPath(std::string_view lang, std::string_view url) {
  return LinkIn(lang, "/tag/" + weburl::EscapeSegment(url));
}

// A key of the table in handler.h: its kind, the language and the slug, without separator.
std::string joinKey(std::string_view kind, std::string_view lang, std::string_view url) {
  // For example "tag", "en" and "go" give "tagengo". The slug goes in as the caller has it, not
  // URL-escaped again.
  std::string key(kind);
  key.append(lang).append(url);
  return key;
}

using Moved = std::shared_ptr<const std::string>;

// The 301 of an old URL to path, the request's query kept.
errors::Result<> movedTo(http::Ctx& c, const std::string& path) {
  // Browsers may keep a 301 for a long time by default. With no-cache they have to ask again
  // before reusing it, so a slug that moves once more, or comes back into use, takes effect.
  c.SetHeader("Cache-Control", "no-cache");
  const std::string_view query = c.QueryString();
  // The question mark is added only with a query, so a plain request isn't sent to a path ending
  // in "?". With the query "page=2" the target becomes path + "?page=2".
  if (query.empty()) return c.Redirect(path, 301);
  return c.Redirect(path + "?" + std::string(query), 301);
}

// The path an old URL leads to, from the store's answer for it (target, the current URL, made a
// path by pathOf), kept under key; nullptr when it is no old URL.
template <class PathOf>
errors::Result<Moved> keepMove(const CacheService& cache, const std::string& key,
                               errors::Result<std::string> target, const PathOf& pathOf) {
  // There are three outcomes: a path, a successful nullptr when the store has no row, and an error
  // for any other failure. Callers therefore test the result first and then the pointer inside it.
  if (!target) {
    if (isNoRows(target.error())) return nullptr;
    return std::unexpected(std::move(target.error()));
  }
  // Only moves that were found are stored. An unknown slug leaves no entry behind, so it is looked
  // up again on the next request, and requests for made-up slugs don't fill the cache with
  // redirects.
  Moved path = std::make_shared<const std::string>(pathOf(*target));
  cache.Set(key, path, std::nullopt);
  return path;
}

// The language's feed, as a page head lists it.
Feed languageFeed(const std::string& lang) {
  return {i18n::T(lang, "feed_title"), LinkIn(lang, "/atom.xml")};
}

// Versions in the order the language switch shows them.
std::vector<Version> ordered(std::vector<Version> versions) {
  const std::vector<std::string> order = SwitchOrder();
  // The rank is the position in the switch order. A language missing from that order gets
  // order.size(), so with two listed languages the ranks are 0 and 1 and an unlisted one gets 2
  // and goes last. The stable sort keeps versions of equal rank in the order they came.
  const auto rank = [&](const Version& v) {
    return std::find(order.begin(), order.end(), v.lang) - order.begin();
  };
  std::stable_sort(versions.begin(), versions.end(),
                   [&](const Version& a, const Version& b) { return rank(a) < rank(b); });
  return versions;
}

}  // namespace

std::string TagKey(std::string_view lang, std::string_view url) {
  return joinKey("tag", lang, url);
}

std::string ArticleKey(std::string_view lang, std::string_view url) {
  return joinKey("article", lang, url);
}

std::string TagRedirectKey(std::string_view lang, std::string_view url) {
  return joinKey("redirect-tag", lang, url);
}

std::string ArticleRedirectKey(std::string_view lang, std::string_view url) {
  return joinKey("redirect-article", lang, url);
}

// Copies the HTML in one pass and adds tabindex="0" to opening pre tags that have no tabindex,
// which lets keyboard users focus a wide code block and scroll it. All other text comes out
// unchanged, including markup that is cut off at the end.
std::string FocusableCodeBlocks(std::string_view html) {
  // The comparison ignores case, so "<PRE" matches too. Near the end of the input substr gives a
  // shorter piece, which then doesn't equal the word.
  const auto startsWith = [&](std::size_t at, std::string_view word) {
    return ascii::EqualFold(html.substr(at, word.size()), word);
  };
  std::string out;
  // One insertion is 13 characters long, so the 64 spare bytes cover four code blocks before the
  // string has to grow.
  out.reserve(html.size() + 64);
  std::size_t i = 0;
  // Invariant: everything before i is already in out. Both breaks leave i at the first character
  // not yet copied, and the append after the loop adds that tail.
  while (i < html.size()) {
    const std::size_t open = html.find('<', i);
    if (open == std::string_view::npos) break;
    out.append(html.substr(i, open - i));
    i = open;
    // Comments and the bodies of elements that hold no markup are copied as they are.
    for (const auto& [start, end] : {std::pair<std::string_view, std::string_view>{"<!--", "-->"},
                                     {"<script", "</script"},
                                     {"<style", "</style"},
                                     {"<textarea", "</textarea"}}) {
      if (startsWith(i, start)) {
        // Looks for the end marker from behind the start marker. If there is none, stop reaches
        // the end of the input and the min below keeps it there, so an unclosed comment or script
        // is copied to the end. For elements the marker has no ">", so the rest of the closing tag
        // is copied as text by the next pass.
        std::size_t stop = i + start.size();
        while (stop < html.size() && !startsWith(stop, end)) ++stop;
        stop = std::min(html.size(), stop + end.size());
        out.append(html.substr(i, stop - i));
        i = stop;
        break;
      }
    }
    // i has moved, so one of the sections above was copied whole. Start over from there rather
    // than reading its content as a tag.
    if (i != open) continue;
    const std::size_t close = html.find('>', i);
    if (close == std::string_view::npos) break;
    // The tag is taken without its ">", so "<pre>" is seen here as the four characters "<pre".
    std::string_view tag = html.substr(i, close - i);
    // The fifth character decides whether the element name ends there: "<pre class" matches, while
    // "<preview" has a "v" in that place and doesn't. A closing "</pre" fails at its second
    // character.
    const bool pre =
        startsWith(i, "<pre") && tag.size() > 4 && (ascii::IsHTMLSpace(tag[4]) || tag[4] == '/');
    const bool barePre = tag.size() == 4 && startsWith(i, "<pre");
    bool hasTabindex = false;
    // The bound k + 8 keeps the whole eight-letter word inside this tag, so a tabindex in the text
    // behind it doesn't count. An author's own value, such as tabindex="-1", is left as it is.
    for (std::size_t k = 0; k + 8 <= tag.size(); ++k) {
      if (startsWith(i + k, "tabindex")) hasTabindex = true;
    }
    out.append(tag);
    // Goes behind the existing attributes: <pre class="x"> becomes <pre class="x" tabindex="0">.
    if ((pre || barePre) && !hasTabindex) out.append(" tabindex=\"0\"");
    out += '>';
    i = close + 1;
  }
  if (i < html.size()) out.append(html.substr(i));
  return out;
}

// ---- main page ----

mainPage::mainPage(std::shared_ptr<const CacheService> cache,
                   std::shared_ptr<const ArticleRepository> articles, Extras more)
    : cacheService(std::move(cache)),
      articleRepository(std::move(articles)),
      extras(std::move(more)) {}

http::Handler mainPage::handler() const {
  // The handler captures a copy of the page object, whose shared pointers keep the cache and
  // repositories alive, so it may outlive the object it was made from.
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string key = "all-preview-articles" + lang;
    PageData data = cached<value::Map>(*self.cacheService, key);
    NoteCache(c, data != nullptr);
    if (!data) {
      auto records = self.articleRepository->GetAllPreview(c.Context(), i18n::LanguageID(lang));
      if (!records) return helpers::LoggedFailure(c, std::move(records.error()));
      value::Map fill{
          {"lang", lang},
          {"headTitle", i18n::T(lang, "head_title")},
          {"pageTitle", i18n::T(lang, "main_page_title")},
          {"headDescription", i18n::T(lang, "main_page_desc")},
          {"headKeywords", i18n::T(lang, "main_page_keywords")},
          {"articles", dto::ToValue(mapper::ToArticlesPreview(lang, *records))},
      };
      // Without a site the page data has just the basic fields above. Feeds, language versions and
      // the rest of the head need the site.
      if (self.extras.site) {
        Head head{.lang = lang,
                  .path = LinkIn(lang, "/"),
                  .description = i18n::T(lang, "main_page_desc"),
                  .feeds = {languageFeed(lang)}};
        // The main page is linked in each language of the switch order, the current one included,
        // with no check for articles. The tag page does check.
        for (const std::string& code : SwitchOrder()) {
          head.versions.push_back({code, LinkIn(code, "/")});
        }
        head.switches = head.versions;
        AddHead(fill, *self.extras.site, head);
      }
      // From here on the map is const, since concurrent requests will read this same object from
      // the cache.
      data = std::make_shared<const value::Map>(std::move(fill));
      self.cacheService->Set(key, data, std::nullopt);
    }
    return renderPage(c, self.extras, key, {data}, "index", *data);
  };
}

// ---- tag page ----

tagPage::tagPage(std::shared_ptr<const CacheService> cache,
                 std::shared_ptr<const ArticleRepository> articles,
                 std::shared_ptr<const TagRepository> tags, Extras more)
    : cacheService(std::move(cache)),
      articleRepository(std::move(articles)),
      tagRepository(std::move(tags)),
      extras(std::move(more)) {}

// Lookups run from cheapest to dearest: cached page, cached redirect, tag record, stored redirect,
// then 404. A slug that belongs to a tag again can still be answered by a cached redirect, because
// that is checked before the tag record.
http::Handler tagPage::handler() const {
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string url(c.Param("tag"));
    const std::string key = TagKey(lang, url);
    PageData data = cached<value::Map>(*self.cacheService, key);
    NoteCache(c, data != nullptr);
    if (!data) {
      const auto& redirects = self.extras.redirects;
      const std::string movedKey = redirects ? TagRedirectKey(lang, url) : std::string();
      if (redirects) {
        if (Moved to = cached<std::string>(*self.cacheService, movedKey)) {
          NoteCache(c, true);
          return movedTo(c, *to);
        }
      }
      auto tag = self.tagRepository->GetByURL(c.Context(), url);
      if (!tag) {
        if (!isNoRows(tag.error())) return helpers::LoggedFailure(c, std::move(tag.error()));
        if (redirects) {
          auto to = keepMove(*self.cacheService, movedKey, redirects->TagTarget(c.Context(), url),
                             [&](std::string_view now) { return tagPath(lang, now); });
          if (!to) return helpers::LoggedFailure(c, std::move(to.error()));
          // A null pointer here means the slug is no old URL either, and control falls through to
          // the 404.
          if (*to) return movedTo(c, **to);
        }
        return std::unexpected(http::NewError(404));
      }
      // An empty list is no error: the page is still rendered, with no articles and without
      // alternates.
      auto records =
          self.articleRepository->GetPreviewByTagID(c.Context(), tag->ID, i18n::LanguageID(lang));
      if (!records) return helpers::LoggedFailure(c, std::move(records.error()));
      const std::string& name = tag->Tag;
      value::Map fill{
          {"lang", lang},
          {"headTitle", i18n::T(lang, "head_title")},
          {"pageTitle", titleWith(lang, "tag_page_title", name)},
          {"headDescription", i18n::T(lang, "tag_page_desc", name)},
          {"headKeywords", i18n::T(lang, "tag_page_keywords", name)},
          {"articles", dto::ToValue(mapper::ToArticlesPreview(lang, *records))},
      };
      if (self.extras.site) {
        fill.emplace("tagName", name);
        // The path is built from the slug in the record, not from the one in the request.
        Head head{.lang = lang,
                  .path = tagPath(lang, tag->URL),
                  .name = name,
                  .description = i18n::T(lang, "tag_page_desc", name),
                  .feeds = {languageFeed(lang),
                            {i18n::T(lang, "tag_feed_title", name),
                             tagPath(lang, tag->URL) + "/atom.xml"}}};
        // The same tag in the other languages, where it has articles.
        std::vector<Version> withArticles;
        // The current language counts only if it has articles too. With articles in both languages
        // the list has two entries; if only the other language has some, the switch gets that one
        // entry and the alternates stay empty.
        if (!records->empty()) withArticles.push_back({lang, head.path});
        for (const std::string& code : SwitchOrder()) {
          if (code == lang) continue;
          // Costs one more query for each other language, but only when the page data is rebuilt.
          // A failure ends the request before anything is cached, so no page is kept with a
          // language missing.
          auto there = self.articleRepository->GetPreviewByTagID(c.Context(), tag->ID,
                                                                 i18n::LanguageID(code));
          if (!there) return helpers::LoggedFailure(c, std::move(there.error()));
          if (!there->empty()) withArticles.push_back({code, tagPath(code, tag->URL)});
        }
        // This has to be a copy, taken before the list is moved into the alternates below.
        head.switches = withArticles;
        // Alternates only between pages that both list articles, so each names the other.
        if (!records->empty()) head.versions = ordered(std::move(withArticles));
        AddHead(fill, *self.extras.site, head);
      }
      data = std::make_shared<const value::Map>(std::move(fill));
      self.cacheService->Set(key, data, std::nullopt);
    }
    return renderPage(c, self.extras, key, {data}, "tag", *data);
  };
}

// ---- article page ----

articlePage::articlePage(std::shared_ptr<const CacheService> cache,
                         std::shared_ptr<const ArticleRepository> articles,
                         std::shared_ptr<const TagRepository> tags, Extras more)
    : cacheService(std::move(cache)),
      articleRepository(std::move(articles)),
      tagRepository(std::move(tags)),
      extras(std::move(more)) {}

// Gathers three separately cached parts: the article, the recent articles and the used tags. The
// article and its redirect come first, so a 404 or a move costs no sidebar queries. The cache note
// for the access log tells about the article or its redirect, not about the sidebars.
http::Handler articlePage::handler() const {
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string url(c.Param("article"));
    bool hit = false;
    Moved moved;
    auto page = self.article(c.Context(), lang, url, hit, &moved);
    NoteCache(c, hit);
    if (!page) {
      if (isNotFound(page.error())) return std::unexpected(std::move(page.error()));
      return helpers::LoggedFailure(c, std::move(page.error()));
    }
    // Must come before page is dereferenced: for a moved article the result is a success that
    // holds a null pointer.
    if (moved) return movedTo(c, *moved);
    auto recent = self.recentArticles(c.Context(), lang);
    if (!recent) return helpers::LoggedFailure(c, std::move(recent.error()));
    auto used = self.tags(c.Context(), lang);
    if (!used) return helpers::LoggedFailure(c, std::move(used.error()));
    // Captures the three results by reference, so it must not be kept beyond this request.
    const auto draw = [&](http::Ctx& ctx) {
      // The cached page data is shared: the sidebars go into this response's own copy.
      value::Map data = **page;
      data.insert_or_assign("sidebarArticles", (*recent)->view);
      data.insert_or_assign("sidebarTags", (*used)->view);
      return ctx.Render("article", data, kLayout);
    };
    if (!self.extras.pages) return draw(c);
    // The sidebars are part of the drawn page, so they are named as sources along with the
    // article. The key is the one the article's data is cached under.
    return self.extras.pages->Serve(c, ArticleKey(lang, url), {*page, *recent, *used}, draw);
  };
}

// The part of the page data that comes from the article alone. Anything that needs the site or
// further queries is added by addExtras.
value::Map ArticlePageData(const std::string& lang, const dto::Article& view) {
  value::Map data{
      {"lang", lang},
      {"headTitle", i18n::T(lang, "head_title")},
      {"headDescription", view.MetaDescription},
      {"headKeywords", view.MetaKeywords},
      {"pageTitle", titleWith(lang, "article_page_title", view.Title)},
  };
  data.emplace("article", view.ToValue());
  return data;
}

// Returns the page data, or a null pointer with *moved set for an old URL, or an error. A caller
// that passes no moved gets a 404 instead of the null pointer. hit is set to true on a cache hit
// and otherwise left alone, so the caller has to start it at false.
errors::Result<PageData> articlePage::article(const ctx::Context& c, const std::string& lang,
                                              const std::string& url, bool& hit,
                                              Moved* moved) const {
  const std::string key = ArticleKey(lang, url);
  if (auto data = cached<value::Map>(*cacheService, key)) {
    hit = true;
    return data;
  }
  // Redirects are followed only if the caller can take the answer and a redirect store is
  // configured.
  const bool follow = moved != nullptr && extras.redirects;
  const std::string movedKey = follow ? ArticleRedirectKey(lang, url) : std::string();
  if (follow) {
    if (Moved to = cached<std::string>(*cacheService, movedKey)) {
      hit = true;
      *moved = std::move(to);
      return nullptr;
    }
  }
  auto record = articleRepository->GetByURL(c, url, i18n::LanguageID(lang));
  if (!record) {
    if (!isNoRows(record.error())) return std::unexpected(std::move(record.error()));
    if (follow) {
      auto to = keepMove(*cacheService, movedKey,
                         extras.redirects->ArticleTarget(c, url, i18n::LanguageID(lang)),
                         [&](std::string_view now) { return articlePath(lang, now); });
      if (!to) return std::unexpected(std::move(to.error()));
      if (*to) {
        *moved = std::move(*to);
        return nullptr;
      }
    }
    return std::unexpected(http::NewError(404));
  }
  // An inactive article looks the same as a missing one. The answer isn't cached, so once the
  // article is activated the next request finds it.
  if (!record->IsActive) return std::unexpected(http::NewError(404));
  dto::Article view = mapper::ToArticle(lang, *record);
  // Has to run before ArticlePageData, which copies the view's text into the map.
  if (extras.site) view.Text = FocusableCodeBlocks(view.Text);
  value::Map data = ArticlePageData(lang, view);
  if (extras.site) {
    // A failure returns before the Set below, so incomplete page data doesn't reach the cache.
    if (auto r = addExtras(c, lang, *record, view, data); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  PageData shared = std::make_shared<const value::Map>(std::move(data));
  cacheService->Set(key, shared, std::nullopt);
  return shared;
}

// Adds the article's tags, its language versions, the structured data for search engines and the
// head. Requires extras.site to be set, which article() checks before the call.
errors::Result<> articlePage::addExtras(const ctx::Context& c, const std::string& lang,
                                        const models::Article& record, const dto::Article& view,
                                        value::Map& data) const {
  auto own = tagRepository->GetByArticleID(c, record.ID);
  if (!own) return std::unexpected(errors::Wrap("can't get the article's tags", own.error()));
  data.emplace("articleTags", dto::ToValue(mapper::ToTagsList(*own)));

  const std::string path = articlePath(lang, record.URL);
  // The article itself is the first version, so the list holds its own language even when there
  // are no translations.
  std::vector<Version> versions{{lang, path}};
  if (extras.translations) {
    auto linked = extras.translations->GetTranslations(c, record.ID);
    if (!linked) return std::unexpected(errors::Wrap("can't get translations", linked.error()));
    // Keeps at most one version per language: inactive translations, unknown languages and the
    // article's own language are skipped, and of two translations in the same language the first
    // wins.
    for (const models::Article& t : *linked) {
      const auto code = i18n::LanguageCode(t.Language);
      if (!t.IsActive || !code || *code == lang) continue;
      if (std::any_of(versions.begin(), versions.end(),
                      [&](const Version& v) { return v.lang == *code; })) {
        continue;
      }
      versions.push_back({*code, articlePath(*code, t.URL)});
    }
  }
  versions = ordered(std::move(versions));

  // The first text that isn't empty is used: the meta description, then the preview text, then the
  // main page's description. The structured data and the head share the result.
  std::string description = view.MetaDescription;
  if (description.empty()) description = record.PreviewText.value_or("");
  if (description.empty()) description = i18n::T(lang, "main_page_desc");

  const Site& site = *extras.site;
  const std::string url = site.URL(path);
  value::Map posting{
      {"@context", "https://schema.org"},
      {"@type", "BlogPosting"},
      {"headline", view.Title},
      {"datePublished", value::Value(record.PublishTime)},
      {"dateModified", value::Value(record.PublishTime)},
      {"inLanguage", lang},
      {"url", url},
      {"mainEntityOfPage", url},
      {"description", description},
  };
  // The image is left out of the structured data when no absolute address comes of it, rather than
  // added as an empty string.
  if (const std::string image = site.Absolute(view.Image); !image.empty()) {
    posting.emplace("image", image);
  }
  if (!view.MetaKeywords.empty()) posting.emplace("keywords", view.MetaKeywords);
  // Without a configured author the site's name stands in, and the type changes with it from
  // Person to Organization.
  value::Map author{{"name", site.Author().empty() ? i18n::T(lang, "site_name") : site.Author()}};
  author.emplace("@type", site.Author().empty() ? "Organization" : "Person");
  // Only a contact that starts with "http" is used as the author's url, so a mail address isn't
  // put there.
  if (site.Contact().starts_with("http")) author.emplace("url", site.Contact());
  posting.emplace("author", std::move(author));
  posting.emplace("publisher",
                  value::Map{{"@type", "Organization"}, {"name", i18n::T(lang, "site_name")}});
  // Lists the other languages only, since the article is no translation of itself. The property is
  // dropped when the list is empty.
  value::List translations;
  for (const Version& v : versions) {
    if (v.lang == lang) continue;
    translations.emplace_back(
        value::Map{{"@type", "BlogPosting"}, {"inLanguage", v.lang}, {"url", site.URL(v.path)}});
  }
  if (!translations.empty()) posting.emplace("workTranslation", std::move(translations));

  // The versions serve as both alternates and switch entries, because they hold active articles
  // only. posting is moved in here and can't be used afterwards.
  Head head{.lang = lang,
            .path = path,
            .versions = versions,
            .switches = versions,
            .name = view.Title,
            .type = "article",
            .description = description,
            .image = view.Image,
            .feeds = {languageFeed(lang)},
            .structuredData = std::move(posting)};
  AddHead(data, site, head);
  return {};
}

// The sidebar list is cached per language and shared by the article pages of that language. It
// takes the first entries of the full preview list, so which articles count as recent depends on
// the order the repository returns.
errors::Result<RecentArticles> articlePage::recentArticles(const ctx::Context& c,
                                                           const std::string& lang) const {
  const std::string key = "recent-articles" + lang;
  if (auto hit = cached<ViewList<dto::ArticlePreview>>(*cacheService, key)) return hit;
  auto records = articleRepository->GetAllPreview(c, i18n::LanguageID(lang));
  if (!records) return std::unexpected(errors::Wrap("can't get articles", records.error()));
  // resize would also lengthen a shorter list with blank articles, hence the check: five records
  // become three, two stay two.
  if (records->size() > kRecentArticles) records->resize(kRecentArticles);
  RecentArticles list = std::make_shared<const ViewList<dto::ArticlePreview>>(
      mapper::ToArticlesPreview(lang, *records));
  cacheService->Set(key, list, std::nullopt);
  return list;
}

// Same pattern as recentArticles, without a limit on the number of tags.
errors::Result<UsedTags> articlePage::tags(const ctx::Context& c, const std::string& lang) const {
  const std::string key = "used-tags" + lang;
  if (auto hit = cached<ViewList<dto::Tag>>(*cacheService, key)) return hit;
  auto records = tagRepository->GetAllUsed(c, i18n::LanguageID(lang));
  if (!records) return std::unexpected(errors::Wrap("can't get tags", records.error()));
  UsedTags list = std::make_shared<const ViewList<dto::Tag>>(mapper::ToTagsList(*records));
  cacheService->Set(key, list, std::nullopt);
  return list;
}

// The site, page server, redirects and translations in extras may each be null, as they are tested
// before use. The cache and the repositories are used without a test and have to be set; this
// holds for the two functions below as well.
mainPage NewMainPageHandler(std::shared_ptr<const CacheService> cacheService,
                            std::shared_ptr<const ArticleRepository> articleRepository,
                            Extras extras) {
  return mainPage(std::move(cacheService), std::move(articleRepository), std::move(extras));
}

tagPage NewTagPageHandler(std::shared_ptr<const CacheService> cacheService,
                          std::shared_ptr<const ArticleRepository> articleRepository,
                          std::shared_ptr<const TagRepository> tagRepository, Extras extras) {
  return tagPage(std::move(cacheService), std::move(articleRepository), std::move(tagRepository),
                 std::move(extras));
}

articlePage NewArticlePageHandler(std::shared_ptr<const CacheService> cacheService,
                                  std::shared_ptr<const ArticleRepository> articleRepository,
                                  std::shared_ptr<const TagRepository> tagRepository,
                                  Extras extras) {
  return articlePage(std::move(cacheService), std::move(articleRepository),
                     std::move(tagRepository), std::move(extras));
}

}  // namespace handler
