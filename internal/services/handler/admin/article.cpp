#include <charconv>
#include <set>
#include <unordered_set>

#include "basekit/db/scan.h"
#include "basekit/logger/logger.h"
#include "internal/dto/dto.h"
#include "internal/helpers/datetime/datetime.h"
#include "internal/helpers/errors/errors.h"
#include "internal/helpers/i18n/i18n.h"
#include "internal/helpers/request/request.h"
#include "internal/mapper/mapper.h"
#include "internal/services/handler/admin/content.h"
#include "internal/services/handler/admin/notice.h"
#include "internal/services/handler/admin/pages.h"
#include "internal/services/handler/feeds.h"
#include "internal/services/handler/handler.h"
#include "internal/services/i18n/i18n.h"
#include "platform/http/status.h"
#include "platform/validator/validator.h"

namespace admin {

namespace logger = basekit::logger;

value::Value ArticleFormValue(const models::ArticleForm& f) {
  value::List tags;
  for (const auto& t : f.Tags) tags.emplace_back(t);
  value::Map active;
  for (const auto& [id, on] : f.ActiveTags) active.emplace(std::to_string(id), on);
  return value::Map{{"ID", f.ID},
                    {"Title", f.Title},
                    {"Image", f.Image},
                    {"URL", f.URL},
                    {"Text", f.Text},
                    {"PreviewText", f.PreviewText},
                    {"MetaKeywords", f.MetaKeywords},
                    {"MetaDescription", f.MetaDescription},
                    {"IsActive", f.IsActive},
                    {"PublishTime", f.PublishTime},
                    {"Tags", std::move(tags)},
                    {"ActiveTags", std::move(active)}};
}

value::Value ErrorsValue(const helpers::i18n::ErrorsMap& errs) {
  value::Map out;
  for (const auto& [k, m] : errs) out.emplace(k, m);
  return out;
}

void CheckSlug(std::string_view url, std::string_view stored, const std::string& key,
               const std::string& lang, helpers::i18n::ErrorsMap& errs) {
  // An empty URL has the required rule's message already; a stored one stands as it is.
  if (url.empty() || url == stored || request::IsSafeSlug(url)) return;
  errs[key] = i18n::T(lang, "admin_err_url_chars");
}

errors::Result<FormPage> OpenFormPage(const http::Ctx& c) {
  FormPage page{.lang = i18n::LanguageFromContext(c),
                .errs = {},
                .validator = {},
                .translator = validator::Translator("")};
  auto translator = helpers::i18n::GetDefaultTranslator(page.validator);
  if (!translator) return std::unexpected(translator.error());
  page.translator = std::move(*translator);
  return page;
}

errors::Result<std::vector<std::uint64_t>> ParseTagIDs(const std::vector<std::string>& tags) {
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& text : tags) {
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(errors::New("parse tag id \"" + text + "\": value out of range"));
    }
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return std::unexpected(errors::New("parse tag id \"" + text + "\": invalid syntax"));
    }
    // A repeated id would store the same link twice.
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

void DropArticlePage(const CacheService& cache, const models::Article& stored) {
  const auto own = i18n::LanguageCode(stored.Language);
  for (const auto& lang : own ? std::vector<i18n::Language>{*own} : i18n::Languages()) {
    cache.Delete(handler::ArticleKey(lang, stored.URL));
    // The language's feed lists the article's text and times.
    cache.Delete(handler::FeedKey(lang));
  }
}

namespace {

value::Value TagsValue(const std::vector<models::Tag>& tags) {
  return dto::ToValue(mapper::ToTagsList(tags));
}

// The edit page's "action": from the body, else the query string; missing or empty is "save".
std::string Action(http::Ctx& c) {
  std::string action;
  if (auto form = c.FormData(); form) action = std::string((*form)->Value("action"));
  if (action.empty()) action = c.Query("action");
  return action.empty() ? "save" : action;
}

// The public path of a stored article: languages other than the default have their prefix.
std::string PublicPath(const models::Article& a) {
  const std::string lang = i18n::DefaultLanguage();
  const bool isDefault = a.Language == i18n::LanguageID(lang);
  return (isDefault ? std::string("/article/") : std::string("/en/article/")) + a.URL;
}

}  // namespace

