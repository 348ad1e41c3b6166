/*
 * Table tests of ParseCORS, which needs only the two setting strings and no config service. They
 * cover the accepted origin forms, the entries that must be rejected, and the clean-up of the
 * method list. The handlers built from the configuration are not exercised here.
 */
#include "internal/server/middleware.h"

#include <gtest/gtest.h>

namespace {

TEST(CORSConfig, Origins) {
  struct Case {
    std::string setting;
    bool allowAll;
    std::vector<std::string> origins;
    std::vector<std::string> wildcards;  // prefix + "|" + suffix
  };
  const Case cases[] = {
      {"", true, {}, {}},
      {" * ", true, {}, {}},
      {"https://a.example", false, {"https://a.example"}, {}},
      {" HTTPS://A.Example/ , http://localhost:8080",
       false,
       {"https://a.example", "http://localhost:8080"},
       {}},
      {"http://127.0.0.1:3000,http://[::1]:3000",
       false,
       {"http://127.0.0.1:3000", "http://[::1]:3000"},
       {}},
      {"https://*.example.com", false, {}, {"https://|.example.com"}},
      {"https://*.example.com:8443,https://example.com",
       false,
       {"https://example.com"},
       {"https://|.example.com:8443"}},
  };
  // The methods setting is left empty, so only the origin list decides the outcome.
  for (const auto& c : cases) {
    const auto cfg = server::ParseCORS(c.setting, "");
    ASSERT_TRUE(cfg.has_value()) << c.setting << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->allowAll, c.allowAll) << c.setting;
    EXPECT_EQ(cfg->origins, c.origins) << c.setting;
    std::vector<std::string> wildcards;
    // Joined into one string so that the vectors compare directly; the "|" shows where the "*" was
    // cut out.
    for (const auto& w : cfg->wildcards) wildcards.push_back(w.prefix + "|" + w.suffix);
    EXPECT_EQ(wildcards, c.wildcards) << c.setting;
  }
}

// One bad entry fails the whole setting, even next to valid ones. The message is compared in full
// and must end in the entry as configured, apart from the blanks around it.
TEST(CORSConfig, MalformedEntryNamesIt) {
  struct Case {
    std::string setting;
    std::string entry;
  };
  // The rows with an empty entry come from a blank between two commas and from a trailing comma.
  const Case cases[] = {
      {"https://a.example,*", "*"},
      {"*,https://a.example", "*"},
      {"a.example", "a.example"},
      {"ftp://a.example", "ftp://a.example"},
      {"https://", "https://"},
      {"https://a.example/path", "https://a.example/path"},
      {"https://a.example?q=1", "https://a.example?q=1"},
      {"https://a.example#top", "https://a.example#top"},
      {"https://user@a.example", "https://user@a.example"},
      {"https://a.example:99999", "https://a.example:99999"},
      {"https://a.example:", "https://a.example:"},
      {"https://a..example", "https://a..example"},
      {"https://a.example, ,https://b.example", ""},
      {"https://a.example,", ""},
      {"https://*example.com", "https://*example.com"},
      {"https://a.*.example.com", "https://a.*.example.com"},
      {"https://*.", "https://*."},
      {"https:// a.example", "https:// a.example"},
  };
  for (const auto& c : cases) {
    const auto cfg = server::ParseCORS(c.setting, "");
    ASSERT_FALSE(cfg.has_value()) << c.setting;
    EXPECT_EQ(cfg.error().Message(), "[CORS] Invalid origin format in configuration: " + c.entry);
  }
}

// An empty methods setting yields the default list; a given one replaces it and loses its spaces
// and tabs.
TEST(CORSConfig, Methods) {
  EXPECT_EQ(server::ParseCORS("", "")->methods, "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(server::ParseCORS("", " GET, POST ,\tPUT")->methods, "GET,POST,PUT");
}

}  // namespace
