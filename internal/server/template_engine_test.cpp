/*
 * Tests the view engine in two ways: over the site's own templates, and over small files written
 * to a temporary directory. The fixture installs two languages once for the whole suite, because
 * the links and translations checked here depend on them, and gives each test a fresh provider.
 * Load problems are read from captured standard error and render problems from the returned error,
 * since the engine reports the two by these different routes.
 */
#include "internal/server/template_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/server/testing/offline_provider.h"
#include "internal/services/i18n/i18n.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using value::List;
using value::Map;

using Provider = server::testing::OfflineProvider;

// A directory that exists as long as the object and is removed with its contents. The process id
// keeps parallel test processes apart and the counter keeps apart several objects in one process,
// so names end like _4711_1 and _4711_2.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("template_engine_test_" + std::to_string(::getpid()) + "_" +
               std::to_string(++count_))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  void Write(const std::string& rel, const std::string& text) const {
    // Creates missing parent directories first, because opening a file for writing does not; rel
    // may therefore name a file in a subdirectory.
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }
  [[nodiscard]] std::string Path() const { return path_.string(); }

 private:
  static inline int count_ = 0;
  std::filesystem::path path_;
};

class Views : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Russian is flagged true and English false, and
  // the link checks below rely on that: Russian addresses have no language prefix, English ones
  // start with /en.
  static void SetUpTestSuite() {
    ASSERT_TRUE(i18n::Init({{1, "ru", "Русский", true}, {2, "en", "English", false}}));
  }

  // article is a value::Value and not a Map so that a test can pass something that is not a
  // record, as RenderErrors does with plain text.
  static Map ArticlePage(std::string_view lang, value::Value article) {
    List sidebar{
        Map{{"Title", "Pools & <queues>"}, {"URL", "pools"}, {"PublishTime", "1 мая 2026"}}};
    List tags{Map{{"Tag", "linux"}, {"URL", "linux"}}};
    return Map{{"lang", std::string(lang)},  {"headTitle", "Blog"},
               {"pageTitle", "A <title>"},   {"article", std::move(article)},
               {"sidebarArticles", sidebar}, {"sidebarTags", tags}};
  }

  // Being a member of the fixture, it outlives the engines that the tests hold in local variables,
  // as getViewsEngine requires.
  Provider provider;
};

TEST_F(Views, TheSiteTemplatesLoadAndRender) {
  ::testing::internal::CaptureStderr();
  const auto views = server::getViewsEngine(provider);
  // Empty output is the proof that loading succeeded, since the returned engine itself gives no
  // sign of a failed load.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::string out;
  const Map article{
      {"Title", "A <title>"}, {"Text", "<p>body</p>"}, {"URL", "t"}, {"PublishTime", "2 мая"}};
  ASSERT_TRUE(views->Render(out, "article", ArticlePage("en", article), "_layout"));
  EXPECT_THAT(out, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(out, HasSubstr("<p>body</p>"));      // the article text is trusted
  EXPECT_THAT(out, HasSubstr("A &lt;title&gt;"));  // the article's title is not
  EXPECT_THAT(out, HasSubstr("Pools &amp; &lt;queues&gt;"));
  EXPECT_THAT(out, HasSubstr("href=\"/en/article/pools\""));
  EXPECT_THAT(out, HasSubstr("href=\"/en/tag/linux\""));

  // The buffer is emptied so that the next check looks at the Russian page alone.
  out.clear();
  ASSERT_TRUE(views->Render(out, "article", ArticlePage("ru", article), "_layout"));
  EXPECT_THAT(out, HasSubstr("href=\"/article/pools\""));

  out.clear();
  // The name includes the subdirectory but not the extension, and the empty layout renders the
  // form page by itself.
  ASSERT_TRUE(views->Render(out, "admin/login", Map{}, ""));
  EXPECT_THAT(out, HasSubstr("<form"));
}

TEST_F(Views, RenderErrors) {
  const auto views = server::getViewsEngine(provider);
  struct Case {
    std::string_view name, layout, want;
    Map data;
  };
  // The second case has an existing layout, so the message must still be about the name. In the
  // last one both templates exist and the failure comes during rendering, where text stands in
  // place of the article record; only the start of that message is fixed.
  const Case cases[] = {
      {"nope", "", "render: template nope does not exist", {}},
      {"nope", "_layout", "render: template nope does not exist", {}},
      {"article", "admin/nolayout", "render: LayoutName admin/nolayout does not exist", {}},
      {"article", "_layout",
       "failed to render: template: article:", ArticlePage("ru", "not a record")},
  };
  for (const Case& c : cases) {
    std::string out;
    auto r = views->Render(out, c.name, c.data, c.layout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(std::string(c.want))) << c.name;
  }
}

TEST_F(Views, FunctionsAreRegistered) {
  TempDir dir;
  // The expected line follows the calls in order: concat without arguments leaves the brackets
  // empty, link gives /en for English and plain /x for Russian, and the year is only compared with
  // 2000, so the result does not depend on the date.
  dir.Write("all.html",
            "{{gridsep 2 5}} {{gridsep 2 3}} [{{concat}}] {{concat \"/tag/\" .tag}} {{version}} "
            "{{noescape \"<i>\"}} {{trans \"ru\" \"tags\"}} {{link \"en\" \"/\"}} "
            "{{link .lang \"/x\"}} {{gt now.Year 2000}}");
  // This file loads without trouble, because the type of an argument is checked only when the
  // function is called. The error therefore appears in Render.
  dir.Write("bad.html", "{{gridsep \"a\" 1}}");
  const auto views = server::newViewsEngine(provider, dir.Path());
  std::string out;
  ASSERT_TRUE(views->Render(out, "all", Map{{"tag", "a b"}, {"lang", "ru"}}, ""));
  EXPECT_EQ(out, "true false [] /tag/a b 0 <i> Теги /en /x true");

  auto r = views->Render(out, "bad", Map{}, "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("error calling gridsep: argument 1 is not an integer"));
}

TEST_F(Views, LoadFailureIsWarnedAndEarlierTemplatesStay) {
  TempDir dir;
  dir.Write("a.html", "<p>{{.x}}</p>");
  dir.Write("b.html", "ok\n{{if .x}}");
  dir.Write("c.html", "after");
  ::testing::internal::CaptureStderr();
  const auto views = server::newViewsEngine(provider, dir.Path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("failed to load views: template: " + dir.Path() + "/b.html:2: "));
  std::string out;
  ASSERT_TRUE(views->Render(out, "a", Map{{"x", "<>"}}, ""));
  EXPECT_EQ(out, "<p>&lt;&gt;</p>");
  auto r = views->Render(out, "c", Map{}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "render: template c does not exist");

  ::testing::internal::CaptureStderr();
  // A directory that does not exist is also just a printed failure; construction goes through and
  // the engine is dropped at once.
  server::newViewsEngine(provider, dir.Path() + "/missing");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("failed to load views: "));
}

}  // namespace
