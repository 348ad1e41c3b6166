// The web application: settings, an ordered stack of entries (middleware, routes, groups, static
// files) and the HTTP/1.1 server that runs it.
//
// A request meets the entries in registration order; the first one that matches runs, and each
// handler decides whether the request goes on by calling Ctx::Next(). Matching ignores letter
// case and one trailing slash in literal segments. A request that matches no route gets the 404
// status error, one whose path is routed only for other methods gets 405; every error a handler
// returns goes to the error handler.
//
//   http::App app({.app_name = "quillbook"});
//   app.Static("/", "../../web");
//   app.Use(cors);
//   app.Get("/:lang<regex(^en$)>/tag/:tag", tagPage);
//   auto admin = app.Group("/admin", tokenCheck);
//   admin.All("/article/edit/:id<int>", editArticle);
//   app.Listen(":8080");
//
// Requests the server refuses before any entry runs (a malformed head: 400, a body over the limit:
// 413, a head over the limit: 431, too many connections: 503) are answered as plain text and the
// connection is closed; they never reach the error handler.
//
// Handlers run on the I/O threads, each request's chain on a fiber of its own (platform/fiber):
// a handler that must wait (on the database, bcrypt, mail) does it through fiber::Offload, which
// parks the request and frees the thread; everything else (static files, cache hits) runs to its
// end at once. Past Settings::max_waiting_requests waiting at once, a request that would wait is
// answered by the error handler with 503 and Retry-After, whatever its handler made of the
// refusal. A query or a Cookie header holding more
// items than the settings allow is the 422 status error, handed to the error handler before any
// entry runs. A method outside the nine below is
// the 501 status error. An exception that escapes a handler and the error handler is answered
// 500 "Internal Server Error" and closes that connection; serving goes on.
//
// Route patterns: literal segments, ":name" (any non-empty segment), ":name<int>" (an integer),
// ":name<regex(expr)>" (a segment in which expr is found; write ^...$ to anchor it) and a final
// "*" for the rest of the path (read as Param("*")).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/ctx.h"
#include "platform/http/settings.h"
#include "platform/http/views.h"

namespace http {

// Sets the status of err (500 when it has no code) and answers its reason as plain text.
errors::Result<> DefaultErrorHandler(Ctx& c, const errors::Error& err);

// Methods a route answers, as a bit set.
enum Method : std::uint16_t {
  kGet = 1 << 0,
  kHead = 1 << 1,
  kPost = 1 << 2,
  kPut = 1 << 3,
  kDelete = 1 << 4,
  kConnect = 1 << 5,
  kOptions = 1 << 6,
  kTrace = 1 << 7,
  kPatch = 1 << 8,
  kAllMethods = (1 << 9) - 1,
};

struct StaticOptions {
  std::string index = "index.html";                               // answered for a directory
  std::chrono::nanoseconds cache_for = std::chrono::seconds(10);  // opened files kept this long
  std::size_t memory_limit = 1024 * 1024;  // files up to this size are kept in memory
  // Text files kept in memory go out in gzip or brotli when the client accepts it (with
  // Vary: Accept-Encoding), each coded once per version of the file.
  bool compress = false;
  // When both are set, a request whose query has v=version gets
  // "Cache-Control: public, max-age=<max_age in seconds>, immutable".
  std::chrono::seconds max_age{0};
  std::string version{};
};

namespace detail {
struct Table;
class Server;
}  // namespace detail

// Registers entries under a path prefix (empty for the application itself).
class Router {
 public:
  // Middleware for every path, or for the paths under prefix ("/admin" covers "/admin" and
  // "/admin/...", whatever the method and whether a route exists there).
  Router& Use(Handler handler);
  Router& Use(std::string_view prefix, Handler handler);

  // Routes; the handlers run in order, each passing on with Ctx::Next(). Get also answers HEAD.
  template <class... H>
  Router& Get(std::string_view pattern, H&&... handlers) {
    return Add(kGet | kHead, pattern, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  Router& Head(std::string_view pattern, H&&... handlers) {
    return Add(kHead, pattern, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  Router& Post(std::string_view pattern, H&&... handlers) {
    return Add(kPost, pattern, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  Router& Put(std::string_view pattern, H&&... handlers) {
    return Add(kPut, pattern, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  Router& Delete(std::string_view pattern, H&&... handlers) {
    return Add(kDelete, pattern, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  Router& Options(std::string_view pattern, H&&... handlers) {
    return Add(kOptions, pattern, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  Router& Patch(std::string_view pattern, H&&... handlers) {
    return Add(kPatch, pattern, {Handler(std::forward<H>(handlers))...});
  }
  // Every method: GET HEAD POST PUT DELETE CONNECT OPTIONS TRACE PATCH.
  template <class... H>
  Router& All(std::string_view pattern, H&&... handlers) {
    return Add(kAllMethods, pattern, {Handler(std::forward<H>(handlers))...});
  }
  Router& Add(std::uint16_t methods, std::string_view pattern, std::vector<Handler> handlers);

  // A group under prefix; its middleware runs first for every path under the prefix, routed or
  // not, and routes registered on the group are relative to the prefix.
  template <class... H>
  Router Group(std::string_view prefix, H&&... middleware) {
    Router g = SubRouter(prefix);
    (g.Use("", Handler(std::forward<H>(middleware))), ...);
    return g;
  }

  // Files under dir answer GET and HEAD for the paths under prefix; a miss passes the request
  // on with an untouched response.
  Router& Static(std::string_view prefix, std::string dir, StaticOptions options = {});

 protected:
  Router(std::shared_ptr<detail::Table> table, std::string prefix);
  Router SubRouter(std::string_view prefix) const;

  std::shared_ptr<detail::Table> table_;
  std::string prefix_;
};

class App : public Router {
 public:
  explicit App(Settings settings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const Settings& Config() const;

  // Binds addr (":8080" is every IPv4 address; "127.0.0.1:0" lets the system pick the port) and
  // starts serving on the I/O threads. Returns the bound port. Registrations must be complete.
  errors::Result<std::uint16_t> Start(std::string_view addr);
  // Blocks until Shutdown.
  void Wait();
  // Start, then Wait: returns only when binding fails or after Shutdown.
  errors::Result<> Listen(std::string_view addr);
  // The graceful stop: stops accepting and closes the idle connections; requests in flight are
  // answered, with "Connection: close", and their connections closed. True once every connection
  // has closed, false when timeout passed first. Shutdown still ends the server.
  bool Drain(std::chrono::nanoseconds timeout);
  // Stops accepting, closes every connection and joins the threads; a handler waiting on a
  // blocking call is waited for, as every such call is bounded. Safe to call twice.
  void Shutdown();

  // Connections open right now.
  [[nodiscard]] std::size_t Connections() const;
  // Requests whose handlers wait on a blocking call right now (see Settings).
  [[nodiscard]] std::size_t Waiting() const;

  // Answers the bytes a client sent on one connection as the server would, without the network:
  // the same parser, limits, chain and serialisation. Returns the bytes written back, up to the
  // response that closes the connection or the end of raw; a request left incomplete gets no
  // answer. Registrations must be complete; safe alongside a running server.
  [[nodiscard]] std::string Exchange(std::string_view raw, std::string_view ip = "127.0.0.1") const;

 private:
  std::unique_ptr<detail::Server> server_;
};

}  // namespace http
