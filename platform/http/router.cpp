// GCC 12 reports a false maybe-uninitialized inside std::regex's std::function members when
// sanitizers are on; the warning lands in the library headers, so it is silenced for this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii/ascii.h"
#include "platform/fiber/blocking.h"
#include "platform/fiber/fiber.h"
#include "platform/http/app.h"
#include "platform/http/static_files.h"
#include "platform/http/status.h"
#include "platform/http/table.h"

namespace http {
namespace detail {

// The pieces are views into path, whose bytes must outlive them. One leading and one trailing
// slash are dropped, but empty pieces inside stay: "/a//b/" gives "a", "" and "b", while "/" gives
// none. Patterns and requests are both split here, which is why a trailing slash makes no
// difference to a match.
void SplitPath(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The comparison is exact, so "get" is unknown. Unknown methods give 0, which shares no bit with
// an entry and which Access::Run answers with 501.
std::uint16_t MethodBit(std::string_view m) {
  static constexpr std::pair<std::string_view, std::uint16_t> kMethods[] = {
      {"GET", kGet},         {"HEAD", kHead},     {"POST", kPost},
      {"PUT", kPut},         {"DELETE", kDelete}, {"CONNECT", kConnect},
      {"OPTIONS", kOptions}, {"TRACE", kTrace},   {"PATCH", kPatch},
  };
  for (const auto& [name, bit] : kMethods) {
    if (name == m) return bit;
  }
  return 0;
}

namespace {

// A 64-bit integer with one optional sign.
bool IsInt(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  // What follows the sign must begin with a digit, so "-", "+-6" and an empty segment fail here.
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The largest magnitude depends on the sign: 9223372036854775808 is accepted after a minus, and
  // one less otherwise. Larger values that still fit 64 unsigned bits are caught by this bound,
  // still larger ones by ec, and trailing text such as in "4x" by p.
  const std::uint64_t max = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  return ec == std::errc() && p == s.data() + s.size() && v <= max;
}

// Splits the pattern at slashes before looking at constraints, so a constraint cannot contain a
// slash. Bad constraints throw at registration, not on a request. With prefix_only each part
// becomes a literal, because PrefixMatches compares nothing but text.
std::vector<Segment> Compile(std::string_view pattern, bool prefix_only) {
  std::vector<std::string_view> parts;
  SplitPath(pattern, parts);
  std::vector<Segment> segs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    Segment s;
    // A star stands for the rest of the path only as the last part; elsewhere it is a literal.
    if (!prefix_only && part == "*" && i + 1 == parts.size()) {
      s.kind = Segment::kRest;
      s.text = "*";
    } else if (!prefix_only && !part.empty() && part.front() == ':') {
      std::string_view name = part.substr(1);
      const std::size_t lt = name.find('<');
      s.kind = Segment::kParam;
      if (lt != std::string_view::npos) {
        if (name.back() != '>') throw std::invalid_argument("route pattern: unclosed constraint");
        // For ":id<int>" name is "id<int>" and lt is 2, so this takes 3 characters from index 3,
        // "int", and the name is then cut to "id".
        const std::string_view constraint = name.substr(lt + 1, name.size() - lt - 2);
        name = name.substr(0, lt);
        if (constraint == "int") {
          s.kind = Segment::kInt;
        } else if (constraint.starts_with("regex(") && constraint.ends_with(")")) {
          s.kind = Segment::kRegex;
          // Drops the 6 characters of "regex(" and the closing parenthesis: "regex(^en$)" has 11
          // characters, which leaves the 4 of "^en$".
          s.re = std::make_shared<const std::regex>(
              std::string(constraint.substr(6, constraint.size() - 7)),
              std::regex::ECMAScript | std::regex::optimize);
        } else {
          throw std::invalid_argument("route pattern: unknown constraint " +
                                      std::string(constraint));
        }
      }
      s.text = std::string(name);
    } else {
      s.kind = Segment::kLiteral;
      s.text = ascii::ToLower(part);
    }
    segs.push_back(std::move(s));
  }
  return segs;
}

// Tests one segment as it was sent, before any percent-decoding.
bool SegmentMatches(const Segment& s, std::string_view seg) {
  switch (s.kind) {
    case Segment::kLiteral:
      return ascii::EqualFold(seg, s.text);
    case Segment::kParam:
      return !seg.empty();
    case Segment::kInt:
      return IsInt(seg);
    case Segment::kRegex:
      // A search, not a full match: "en" would also accept "then", so a pattern meant for the
      // whole segment needs its own anchors.
      return !seg.empty() && std::regex_search(seg.begin(), seg.end(), *s.re);
    case Segment::kRest:
      return true;
  }
  return false;
}

// Compares whole segments, so "/admin" covers "/admin/x" but not "/administrator". An empty prefix
// covers every path.
bool PrefixMatches(const Entry& e, const std::vector<std::string_view>& path) {
  if (path.size() < e.segments.size()) return false;
  for (std::size_t i = 0; i < e.segments.size(); ++i) {
    if (!ascii::EqualFold(path[i], e.segments[i].text)) return false;
  }
  return true;
}

bool RouteMatches(const Entry& e, const std::vector<std::string_view>& path) {
  const auto& segs = e.segments;
  const bool rest = !segs.empty() && segs.back().kind == Segment::kRest;
  const std::size_t fixed = rest ? segs.size() - 1 : segs.size();
  if (rest ? path.size() < fixed : path.size() != fixed) return false;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (!SegmentMatches(segs[i], path[i])) return false;
  }
  return true;
}

}  // namespace

}  // namespace detail

