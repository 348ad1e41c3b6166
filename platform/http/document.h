// Bodies made once and answered to many requests: conditional requests (ETag, Last-Modified,
// 304) and content coding (gzip, brotli) chosen by Accept-Encoding, each coding made at most once
// per body.
//
//   auto page = std::make_shared<const http::Document>("text/html; charset=utf-8", html, now);
//   return http::Serve(c, page, {.compress = true, .cache_control = "no-cache"});
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/ctx.h"

namespace http {

// The codings this framework sends besides identity.
enum class Coding { kIdentity, kGzip, kBrotli };

// The coding's name in Content-Encoding ("gzip", "br"; "" for identity).
std::string_view Token(Coding c);

// The coding the client's Accept-Encoding prefers among those allowed, by q-value, brotli before
// gzip on a tie; "*" stands for codings it does not name, "q=0" refuses one. Identity when the
// header is empty or accepts neither (never a 406).
Coding NegotiateCoding(std::string_view accept_encoding, bool gzip, bool brotli);

// Whether an If-None-Match value names etag, by the weak comparison RFC 9110 prescribes for it
// (a W/ prefix on either side is ignored), or is "*".
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag);

// Whether a body of this content type is worth compressing: text, JSON, XML, JavaScript, SVG.
bool Compressible(std::string_view content_type);

// The gzip and brotli forms of one body, each made the first time it is asked for and kept; safe
// to ask from many threads at once. A form that fails or does not come out smaller is absent.
class Codings {
 public:
  // The body in coding c, or nullptr when it is to go out as it is.
  [[nodiscard]] const std::string* Get(Coding c, std::string_view body) const;

 private:
  struct Form {
    std::once_flag once;
    std::string bytes;
    bool usable = false;
  };
  mutable Form gzip_, brotli_;
};

struct ServeOptions {
  // Offer gzip and brotli (with Vary: Accept-Encoding); off: the body goes out as it is.
  bool compress = false;
  // A Cache-Control value to send; empty: none.
  std::string_view cache_control{};
};

class Document {
 public:
  // body of content_type, made at modified.
  Document(std::string content_type, std::string body, std::chrono::sys_seconds modified);

  [[nodiscard]] const std::string& Body() const { return body_; }
  [[nodiscard]] const std::string& ContentType() const { return content_type_; }
  // The strong validator of the body as it is: a quoted hash of its bytes, so equal bytes give
  // equal tags on every instance. A coded form's tag adds "-gz" or "-br" inside the quotes.
  [[nodiscard]] const std::string& ETag() const { return etag_; }
  [[nodiscard]] std::chrono::sys_seconds Modified() const { return modified_; }
  [[nodiscard]] const std::string& LastModified() const { return last_modified_; }
  [[nodiscard]] const Codings& Coded() const { return codings_; }

 private:
  std::string content_type_;
  std::string body_;
  std::chrono::sys_seconds modified_;
  std::string etag_;
  std::string last_modified_;
  Codings codings_;
};

// Answers a GET or HEAD with doc: 304 with the validators when If-None-Match names the tag of
// the form that would be sent, or, without If-None-Match, when If-Modified-Since is not before
// doc's time; else 200 with that form, ETag, Last-Modified, Content-Type and, when coded,
// Content-Encoding. The response shares the bytes with doc instead of copying them.
errors::Result<> Serve(Ctx& c, const std::shared_ptr<const Document>& doc,
                       const ServeOptions& options);

}  // namespace http
