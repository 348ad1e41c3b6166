// The public face of the blog that absolute links and credits need: its base URL and its author.
//
// The base URL is SITE_URL when set; else http://localhost and the port the server listens on,
// known once it has bound (APP_PORT 0 lets the system pick it). It never comes from a request:
// pages are cached and shared, so a client-chosen Host must not end up in them.
//
//   site::Site s(cfg.SiteURL(), cfg.AppPort(), cfg.SiteAuthor(), cfg.SiteContact());
//   s.Bound(port);                       // after the server has bound
//   s.URL("/article/x");                 // "https://blog.example/article/x"
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace site {

class Site {
 public:
  // base: a normalised origin ("https://blog.example") or empty; contact: a link (mailto: or
  // http(s)) or empty.
  Site(std::string base, std::uint16_t port, std::string author = {}, std::string contact = {});

  // Whether the base URL was configured rather than made up from the port.
  [[nodiscard]] bool Configured() const { return !base_.empty(); }
  // Records the port the server listens on, for the made-up base URL. Called by the entry point
  // once the server has bound, while the rest of the site stays as built.
  void Bound(std::uint16_t port) const { port_.store(port, std::memory_order_relaxed); }

  [[nodiscard]] std::string BaseURL() const;
  // The base URL followed by path, which begins with "/".
  [[nodiscard]] std::string URL(std::string_view path) const;
  // A link as given when it is absolute (http, https), else the base URL followed by it; empty
  // for a link of any other scheme (javascript:, data:) and for an empty link.
  [[nodiscard]] std::string Absolute(std::string_view link) const;

  [[nodiscard]] const std::string& Author() const { return author_; }
  [[nodiscard]] const std::string& Contact() const { return contact_; }

 private:
  std::string base_;
  mutable std::atomic<std::uint16_t> port_;
  std::string author_;
  std::string contact_;
};

}  // namespace site
