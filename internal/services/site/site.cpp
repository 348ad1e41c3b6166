/*
 * Builds absolute links from the configured base or, without one, from localhost and the current
 * port, which is read anew on each call so that links follow a later Bound.
 */
#include "internal/services/site/site.h"

#include "platform/ascii/ascii.h"

namespace site {

Site::Site(std::string base, std::uint16_t port, std::string author, std::string contact)
    : base_(std::move(base)),
      port_(port),
      author_(std::move(author)),
      contact_(std::move(contact)) {}

std::string Site::BaseURL() const {
  if (!base_.empty()) return base_;
  return "http://localhost:" + std::to_string(port_.load(std::memory_order_relaxed));
}

std::string Site::URL(std::string_view path) const {
  std::string out = BaseURL();
  out.append(path);
  return out;
}

std::string Site::Absolute(std::string_view link) const {
  // A scheme is letters, digits, "+", "-" or "." before the first ":" that comes before any
  // "/", "?" or "#".
  const std::size_t colon = link.find(':');
  // With no "/", "?" or "#" the second search gives npos, which is above any colon, so "data:x"
  // has a scheme; in "/img/a:b.png" the slash comes first, so it has none.
  if (colon != std::string_view::npos && colon < link.find_first_of("/?#")) {
    const std::string_view scheme = link.substr(0, colon);
    return ascii::EqualFold(scheme, "http") || ascii::EqualFold(scheme, "https") ? std::string(link)
                                                                                 : std::string();
  }
  if (link.starts_with("//")) {
    const std::string base = BaseURL();
    return base.substr(0, base.find(':') + 1) + std::string(link);
  }
  if (link.empty()) return {};
  if (!link.starts_with('/')) return URL("/" + std::string(link));
  return URL(link);
}

}  // namespace site
