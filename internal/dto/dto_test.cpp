/*
 * Builds a sample of each record type, converts it and checks keys, values and, for tags, the
 * order of the list.
 */
#include "internal/dto/dto.h"

#include <gtest/gtest.h>

namespace {

// Templates address the fields by these exact names.
TEST(Dto, RecordsBecomeMapsKeyedByFieldName) {
  // Initialisation is positional and PublishDate is the struct's last member, so the
  // machine-readable date closes the list instead of following PublishTime.
  const dto::Article a{7,       "url", "Title", "1 January 2024", "<p>x</p>",
                       "i.png", "k",   "d",     "2024-01-01"};
  const value::Value v = a.ToValue();
  // ID is given as an int here while the record holds a std::uint64_t, so equality must hold
  // across both ways of building the value.
  const std::pair<const char*, value::Value> want[] = {{"ID", 7},
                                                       {"URL", "url"},
                                                       {"Title", "Title"},
                                                       {"PublishTime", "1 January 2024"},
                                                       {"Text", "<p>x</p>"},
                                                       {"Image", "i.png"},
                                                       {"MetaKeywords", "k"},
                                                       {"MetaDescription", "d"},
                                                       {"PublishDate", "2024-01-01"}};
  ASSERT_NE(v.AsMap(), nullptr);
  // Catches an extra key, which the loop over want would miss.
  EXPECT_EQ(v.AsMap()->size(), std::size(want));
  for (const auto& [key, val] : want) {
    // A missing key ends the test here, before the null result is dereferenced.
    ASSERT_NE(v.Find(key), nullptr) << key;
    EXPECT_EQ(*v.Find(key), val) << key;
  }

  const value::Value p =
      dto::ArticlePreview{1, "u", "T", "2 May 2020", "preview", "img", "2020-05-02"}.ToValue();
  EXPECT_EQ(*p.Find("PreviewText"), value::Value("preview"));
  EXPECT_EQ(*p.Find("Image"), value::Value("img"));
  EXPECT_EQ(*p.Find("PublishDate"), value::Value("2020-05-02"));
  EXPECT_EQ(p.AsMap()->size(), 7u);

  const value::Value tags =
      dto::ToValue(std::vector<dto::Tag>{{1, "linux", "Linux"}, {2, "c", "C"}});
  ASSERT_NE(tags.AsList(), nullptr);
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(tags.AsList()->size(), 2u);
  EXPECT_EQ(*(*tags.AsList())[0].Find("Tag"), value::Value("Linux"));
  EXPECT_EQ(*(*tags.AsList())[1].Find("URL"), value::Value("c"));
  EXPECT_EQ(*(*tags.AsList())[1].Find("ID"), value::Value(2));
}

}  // namespace
