/*
 * Renders an article form as the public article page without storing it. The form is filled,
 * turned into a model and then a view, and shown in the site's own layout.
 */
#include "internal/helpers/datetime/datetime.h"
#include "internal/helpers/errors/errors.h"
#include "internal/mapper/mapper.h"
#include "internal/services/handler/admin/content.h"
#include "internal/services/handler/handler.h"
#include "internal/services/i18n/i18n.h"
#include "platform/markdown/markdown.h"

namespace admin {

// The policy is moved into the handler and sent with each preview.
http::Handler PreviewArticleHandler(std::string policy) {
  return [policy = std::move(policy)](http::Ctx& c) -> errors::Result<> {
    models::ArticleForm form;
    if (c.Method() == "POST") {
      if (auto r = c.BindForm(form); !r) return helpers::Refused(c, r.error());
    }
    // A date still being typed previews as today.
    if (!datetime::ParseDateTime(form.PublishTime)) {
      form.PublishTime = datetime::FormatDateForm(
          std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    }
    auto article = mapper::ToArticleModel(form);
    if (!article) return std::unexpected(article.error());
    // Set whatever the form says, so a draft previews as a published article.
    article->IsActive = true;
    // Must precede the mapping to a view, which takes its text from the model.
    if (form.Format == models::kFormatMarkdown) article->Text = markdown::ToHTML(form.Text);

    // Keeps unsaved text out of browser and proxy caches.
    c.SetHeader("Cache-Control", "no-store");
    c.SetHeader("Content-Security-Policy", policy);
    const std::string lang = i18n::LanguageFromContext(c);
    dto::Article view = mapper::ToArticle(lang, *article);
    view.Text = handler::FocusableCodeBlocks(view.Text);
    return c.Render("article", handler::ArticlePageData(lang, view), "_layout");
  };
}

}  // namespace admin
