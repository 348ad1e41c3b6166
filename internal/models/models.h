// Records that carry rows between the stores and the rest of the system, and the admin forms.
//
// A record lists the columns it is filled from in Columns(): a tuple of (column name, member)
// pairs that the database layer reads to fill fields by result column name. A form lists the
// request fields it is bound from in FormFields() the same way; members without an entry there
// are filled by the handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace models {

// The numeric id of a language in the database.
using LanguageID = std::uint8_t;

// A point in time in UTC; microseconds keep every year up to 9999 in range.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

namespace detail {
template <class M>
constexpr auto Col(std::string_view name, M member) {
  return std::pair<std::string_view, M>{name, member};
}
}  // namespace detail

struct Article {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Title;
  std::optional<std::string> Image;
  std::string Text;
  std::optional<std::string> PreviewText;
  Time PublishTime{};
  std::optional<std::string> MetaKeywords;
  std::optional<std::string> MetaDescription;
  bool IsActive = false;
  LanguageID Language = 0;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(
        Col("id", &Article::ID), Col("url", &Article::URL), Col("title", &Article::Title),
        Col("image", &Article::Image), Col("text", &Article::Text),
        Col("preview_text", &Article::PreviewText), Col("publish_time", &Article::PublishTime),
        Col("meta_keywords", &Article::MetaKeywords), Col("meta_desc", &Article::MetaDescription),
        Col("is_active", &Article::IsActive), Col("language", &Article::Language));
  }
  bool operator==(const Article&) const = default;
};

// The columns that article lists need.
struct ArticlePreview {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Title;
  std::optional<std::string> Image;
  std::optional<std::string> PreviewText;
  Time PublishTime{};

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("id", &ArticlePreview::ID), Col("url", &ArticlePreview::URL),
                           Col("title", &ArticlePreview::Title),
                           Col("image", &ArticlePreview::Image),
                           Col("preview_text", &ArticlePreview::PreviewText),
                           Col("publish_time", &ArticlePreview::PublishTime));
  }
  bool operator==(const ArticlePreview&) const = default;
};

struct Tag {
  std::uint64_t ID = 0;
  std::string Tag;
  std::string URL;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("id", &Tag::ID), Col("tag", &Tag::Tag), Col("url", &Tag::URL));
  }
  bool operator==(const models::Tag&) const = default;
};

struct User {
  std::uint64_t ID = 0;
  std::string Username;
  // The password hash, never the password itself.
  std::string Password;
  Time CreatedAt{};
  Time UpdatedAt{};

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("id", &User::ID), Col("username", &User::Username),
                           Col("password", &User::Password), Col("created_at", &User::CreatedAt),
                           Col("updated_at", &User::UpdatedAt));
  }
  bool operator==(const User&) const = default;
};

// An active article as the feeds and the sitemap read it.
struct FeedArticle {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string Text;
  std::optional<std::string> PreviewText;
  std::optional<std::string> Image;
  std::optional<std::string> MetaKeywords;
  Time PublishTime{};
  // The last save in the admin area; absent for articles not saved since it was recorded.
  std::optional<Time> ModifiedAt;
  LanguageID Language = 0;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(
        Col("id", &FeedArticle::ID), Col("url", &FeedArticle::URL),
        Col("title", &FeedArticle::Title), Col("text", &FeedArticle::Text),
        Col("preview_text", &FeedArticle::PreviewText), Col("image", &FeedArticle::Image),
        Col("meta_keywords", &FeedArticle::MetaKeywords),
        Col("publish_time", &FeedArticle::PublishTime),
        Col("modified_at", &FeedArticle::ModifiedAt), Col("language", &FeedArticle::Language));
  }
  bool operator==(const FeedArticle&) const = default;
};

// A tag in use by active articles of one language, with the latest time one of them changed.
struct TagUse {
  std::string URL;
  LanguageID Language = 0;
  Time Updated{};

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("url", &TagUse::URL), Col("language", &TagUse::Language),
                           Col("updated", &TagUse::Updated));
  }
  bool operator==(const TagUse&) const = default;
};

// One direction of a translation link: the article and its translation.
struct TranslationLink {
  std::uint64_t ArticleID = 0;
  std::uint64_t TranslationID = 0;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("article_id", &TranslationLink::ArticleID),
                           Col("translation_id", &TranslationLink::TranslationID));
  }
  bool operator==(const TranslationLink&) const = default;
};

// A schema migration the database records as applied (scripts/migrate.sh writes the record).
struct Migration {
  // The file name in db/migrations without ".sql", as in "0001_article_translation".
  std::string Name;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("name", &Migration::Name));
  }
  bool operator==(const Migration&) const = default;
};