http::Handler ArticleHandler(std::shared_ptr<const ArticleRepository> articles) {
  return [articles](http::Ctx& c) -> http::Result {
    auto list = articles->GetAll(c.Context());
    if (!list) return helpers::LoggedFailure(c, list.error());
    const std::string lang = i18n::LanguageFromContext(c);
    return Render(
        c, "admin/article",
        {{"articles", dto::ToValue(mapper::ToArticlesList(lang, *list))}, {"section", "article"}});
  };
}

http::Handler AddArticleHandler(std::shared_ptr<const TagRepository> tags,
                                std::shared_ptr<const ArticleRepository> articles,
                                std::shared_ptr<const TransactionManager> tm,
                                std::shared_ptr<const ArticleTagRepository> links) {
  return [tags, articles, tm, links](http::Ctx& c) -> http::Result {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;
    models::ArticleForm form;

    auto allTags = tags->GetAll(c.Context());
    if (!allTags) return helpers::LoggedFailure(c, allTags.error());

    if (c.Method() != "POST") {
      // A new article is most often published the day it is written.
      form.PublishTime = datetime::FormatDateForm(
          std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    } else {
      if (auto r = c.BindForm(form); !r) {
        logger::Info(c.Context(), r.error().Message());
        return r;
      }
      page->Check(form);
      const models::LanguageID languageID = i18n::LanguageID(lang);
      if (articles->GetByURL(c.Context(), form.URL, languageID)) {
        page->errs["ArticleForm.URL"] = i18n::T(lang, "admin_err_article_exists");
      }
      CheckSlug(form.URL, "", "ArticleForm.URL", lang, page->errs);
      auto ids = ParseTagIDs(form.Tags);
      if (!ids) return helpers::LoggedFailure(c, ids.error());
      for (const auto id : *ids) form.ActiveTags[id] = true;

      if (page->errs.empty()) {
        auto article = mapper::ToArticleModel(form);
        if (!article) return helpers::LoggedFailure(c, article.error());
        // Stored under the language the URL was checked in, so the article shows on its pages.
        article->Language = languageID;
        auto r = tm->ReadCommitted(c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
          auto id = articles->Add(tc, *article);
          if (!id) return std::unexpected(id.error());
          if (ids->empty()) return {};
          return links->Add(tc, *id, *ids);
        });
        if (!r) return helpers::LoggedFailure(c, r.error());
        return RedirectWithNotice(c, "/admin", Notice::kSaved);
      }
    }

    return Render(c, "admin/article_edit",
                  {{"form", ArticleFormValue(form)},
                   {"errors", ErrorsValue(page->errs)},
                   {"tags", TagsValue(*allTags)},
                   {"section", "article"},
                   {"title", i18n::T(lang, "admin_add_article_title")},
                   {"show_apply", false}});
  };
}

