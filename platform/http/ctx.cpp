/*
 * Implements request lookups, response building and the per-request reset of Ctx. detail::Access
 * fills the request side and clears it between requests; handlers then read headers, query,
 * cookies and form, and write status, headers and body. The body lives either in res_body_ or in a
 * shared buffer or file, and the methods that replace it drop the shared one first. The views
 * handed out point into the context's own strings, so they last only until those change or
 * Access::Reset runs.
 */
#include "platform/http/ctx.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii/ascii.h"
#include "platform/http/settings.h"
#include "platform/http/status.h"
#include "platform/http/table.h"

namespace http {

Ctx::Ctx() = default;
Ctx::~Ctx() = default;

std::string_view Ctx::Header(std::string_view name) const {
  // The first match is enough, because Access::AddRequestHeader folds repeated fields into one
  // entry.
  for (const auto& h : req_headers_) {
    if (ascii::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string Ctx::Query(std::string_view key) const {
  std::string_view q = query_;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    // Cuts the pair off before any test, so the continue below always makes progress. Without a
    // further "&" the rest becomes empty and the loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    // Keys are compared after decoding, so "%71=1" answers for "q". The first match wins, and a
    // key without "=" gives the same empty string as an absent one.
    if (QueryUnescape(k) != key) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

std::string_view Ctx::ClientIP() const {
  if (table_ == nullptr) return ip_;
  const netaddr::Set& proxies = table_->settings.trusted_proxies;
  // The header counts only when the direct peer is a trusted proxy, since other peers can write
  // anything into it.
  if (proxies.Empty() || !proxies.Contains(ip_)) return ip_;
  std::string_view rest = Header("X-Forwarded-For");
  std::string_view client = ip_;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view entry =
        ascii::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const auto address = netaddr::ParseAddress(entry);
    if (!address) break;
    // Assigned before the trust test, so the first untrusted address becomes the result, and the
    // last trusted one stands if the list runs out.
    client = entry;
    if (!proxies.Contains(*address)) break;
  }
  return client;
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Ctx::Cookies(std::string_view name) const {
  for (const auto& h : req_headers_) {
    if (!ascii::EqualFold(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = ascii::TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      // Cookie names are compared with letter case, unlike the header name above. A piece without
      // "=" is skipped.
      if (eq == std::string_view::npos || ascii::TrimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view v = ascii::TrimBlanks(pair.substr(eq + 1));
      // The size test keeps a lone quote, which is both front and back, from being taken for a
      // quoted pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// Only a successful parse is kept, so a call after a failure parses again. The returned pointer
// refers to form_ and is valid until Access::Reset.
errors::Result<const Form*> Ctx::FormData() {
  if (!form_) {
    auto parsed = ParseForm(Header("Content-Type"), req_body_, table_->settings.form_limits);
    if (!parsed) return std::unexpected(parsed.error());
    form_ = std::move(*parsed);
  }
  return &*form_;
}

// Overwrites the first match in place, keeping its position and spelling, and erases later ones.
// Setting X to 9 on "X: 1, Y: 2, x: 3" leaves "X: 9, Y: 2".
void Ctx::SetHeader(std::string_view name, std::string_view value) {
  bool set = false;
  for (std::size_t i = 0; i < res_headers_.size();) {
    if (ascii::EqualFold(res_headers_[i].name, name)) {
      if (!set) {
        res_headers_[i].value.assign(value);
        set = true;
      } else {
        res_headers_.erase(res_headers_.begin() + static_cast<std::ptrdiff_t>(i));
        // The erase moved the next header to index i, so i must not advance or that header would
        // be skipped.
        continue;
      }
    }
    ++i;
  }
  if (!set) AddHeader(name, value);
}

// Only the first header of that name is searched and extended. Items match by exact letter case,
// so "origin" is added beside "Origin".
void Ctx::AppendHeader(std::string_view name, std::string_view value) {
  for (auto& h : res_headers_) {
    if (!ascii::EqualFold(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (ascii::TrimBlanks(rest.substr(0, comma)) == value) return;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // No separator goes in front of the first item when the header exists but is empty.
    if (!h.value.empty()) h.value += ", ";
    h.value += value;
    return;
  }
  AddHeader(name, value);
}

void Ctx::AddHeader(std::string_view name, std::string_view value) {
  res_headers_.push_back(HeaderField{std::string(name), std::string(value)});
}

void Ctx::DeleteHeader(std::string_view name) {
  std::erase_if(res_headers_, [&](const HeaderField& h) { return ascii::EqualFold(h.name, name); });
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& h : res_headers_) {
    if (ascii::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void Ctx::SendString(std::string_view text) {
  // Needed before the new text is set, because ResponseBodyView prefers the shared body for as
  // long as it has an owner.
  DropSharedBody();
  res_body_.assign(text);
  if (ResponseHeader("Content-Type").empty())
    SetHeader("Content-Type", "text/plain; charset=utf-8");
}

void Ctx::Send(std::string body) {
  DropSharedBody();
  res_body_ = std::move(body);
}

// Clears owner, view and file fields together, so none refers to a body that is gone. The
// descriptor is only forgotten here, not closed, as it belongs to the owner.
void Ctx::DropSharedBody() {
  shared_owner_.reset();
  shared_body_ = {};
  file_fd_ = -1;
  file_size_ = 0;
}

std::string_view Ctx::ResponseBodyView() const {
  return shared_owner_ ? shared_body_ : std::string_view(res_body_);
}

errors::Result<> Ctx::Redirect(std::string_view location, int status) {
  // Checked before anything is written, so a refused location leaves headers and status as they
  // were.
  if (ascii::HasLineBreakOrNul(location))
    return std::unexpected(errors::New("redirect: invalid location"));
  SetHeader("Location", location);
  status_ = status;
  return {};
}

errors::Result<> Ctx::SetCookie(const Cookie& cookie) {
  auto header = FormatSetCookie(cookie);
  if (!header) return std::unexpected(header.error());
  // Each cookie needs a header line of its own; SetHeader would replace the cookies set earlier.
  AddHeader("Set-Cookie", *header);
  return {};
}

errors::Result<> Ctx::Render(std::string_view name, const value::Map& data,
                             std::string_view layout) {
  const auto& views = table_->settings.views;
  if (!views) return std::unexpected(errors::New("render: no views engine"));
  DropSharedBody();
  // The engine gets res_body_ itself to write into, so earlier text has to go first.
  res_body_.clear();
  auto r = views->Render(res_body_, name, data, layout);
  if (!r) {
    // Drops what the engine wrote before it failed, so that a half-built page is not sent.
    res_body_.clear();
    return r;
  }
  SetHeader("Content-Type", "text/html; charset=utf-8");
  return {};
}

void Ctx::ResetResponse() {
  status_ = 200;
  res_headers_.clear();
  res_body_.clear();
  DropSharedBody();
}

std::string_view Ctx::AppName() const { return table_->settings.app_name; }

namespace detail {

// Keeps one entry per name under its first spelling: "X-Repeated: 1" then "x-repeated: 2" is
// stored as "1, 2".
void Access::AddRequestHeader(Ctx& c, std::string_view name, std::string_view value) {
  for (auto& h : c.req_headers_) {
    if (!ascii::EqualFold(h.name, name)) continue;
    // Repeated fields are one list; cookies are joined the way a Cookie header lists them.
    h.value += ascii::EqualFold(name, "cookie") ? "; " : ", ";
    h.value += value;
    return;
  }
  c.req_headers_.push_back(HeaderField{std::string(name), std::string(value)});
}

// Prepares c for the next request on its connection. Views are emptied along with the strings, so
// none is left pointing at old text. ip_ is not touched, because it describes the connection. The
// table is stored as a bare pointer and must outlive its use by c.
void Access::Reset(Ctx& c, const Table* table) {
  c.method_.clear();
  c.target_.clear();
  c.path_ = {};
  c.query_ = {};
  c.req_headers_.clear();
  c.req_body_.clear();
  c.segments_.clear();
  c.params_.clear();
  c.form_.reset();
  c.ResetResponse();
  c.locals_.clear();
  c.context_ = ctx::Background();
  c.table_ = table;
  c.entry_ = 0;
  c.handler_ = 0;
  c.method_bit_ = 0;
  c.route_matched_ = false;
  c.route_pattern_ = {};
}

}  // namespace detail
}  // namespace http
