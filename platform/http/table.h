// Inside the framework: the compiled entry table and the access the server needs to a Ctx.
// Nothing here is part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/admission.h"
#include "platform/http/ctx.h"
#include "platform/http/settings.h"

namespace http::detail {

struct Segment {
  enum Kind { kLiteral, kParam, kInt, kRegex, kRest };
  Kind kind = kLiteral;
  std::string text;  // literal in lower case, or the parameter name
  std::shared_ptr<const std::regex> re;
};

struct Entry {
  enum Kind { kUse, kRoute, kStatic };
  Kind kind = kRoute;
  std::uint16_t methods = 0;
  std::vector<Segment> segments;  // for kUse and kStatic: the prefix
  std::string pattern;            // for kRoute: as registered, with the group's prefix
  std::vector<Handler> handlers;
};

struct Table {
  Settings settings;
  std::vector<Entry> entries;
  std::unique_ptr<BodyBudget> bodies;  // of settings.body_budget, shared by every connection
};

// Splits a path into segments, ignoring one trailing slash: "/a/b/" -> {"a", "b"}, "/" -> {}.
void SplitPath(std::string_view path, std::vector<std::string_view>& out);

// Percent-decoding of a path segment ("+" stays "+").
std::string PathUnescape(std::string_view s);

// The Method bit of a method name, 0 for another method.
std::uint16_t MethodBit(std::string_view method);

struct Access {
  static void Reset(Ctx& c, const Table* table);
  static std::string& Method(Ctx& c) { return c.method_; }
  static std::string& Target(Ctx& c) { return c.target_; }
  // Adds a request header, joining it to an earlier one of the same name.
  static void AddRequestHeader(Ctx& c, std::string_view name, std::string_view value);
  static std::string& RequestBody(Ctx& c) { return c.req_body_; }
  static std::string& IP(Ctx& c) { return c.ip_; }
  // Call once method and target are filled in.
  static void Prepare(Ctx& c);
  // Runs the entries from the first; errors go to the error handler.
  static void Run(Ctx& c);
  static void SetSharedBody(Ctx& c, std::shared_ptr<const void> owner, std::string_view body) {
    c.shared_owner_ = std::move(owner);
    c.shared_body_ = body;
  }
  // A body sent straight from an open file; owner keeps fd open.
  static void SetFileBody(Ctx& c, std::shared_ptr<const void> owner, int fd, std::uint64_t size) {
    c.DropSharedBody();
    c.res_body_.clear();
    c.shared_owner_ = std::move(owner);
    c.file_fd_ = fd;
    c.file_size_ = size;
  }
  static int FileFd(const Ctx& c) { return c.file_fd_; }
  static std::uint64_t FileSize(const Ctx& c) { return c.file_size_; }
  static std::string_view Body(const Ctx& c) { return c.ResponseBodyView(); }
  static const std::vector<std::string_view>& Segments(const Ctx& c) { return c.segments_; }
};

}  // namespace http::detail
