#include "internal/services/handler/page.h"

#include <chrono>
#include <vector>

#include "platform/http/document.h"

namespace handler {

namespace {

// Pages may change with every fill of their data: browsers ask again each time, and a 304
// answers when nothing changed.
constexpr std::string_view kCacheControl = "no-cache";

struct Rendered {
  // Weak, so that kept bytes never keep old page data alive.
  std::vector<std::weak_ptr<const void>> sources;
  std::shared_ptr<const http::Document> document;

  // Whether the bytes were drawn from these very values. Owner comparison is exact even when a
  // freed value's address has been reused: a weak_ptr keeps its control block alive.
  [[nodiscard]] bool DrawnFrom(std::initializer_list<std::shared_ptr<const void>> now) const {
    if (now.size() != sources.size()) return false;
    std::size_t i = 0;
    for (const auto& p : now) {
      const auto& w = sources[i++];
      if (p == nullptr || w.owner_before(p) || p.owner_before(w)) return false;
    }
    return true;
  }
};

}  // namespace

PageServer::PageServer(std::shared_ptr<const CacheService> cache, Options options)
    : cache_(std::move(cache)), options_(options) {}

std::string PageServer::BytesKey(std::string_view key) {
  std::string out = "page:";
  out.append(key);
  return out;
}

errors::Result<> PageServer::Serve(http::Ctx& c, std::string_view key,
                                   std::initializer_list<std::shared_ptr<const void>> sources,
                                   const Render& render) const {
  const http::ServeOptions serve{.compress = options_.compress, .cache_control = kCacheControl};
  const std::string bytesKey = BytesKey(key);
  if (CacheService::Entry e = cache_->Get(bytesKey); e.found) {
    if (const auto* kept = std::any_cast<std::shared_ptr<const Rendered>>(&e.value);
        kept != nullptr && (*kept)->DrawnFrom(sources)) {
      return http::Serve(c, (*kept)->document, serve);
    }
  }
  if (auto r = render(c); !r) return r;
  auto rendered = std::make_shared<Rendered>();
  for (const auto& p : sources) rendered->sources.emplace_back(p);
  rendered->document = std::make_shared<const http::Document>(
      std::string(c.ResponseHeader("Content-Type")), std::move(c.ResponseBody()),
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  c.ResponseBody().clear();
  const std::shared_ptr<const Rendered> kept = std::move(rendered);
  cache_->Set(bytesKey, kept, std::nullopt);
  return http::Serve(c, kept->document, serve);
}

}  // namespace handler
