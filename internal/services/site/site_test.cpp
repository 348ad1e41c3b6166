/*
 * Checks which base URL wins and what becomes of each form of link, on plain Site objects with no
 * server.
 */
#include "internal/services/site/site.h"

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(Site, ConfiguredBaseWinsOverThePort) {
  Site s("https://blog.example", 8080);
  s.Bound(9999);
  EXPECT_TRUE(s.Configured());
  EXPECT_EQ(s.URL("/en/article/x"), "https://blog.example/en/article/x");
}

TEST(Site, WithoutABaseTheBoundPortCounts) {
  Site s("", 0);
  EXPECT_FALSE(s.Configured());
  // The port is 0 until this call, so the URLs must be made when asked for, not in the
  // constructor.
  s.Bound(43121);
  EXPECT_EQ(s.BaseURL(), "http://localhost:43121");
  EXPECT_EQ(s.URL("/"), "http://localhost:43121/");
}

TEST(Site, AbsoluteKeepsFullLinksAndRootsTheRest) {
  const Site s("https://blog.example", 0);
  struct Case {
    std::string_view in, want;
  };
  // Schemes are matched without regard to case but links come back as given, and a colon after the
  // first slash belongs to the path.
  const Case cases[] = {
      {"/img/cpp.svg", "https://blog.example/img/cpp.svg"},
      {"img/cpp.svg", "https://blog.example/img/cpp.svg"},
      {"https://cdn.example/a.png", "https://cdn.example/a.png"},
      {"HTTP://cdn.example/a.png", "HTTP://cdn.example/a.png"},
      {"//cdn.example/a.png", "https://cdn.example/a.png"},
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)", ""},
      {"data:image/png;base64,AAAA", ""},
      {"/img/a:b.png", "https://blog.example/img/a:b.png"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(s.Absolute(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace site
