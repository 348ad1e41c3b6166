// The request context handed to every handler: the request as received, the response being
// built, path parameters, locals, the request's ctx::Context, and Next() to run the next matching
// entry of the application.
//
// A Ctx belongs to one connection and is reused for its next request; handlers must not keep
// references into it after they return.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"
#include "platform/http/cookie.h"
#include "platform/http/form.h"
#include "platform/http/status.h"
#include "platform/value/value.h"

namespace http {

class Ctx;
using Handler = std::function<errors::Result<>(Ctx&)>;

namespace detail {
struct Table;
struct Access;
}  // namespace detail

struct HeaderField {
  std::string name;
  std::string value;
};

class Ctx {
 public:
  Ctx();
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- request ----

  // The method as sent ("GET", "HEAD", ...); a HEAD answered by a GET route stays "HEAD".
  [[nodiscard]] std::string_view Method() const { return method_; }
  // The path as received, without the query and not percent-decoded.
  [[nodiscard]] std::string_view Path() const { return path_; }
  // The request target as received (path and query).
  [[nodiscard]] std::string_view OriginalURL() const { return target_; }
  // The raw query string, without "?".
  [[nodiscard]] std::string_view QueryString() const { return query_; }
  // A request header by name (letter case ignored), "" when absent. A repeated header reads as
  // one, its values joined with ", " ("; " for Cookie).
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  [[nodiscard]] const std::vector<HeaderField>& Headers() const { return req_headers_; }
  // The decoded value of a query parameter, "" when absent.
  [[nodiscard]] std::string Query(std::string_view key) const;
  // A path parameter of the matched route (percent-decoded), "" when absent.
  [[nodiscard]] std::string_view Param(std::string_view name) const;
  // The pattern of the route that runs, as registered with its group's prefix
  // ("/:lang<regex(^en$)>/article/:article"); "" while no route has run (a static file, a
  // request no route matches). Bounded by the routes, never the path: fit for metric labels.
  [[nodiscard]] std::string_view RoutePattern() const { return route_pattern_; }
  // A request cookie's value, "" when absent.
  [[nodiscard]] std::string_view Cookies(std::string_view name) const;
  [[nodiscard]] std::string_view Body() const { return req_body_; }
  // The remote address of the connection ("127.0.0.1").
  [[nodiscard]] std::string_view IP() const { return ip_; }
  // The client's address, for limits and logs: IP(), or, when that peer is one of the settings'
  // trusted proxies, the right-most address of X-Forwarded-For that is not itself trusted. A walk
  // from the right that meets no such address (every entry trusted, or one that is no address)
  // stops at the last trusted address it passed, or at IP(). X-Forwarded-For from any other peer
  // is ignored, so a client cannot choose the address it is counted under.
  [[nodiscard]] std::string_view ClientIP() const;

  // The body decoded as a form (see form.h); parsed once and kept for the request.
  errors::Result<const Form*> FormData();
  // Decodes the body into record by its FormFields() table (see form.h).
  template <class T>
  errors::Result<> BindForm(T& record) {
    auto form = FormData();
    if (!form) return std::unexpected(form.error());
    return Bind(**form, record);
  }

  // ---- response ----

  Ctx& Status(int code) {
    status_ = code;
    return *this;
  }
  [[nodiscard]] int StatusCode() const { return status_; }
  // Replaces every response header of that name.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds value to a comma-separated response header unless it is already listed (for Vary).
  void AppendHeader(std::string_view name, std::string_view value);
  // Adds one more header line, keeping earlier ones of that name.
  void AddHeader(std::string_view name, std::string_view value);
  void DeleteHeader(std::string_view name);
  // A response header by name, "" when absent.
  [[nodiscard]] std::string_view ResponseHeader(std::string_view name) const;
  [[nodiscard]] const std::vector<HeaderField>& ResponseHeaders() const { return res_headers_; }
  // Sets Content-Type.
  void Type(std::string_view content_type) { SetHeader("Content-Type", content_type); }

  // Sets the body; SendString also sets "text/plain; charset=utf-8" unless a type is set.
  void SendString(std::string_view text);
  void Send(std::string body);
  // The response body, to write into directly.
  std::string& ResponseBody() { return res_body_; }
  // The body as it stands (empty while a large static file is to be sent).
  [[nodiscard]] std::string_view ResponseBodyView() const;

  // Answers with Location set to location; a location holding CR, LF or NUL is refused.
  errors::Result<> Redirect(std::string_view location, int status = 302);
  // Adds a Set-Cookie header; see cookie.h for defaults and what is refused.
  errors::Result<> SetCookie(const Cookie& cookie);
  // Renders template name inside layout (empty: none) through the application's views into the
  // body, with content type "text/html; charset=utf-8". On error the body is left empty.
  errors::Result<> Render(std::string_view name, const value::Map& data,
                          std::string_view layout = "");

  // Status 200, no headers, empty body.
  void ResetResponse();

  // ---- chain ----

  // Runs the next matching entry (the next handler of this route, then later middleware and
  // routes). When none is left the result is the 404 status error, or 405 when the path is
  // routed for other methods only.
  errors::Result<> Next();

  // ---- locals and context ----

  template <class T>
  void SetLocal(std::string_view key, T value) {
    for (auto& [k, v] : locals_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    locals_.emplace_back(std::string(key), std::any(std::move(value)));
  }
  // The local stored under key if it has type T, else nullptr.
  template <class T>
  [[nodiscard]] const T* Local(std::string_view key) const {
    for (const auto& [k, v] : locals_) {
      if (k == key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  [[nodiscard]] const ctx::Context& Context() const { return context_; }
  void SetContext(ctx::Context c) { context_ = std::move(c); }

  // The application name of the settings.
  [[nodiscard]] std::string_view AppName() const;

 private:
  friend struct detail::Access;
  void DropSharedBody();

  // request
  std::string method_;
  std::string target_;
  std::string_view path_;
  std::string_view query_;
  std::vector<HeaderField> req_headers_;
  std::string req_body_;
  std::string ip_;
  std::vector<std::string_view> segments_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::optional<Form> form_;

  // response
  int status_ = 200;
  std::vector<HeaderField> res_headers_;
  std::string res_body_;
  std::shared_ptr<const void> shared_owner_;  // keeps shared_body_ alive
  std::string_view shared_body_;              // body shared with a cache, used when set
  int file_fd_ = -1;                          // or a file sent as the body, kept open by the owner
  std::uint64_t file_size_ = 0;

  std::vector<std::pair<std::string, std::any>> locals_;
  ctx::Context context_;

  // chain
  const detail::Table* table_ = nullptr;
  std::size_t entry_ = 0;         // index + 1 of the running entry, 0 before the first
  std::size_t handler_ = 0;       // index of the running handler in that entry
  std::uint16_t method_bit_ = 0;  // the Method bit of method_, 0 for another method
  bool route_matched_ = false;
  std::string_view route_pattern_;
};

}  // namespace http
