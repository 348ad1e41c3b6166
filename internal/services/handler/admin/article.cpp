/*
 * Serves the admin pages that list, add, edit and delete articles, and holds the helpers for tag
 * ids, page keys and URL redirects they share. A POST that saves first gathers field messages in
 * the page's error map, and writes only when that map is empty. The writes then run in one
 * read-committed transaction, which also collects the cache keys the change touches and hands them
 * to the change feed. The same keys are dropped from the cache once the transaction has succeeded.
 * A form with messages is rendered again with what was posted.
 */
#include <charconv>
#include <set>
#include <unordered_set>

#include "basekit/db/scan.h"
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
#include "platform/markdown/markdown.h"
#include "platform/validator/validator.h"

namespace admin {

// The tag ids become text because the template map is keyed by strings. Any format other than
// Markdown, an empty one included, reaches the template as HTML, so the form has a definite choice
// to show.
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
                    {"Language", f.Language},
                    {"Translation", f.Translation},
                    {"Tags", std::move(tags)},
                    {"ActiveTags", std::move(active)},
                    {"Format", f.Format == models::kFormatMarkdown ? models::kFormatMarkdown
                                                                   : models::kFormatHTML}};
}

value::Value ErrorsValue(const helpers::i18n::ErrorsMap& errs) {
  value::Map out;
  for (const auto& [k, m] : errs) out.emplace(k, m);
  return out;
}

// The message is assigned, not added, so it replaces one already under key: the handlers check for
// a taken URL first, and a URL that is both taken and malformed shows the character message.
// Comparing with stored lets an article whose URL breaks the slug rule still be saved while that
// URL is unchanged.
void CheckSlug(std::string_view url, std::string_view stored, const std::string& key,
               const std::string& lang, helpers::i18n::ErrorsMap& errs) {
  // An empty URL has the required rule's message already; a stored one stands as it is.
  if (url.empty() || url == stored || request::IsSafeSlug(url)) return;
  errs[key] = i18n::T(lang, "admin_err_url_chars");
}

// The page starts with a placeholder translator because the real one is made from the page's own
// validator, which must exist first. A failure to make it is returned, so no caller works with the
// placeholder.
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

// Turns the posted tag ids into numbers, keeping the order of first appearance: "3", "1", "3"
// gives 3, 1. One bad entry fails the whole list, and an empty list gives an empty result.
errors::Result<std::vector<std::uint64_t>> ParseTagIDs(const std::vector<std::string>& tags) {
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& text : tags) {
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Told apart from bad syntax for the message only: 18446744073709551616, one more than 64 bits
    // hold, ends up here.
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(errors::New("parse tag id \"" + text + "\": value out of range"));
    }
    // from_chars stops at the first character it can't use and still reports success, so "12x"
    // would pass as 12 without the comparison of end. Signs and leading spaces are refused too, as
    // "-1" or " 1" yield no digits at the start.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return std::unexpected(errors::New("parse tag id \"" + text + "\": invalid syntax"));
    }
    // A repeated id would store the same link twice.
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Names the cached pages that show this article. Each language adds two keys plus one for each
// tag, so an article in one known language with three tags gives five.
std::vector<std::string> ArticlePageKeys(const models::Article& stored,
                                         const std::vector<models::Tag>& tags) {
  std::vector<std::string> keys;
  const auto own = i18n::LanguageCode(stored.Language);
  // A language id without a code falls back to all languages: dropping too many pages only costs a
  // rebuild, while dropping too few would leave an outdated one.
  for (const auto& lang : own ? std::vector<i18n::Language>{*own} : i18n::Languages()) {
    keys.push_back(handler::ArticleKey(lang, stored.URL));
    // The language's feed and its tags' feeds list the article's text and times.
    keys.push_back(handler::FeedKey(lang));
    for (const auto& t : tags) keys.push_back(handler::TagFeedKey(lang, t.URL));
  }
  return keys;
}

// Call this after the transaction has succeeded. Dropped earlier, a page could be rebuilt from the
// old rows by another request and stay in the cache.
void DropPages(const CacheService& cache, const std::vector<std::string>& keys) {
  for (const auto& key : keys) cache.Delete(key);
}