// The formats an article's source may have. An HTML article's text is its source; a Markdown
// article keeps its source in an ArticleSource and its rendered HTML in the text.
inline constexpr std::string_view kFormatHTML = "html";
inline constexpr std::string_view kFormatMarkdown = "markdown";

struct ArticleSource {
  std::uint64_t ArticleID = 0;
  std::string Format;
  std::string Source;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("article_id", &ArticleSource::ArticleID),
                           Col("format", &ArticleSource::Format),
                           Col("source", &ArticleSource::Source));
  }
  bool operator==(const ArticleSource&) const = default;
};

// An old URL of an article or a tag (URL_REDIRECTS), naming the one that had it by id.
inline constexpr std::string_view kRedirectArticle = "article";
inline constexpr std::string_view kRedirectTag = "tag";

struct Redirect {
  std::string Kind;  // kRedirectArticle or kRedirectTag
  // The article's language; 0 for a tag, whose URL is the same in every language.
  LanguageID Language = 0;
  std::string URL;
  std::uint64_t TargetID = 0;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("kind", &Redirect::Kind), Col("language", &Redirect::Language),
                           Col("url", &Redirect::URL), Col("target_id", &Redirect::TargetID));
  }
  bool operator==(const Redirect&) const = default;
};

// An uploaded image. Lists and conditional requests read it without Data.
struct Media {
  std::uint64_t ID = 0;
  std::string Name;  // the path segment under /media/
  std::string ContentType;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint64_t Size = 0;
  std::string SHA256;  // of Data, in lower-case hex
  std::string Data;
  Time CreatedAt{};

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("id", &Media::ID), Col("name", &Media::Name),
                           Col("content_type", &Media::ContentType), Col("width", &Media::Width),
                           Col("height", &Media::Height), Col("size", &Media::Size),
                           Col("sha256", &Media::SHA256), Col("data", &Media::Data),
                           Col("created_at", &Media::CreatedAt));
  }
  bool operator==(const Media&) const = default;
};

struct Language {
  LanguageID ID = 0;
  // The language's code, such as "ru" or "en".
  std::string URL;
  std::string Title;
  bool IsDefault = false;

  static constexpr auto Columns() {
    using detail::Col;
    return std::make_tuple(Col("id", &Language::ID), Col("url", &Language::URL),
                           Col("title", &Language::Title), Col("is_default", &Language::IsDefault));
  }
  bool operator==(const Language&) const = default;
};

struct ArticleForm {
  std::uint64_t ID = 0;  // the article being edited; not bound
  std::string Title;
  std::string Image;  // empty means no image
  std::string URL;
  std::string Text;
  std::string PreviewText;      // empty means none
  std::string MetaKeywords;     // empty means none
  std::string MetaDescription;  // empty means none
  bool IsActive = false;
  std::string PublishTime;                   // a calendar date as typed
  std::vector<std::string> Tags;             // one decimal tag id per submitted "tag" field
  std::map<std::uint64_t, bool> ActiveTags;  // tag ids shown as selected; not bound
  // The language's code, read on add only; empty: the default language.
  std::string Language;
  // The id of the article's translation in decimal; empty or "0": none.
  std::string Translation;
  std::string Format;  // kFormatMarkdown, else the text is HTML

  static constexpr auto FormFields() {
    using detail::Col;
    return std::make_tuple(
        Col("language", &ArticleForm::Language), Col("translation", &ArticleForm::Translation),
        Col("title", &ArticleForm::Title), Col("image", &ArticleForm::Image),
        Col("url", &ArticleForm::URL), Col("text", &ArticleForm::Text),
        Col("preview_text", &ArticleForm::PreviewText),
        Col("meta_keywords", &ArticleForm::MetaKeywords),
        Col("meta_description", &ArticleForm::MetaDescription),
        Col("is_active", &ArticleForm::IsActive), Col("publish_time", &ArticleForm::PublishTime),
        Col("tag", &ArticleForm::Tags), Col("format", &ArticleForm::Format));
  }
};

struct TagForm {
  std::uint64_t ID = 0;  // not bound
  std::string Tag;
  std::string URL;

  static constexpr auto FormFields() {
    using detail::Col;
    return std::make_tuple(Col("tag", &TagForm::Tag), Col("url", &TagForm::URL));
  }
};

struct LoginForm {
  std::string Username;
  std::string Password;

  static constexpr auto FormFields() {
    using detail::Col;
    return std::make_tuple(Col("username", &LoginForm::Username),
                           Col("password", &LoginForm::Password));
  }
};

struct ChangePasswordForm {
  std::string OldPassword;
  std::string NewPassword;

  static constexpr auto FormFields() {
    using detail::Col;
    return std::make_tuple(Col("old_password", &ChangePasswordForm::OldPassword),
                           Col("new_password", &ChangePasswordForm::NewPassword));
  }
};

}  // namespace models
