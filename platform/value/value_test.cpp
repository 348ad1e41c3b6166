#include "platform/value/value.h"

#include <gtest/gtest.h>

namespace {

TEST(Value, KindsAndSharedContainers) {
  value::Map page{{"lang", "ru"}, {"count", 3}, {"html", value::Html{"<br>"}}};
  const value::Value v(std::move(page));
  // The copy is what is tested: it shares the map.
  const value::Value copy = v;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(v.AsMap(), copy.AsMap());
  ASSERT_NE(v.Find("lang"), nullptr);
  EXPECT_EQ(*v.Find("lang")->AsString(), "ru");
  EXPECT_EQ(*v.Find("count")->AsInt(), 3);
  EXPECT_EQ(v.Find("html")->AsHtml()->text, "<br>");
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(value::Value("x").Find("x"), nullptr);
  EXPECT_TRUE(value::Value().IsNull());
  EXPECT_EQ(value::Value(true).AsInt(), nullptr);  // bool never turns into an integer
}

}  // namespace