namespace {

// Adds to keys the cached redirects of old and of now (when not empty): URLs of an article in
// language, or of a tag (kind says which) in every language.
void AddRedirectKeys(std::string_view kind, models::LanguageID language,
                     const std::vector<models::Redirect>& old, const std::string& now,
                     std::vector<std::string>& keys) {
  const bool article = kind == models::kRedirectArticle;
  // Tags have no language of their own here, so they take the same path as an article with an
  // unknown language: keys for every language. Two old URLs and a current one give three keys for
  // each language.
  const auto own = article ? i18n::LanguageCode(language) : std::nullopt;
  const auto key = article ? &handler::ArticleRedirectKey : &handler::TagRedirectKey;
  for (const auto& lang : own ? std::vector<i18n::Language>{*own} : i18n::Languages()) {
    for (const auto& r : old) keys.push_back(key(lang, r.URL));
    if (!now.empty()) keys.push_back(key(lang, now));
  }
}

}  // namespace

// Keeps the redirects in step with a URL change, inside the caller's transaction, and appends the
// affected redirect keys to keys. A new article passes an empty was, so no old URL is recorded.
// Without a redirect store it does nothing and succeeds.
errors::Result<> MoveURL(const RedirectRepository* redirects, const ctx::Context& tc,
                         std::string_view kind, models::LanguageID language, std::uint64_t id,
                         const std::string& was, const std::string& now,
                         std::vector<std::string>& keys) {
  if (redirects == nullptr) return {};
  if (!was.empty() && was != now) {
    if (auto a = redirects->Add(tc, {std::string(kind), language, was, id}); !a) return a;
  }
  // A URL in use must not also redirect. When an article goes from "a" to "b" and back to "a", the
  // first move recorded "a" as old; the second records "b" and removes "a" here. This also runs
  // when the URL is unchanged.
  if (auto d = redirects->DeleteURL(tc, kind, language, now); !d) return d;
  // Read after the two writes, so the URL just given up is among the results. The current URL no
  // longer has a row, which is why it is passed separately: a redirect cached for it must go as
  // well.
  auto old = redirects->GetByTarget(tc, kind, id);
  if (!old) return std::unexpected(old.error());
  AddRedirectKeys(kind, language, *old, now, keys);
  return {};
}

errors::Result<> ForgetURLs(const RedirectRepository* redirects, const ctx::Context& tc,
                            std::string_view kind, models::LanguageID language, std::uint64_t id,
                            std::vector<std::string>& keys) {
  if (redirects == nullptr) return {};
  // The old URLs are read before their rows are deleted, since afterwards nothing would tell which
  // cached redirects to drop.
  auto old = redirects->GetByTarget(tc, kind, id);
  if (!old) return std::unexpected(old.error());
  if (auto d = redirects->DeleteByTarget(tc, kind, id); !d) return d;
  AddRedirectKeys(kind, language, *old, "", keys);
  return {};
}

// Without a feed this succeeds and records nothing. The handlers call it as the last step of the
// transaction, when the keys are complete, and return its result, so a failed append fails the
// whole save or delete.
errors::Result<> Record(const std::shared_ptr<const ChangeFeed>& feed, const ctx::Context& c,
                        const basekit::changefeed::Change& change) {
  if (!feed) return {};
  return feed->Append(c, change);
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

// Without a source store a form that asks for Markdown is handled as HTML: its text is stored as
// posted, because there would be nowhere to keep the source.
bool IsMarkdown(const ArticleSourceRepository* sources, const models::ArticleForm& form) {
  return sources != nullptr && form.Format == models::kFormatMarkdown;
}

// The public path of a stored article: languages other than the default have their prefix.
std::string PublicPath(const models::Article& a) {
  const std::string lang = i18n::DefaultLanguage();
  const bool isDefault = a.Language == i18n::LanguageID(lang);
  return (isDefault ? std::string("/article/") : std::string("/en/article/")) + a.URL;
}

// The translation chosen in the form: 0 for none.
errors::Result<std::uint64_t> ChosenTranslation(const std::string& text) {
  // Both an empty text and "0" mean no translation. The whole text has to be a number, so "7x" is
  // an error and not 7.
  if (text.empty()) return 0;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(errors::New("invalid translation id " + text));
  }
  return id;
}