// ---- Router ----

Router::Router(std::shared_ptr<detail::Table> table, std::string prefix)
    : table_(std::move(table)), prefix_(std::move(prefix)) {}

Router Router::SubRouter(std::string_view prefix) const {
  // Both routers append to the same table, so their entries run in the order of registration,
  // whichever router added them. The prefixes are simply joined as text.
  return Router(table_, prefix_ + std::string(prefix));
}

Router& Router::Use(Handler handler) { return Use("", std::move(handler)); }

Router& Router::Use(std::string_view prefix, Handler handler) {
  detail::Entry e;
  e.kind = detail::Entry::kUse;
  e.methods = kAllMethods;
  e.segments = detail::Compile(prefix_ + std::string(prefix), true);
  e.handlers.push_back(std::move(handler));
  table_->entries.push_back(std::move(e));
  return *this;
}

Router& Router::Add(std::uint16_t methods, std::string_view pattern,
                    std::vector<Handler> handlers) {
  // Ctx::Next calls handlers[0] of a matched entry without checking, so an entry must have at
  // least one.
  if (handlers.empty()) throw std::invalid_argument("route without handlers");
  detail::Entry e;
  e.kind = detail::Entry::kRoute;
  e.methods = methods;
  e.pattern = prefix_ + std::string(pattern);
  // May throw; the table is touched only afterwards, so a bad pattern leaves it unchanged.
  e.segments = detail::Compile(e.pattern, false);
  e.handlers = std::move(handlers);
  table_->entries.push_back(std::move(e));
  return *this;
}

Router& Router::Static(std::string_view prefix, std::string dir, StaticOptions options) {
  detail::Entry e;
  e.kind = detail::Entry::kStatic;
  e.methods = kGet | kHead;
  e.segments = detail::Compile(prefix_ + std::string(prefix), true);
  auto files =
      std::make_shared<detail::StaticFiles>(std::move(dir), std::move(options), e.segments.size());
  // The handler shares ownership of files, which keeps them alive after this method returns.
  e.handlers.push_back([files](Ctx& c) { return files->Serve(c); });
  table_->entries.push_back(std::move(e));
  return *this;
}

// ---- the chain ----

errors::Result<> Ctx::Next() {
  // entry_ is one past the index of the entry now running, 0 before the first, and handler_ is the
  // position within it. A call first moves on inside that entry, then searches the later ones.
  // With a middleware and a two-handler route, the calls leave entry_ and handler_ at 1 and 0, 2
  // and 0, then 2 and 1. Each call returns once everything behind it has finished, so a handler
  // can still act on the response afterwards.
  const auto& entries = table_->entries;
  // Once the chain has run out, entry_ is size + 1; this bound then keeps a further call from
  // indexing past the end.
  if (entry_ > 0 && entry_ <= entries.size()) {
    const detail::Entry& e = entries[entry_ - 1];
    if (handler_ + 1 < e.handlers.size()) {
      ++handler_;
      return e.handlers[handler_](*this);
    }
  }
  for (std::size_t i = entry_; i < entries.size(); ++i) {
    const detail::Entry& e = entries[i];
    if ((e.methods & method_bit_) == 0) continue;
    if (e.kind == detail::Entry::kRoute) {
      if (!detail::RouteMatches(e, segments_)) continue;
      // Parameters of the route that runs now.
      params_.clear();
      for (std::size_t s = 0; s < e.segments.size(); ++s) {
        const auto& seg = e.segments[s];
        if (seg.kind == detail::Segment::kLiteral) continue;
        std::string_view raw;
        if (seg.kind == detail::Segment::kRest) {
          if (s < segments_.size()) {
            // Runs from the segment's first byte to the end of the path, which works because the
            // segments are views into path_. "/files/css/site.css" gives "css/site.css", inner
            // slashes included.
            raw = std::string_view(segments_[s].data(),
                                   path_.data() + path_.size() - segments_[s].data());
          }
        } else {
          raw = segments_[s];
        }
        // Decoded only after splitting, so an encoded slash stays inside its parameter.
        params_.emplace_back(seg.text, detail::PathUnescape(raw));
      }
      // Stays set when the route's handler calls Next, so running off the end after a route gives
      // 404, not 405.
      route_matched_ = true;
      route_pattern_ = e.pattern;
    } else if (!detail::PrefixMatches(e, segments_)) {
      continue;
    }
    // The position must be stored before the call, since the handler may call Next itself.
    entry_ = i + 1;
    handler_ = 0;
    return e.handlers[0](*this);
  }
  entry_ = entries.size() + 1;
  if (!route_matched_) {
    // No route ran, so one that fits the path now was skipped for its method alone: 405.
    // Middleware and static entries do not count.
    for (const auto& e : entries) {
      if (e.kind == detail::Entry::kRoute && detail::RouteMatches(e, segments_)) {
        return std::unexpected(NewError(405));
      }
    }
  }
  return std::unexpected(NewError(404));
}

