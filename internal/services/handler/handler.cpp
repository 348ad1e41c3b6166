#include "internal/services/handler/handler.h"

#include <utility>

#include "basekit/db/scan.h"
#include "internal/helpers/errors/errors.h"
#include "internal/mapper/mapper.h"
#include "internal/services/i18n/i18n.h"
#include "platform/html/html.h"
#include "platform/http/status.h"

namespace handler {

namespace {

constexpr std::string_view kLayout = "_layout";
constexpr std::size_t kRecentArticles = 3;

// The value stored under key when it is a shared T; any other kind counts as a miss.
template <class T>
std::shared_ptr<const T> cached(const CacheService& cache, std::string_view key) {
  CacheService::Entry e = cache.Get(key);
  if (!e.found) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<const T>>(&e.value);
  return p != nullptr ? *p : nullptr;
}

bool isNoRows(const errors::Error& err) { return errors::Is(err, basekit::db::ErrNoRows); }

bool isNotFound(const errors::Error& err) { return http::StatusOf(err) == 404; }

// A translated title whose own markup (the line break) is kept while name is escaped.
value::Html titleWith(const std::string& lang, std::string_view key, std::string_view name) {
  return value::Html{i18n::T(lang, key, html::EscapeText(name))};
}

}  // namespace

std::string TagKey(std::string_view lang, std::string_view url) {
  std::string key = "tag";
  key.append(lang).append(url);
  return key;
}

std::string ArticleKey(std::string_view lang, std::string_view url) {
  std::string key = "article";
  key.append(lang).append(url);
  return key;
}

// ---- main page ----

mainPage::mainPage(std::shared_ptr<const CacheService> cacheService,
                   std::shared_ptr<const ArticleRepository> articleRepository)
    : cacheService(std::move(cacheService)), articleRepository(std::move(articleRepository)) {}

http::Handler mainPage::handler() const {
  return [self = *this](http::Ctx& c) -> http::Result {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string key = "all-preview-articles" + lang;
    if (const auto hit = cached<value::Map>(*self.cacheService, key)) {
      return c.Render("index", *hit, kLayout);
    }
    auto records = self.articleRepository->GetAllPreview(c.Context(), i18n::LanguageID(lang));
    if (!records) return helpers::LoggedFailure(c, std::move(records.error()));
    const PageData data = std::make_shared<const value::Map>(value::Map{
        {"lang", lang},
        {"headTitle", i18n::T(lang, "head_title")},
        {"pageTitle", i18n::T(lang, "main_page_title")},
        {"headDescription", i18n::T(lang, "main_page_desc")},
        {"headKeywords", i18n::T(lang, "main_page_keywords")},
        {"articles", dto::ToValue(mapper::ToArticlesPreview(lang, *records))},
    });
    self.cacheService->Set(key, data, std::nullopt);
    return c.Render("index", *data, kLayout);
  };
}

// ---- tag page ----

tagPage::tagPage(std::shared_ptr<const CacheService> cacheService,
                 std::shared_ptr<const ArticleRepository> articleRepository,
                 std::shared_ptr<const TagRepository> tagRepository)
    : cacheService(std::move(cacheService)),
      articleRepository(std::move(articleRepository)),
      tagRepository(std::move(tagRepository)) {}

http::Handler tagPage::handler() const {
  return [self = *this](http::Ctx& c) -> http::Result {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string url(c.Param("tag"));
    const std::string key = TagKey(lang, url);
    if (const auto hit = cached<value::Map>(*self.cacheService, key)) {
      return c.Render("tag", *hit, kLayout);
    }
    auto tag = self.tagRepository->GetByURL(c.Context(), url);
    if (!tag) {
      if (isNoRows(tag.error())) return std::unexpected(http::NewError(404));
      return helpers::LoggedFailure(c, std::move(tag.error()));
    }
    auto records =
        self.articleRepository->GetPreviewByTagID(c.Context(), tag->ID, i18n::LanguageID(lang));
    if (!records) return helpers::LoggedFailure(c, std::move(records.error()));
    const std::string& name = tag->Tag;
    const PageData data = std::make_shared<const value::Map>(value::Map{
        {"lang", lang},
        {"headTitle", i18n::T(lang, "head_title")},
        {"pageTitle", titleWith(lang, "tag_page_title", name)},
        {"headDescription", i18n::T(lang, "tag_page_desc", name)},
        {"headKeywords", i18n::T(lang, "tag_page_keywords", name)},
        {"articles", dto::ToValue(mapper::ToArticlesPreview(lang, *records))},
    });
    self.cacheService->Set(key, data, std::nullopt);
    return c.Render("tag", *data, kLayout);
  };
}

// ---- article page ----

articlePage::articlePage(std::shared_ptr<const CacheService> cacheService,
                         std::shared_ptr<const ArticleRepository> articleRepository,
                         std::shared_ptr<const TagRepository> tagRepository)
    : cacheService(std::move(cacheService)),
      articleRepository(std::move(articleRepository)),
      tagRepository(std::move(tagRepository)) {}

http::Handler articlePage::handler() const {
  return [self = *this](http::Ctx& c) -> http::Result {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string url(c.Param("article"));
    auto page = self.article(c.Context(), lang, url);
    if (!page) {
      if (isNotFound(page.error())) return std::unexpected(std::move(page.error()));
      return helpers::LoggedFailure(c, std::move(page.error()));
    }
    auto recent = self.recentArticles(c.Context(), lang);
    if (!recent) return helpers::LoggedFailure(c, std::move(recent.error()));
    auto used = self.tags(c.Context(), lang);
    if (!used) return helpers::LoggedFailure(c, std::move(used.error()));
    // The cached page data is shared: the sidebars go into this response's own copy.
    value::Map data = **page;
    data.insert_or_assign("sidebarArticles", (*recent)->view);
    data.insert_or_assign("sidebarTags", (*used)->view);
    return c.Render("article", data, kLayout);
  };
}

errors::Result<PageData> articlePage::article(const ctx::Context& c, const std::string& lang,
                                              const std::string& url) const {
  const std::string key = ArticleKey(lang, url);
  if (auto hit = cached<value::Map>(*cacheService, key)) return hit;
  auto record = articleRepository->GetByURL(c, url, i18n::LanguageID(lang));
  if (!record) {
    if (isNoRows(record.error())) return std::unexpected(http::NewError(404));
    return std::unexpected(std::move(record.error()));
  }
  if (!record->IsActive) return std::unexpected(http::NewError(404));
  dto::Article view = mapper::ToArticle(lang, *record);
  value::Map data{
      {"lang", lang},
      {"headTitle", i18n::T(lang, "head_title")},
      {"headDescription", view.MetaDescription},
      {"headKeywords", view.MetaKeywords},
      {"pageTitle", titleWith(lang, "article_page_title", view.Title)},
  };
  data.emplace("article", view.ToValue());
  PageData shared = std::make_shared<const value::Map>(std::move(data));
  cacheService->Set(key, shared, std::nullopt);
  return shared;
}

errors::Result<RecentArticles> articlePage::recentArticles(const ctx::Context& c,
                                                           const std::string& lang) const {
  const std::string key = "recent-articles" + lang;
  if (auto hit = cached<ViewList<dto::ArticlePreview>>(*cacheService, key)) return hit;
  auto records = articleRepository->GetAllPreview(c, i18n::LanguageID(lang));
  if (!records) return std::unexpected(errors::Wrap("can't get articles", records.error()));
  if (records->size() > kRecentArticles) records->resize(kRecentArticles);
  RecentArticles list = std::make_shared<const ViewList<dto::ArticlePreview>>(
      mapper::ToArticlesPreview(lang, *records));
  cacheService->Set(key, list, std::nullopt);
  return list;
}

errors::Result<UsedTags> articlePage::tags(const ctx::Context& c, const std::string& lang) const {
  const std::string key = "used-tags" + lang;
  if (auto hit = cached<ViewList<dto::Tag>>(*cacheService, key)) return hit;
  auto records = tagRepository->GetAllUsed(c, i18n::LanguageID(lang));
  if (!records) return std::unexpected(errors::Wrap("can't get tags", records.error()));
  UsedTags list = std::make_shared<const ViewList<dto::Tag>>(mapper::ToTagsList(*records));
  cacheService->Set(key, list, std::nullopt);
  return list;
}

mainPage NewMainPageHandler(std::shared_ptr<const CacheService> cacheService,
                            std::shared_ptr<const ArticleRepository> articleRepository) {
  return mainPage(std::move(cacheService), std::move(articleRepository));
}

tagPage NewTagPageHandler(std::shared_ptr<const CacheService> cacheService,
                          std::shared_ptr<const ArticleRepository> articleRepository,
                          std::shared_ptr<const TagRepository> tagRepository) {
  return tagPage(std::move(cacheService), std::move(articleRepository), std::move(tagRepository));
}

articlePage NewArticlePageHandler(std::shared_ptr<const CacheService> cacheService,
                                  std::shared_ptr<const ArticleRepository> articleRepository,
                                  std::shared_ptr<const TagRepository> tagRepository) {
  return articlePage(std::move(cacheService), std::move(articleRepository),
                     std::move(tagRepository));
}

}  // namespace handler