// The articles of the other languages, as the form offers them for the translation.
value::Value TranslationChoices(const std::vector<models::Article>& all, models::LanguageID own,
                                std::uint64_t self, std::uint64_t chosen) {
  value::List out;
  for (const auto& a : all) {
    // Articles in the same language are left out because PickTranslation would refuse them. The
    // add form passes 0 as self, having no id yet.
    if (a.Language == own || a.ID == self) continue;
    out.emplace_back(value::Map{{"ID", a.ID},
                                {"Title", a.Title},
                                {"Language", i18n::LanguageCode(a.Language).value_or("")},
                                {"Selected", a.ID == chosen}});
  }
  return out;
}

// The languages the add form offers, the chosen one marked.
value::Value LanguageChoices(const std::string& chosen) {
  value::List out;
  for (const auto& code : i18n::Languages()) {
    out.emplace_back(value::Map{{"Code", code}, {"Selected", code == chosen}});
  }
  return out;
}

// The translation chosen in the form ("translation", empty for none), which must be an article
// of another language than own: the message goes into errs when it is not. Fails on a value that
// is no id and on a store failure.
errors::Result<std::optional<models::Article>> PickTranslation(
    const ArticleRepository& articles, const ctx::Context& c, const std::string& text,
    models::LanguageID own, const std::string& lang, helpers::i18n::ErrorsMap& errs) {
  // There are three ways out: an article, nothing with errs untouched when none was chosen, and
  // nothing with a message when the id is unknown or its article is in the language own. Callers
  // must therefore look at errs as well as at the result.
  auto chosen = ChosenTranslation(text);
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen == 0) return std::nullopt;
  auto all = articles.GetAll(c);
  if (!all) return std::unexpected(all.error());
  for (const auto& a : *all) {
    // The language test also keeps an article from being its own translation, since its own
    // language always equals own.
    if (a.ID == *chosen && a.Language != own) return a;
  }
  errs["ArticleForm.Translation"] = i18n::T(lang, "admin_err_translation");
  return std::nullopt;
}

// The pages of a new partner and of former partners that a link change touches.
std::vector<std::string> PageKeys(const std::optional<models::Article>& partner,
                                  const std::vector<models::Article>& former) {
  std::vector<std::string> keys;
  const auto append = [&keys](const models::Article& a) {
    // Called without tags, so this covers the article's page and its language's feed but no tag
    // feeds. A key can occur more than once in the result, for example when two former partners
    // share a language.
    const auto k = ArticlePageKeys(a);
    keys.insert(keys.end(), k.begin(), k.end());
  };
  if (partner) append(*partner);
  for (const auto& f : former) append(f);
  return keys;
}

// Inside the transaction: takes id and its new partner out of any earlier link and links them
// both ways. The articles that were linked before go into former, for their pages to be dropped.
errors::Result<> Relink(const TranslationRepository& translations, const ctx::Context& tc,
                        std::uint64_t id, std::uint64_t partner,
                        std::vector<models::Article>& former) {
  // Both sides are freed before the new link is made. If 1 is linked to 2, and 4 to 3, then
  // linking 1 with 4 puts 2 and 3 into former, removes both old links and stores 1 with 4. A
  // partner of 0 only takes id out of its link.
  for (const std::uint64_t side : {id, partner}) {
    if (side == 0) continue;
    // The old partners have to be read before the unlink, which removes the only record of who
    // they were.
    auto before = translations.GetTranslations(tc, side);
    if (!before) return std::unexpected(before.error());
    former.insert(former.end(), before->begin(), before->end());
    if (auto r = translations.Unlink(tc, side); !r) return r;
  }
  if (partner == 0) return {};
  return translations.Link(tc, id, partner);
}

}  // namespace

http::Handler ArticleHandler(std::shared_ptr<const ArticleRepository> articles) {
  return [articles = std::move(articles)](http::Ctx& c) -> errors::Result<> {
    auto list = articles->GetAll(c.Context());
    if (!list) return helpers::LoggedFailure(c, list.error());
    const std::string lang = i18n::LanguageFromContext(c);
    // By article id: its language's code and whether it is published.
    value::Map languageOf, activeOf;
    // The template looks both values up by an article's id, written as text because the map's keys
    // are strings. An unknown language shows as "?" and does not fail the whole list.
    for (const auto& a : *list) {
      languageOf.emplace(std::to_string(a.ID), i18n::LanguageCode(a.Language).value_or("?"));
      activeOf.emplace(std::to_string(a.ID), a.IsActive);
    }
    return Render(c, "admin/article",
                  {{"articles", dto::ToValue(mapper::ToArticlesList(lang, *list))},
                   {"languageOf", std::move(languageOf)},
                   {"activeOf", std::move(activeOf)},
                   {"section", "article"}});
  };
}

