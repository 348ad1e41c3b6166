/*
 * Runs a real HTTP server and fetches pages that echo the language chosen for the request. Init
 * has to come first, since the route without a parameter answers with the registry's default.
 */
#include <gtest/gtest.h>

#include "internal/services/i18n/i18n.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

TEST(LanguageFromContext, RouteParameterElseDefault) {
  ASSERT_TRUE(i18n::Init({{1, "ru", "Русский", true}, {2, "en", "English", false}}));
  http::App app;
  auto answer = [](http::Ctx& c) -> errors::Result<> {
    // The brackets make an empty code visible, as "[]".
    c.SendString("[" + i18n::LanguageFromContext(c) + "]");
    return {};
  };
  app.Get("/:lang<regex(^en$)>/page", answer);
  app.Get("/page", answer);
  app.Get("/other/:lang", answer);  // taken unchanged, whatever it holds
  // Port 0 lets the system pick a free port, which Fetch then uses.
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Message();

  const std::pair<const char*, const char*> cases[] = {
      {"/en/page", "[en]"},
      {"/page", "[ru]"},
      {"/other/De", "[De]"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto r = http::testing::Fetch(*port, http::testing::Get(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
  }
  app.Shutdown();
}

}  // namespace
