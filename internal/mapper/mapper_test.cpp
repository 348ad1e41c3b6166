/*
 * Checks the mapping between stored records, view records and admin forms in both directions. The
 * article tests start from one record with each optional text set, and clear those texts in a copy
 * to reach the empty case. The last test sends a record through the form and back, which pins down
 * what the form loses: the time of day and the language. Expected dates are fixed days, so no
 * result depends on the current time.
 */
#include "internal/mapper/mapper.h"

#include <gtest/gtest.h>

#include "internal/helpers/datetime/datetime.h"
#include "internal/helpers/datetime/testing/dates.h"

namespace {

using namespace std::chrono;
using datetime::testing::At;
using Mapper = datetime::testing::WithLanguages;

// Each field differs from its default, so a field the mapper drops shows up in a comparison. The
// hour is set on purpose: it must vanish from a date text.
models::Article fullArticle() {
  models::Article a;
  a.ID = 42;
  a.URL = "cpp-ranges";
  a.Title = "Ranges";
  a.Image = "/img/r.png";
  a.Text = "<p>body</p>";
  a.PreviewText = "short";
  a.PublishTime = At(2023, 3, 5, hours(14));
  a.MetaKeywords = "c++, ranges";
  a.MetaDescription = "About ranges";
  a.IsActive = true;
  a.Language = 2;
  return a;
}

TEST_F(Mapper, PreviewsKeepOrderAndEmptyOptionalTexts) {
  const std::vector<models::ArticlePreview> stored = {
      {1, "a", "A", std::nullopt, std::nullopt, At(2024, 1, 1)},
      {2, "b", "B", "/b.png", "pre", At(2023, 3, 5)},
  };
  const auto views = mapper::ToArticlesPreview("ru", stored);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], (dto::ArticlePreview{1, "a", "A", "1 января 2024", "", "", "2024-01-01"}));
  // The two optional texts swap places between the records: image then preview text when stored,
  // preview text then image in the view.
  EXPECT_EQ(views[1],
            (dto::ArticlePreview{2, "b", "B", "5 марта 2023", "pre", "/b.png", "2023-03-05"}));
  EXPECT_TRUE(mapper::ToArticlesPreview("en", {}).empty());
}

TEST_F(Mapper, ArticleViews) {
  const auto full = fullArticle();
  EXPECT_EQ(mapper::ToArticle("en", full),
            (dto::Article{42, "cpp-ranges", "Ranges", "5 March 2023", "<p>body</p>", "/img/r.png",
                          "c++, ranges", "About ranges", "2023-03-05"}));

  models::Article bare = full;
  // A different id lets the checks below tell the two list entries apart and prove their order.
  bare.ID = 43;
  bare.Image.reset();
  bare.MetaKeywords.reset();
  bare.MetaDescription.reset();
  const auto list = mapper::ToArticlesList("en", {full, bare});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, 42u);
  EXPECT_EQ(list[1].ID, 43u);
  EXPECT_EQ(list[1].Image, "");
  EXPECT_EQ(list[1].MetaKeywords, "");
  EXPECT_EQ(list[1].MetaDescription, "");
}

// The stored tag has its name before its URL, the view the other way round. Both are strings, so a
// copy by position would compile and swap them.
TEST_F(Mapper, TagsMapByFieldNotPosition) {
  const auto tags = mapper::ToTagsList({{3, "Linux", "linux"}, {1, "C++", "cpp"}});
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], (dto::Tag{.ID = 3, .URL = "linux", .Tag = "Linux"}));
  EXPECT_EQ(tags[1], (dto::Tag{.ID = 1, .URL = "cpp", .Tag = "C++"}));
  EXPECT_EQ(mapper::ToTagModel(models::TagForm{9, "Go", "go"}), (models::Tag{9, "Go", "go"}));
}

TEST_F(Mapper, ArticleForm) {
  auto noTags = mapper::ToArticleForm({}, fullArticle());
  EXPECT_TRUE(noTags.ActiveTags.empty());
  EXPECT_TRUE(noTags.Tags.empty());
  EXPECT_EQ(noTags.PublishTime, "2023-03-05");
  EXPECT_EQ(noTags.PreviewText, "short");
  EXPECT_EQ(noTags.MetaDescription, "About ranges");

  models::Article bare = fullArticle();
  bare.Image.reset();
  bare.PreviewText.reset();
  bare.MetaKeywords.reset();
  bare.MetaDescription.reset();
  const auto form = mapper::ToArticleForm({{5, "Linux", "linux"}, {8, "C", "c"}}, bare);
  EXPECT_EQ(form.ActiveTags, (std::map<std::uint64_t, bool>{{5, true}, {8, true}}));
  EXPECT_TRUE(form.Tags.empty());
  EXPECT_EQ(form.Image, "");
  EXPECT_EQ(form.PreviewText, "");
  EXPECT_EQ(form.MetaKeywords, "");
  EXPECT_EQ(form.MetaDescription, "");
}

TEST_F(Mapper, FormToModelStoresEmptyTextsAsAbsent) {
  models::ArticleForm form;
  form.ID = 4;
  form.Title = "T";
  form.URL = "t";
  form.Text = "body";
  form.PublishTime = "2024-01-05";
  form.IsActive = true;
  // The stored article has no member for tags, so these must not get in the way of the conversion.
  form.Tags = {"1", "2"};
  auto a = mapper::ToArticleModel(form);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Image, std::nullopt);
  EXPECT_EQ(a->PreviewText, std::nullopt);
  EXPECT_EQ(a->MetaKeywords, std::nullopt);
  EXPECT_EQ(a->MetaDescription, std::nullopt);
  EXPECT_EQ(a->PublishTime, At(2024, 1, 5));
  EXPECT_EQ(a->Language, 0);
  EXPECT_TRUE(a->IsActive);
}

TEST_F(Mapper, FormToModelPassesTheDateErrorOnUnchanged) {
  // In turn: no zero padding, day first, a day February lacks, and text after a valid date.
  for (const char* date : {"2024-1-5", "05-01-2024", "2024-02-30", "2024-01-05 trailing"}) {
    SCOPED_TRACE(date);
    models::ArticleForm form;
    form.PublishTime = date;
    auto a = mapper::ToArticleModel(form);
    ASSERT_FALSE(a);
    // Comparing with the reader's own message shows that the mapper adds nothing to it, and leaves
    // the wording free to change.
    EXPECT_EQ(a.error().Message(), datetime::ParseDateTime(date).error().Message());
  }
}

TEST_F(Mapper, ArticleRoundTripThroughTheForm) {
  const auto stored = fullArticle();
  auto back = mapper::ToArticleModel(mapper::ToArticleForm({{5, "Linux", "linux"}}, stored));
  ASSERT_TRUE(back) << back.error().Message();
  models::Article want = stored;
  // 14:00 on 5 March becomes "2023-03-05" in the form, which reads back as 00:00.
  want.PublishTime = At(2023, 3, 5);  // midnight UTC of the same day
  want.Language = 0;                  // not carried either way
  EXPECT_EQ(*back, want);
}

}  // namespace
