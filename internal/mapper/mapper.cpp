/*
 * Copies records between three shapes: stored models, the view records of templates and the admin
 * forms. On the way out, absent optional texts become empty and publish times become date text; on
 * the way back, ToArticleModel parses the date and turns empty texts into absent ones. It is the
 * one conversion that reports failure, since the form's date is free text.
 */
#include "internal/mapper/mapper.h"

#include "internal/helpers/datetime/datetime.h"

namespace mapper {

namespace {

std::string text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The reverse of text, except that a stored empty string comes back as absent.
std::optional<std::string> optional(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<dto::ArticlePreview> ToArticlesPreview(
    std::string_view lang, const std::vector<models::ArticlePreview>& list) {
  std::vector<dto::ArticlePreview> out;
  out.reserve(list.size());
  for (const auto& a : list) {
    // Designated initialisers must follow declaration order, which is why PublishDate comes last.
    out.push_back(dto::ArticlePreview{
        .ID = a.ID,
        .URL = a.URL,
        .Title = a.Title,
        .PublishTime = datetime::FormatDateStr(lang, a.PublishTime),
        .PreviewText = text(a.PreviewText),
        .Image = text(a.Image),
        .PublishDate = datetime::FormatDateForm(a.PublishTime),
    });
  }
  return out;
}

dto::Article ToArticle(std::string_view lang, const models::Article& a) {
  return dto::Article{
      .ID = a.ID,
      .URL = a.URL,
      .Title = a.Title,
      .PublishTime = datetime::FormatDateStr(lang, a.PublishTime),
      .Text = a.Text,
      .Image = text(a.Image),
      .MetaKeywords = text(a.MetaKeywords),
      .MetaDescription = text(a.MetaDescription),
      .PublishDate = datetime::FormatDateForm(a.PublishTime),
  };
}

std::vector<dto::Article> ToArticlesList(std::string_view lang,
                                         const std::vector<models::Article>& list) {
  std::vector<dto::Article> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(ToArticle(lang, a));
  return out;
}

std::vector<dto::Tag> ToTagsList(const std::vector<models::Tag>& list) {
  std::vector<dto::Tag> out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back(dto::Tag{.ID = t.ID, .URL = t.URL, .Tag = t.Tag});
  return out;
}

// Every tag passed in is marked active, so tags must be the article's own, not the full list; a
// repeated id changes nothing.
models::ArticleForm ToArticleForm(const std::vector<models::Tag>& tags, const models::Article& a) {
  models::ArticleForm form;
  form.ID = a.ID;
  form.Title = a.Title;
  form.Image = text(a.Image);
  form.URL = a.URL;
  form.Text = a.Text;
  form.PreviewText = text(a.PreviewText);
  form.MetaKeywords = text(a.MetaKeywords);
  form.MetaDescription = text(a.MetaDescription);
  form.IsActive = a.IsActive;
  // Keeps the date only: an article from 15:30 comes back from ToArticleModel at midnight UTC.
  form.PublishTime = datetime::FormatDateForm(a.PublishTime);
  for (const auto& t : tags) form.ActiveTags[t.ID] = true;
  return form;
}

// form.ActiveTags is not part of the result, so tag links are left to the caller.
errors::Result<models::Article> ToArticleModel(const models::ArticleForm& form) {
  auto publish = datetime::ParseDateTime(form.PublishTime);
  if (!publish) return std::unexpected(publish.error());
  models::Article a;
  a.ID = form.ID;
  a.URL = form.URL;
  a.Title = form.Title;
  a.Image = optional(form.Image);
  a.Text = form.Text;
  a.PreviewText = optional(form.PreviewText);
  a.PublishTime = *publish;
  a.MetaKeywords = optional(form.MetaKeywords);
  a.MetaDescription = optional(form.MetaDescription);
  a.IsActive = form.IsActive;
  return a;
}

models::Tag ToTagModel(const models::TagForm& form) {
  return models::Tag{.ID = form.ID, .Tag = form.Tag, .URL = form.URL};
}

}  // namespace mapper
