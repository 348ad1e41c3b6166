// The application as server::Init builds it, served on a loopback port and spoken to over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/server/middleware.h"
#include "internal/server/server.h"
#include "internal/server/testing/offline_provider.h"
#include "platform/http/testing/client.h"

namespace {

using http::testing::Conn;
using http::testing::Fetch;
using http::testing::Get;

// The application's services over the given settings file text.
server::testing::OfflineProvider Services(const std::string& settings) {
  // One file per process: ctest runs the cases of this binary in parallel processes.
  const std::string path =
      ::testing::TempDir() + "server_integration_test." + std::to_string(::getpid()) + ".env";
  // The stream is a temporary destroyed at the end of this statement, so the text is flushed and
  // the file closed before FromFile opens the same path.
  std::ofstream(path, std::ios::trunc) << settings;
  auto cfg = config::FromFile(path);
  // The file goes before the result is looked at, so settings that fail to parse leave nothing
  // behind in the temporary directory either.
  std::remove(path.c_str());
  // ASSERT macros need a function that returns void, so this helper reports bad settings by
  // throwing, which gtest by default turns into a failure of the calling test.
  if (!cfg) throw std::runtime_error(cfg.error().Message());
  return server::testing::OfflineProvider(std::move(*cfg));
}

// Two routes throw and a third answers normally. Declaring services before app matters: locals are
// destroyed in reverse order, so the provider outlives the application built on it.
TEST(Server, CrashingHandlerEndsInErrorHandlerAndServingGoesOn) {
  const auto services = Services("BASIC_AUTH_USER=ops\nBASIC_AUTH_PASSWORD=pw\n");
  auto app = server::Init(services);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  (*app)->Get("/crash", [](http::Ctx&) -> errors::Result<> { throw std::runtime_error("boom"); });
  (*app)->Get("/crash-int", [](http::Ctx&) -> errors::Result<> { throw 42; });
  (*app)->Get("/fine", [](http::Ctx& c) -> errors::Result<> {
    c.SendString("fine");
    return {};
  });
  // Port 0 asks the system for a free port and Start returns the one it got, so cases running in
  // parallel processes do not compete for a fixed number.
  const auto port = (*app)->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();

  // This one connection carries both crashing requests and the first request for /fine.
  Conn conn(*port);
  ASSERT_TRUE(conn.ok());
  // The two paths cover different catch clauses: a handler for std::exception would take the
  // runtime_error but not the thrown int.
  for (const auto* path : {"/crash", "/crash-int"}) {
    const auto r = conn.Do(Get(path));
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body.find("boom\n"), std::string::npos);  // no stack trace or dump
  }
  // The same connection, and new ones, are still served.
  const auto same = conn.Do(Get("/fine"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->body, "fine");
  // Fetch gets the port and not conn, so this request does not depend on the connection that went
  // through the crashes.
  const auto fresh = Fetch(*port, Get("/fine"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->status, 200);
  (*app)->Shutdown();
}

// The recovery layer hands the failure's own text (or error) to the error handler.
TEST(Server, RecoveryPassesTheFailureToTheErrorHandler) {
  http::Settings settings;
  // This handler makes visible what the recovery layer passed on: the status derived from the
  // error and its text, which the cases below compare separately.
  settings.error_handler = [](http::Ctx& c, const errors::Error& err) -> errors::Result<> {
    c.Status(http::StatusOf(err));
    c.SendString("handled: " + err.Message());
    return {};
  };
  // The application is built directly and not by server::Init, so the test sets up only the
  // recovery layer and its own error handler.
  http::App app(std::move(settings));
  app.Use(server::NewRecover());
  app.Get("/exception", [](http::Ctx&) -> errors::Result<> { throw std::runtime_error("boom"); });
  // The error is thrown here, not returned. Its status must survive the trip, so the client sees
  // 404 with "handled: Not Found" and not a general 500.
  app.Get("/error", [](http::Ctx&) -> errors::Result<> { throw http::NewError(404); });
  // An int carries no text, so the recovery layer has to supply one: the reply is 500 with
  // "handled: unknown exception".
  app.Get("/other", [](http::Ctx&) -> errors::Result<> { throw 42; });
  const auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/exception", 500, "handled: boom"},
      {"/error", 404, "handled: Not Found"},
      {"/other", 500, "handled: unknown exception"},
  };
  for (const auto& c : cases) {
    const auto r = Fetch(*port, Get(c.path));
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  app.Shutdown();
}

// The first origin in the list is acceptable and the second is not, so one bad entry is enough for
// Init to return an error. The message quotes just that entry, without the space that follows the
// comma in the setting.
TEST(Server, BadCORSOriginFailsInit) {
  const auto services = Services("CORS_ALLOW_ORIGIN=https://ok.example, ftp://bad.example\n");
  const auto app = server::Init(services);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(),
            "[CORS] Invalid origin format in configuration: ftp://bad.example");
}

// A search word can take any value, so its result pages must not pile up in the general page
// cache. The test sends 10000 different searches, then compares the page cache with its size
// before them and the search service's own cache with its limit.
TEST(Server, DistinctSearchesNeverGrowThePageCacheAndTheirOwnCacheStaysBounded) {
  const auto services = Services("");
  auto app = server::Init(services);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  const auto port = (*app)->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  Conn conn(*port);
  ASSERT_TRUE(conn.ok());

  // Before the index is built the page says so, with 503.
  auto r = conn.Do(Get("/search?q=x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Retry-After"), "5");

  // Building starts only here, which is why the request above got 503.
  services.StartSearch();
  // Polls up to 200 times with 10 ms pauses, so it waits about two seconds at most before the
  // assertion below gives up.
  for (int i = 0; i < 200 && !services.SearchService().Ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(services.SearchService().Ready());
  // Counted after the 503 request, so anything that request may have stored is already part of the
  // baseline.
  const std::size_t entries = services.CacheService().Len();
  for (int i = 0; i < 10000; ++i) {
    // The number makes each query distinct, and the parity of i picks the language: 0 gives
    // /search?q=слово0, 1 gives /en/search?q=word1.
    const std::string path = (i % 2 ? "/en/search?q=word" : "/search?q=слово") + std::to_string(i);
    r = conn.Do(Get(path));
    ASSERT_TRUE(r.has_value()) << path;
    ASSERT_EQ(r->status, 200) << path;
  }
  EXPECT_EQ(services.CacheService().Len(), entries);
  // The check is for equality, so the cache must have filled up and then stopped. That needs more
  // distinct searches in the loop than cacheEntries. The provider opens its search with default
  // settings, hence the limit of a default Settings.
  EXPECT_EQ(services.SearchService().CachedPages(), sitesearch::Settings{}.cacheEntries);
  (*app)->Shutdown();
}

}  // namespace