// Any method but POST shows an empty form with defaults. A POST either saves and redirects to the
// list, or falls through to the same rendering with the posted values and their messages. The
// translation, source, redirect, feed and cache services may each be absent, and their steps are
// then skipped.
http::Handler AddArticleHandler(ArticleServices svc) {
  return [svc = std::move(svc)](http::Ctx& c) -> errors::Result<> {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;
    models::ArticleForm form;

    auto allTags = svc.tags->GetAll(c.Context());
    if (!allTags) return helpers::LoggedFailure(c, allTags.error());

    if (c.Method() != "POST") {
      // A new article is most often published the day it is written.
      form.PublishTime = datetime::FormatDateForm(
          std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
      // New articles are written in Markdown where the database keeps sources.
      if (svc.sources) form.Format = models::kFormatMarkdown;
    } else {
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
      page->Check(form);
      // The article's own language: the chosen one, else the request's (the default).
      std::string own = lang;
      // The language field counts only where translations are kept. An unknown code leaves own at
      // the request's language so the later checks can still run, while the message prevents the
      // save.
      if (svc.translations && !form.Language.empty()) {
        const auto known = i18n::Languages();
        if (std::find(known.begin(), known.end(), form.Language) != known.end()) {
          own = form.Language;
        } else {
          page->errs["ArticleForm.Language"] = i18n::T(lang, "admin_err_language");
        }
      }
      const models::LanguageID languageID = i18n::LanguageID(own);
      // The lookup is limited to one language, so the same URL may be used by an article in
      // another language.
      if (svc.articles->GetByURL(c.Context(), form.URL, languageID)) {
        page->errs["ArticleForm.URL"] = i18n::T(lang, "admin_err_article_exists");
      }
      // There is no stored URL to exempt yet, so every URL that isn't empty has to pass the slug
      // check.
      CheckSlug(form.URL, "", "ArticleForm.URL", lang, page->errs);
      auto ids = ParseTagIDs(form.Tags);
      if (!ids) return helpers::LoggedFailure(c, ids.error());
      // Marks the posted tags so that they stay ticked if the form is shown again because of an
      // error.
      for (const auto id : *ids) form.ActiveTags[id] = true;
      std::optional<models::Article> partner;
      if (svc.translations) {
        auto picked = PickTranslation(*svc.articles, c.Context(), form.Translation, languageID,
                                      lang, page->errs);
        if (!picked) return helpers::LoggedFailure(c, picked.error());
        partner = std::move(*picked);
      }

      if (page->errs.empty()) {
        auto article = mapper::ToArticleModel(form);
        if (!article) return helpers::LoggedFailure(c, article.error());
        // Stored under the language the URL was checked in, so the article shows on its pages.
        article->Language = languageID;
        const bool markdown = IsMarkdown(svc.sources.get(), form);
        // Only the article gets the rendered HTML. The form keeps the Markdown as typed, and that
        // is what the transaction stores as the source.
        if (markdown) article->Text = markdown::ToHTML(form.Text);
        // Both lists live outside the transaction's function because it fills them and the cache
        // is cleared from keys after it returns.
        std::vector<models::Article> former;
        std::vector<std::string> keys;
        auto r =
            svc.tm->ReadCommitted(c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
              // The article goes in first because the source, tag links, translation, redirect and
              // change record all need the id it returns.
              auto id = svc.articles->Add(tc, *article);
              if (!id) return std::unexpected(id.error());
              if (markdown) {
                const models::ArticleSource source{*id, std::string(models::kFormatMarkdown),
                                                   form.Text};
                if (auto s = svc.sources->Set(tc, source); !s) return s;
              }
              if (!ids->empty()) {
                if (auto a = svc.links->Add(tc, *id, *ids); !a) return a;
              }
              if (partner) {
                if (auto l = Relink(*svc.translations, tc, *id, partner->ID, former); !l) return l;
              }
              // The partner's pages now link the new article; former partners lost their link.
              keys = PageKeys(partner, former);
              // An old URL it takes answers with the new article from now on.
              if (auto m = MoveURL(svc.redirects.get(), tc, models::kRedirectArticle, languageID,
                                   *id, "", article->URL, keys);
                  !m) {
                return m;
              }
              return Record(svc.feed, tc, {.cacheKeys = keys, .articleIDs = {*id}, .tagIDs = *ids});
            });
        // On failure the cache is left alone and no notice is shown, as the pages still match the
        // stored articles.
        if (!r) return helpers::LoggedFailure(c, r.error());
        if (svc.cache) DropPages(*svc.cache, keys);
        return RedirectWithNotice(c, "/admin", Notice::kSaved);
      }
    }

    value::Map data{{"form", ArticleFormValue(form)},
                    {"errors", ErrorsValue(page->errs)},
                    {"tags", TagsValue(*allTags)},
                    {"section", "article"},
                    {"title", i18n::T(lang, "admin_add_article_title")},
                    {"show_apply", false},
                    {"formats", svc.sources != nullptr}};
    // Loaded anew for the form, outside any transaction. The posted translation id has already
    // been parsed by this point, so falling back to 0 here covers the form that was never posted,
    // where the field is empty.
    if (svc.translations) {
      auto all = svc.articles->GetAll(c.Context());
      if (!all) return helpers::LoggedFailure(c, all.error());
      const std::string own = form.Language.empty() ? lang : form.Language;
      data["languages"] = LanguageChoices(own);
      data["translations"] = TranslationChoices(*all, i18n::LanguageID(own), 0,
                                                ChosenTranslation(form.Translation).value_or(0));
    }
    return Render(c, "admin/article_edit", std::move(data));
  };
}

