// Rendered pages kept in the page cache beside the page data they were drawn from, and served
// with validators and compression (http::Serve).
//
// The bytes of a page live under "page:" + the key of its page data, together with weak
// references to the cached values the render read (the page data and, for an article page, its
// two sidebar lists). They are used only while every one of those is still the value the cache
// hands out: once any of them expires, is removed or is replaced, the next request draws the
// page again. So bytes never outlive the data they show, and the removal and expiry rules of the
// table of keys decide for them as for the data. A render happens once per fill of the data;
// each compressed form is made once per render.
//
//   return pages.Serve(c, key, {data}, [&](http::Ctx& c) {
//     return c.Render("index", *data, "_layout");
//   });
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/services/handler/handler.h"
#include "platform/http/ctx.h"

namespace handler {

class PageServer {
 public:
  struct Options {
    bool compress = false;  // gzip and brotli for clients that accept them
  };

  PageServer(std::shared_ptr<const CacheService> cache, Options options);

  using Render = std::function<errors::Result<>(http::Ctx&)>;

  // Answers c with the page stored under key when it was drawn from exactly sources; else runs
  // render, which draws the page into c's body, and keeps the result. A failed render is
  // returned as it is and nothing is kept.
  errors::Result<> Serve(http::Ctx& c, std::string_view key,
                         std::initializer_list<std::shared_ptr<const void>> sources,
                         const Render& render) const;

  // The key of the bytes of the page whose data is under key.
  static std::string BytesKey(std::string_view key);

 private:
  std::shared_ptr<const CacheService> cache_;
  Options options_;
};

}  // namespace handler
