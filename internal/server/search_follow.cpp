/*
 * Lets the admin handler finish first, then tells the search service which article or tag to read
 * again. Each middleware keeps the handler's result and returns it unchanged, so indexing trouble
 * reaches the log but not the author. The services are captured by reference and must outlive the
 * routes.
 */
#include "internal/server/search_follow.h"

#include <charconv>

#include "basekit/logger/logger.h"
#include "internal/services/i18n/i18n.h"

namespace server {

namespace {

// Text that does not start with a digit, or a number too large for 64 bits, leaves the id at 0;
// "12abc" gives 12.
std::uint64_t idParam(const http::Ctx& c) {
  const std::string_view text = c.Param("id");
  std::uint64_t id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);
  return id;
}

// A failure to follow a change leaves the index behind, not the change undone: it is logged and
// the author's answer stands.
void logFailure(const http::Ctx& c, const errors::Result<>& r) {
  if (!r) basekit::logger::Error(c.Context(), "search index: " + r.error().Message());
}

}  // namespace

http::Handler FollowArticle(sitesearch::Service& search) {
  return [&search](http::Ctx& c) -> errors::Result<> {
    auto r = c.Next();
    if (c.Method() == "POST") {
      const std::uint64_t ids[] = {idParam(c)};
      logFailure(c, search.ArticlesChanged(c.Context(), ids));
    }
    return r;
  };
}

http::Handler FollowAddedArticle(sitesearch::Service& search,
                                 const repositories::ArticleRepository& articles) {
  return [&search, &articles](http::Ctx& c) -> errors::Result<> {
    auto r = c.Next();
    if (c.Method() != "POST") return r;
    auto form = c.FormData();
    if (!form) return r;
    std::string lang((*form)->Value("language"));
    if (lang.empty()) lang = i18n::DefaultLanguage();
    // The route carries no id, so the article is looked up after the handler has stored it. If the
    // lookup fails, nothing is indexed or logged.
    auto added =
        articles.GetByURL(c.Context(), std::string((*form)->Value("url")), i18n::LanguageID(lang));
    if (added) {
      const std::uint64_t ids[] = {added->ID};
      logFailure(c, search.ArticlesChanged(c.Context(), ids));
    }
    return r;
  };
}

http::Handler FollowTag(sitesearch::Service& search) {
  return [&search](http::Ctx& c) -> errors::Result<> {
    auto r = c.Next();
    if (c.Method() == "POST") logFailure(c, search.TagChanged(c.Context(), idParam(c)));
    return r;
  };
}

}  // namespace server
