/*
 * Lists, adds, edits and deletes tags in the admin. A form handler opens the form page, fills the
 * form, checks it with CheckTag, and either renders it again with its problems or runs the change
 * through Save. The change, its redirects and its feed record form one unit of work, which also
 * collects the cache keys of the affected pages. Those keys outlive the work, because pages are
 * dropped only after Save has succeeded; the answer is then a redirect with a notice.
 */
#include "internal/dto/dto.h"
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
#include "platform/validator/validator.h"

namespace admin {

value::Value TagFormValue(const models::TagForm& f) {
  return value::Map{{"ID", f.ID}, {"Tag", f.Tag}, {"URL", f.URL}};
}

namespace {

// Validates form and checks that no other tag than self (0: none) has its URL.
// stored is the tag's URL before the edit (empty on add).
void CheckTag(const http::Ctx& c, const TagRepository& tags, FormPage& page,
              const models::TagForm& form, std::uint64_t self, std::string_view stored) {
  // Comes first because Check replaces the whole error map; a problem set before it would be lost.
  page.Check(form);
  // A failed lookup counts as a free URL; the unique key still guards the write.
  const auto other = tags.GetByURL(c.Context(), form.URL);
  // On add self is 0, so any tag found is a conflict. On edit of tag 5, finding tag 5 itself is
  // fine, while finding tag 7 is an error.
  if (other && (self == 0 || other->ID != self)) {
    page.errs["TagForm.URL"] = i18n::T(page.lang, "err_tag_exists");
  }
  // Runs last and writes the same key, so for an unsafe URL its message replaces the one about an
  // existing tag.
  CheckSlug(form.URL, stored, "TagForm.URL", page.lang, page.errs);
}

// Serves a first visit and a refused POST alike: form holds what the fields show, so typed values
// survive a failed check.
errors::Result<> RenderTagForm(http::Ctx& c, const models::TagForm& form,
                               const helpers::i18n::ErrorsMap& errs, std::string title) {
  return Render(c, "admin/tag_edit",
                {{"form", TagFormValue(form)},
                 {"errors", ErrorsValue(errs)},
                 {"section", "tag"},
                 {"title", std::move(title)}});
}

}  // namespace

http::Handler TagHandler(std::shared_ptr<const TagRepository> tags) {
  return [tags = std::move(tags)](http::Ctx& c) -> errors::Result<> {
    // Read on each request, so a tag saved just before the redirect to this page is already
    // listed.
    auto list = tags->GetAll(c.Context());
    if (!list) return helpers::LoggedFailure(c, list.error());
    return Render(c, "admin/tag",
                  {{"tags", dto::ToValue(mapper::ToTagsList(*list))}, {"section", "tag"}});
  };
}

namespace {

// A tag save is one store call; with a feed to record it in or redirects to keep, they run in one
// transaction.
errors::Result<> Save(const TagServices& svc, const ctx::Context& c, const Work& work) {
  // Without a transaction manager, or with nothing to write besides the tag, the work runs
  // directly on the caller's context.
  if ((svc.feed || svc.redirects) && svc.tm) return svc.tm->ReadCommitted(c, work);
  return work(c);
}

}  // namespace

http::Handler AddTagHandler(TagServices svc) {
  return [svc = std::move(svc)](http::Ctx& c) -> errors::Result<> {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;
    models::TagForm form;

    if (c.Method() == "POST") {
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
      CheckTag(c, *svc.tags, *page, form, 0, "");
      if (page->errs.empty()) {
        const auto tag = mapper::ToTagModel(form);
        // Declared outside the work, which fills it, because the pages are dropped after the work
        // is over.
        std::vector<std::string> keys;
        auto r = Save(svc, c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
          // Returns a failed Add, and also a successful one when there is nothing more to write;
          // keys then stays empty.
          if (auto a = svc.tags->Add(tc, tag); !a || (!svc.feed && !svc.redirects)) return a;
          // Add does not return the new ID, so the tag is read back by its URL, through tc so that
          // the read sees the row just added in the same transaction.
          auto added = svc.tags->GetByURL(tc, tag.URL);
          if (!added) return std::unexpected(added.error());
          keys = TagPageKeys(*added);
          // An old URL it takes answers with the new tag from now on.
          if (auto m = MoveURL(svc.redirects.get(), tc, models::kRedirectTag, 0, added->ID, "",
                               added->URL, keys);
              !m) {
            return m;
          }
          return Record(svc.feed, tc, {.cacheKeys = keys, .tagIDs = {added->ID}});
        });
        if (!r) return helpers::LoggedFailure(c, r.error());
        // Only after Save: dropped earlier, a page could be rebuilt from the old rows by another
        // request and cached again.
        if (svc.cache) DropPages(*svc.cache, keys);
        return RedirectWithNotice(c, "/admin/tag", Notice::kSaved);
      }
    }
    return RenderTagForm(c, form, page->errs, i18n::T(lang, "admin_add_tag_title"));
  };
}