// Loads the article, its tags and its source before looking at the method, because the form shows
// them and a POST compares the posted values with them. After a successful POST the "save" action
// goes back to the list, and any other action stays on the form with a notice.
http::Handler EditArticleHandler(ArticleServices svc) {
  return [svc = std::move(svc)](http::Ctx& c) -> errors::Result<> {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;

    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    auto stored = svc.articles->GetByID(c.Context(), *id);
    if (!stored) {
      // An article that is not there is the not-found page, and no fault worth a log line.
      if (errors::Is(stored.error(), basekit::db::ErrNoRows)) {
        return std::unexpected(http::NewError(404));
      }
      return helpers::LoggedFailure(c, stored.error());
    }
    auto current = svc.tags->GetByArticleID(c.Context(), *id);
    if (!current) return helpers::LoggedFailure(c, current.error());
    auto allTags = svc.tags->GetAll(c.Context());
    if (!allTags) return helpers::LoggedFailure(c, allTags.error());
    std::optional<models::ArticleSource> storedSource;
    if (svc.sources) {
      auto s = svc.sources->Get(c.Context(), *id);
      // A missing source row is normal and means the article is kept as HTML. Any other error
      // stops the request: taking it for HTML would put rendered text in the form of a Markdown
      // article.
      if (s) {
        storedSource = std::move(*s);
      } else if (!errors::Is(s.error(), basekit::db::ErrNoRows)) {
        return helpers::LoggedFailure(c, s.error());
      }
    }

    value::Map data{{"errors", value::Value()},
                    {"tags", TagsValue(*allTags)},
                    {"section", "article"},
                    {"title", i18n::T(lang, "admin_edit_article_title")},
                    {"show_apply", true},
                    {"view_url", PublicPath(*stored)},
                    {"view_active", stored->IsActive},
                    {"formats", svc.sources != nullptr}};

    // The translation offered: the stored link on GET, the posted choice after a POST.
    std::uint64_t shownTranslation = 0;
    if (svc.translations) {
      auto linked = svc.translations->GetTranslations(c.Context(), *id);
      if (!linked) return helpers::LoggedFailure(c, linked.error());
      // The form has room for one translation, so only the first linked article is offered as the
      // current choice.
      if (!linked->empty()) shownTranslation = linked->front().ID;
    }

    if (c.Method() == "GET") {
      models::ArticleForm form = mapper::ToArticleForm(*current, *stored);
      if (shownTranslation != 0) form.Translation = std::to_string(shownTranslation);
      form.Format = models::kFormatHTML;
      // A Markdown article is edited from its source, not from the HTML in the article row, which
      // is derived from that source on each save.
      if (storedSource) {
        form.Text = storedSource->Source;
        form.Format = storedSource->Format;
      }
      data["form"] = ArticleFormValue(form);
    } else if (c.Method() == "POST") {
      // Nothing is taken over from the stored article: a field left out of the body is empty.
      models::ArticleForm form;
      form.ID = *id;
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
      page->Check(form);
      // Among the articles of its own language, whatever the admin request's language.
      const auto other = svc.articles->GetByURL(c.Context(), form.URL, stored->Language);
      // Finding the article itself under its unchanged URL is no conflict; only another id is.
      if (other && other->ID != *id) {
        page->errs["ArticleForm.URL"] = i18n::T(lang, "admin_err_article_exists");
      }
      CheckSlug(form.URL, stored->URL, "ArticleForm.URL", lang, page->errs);
      auto ids = ParseTagIDs(form.Tags);
      if (!ids) return std::unexpected(ids.error());
      for (const auto tagID : *ids) form.ActiveTags[tagID] = true;
      std::optional<models::Article> partner;
      if (svc.translations) {
        auto picked = PickTranslation(*svc.articles, c.Context(), form.Translation,
                                      stored->Language, lang, page->errs);
        if (!picked) return helpers::LoggedFailure(c, picked.error());
        partner = std::move(*picked);
        // Set even when the choice was refused, so the form shown again still has the posted
        // selection next to its message.
        shownTranslation = ChosenTranslation(form.Translation).value_or(0);
      }

      if (page->errs.empty()) {
        auto article = mapper::ToArticleModel(form);
        if (!article) return helpers::LoggedFailure(c, article.error());
        const bool markdown = IsMarkdown(svc.sources.get(), form);
        // A Markdown article leaving its format is rendered once more: its page stays as the
        // author saw it, and that HTML is what the form shows from now on.
        if (markdown || storedSource) article->Text = markdown::ToHTML(form.Text);
        if (storedSource && !markdown) {
          form.Text = article->Text;
          form.Format = models::kFormatHTML;
        }

        // Only the differences are written. With tags 1, 2, 3 stored and 2, 4 posted, remove
        // becomes 1, 3 and add becomes 4, while the link to 2 stays untouched.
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

        std::vector<models::Article> former;
        std::vector<std::string> keys;
        // The change record names only tags whose link changed, so in the example above it has 4,
        // 1, 3 but not 2.
        std::vector<std::uint64_t> changedTags = add;
        changedTags.insert(changedTags.end(), remove.begin(), remove.end());
        auto r =
            svc.tm->ReadCommitted(c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
              if (auto u = svc.articles->Update(tc, *article); !u) return u;
              if (markdown) {
                const models::ArticleSource source{*id, std::string(models::kFormatMarkdown),
                                                   form.Text};
                if (auto s = svc.sources->Set(tc, source); !s) return s;
              } else if (storedSource) {
                if (auto s = svc.sources->Delete(tc, *id); !s) return s;
              }
              if (!add.empty()) {
                if (auto a = svc.links->Add(tc, *id, add); !a) return a;
              }
              if (!remove.empty()) {
                if (auto d = svc.links->Delete(tc, *id, remove); !d) return d;
              }
              if (svc.translations) {
                // Runs on each save, even when the choice is the same: the old link is taken out
                // and stored again. With no partner chosen it passes 0, which just removes the
                // link.
                if (auto l = Relink(*svc.translations, tc, *id, partner ? partner->ID : 0, former);
                    !l) {
                  return l;
                }
              }
              // Both ends of the new link and whatever either was linked to before.
              keys = PageKeys(partner, former);
              // Tags from before and after the edit are both needed: a removed tag's feed must
              // lose the article, an added one must gain it, and a kept one lists its text. With
              // 1, 2, 3 before and 2, 4 after, that is all four.
              std::vector<models::Tag> touched;
              for (const auto& t : *allTags) {
                if (currentIDs.contains(t.ID) || form.ActiveTags.contains(t.ID))
                  touched.push_back(t);
              }
              // Built from the stored article, because the page cached under the URL before the
              // edit is the one that would go on being served. The redirect keys for the old and
              // new URLs follow from MoveURL.
              const auto own = ArticlePageKeys(*stored, touched);
              keys.insert(keys.begin(), own.begin(), own.end());
              if (auto m = MoveURL(svc.redirects.get(), tc, models::kRedirectArticle,
                                   stored->Language, *id, stored->URL, article->URL, keys);
                  !m) {
                return m;
              }
              return Record(svc.feed, tc,
                            {.cacheKeys = keys, .articleIDs = {*id}, .tagIDs = changedTags});
            });
        if (!r) return helpers::LoggedFailure(c, r.error());
        DropPages(*svc.cache, keys);

        if (Action(c) == "save") return RedirectWithNotice(c, "/admin", Notice::kSaved);
        ShowNotice(c, Notice::kSaved);
        // An edit doesn't move an article to another language, so the path is built with the
        // stored one. The link and state set before the save are replaced here, as the URL or the
        // publishing may just have changed.
        article->Language = stored->Language;
        data["view_url"] = PublicPath(*article);
        data["view_active"] = article->IsActive;
      }
      // Reached after a refused save and after one that stays on the page. In the second case the
      // form may carry the HTML and format set when Markdown was given up.
      data["form"] = ArticleFormValue(form);
    }
    // Other methods get the page without a form.

    if (svc.translations) {
      // Read after the save, so the titles offered are the current ones.
      auto all = svc.articles->GetAll(c.Context());
      if (!all) return helpers::LoggedFailure(c, all.error());
      data["translations"] = TranslationChoices(*all, stored->Language, *id, shownTranslation);
      data["language"] = i18n::LanguageCode(stored->Language).value_or("");
    }
    // Replaces the empty value set at the start with the messages the POST checks have gathered,
    // if any.
    data["errors"] = ErrorsValue(page->errs);
    return Render(c, "admin/article_edit", std::move(data));
  };
}

