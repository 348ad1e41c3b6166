/*
 * Checks the template functions by calling them directly, without a template engine. Version and
 * Asset get their configuration from a small provider, and Settings fills that configuration by
 * writing text to a temporary file and parsing it, so the numbers pass through the real settings
 * reader. The last test depends on its own order: it looks at Link and Trans before i18n::Init and
 * again after it.
 */
#include "internal/templates/functions/functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/services/i18n/i18n.h"

namespace {

// Owns its configuration, so the reference it hands out is valid as long as the provider. The
// tests keep each provider in a local variable that outlives the closures made from it.
class Provider : public functions::ServiceProvider {
 public:
  explicit Provider(config::Service cfg) : cfg_(std::move(cfg)) {}
  [[nodiscard]] const config::Service& ConfigService() const override { return cfg_; }

 private:
  config::Service cfg_;
};

TEST(Functions, GridSepMarksEveryThirdItemButTheLast) {
  struct Case {
    std::int64_t i, n;
    bool want;
  };
  // For {2, 3} the next position 3 is a multiple of 3 but equals n, so no break follows; for {5,
  // 9} it is 6, which gives one.
  for (const Case& c : {Case{2, 5, true}, Case{2, 3, false}, Case{0, 1, false}, Case{5, 9, true},
                        Case{3, 9, false}}) {
    EXPECT_EQ(functions::GridSep(c.i, c.n), c.want) << c.i << "," << c.n;
  }
}

TEST(Functions, ConcatAndNoEscape) {
  EXPECT_EQ(functions::Concat({}), "");
  const std::string_view parts[] = {"/article/", "", "linux"};
  EXPECT_EQ(functions::Concat(parts), "/article/linux");
  EXPECT_EQ(functions::NoEscape("<b>x</b>"), value::Html{"<b>x</b>"});
}

TEST(Functions, NowIsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const value::Time now = functions::Now();
  // Now drops everything below a microsecond, so the earlier reading is floored the same way;
  // unfloored, it could be later than now on a clock with finer ticks.
  EXPECT_LE(std::chrono::floor<std::chrono::microseconds>(before), now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

// The configuration read from a settings file holding text.
config::Service Settings(const std::string& text) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("functions_settings_" + std::to_string(::getpid()) + ".env");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << text;
  auto cfg = config::FromFile(path.string(), [](std::string_view) { return std::nullopt; });
  std::filesystem::remove(path);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : config::Service{};
}

TEST(Functions, VersionReadsStaticVersion) {
  const Provider absent{config::Service{}};
  EXPECT_EQ(functions::Version(absent)(), "0");

  // Hexadecimal input comes back in decimal: 0x2A is 2 * 16 + 10 = 42.
  const Provider set{Settings("STATIC_VERSION=0x2A\n")};
  EXPECT_EQ(functions::Version(set)(), "42");
}

TEST(Functions, AssetVersionsSitePathsOnlyWhenTheyAreKeptLong) {
  const Provider plain{Settings("STATIC_VERSION=3\n")};
  const Provider kept{Settings("STATIC_VERSION=3\nSTATIC_MAX_AGE=24h\n")};
  struct Case {
    std::string_view url, plain, kept;
  };
  const Case cases[] = {
      {"/img/cpp.svg", "/img/cpp.svg", "/img/cpp.svg?v=3"},
      {"/картинка.png", "/картинка.png", "/картинка.png?v=3"},
      // Another host, or a path whose meaning a query or fragment already settles.
      {"https://cdn.example/img/cpp.svg", "https://cdn.example/img/cpp.svg",
       "https://cdn.example/img/cpp.svg"},
      {"//cdn.example/x.svg", "//cdn.example/x.svg", "//cdn.example/x.svg"},
      {"/\\cdn.example/x.svg", "/\\cdn.example/x.svg", "/\\cdn.example/x.svg"},
      {"/img/x.svg?v=9", "/img/x.svg?v=9", "/img/x.svg?v=9"},
      {"/img/x.svg#top", "/img/x.svg#top", "/img/x.svg#top"},
      {"img/x.svg", "img/x.svg", "img/x.svg"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(functions::Asset(plain)(c.url), c.plain) << c.url;
    EXPECT_EQ(functions::Asset(kept)(c.url), c.kept) << c.url;
  }
}

// One test, because the translation registry is published once per process.
TEST(Functions, LinkAndTransFollowTheRegistry) {
  // Before the registry exists the default language is "" and every language gets a prefix.
  EXPECT_EQ(functions::Link("en", "/tag/linux"), "/en/tag/linux");
  // The empty language equals the empty default, so the path stays as it is.
  EXPECT_EQ(functions::Link("", "/tag/linux"), "/tag/linux");
  EXPECT_EQ(functions::Trans("ru", "tags"), "");

  // From here "ru" is the default and loses its prefix. Init must not have run earlier in this
  // process, or the checks above would see its languages.
  ASSERT_TRUE(i18n::Init({{1, "ru", "Русский", true}, {2, "en", "English", false}}));
  struct Case {
    std::string_view lang, path, want;
  };
  for (const Case& c :
       {Case{"ru", "/tag/linux", "/tag/linux"}, Case{"en", "/", "/en"},
        Case{"en", "/article/x", "/en/article/x"}, Case{"en", "", "/en"}, Case{"ru", "/", "/"}}) {
    EXPECT_EQ(functions::Link(c.lang, c.path), c.want) << c.lang << " " << c.path;
  }
  EXPECT_EQ(functions::Trans("ru", "tags"), "Теги");
  EXPECT_EQ(functions::Trans("en", "no_such_key"), "");
}

}  // namespace
