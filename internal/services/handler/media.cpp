#include <string>

#include "basekit/db/scan.h"
#include "internal/helpers/errors/errors.h"
#include "internal/services/handler/handler.h"
#include "platform/http/status.h"

namespace handler {

namespace {

// Whether an If-None-Match value names etag (a list, "*", weak or strong).
bool Matches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

http::Handler MediaHandler(std::shared_ptr<const MediaRepository> media) {
  return [media = std::move(media)](http::Ctx& c) -> errors::Result<> {
    const std::string name(c.Param("name"));
    const std::string_view ifNoneMatch = c.Header("If-None-Match");
    // A browser that has the image asks with its tag: the bytes need not be read.
    auto found = ifNoneMatch.empty() ? media->GetByName(c.Context(), name)
                                     : media->GetInfoByName(c.Context(), name);
    if (!found) {
      if (errors::Is(found.error(), basekit::db::ErrNoRows)) {
        return std::unexpected(http::NewError(404));
      }
      return helpers::LoggedFailure(c, found.error());
    }
    const std::string etag = "\"" + found->SHA256 + "\"";
    c.SetHeader("ETag", etag);
    // The name is made from the bytes, so what it names never changes.
    c.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
    c.SetHeader("X-Content-Type-Options", "nosniff");
    if (!ifNoneMatch.empty()) {
      if (Matches(ifNoneMatch, etag)) {
        c.Status(304);
        return {};
      }
      found = media->GetByName(c.Context(), name);
      if (!found) return helpers::LoggedFailure(c, found.error());
    }
    c.Type(found->ContentType);
    c.Send(std::move(found->Data));
    return {};
  };
}

}  // namespace handler