// A POST deletes and returns to the list; any other method only shows the confirmation page with
// the title and changes nothing.
http::Handler DeleteArticleHandler(ArticleServices svc) {
  return [svc = std::move(svc)](http::Ctx& c) -> errors::Result<> {
    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    auto stored = svc.articles->GetByID(c.Context(), *id);
    if (!stored) return helpers::LoggedFailure(c, stored.error());

    if (c.Method() == "POST") {
      std::vector<models::Article> former;
      std::vector<std::string> keys;
      auto r = svc.tm->ReadCommitted(c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
        // The tags' feeds listed it: read before the links go.
        auto had = svc.tags->GetByArticleID(tc, *id);
        if (!had) return std::unexpected(had.error());
        // Tag links, translation link and source go before the article's own row, so at no point
        // does one of them refer to an article that is gone. A failure in any step ends the
        // transaction's function with that error.
        if (auto d = svc.links->DeleteByArticleID(tc, *id); !d) return d;
        if (svc.translations) {
          // A partner of 0 only unlinks. The articles it was linked to are collected because their
          // pages still show the link and must be dropped.
          if (auto u = Relink(*svc.translations, tc, *id, 0, former); !u) return u;
        }
        if (svc.sources) {
          if (auto d = svc.sources->Delete(tc, *id); !d) return d;
        }
        if (auto d = svc.articles->Delete(tc, *id); !d) return d;
        keys = PageKeys(std::nullopt, former);
        // Uses the article and tags read before the delete, as neither can be looked up any more
        // at this point.
        const auto own = ArticlePageKeys(*stored, *had);
        keys.insert(keys.begin(), own.begin(), own.end());
        // Its old URLs lead nowhere now.
        if (auto f = ForgetURLs(svc.redirects.get(), tc, models::kRedirectArticle, stored->Language,
                                *id, keys);
            !f) {
          return f;
        }
        return Record(svc.feed, tc, {.cacheKeys = keys, .articleIDs = {*id}});
      });
      if (!r) return helpers::LoggedFailure(c, r.error());
      DropPages(*svc.cache, keys);
      return RedirectWithNotice(c, "/admin", Notice::kDeleted);
    }

    return Render(c, "admin/article_delete", {{"article", stored->Title}, {"section", "article"}});
  };
}

}  // namespace admin