// Two keys for each site language, the tag's page and its feed: with languages ru and en that
// makes four. They must be built by the same functions that the pages use to store themselves, or
// a drop would miss them.
std::vector<std::string> TagPageKeys(const models::Tag& stored) {
  std::vector<std::string> keys;
  for (const auto& lang : i18n::Languages()) {
    keys.push_back(handler::TagKey(lang, stored.URL));
    keys.push_back(handler::TagFeedKey(lang, stored.URL));
  }
  return keys;
}

http::Handler EditTagHandler(TagServices svc) {
  return [svc = std::move(svc)](http::Ctx& c) -> errors::Result<> {
    auto page = OpenFormPage(c);
    if (!page) return helpers::LoggedFailure(c, page.error());
    const std::string& lang = page->lang;

    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    auto stored = svc.tags->GetByID(c.Context(), *id);
    if (!stored) return helpers::LoggedFailure(c, stored.error());
    // Starts from the stored tag, so a GET shows the current values.
    models::TagForm form{.ID = *id, .Tag = stored->Tag, .URL = stored->URL};

    if (c.Method() == "POST") {
      // Over the stored values: a field the body leaves out keeps its value.
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
      CheckTag(c, *svc.tags, *page, form, *id, stored->URL);
      if (page->errs.empty()) {
        std::vector<std::string> keys;
        auto r = Save(svc, c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
          // Built from the tag as it was before the edit, since the cached pages sit under the old
          // URL. Assigning rather than appending gives the work a fresh list if it is run more
          // than once.
          keys = TagPageKeys(*stored);
          if (auto u = svc.tags->Update(tc, mapper::ToTagModel(form)); !u) return u;
          // Gets both the old and the new URL, so stored must still hold the values from before
          // the update.
          if (auto m = MoveURL(svc.redirects.get(), tc, models::kRedirectTag, 0, *id, stored->URL,
                               form.URL, keys);
              !m) {
            return m;
          }
          return Record(svc.feed, tc, {.cacheKeys = keys, .tagIDs = {*id}});
        });
        if (!r) return helpers::LoggedFailure(c, r.error());
        DropPages(*svc.cache, keys);
        return RedirectWithNotice(c, "/admin/tag", Notice::kSaved);
      }
    }
    return RenderTagForm(c, form, page->errs, i18n::T(lang, "admin_edit_tag_title"));
  };
}

http::Handler DeleteTagHandler(TagServices svc) {
  return [svc = std::move(svc)](http::Ctx& c) -> errors::Result<> {
    auto id = request::ConvertToUint64(c, "id");
    if (!id) return helpers::LoggedFailure(c, id.error());
    auto stored = svc.tags->GetByID(c.Context(), *id);
    if (!stored) return helpers::LoggedFailure(c, stored.error());
    // The answer is only shown on the confirmation page. A tag in use can still be deleted, but a
    // failed lookup stops a POST too.
    auto used = svc.tags->IsUsed(c.Context(), *id);
    if (!used) return helpers::LoggedFailure(c, used.error());

    if (c.Method() == "POST") {
      // Its links stay; every list joins links with tags, so the tag is gone from all of them.
      std::vector<std::string> keys;
      auto r = Save(svc, c.Context(), [&](const ctx::Context& tc) -> errors::Result<> {
        // Uses the copy read before the deletion, as the row cannot be read afterwards.
        keys = TagPageKeys(*stored);
        if (auto d = svc.tags->Delete(tc, *id); !d) return d;
        // Its old URLs lead nowhere now.
        if (auto f = ForgetURLs(svc.redirects.get(), tc, models::kRedirectTag, 0, *id, keys); !f) {
          return f;
        }
        return Record(svc.feed, tc, {.cacheKeys = keys, .tagIDs = {*id}});
      });
      if (!r) return helpers::LoggedFailure(c, r.error());
      DropPages(*svc.cache, keys);
      return RedirectWithNotice(c, "/admin/tag", Notice::kDeleted);
    }
    // A GET changes nothing: it asks for confirmation, and the POST does the deletion.
    return Render(c, "admin/tag_delete",
                  {{"tag", stored->Tag}, {"used", *used}, {"section", "tag"}});
  };
}

}  // namespace admin
