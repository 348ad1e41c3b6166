#include "internal/services/handler/admin/notice.h"

#include <chrono>
#include <string>

#include "internal/services/i18n/i18n.h"

namespace admin {

namespace {

constexpr std::string_view kLocal = "admin.notice";
// Set by the middleware when the notice cookie must be Secure.
constexpr std::string_view kSecureLocal = "admin.notice.secure";

struct Entry {
  Notice notice;
  std::string_view code;  // the cookie's value
  std::string_view key;   // the translation
};

constexpr Entry kEntries[] = {
    {Notice::kSaved, "saved", "admin_notice_saved"},
    {Notice::kDeleted, "deleted", "admin_notice_deleted"},
    {Notice::kPasswordChanged, "password", "admin_notice_password"},
    {Notice::kUploaded, "uploaded", "admin_notice_uploaded"},
};

const Entry& EntryOf(Notice n) {
  for (const auto& e : kEntries) {
    if (e.notice == n) return e;
  }
  return kEntries[0];
}

http::Cookie NoticeCookie(const http::Ctx& c, std::string value, std::chrono::seconds maxAge) {
  http::Cookie cookie{.name = std::string(kNoticeCookie), .value = std::move(value)};
  cookie.path = "/admin";
  cookie.max_age = maxAge;
  cookie.http_only = true;
  const auto* secure = c.Local<bool>(kSecureLocal);
  cookie.secure = secure != nullptr && *secure;
  return cookie;
}

}  // namespace

errors::Result<> RedirectWithNotice(http::Ctx& c, std::string_view location, Notice notice) {
  // Long enough for the redirect to be followed, short enough not to greet a later visit.
  if (auto r =
          c.SetCookie(NoticeCookie(c, std::string(EntryOf(notice).code), std::chrono::seconds(60)));
      !r) {
    return r;
  }
  return c.Redirect(location);
}

void ShowNotice(http::Ctx& c, Notice notice) {
  c.SetLocal(kLocal, i18n::T(i18n::LanguageFromContext(c), EntryOf(notice).key));
}

errors::Result<> Render(http::Ctx& c, std::string_view name, value::Map data) {
  if (const auto* notice = c.Local<std::string>(kLocal)) data["notice"] = *notice;
  return c.Render(name, data, "admin/_layout");
}

http::Handler NoticeMiddleware(bool secure) {
  return [secure](http::Ctx& c) -> errors::Result<> {
    c.SetLocal(kSecureLocal, secure);
    const std::string code(c.Cookies(kNoticeCookie));
    for (const auto& e : kEntries) {
      if (e.code == code) ShowNotice(c, e.notice);
    }
    auto r = c.Next();
    const bool redirect = c.StatusCode() >= 300 && c.StatusCode() < 400;
    if (!code.empty() && !redirect) {
      // The notice has had its page; a cookie set by this answer (none but on a redirect) wins.
      (void)c.SetCookie(NoticeCookie(c, "", std::chrono::seconds(0)));
    }
    return r;
  };
}

}  // namespace admin
