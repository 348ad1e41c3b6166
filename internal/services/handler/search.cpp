/*
 * Answers a search page request: the handler turns the query string into a call to the search
 * service, and the outcome into values for the "search" template. A blank query shows the bare
 * form, a known error picks a state and an HTTP status, and a success adds the hits and the
 * numbers of the neighbouring pages.
 */
#include <charconv>

#include "internal/dto/dto.h"
#include "internal/helpers/datetime/datetime.h"
#include "internal/helpers/errors/errors.h"
#include "internal/mapper/mapper.h"
#include "internal/services/handler/handler.h"
#include "internal/services/i18n/i18n.h"
#include "platform/html/html.h"

namespace handler {

namespace {

constexpr std::string_view kLayout = "_layout";
// Seconds a client is asked to wait while the index is built.
constexpr std::string_view kRetryAfter = "5";

// Marked text as markup: each piece escaped, the asked words in <mark>. One string rather than
// a map a piece for the template to walk: a results page holds hundreds of pieces.
value::Html marks(const search::Marked& marked) {
  value::Html out;
  for (const search::Piece& p : marked) {
    if (p.marked) out.text += "<mark>";
    // Escape the piece alone, with the tags added around it: escaping the joined string would turn
    // the tags into visible text.
    out.text += html::EscapeText(p.text);
    if (p.marked) out.text += "</mark>";
  }
  return out;
}

value::Value hits(const std::string& lang, const sitesearch::Page& page) {
  value::List list;
  list.reserve(page.hits.size());
  for (const sitesearch::Hit& h : page.hits) {
    list.push_back(value::Map{
        {"URL", h.url},
        {"Title", marks(h.title)},
        {"Snippet", marks(h.snippet)},
        {"PublishTime", datetime::FormatDateStr(lang, h.publishTime)},
        {"Tags", dto::ToValue(mapper::ToTagsList(h.tags))},
    });
  }
  return value::Value(std::move(list));
}

// The page number asked for: a positive decimal, else the first page.
std::size_t pageNumber(std::string_view text) {
  std::size_t n = 0;
  // For an unsigned type from_chars accepts no sign, skips no blanks and reports overflow, so
  // "-1", "+2" and "" give page 1. "3x" parses as 3 but stops before the end, so it gives 1 too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 1;
}

// Also true for an empty string, which has no character to find.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

searchPage::searchPage(std::shared_ptr<const SearchService> search)
    : searchService(std::move(search)) {}

http::Handler searchPage::handler() const {
  // The closure copies the page object, so it does not depend on the searchPage it was made from,
  // which may be a temporary.
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string query = c.Query("q");
    const search::Limits& limits = self.searchService->Limits();
    // The state starts as "form"; the branches below must overwrite it, hence insert_or_assign.
    value::Map data{
        {"lang", lang},
        {"headTitle", i18n::T(lang, "head_title")},
        {"headName", lang == "en" ? "Search" : "Поиск"},
        {"robots", "noindex"},
        {"query", query},
        {"maxLength", static_cast<std::int64_t>(limits.maxQueryChars)},
        {"state", "form"},
    };
    // Set before the first return, so it covers the form, the error states and the results.
    c.SetHeader("X-Robots-Tag", "noindex");
    if (blank(query)) return c.Render("search", data, kLayout);

    const std::size_t page = pageNumber(c.Query("page"));
    auto found = self.searchService->Search(lang, query, page);
    if (!found) {
      const errors::Error& err = found.error();
      // These three errors are explained on the search page itself; any other goes to
      // LoggedFailure.
      if (errors::Is(err, sitesearch::ErrNotReady)) {
        data.insert_or_assign("state", "notReady");
        c.SetHeader("Retry-After", kRetryAfter);
        c.Status(503);
      } else if (errors::Is(err, search::ErrQueryTooLong)) {
        data.insert_or_assign("state", "tooLong");
        c.Status(400);
      } else if (errors::Is(err, search::ErrTooManyWords)) {
        data.insert_or_assign("state", "tooManyWords");
        data.insert_or_assign("maxWords", static_cast<std::int64_t>(limits.maxWords));
        c.Status(400);
      } else {
        return helpers::LoggedFailure(c, err);
      }
      return c.Render("search", data, kLayout);
    }
    const sitesearch::Page& p = **found;
    // Judged by the hits of this page, not by total.
    data.insert_or_assign("state", p.hits.empty() ? "empty" : "results");
    data.insert_or_assign("total", static_cast<std::int64_t>(p.total));
    data.insert_or_assign("results", hits(lang, p));
    // 0 stands for no such page: page 1 with more to come gives 0 and 2, a last page 3 gives 2 and
    // 0.
    data.insert_or_assign("prevPage", static_cast<std::int64_t>(page > 1 ? page - 1 : 0));
    data.insert_or_assign("nextPage", static_cast<std::int64_t>(p.more ? page + 1 : 0));
    return c.Render("search", data, kLayout);
  };
}

searchPage NewSearchPageHandler(std::shared_ptr<const SearchService> searchService) {
  return searchPage(std::move(searchService));
}

}  // namespace handler
