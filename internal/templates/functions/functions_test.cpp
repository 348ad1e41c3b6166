#include "internal/templates/functions/functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/services/i18n/i18n.h"

namespace {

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
  EXPECT_LE(std::chrono::floor<std::chrono::microseconds>(before), now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

TEST(Functions, VersionReadsStaticVersion) {
  const Provider absent{config::Service{}};
  EXPECT_EQ(functions::Version(absent)(), "0");

  const auto path = std::filesystem::temp_directory_path() /
                    ("functions_version_" + std::to_string(::getpid()) + ".env");
  std::ofstream(path) << "STATIC_VERSION=0x2A\n";
  auto cfg = config::FromFile(path.string(), [](std::string_view) { return std::nullopt; });
  std::filesystem::remove(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Provider set{*cfg};
  EXPECT_EQ(functions::Version(set)(), "42");
}

// One test, because the translation registry is published once per process.
TEST(Functions, LinkAndTransFollowTheRegistry) {
  // Before the registry exists the default language is "" and every language gets a prefix.
  EXPECT_EQ(functions::Link("en", "/tag/linux"), "/en/tag/linux");
  EXPECT_EQ(functions::Link("", "/tag/linux"), "/tag/linux");
  EXPECT_EQ(functions::Trans("ru", "tags"), "");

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
