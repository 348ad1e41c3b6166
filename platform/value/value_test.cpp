#include "platform/value/value.h"

#include <gtest/gtest.h>

namespace {

TEST(Value, KindsAndSharedContainers) {
  value::Map page{{"lang", "ru"}, {"count", 3}, {"html", value::Html{"<br>"}}};
  const value::Value v(std::move(page));
  const value::Value copy = v;  // shares the map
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