errors::Result<> DefaultErrorHandler(Ctx& c, const errors::Error& err) {
  const int code = StatusOf(err);
  c.Status(code);
  // A type left by the failed handler would not fit the plain text sent next.
  c.DeleteHeader("Content-Type");
  const std::string_view reason = StatusText(code);
  // Only the reason of the status is sent, not the error's own text. A code without a reason keeps
  // its number but borrows the text of 500.
  c.SendString(reason.empty() ? StatusText(500) : reason);
  return {};
}

namespace detail {

// Has to come before Run, which relies on the path, query, segments and method bit set here. The
// path and its segments are views into the target, so the target must stay unchanged while they
// are in use.
void Access::Prepare(Ctx& c) {
  const std::string_view target = c.target_;
  std::string_view path = target;
  // absolute-form: keep only the path
  if (!path.empty() && path.front() != '/' && path != "*") {
    const std::size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      const std::size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  const std::size_t q = path.find('?');
  if (q != std::string_view::npos) {
    c.query_ = path.substr(q + 1);
    path = path.substr(0, q);
  } else {
    c.query_ = {};
  }
  c.path_ = path;
  SplitPath(path, c.segments_);
  c.method_bit_ = MethodBit(c.method_);
}

namespace {

// The non-empty items of list between separators.
std::size_t CountItems(std::string_view list, char separator) {
  // Blank items are skipped, so "a=1&&b=2&" counts as 2.
  std::size_t n = 0;
  while (!list.empty()) {
    const std::size_t end = list.find(separator);
    if (!ascii::TrimBlanks(list.substr(0, end)).empty()) ++n;
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return n;
}

// The 422 status error when the query or the cookies hold more items than settings allow.
errors::Result<> CheckCaps(const Ctx& c, const Settings& settings) {
  // Exactly the limit is still accepted. The check comes before the chain, so no handler sees a
  // request over it.
  if (CountItems(c.QueryString(), '&') > settings.max_query_params) {
    return std::unexpected(NewError(
        422, "http: more than " + std::to_string(settings.max_query_params) + " query parameters"));
  }
  if (CountItems(c.Header("Cookie"), ';') > settings.max_cookies) {
    return std::unexpected(
        NewError(422, "http: more than " + std::to_string(settings.max_cookies) + " cookies"));
  }
  return {};
}

}  // namespace

void Access::Run(Ctx& c) {
  const Settings& settings = c.table_->settings;
  errors::Result<> r = CheckCaps(c, settings);
  if (!r) {
    if (settings.on_refused) settings.on_refused(c, r.error());
  } else {
    // An unknown method gets 501 without running an entry, so no middleware touches that response.
    r = c.method_bit_ == 0 ? std::unexpected(NewError(501)) : c.Next();
  }
  // A request refused a wait gets the 503 page, whatever its handlers made of the refusal; the
  // headers of the layers around them stay, but nothing of theirs redirects or sets a cookie.
  const bool refused = fiber::Refused();
  if (refused) {
    c.DeleteHeader("Location");
    c.DeleteHeader("Set-Cookie");
    // Replaces even a success, so that the error handler below runs and writes the page.
    r = std::unexpected(fiber::ErrBusy);
  }
  if (r) return;
  const ErrorHandler& eh = settings.error_handler;
  errors::Result<> handled = eh ? eh(c, r.error()) : DefaultErrorHandler(c, r.error());
  // The error handler failed too, so whatever it had written is dropped for a fixed answer.
  if (!handled) {
    c.ResetResponse();
    c.Status(500);
    c.SendString("Internal Server Error");
    c.SetHeader("X-Content-Type-Options", "nosniff");
  }
  // Set last, after the step that may reset the response.
  if (refused) c.SetHeader("Retry-After", std::to_string(settings.busy_retry_after.count()));
}

}  // namespace detail
}  // namespace http