http::Handler EditArticleHandler(std::shared_ptr<const ArticleRepository> articles,
                                 std::shared_ptr<const TagRepository> tags,
                                 std::shared_ptr<const TransactionManager> tm,
                                 std::shared_ptr<const ArticleTagRepository> links,
                                 std::shared_ptr<const CacheService> cache) {
  return [articles, tags, tm, links, cache](http::Ctx& c) -> http::Result {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;

    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    auto stored = articles->GetByID(c.Context(), *id);
    if (!stored) {
      // An article that is not there is the not-found page, and no fault worth a log line.
      if (errors::Is(stored.error(), basekit::db::ErrNoRows)) {
        return std::unexpected(http::NewError(404));
      }
      return helpers::LoggedFailure(c, stored.error());
    }
    auto current = tags->GetByArticleID(c.Context(), *id);
    if (!current) return helpers::LoggedFailure(c, current.error());
    auto allTags = tags->GetAll(c.Context());
    if (!allTags) return helpers::LoggedFailure(c, allTags.error());

    value::Map data{{"errors", value::Value()},
                    {"tags", TagsValue(*allTags)},
                    {"section", "article"},
                    {"title", i18n::T(lang, "admin_edit_article_title")},
                    {"show_apply", true},
                    {"view_url", PublicPath(*stored)},
                    {"view_active", stored->IsActive}};

    if (c.Method() == "GET") {
      data["form"] = ArticleFormValue(mapper::ToArticleForm(*current, *stored));
    } else if (c.Method() == "POST") {
      // Nothing is taken over from the stored article: a field left out of the body is empty.
      models::ArticleForm form;
      form.ID = *id;
      if (auto r = c.BindForm(form); !r) {
        logger::Info(c.Context(), r.error().Message());
        return r;
      }
      page->Check(form);
      const auto other = articles->GetByURL(c.Context(), form.URL, i18n::LanguageID(lang));
      if (other && other->ID != *id) {
        page->errs["ArticleForm.URL"] = i18n::T(lang, "admin_err_article_exists");
      }
      CheckSlug(form.URL, stored->URL, "ArticleForm.URL", lang, page->errs);
      auto ids = ParseTagIDs(form.Tags);
      if (!ids) return std::unexpected(ids.error());
      for (const auto tagID : *ids) form.ActiveTags[tagID] = true;

      if (page->errs.empty()) {
        auto article = mapper::ToArticleModel(form);
        if (!article) return helpers::LoggedFailure(c, article.error());

        std::vector<std::uint64_t> remove;
        std::set<std::uint64_t> currentIDs;
        for (const auto& t : *current) {
          currentIDs.insert(t.ID);
          if (!form.ActiveTags.contains(t.ID)) remove.push_back(t.ID);
        }
        std::vector<std::uint64_t> add;
        for (const auto tagID : *ids) {
          if (!currentIDs.contains(tagID)) add.push_back(tagID);
        }

        auto r = tm->ReadCommitted(c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
          if (auto u = articles->Update(tc, *article); !u) return u;
          if (!add.empty()) {
            if (auto a = links->Add(tc, *id, add); !a) return a;
          }
          if (!remove.empty()) return links->Delete(tc, *id, remove);
          return {};
        });
        if (!r) return helpers::LoggedFailure(c, r.error());
        DropArticlePage(*cache, *stored);

        if (Action(c) == "save") return RedirectWithNotice(c, "/admin", Notice::kSaved);
        ShowNotice(c, Notice::kSaved);
        article->Language = stored->Language;
        data["view_url"] = PublicPath(*article);
        data["view_active"] = article->IsActive;
      }
      data["form"] = ArticleFormValue(form);
    }
    // Other methods get the page without a form.

    data["errors"] = ErrorsValue(page->errs);
    return Render(c, "admin/article_edit", std::move(data));
  };
}

http::Handler DeleteArticleHandler(std::shared_ptr<const ArticleRepository> articles,
                                   std::shared_ptr<const TransactionManager> tm,
                                   std::shared_ptr<const ArticleTagRepository> links,
                                   std::shared_ptr<const CacheService> cache) {
  return [articles, tm, links, cache](http::Ctx& c) -> http::Result {
    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    auto stored = articles->GetByID(c.Context(), *id);
    if (!stored) return helpers::LoggedFailure(c, stored.error());

    if (c.Method() == "POST") {
      auto r = tm->ReadCommitted(c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
        if (auto d = links->DeleteByArticleID(tc, *id); !d) return d;
        return articles->Delete(tc, *id);
      });
      if (!r) return helpers::LoggedFailure(c, r.error());
      DropArticlePage(*cache, *stored);
      return RedirectWithNotice(c, "/admin", Notice::kDeleted);
    }

    return Render(c, "admin/article_delete", {{"article", stored->Title}, {"section", "article"}});
  };
}

}  // namespace admin
