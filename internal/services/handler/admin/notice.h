// The notice an admin page shows once after a successful change ("Сохранено", ...).
//
// A change ends in a redirect, so the notice rides to the next page on a short-lived cookie and
// the redirect's Location stays exactly as it is. NoticeMiddleware, on the "/admin" group, reads
// the cookie into the request and drops it once a page has been shown with it; a redirect passes
// it on. Every admin page renders through Render, which hands the notice to "admin/_layout".
// Behind the middleware of a site served over https the cookie goes out with Secure.
#pragma once

#include <string_view>

#include "platform/http/ctx.h"
#include "platform/value/value.h"

namespace admin {

enum class Notice { kSaved, kDeleted, kPasswordChanged, kUploaded };

// The cookie that carries a notice to the next page.
inline constexpr std::string_view kNoticeCookie = "qb_notice";

// Redirects to location with notice for the page it leads to.
errors::Result<> RedirectWithNotice(http::Ctx& c, std::string_view location, Notice notice);

// Shows notice on the page this request renders.
void ShowNotice(http::Ctx& c, Notice notice);

// Renders the admin page name in "admin/_layout", with the request's notice under "notice".
errors::Result<> Render(http::Ctx& c, std::string_view name, value::Map data);

// Reads the notice cookie into the request; clears it when the answer is not a redirect. With
// secure, the cookies it and RedirectWithNotice set are Secure.
http::Handler NoticeMiddleware(bool secure);

}  // namespace admin
