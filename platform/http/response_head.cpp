/*
 * Builds response heads as text. SerializeHead rewrites the caller's string with the status line,
 * the response's own headers that pass its filter and the ones decided here, ending with the blank
 * line; PlainResponse makes a whole closing answer from a status alone. The formatted date is kept
 * per thread, so it needs no lock.
 */
#include "platform/http/response_head.h"

#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/ascii/ascii.h"
#include "platform/http/status.h"
#include "platform/strfmt/strfmt.h"

namespace http::detail {

namespace {

thread_local std::time_t t_date_sec = 0;
thread_local char t_date[32];

// The Date header's value, formatted once a second per thread.
std::string_view DateNow() {
  const std::time_t now = std::time(nullptr);
  if (now != t_date_sec) {
    t_date_sec = now;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // In the C locale the value takes 29 characters, which with the NUL fits the 32 bytes.
    std::strftime(t_date, sizeof t_date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  // The view is into the thread's buffer and changes with a later call, so it has to be copied at
  // once.
  return t_date;
}

}  // namespace

void SerializeHead(const Ctx& c, std::size_t body_size, bool keep_alive, int version,
                   std::string& out) {
  out.clear();
  const int status = c.StatusCode();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  strfmt::AppendNumber(out, status);
  out += ' ';
  const std::string_view reason = StatusText(status);
  out += reason.empty() ? std::string_view("Unknown") : reason;
  out += "\r\n";
  for (const auto& h : c.ResponseHeaders()) {
    // A second Content-Length or a stray Transfer-Encoding could make the client misjudge where
    // the body ends.
    if (ascii::EqualFold(h.name, "Content-Length") || ascii::EqualFold(h.name, "Connection") ||
        ascii::EqualFold(h.name, "Transfer-Encoding") || ascii::EqualFold(h.name, "Date")) {
      continue;
    }
    if (h.name.empty() || ascii::HasLineBreakOrNul(h.name) || ascii::HasLineBreakOrNul(h.value)) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // An empty 200 still gets "Content-Length: 0"; without it a client on a kept connection could
  // not tell that the body is over.
  if (status >= 200 && status != 204 && status != 304) {
    out += "Content-Length: ";
    strfmt::AppendNumber(out, body_size);
    out += "\r\n";
  }
  out += "Date: ";
  out += DateNow();
  out += "\r\n";
  // A kept connection needs the header only for 1.0, since 1.1 stays open by default.
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

std::string PlainResponse(int status) {
  const std::string_view reason = StatusText(status);
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff";
  out += "\r\nContent-Length: ";
  out += std::to_string(reason.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += reason;
  return out;
}

}  // namespace http::detail
