/*
 * Checks errors built by New, Wrap and WithCode: how their texts join, which identity Is compares,
 * and which code CodeOf finds in a chain.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace {

const errors::Error kSentinel = errors::New("sql: no rows in result set");

TEST(Errors, WrapJoinsTextsAndKeepsCauseIdentity) {
  const auto err = errors::Wrap("outer", errors::Wrap("get", kSentinel));
  EXPECT_EQ(err.Message(), "outer: get: sql: no rows in result set");
  EXPECT_TRUE(errors::Is(err, kSentinel));
  ASSERT_TRUE(err.Cause().has_value());
  EXPECT_EQ(err.Cause()->Message(), "get: sql: no rows in result set");
}

TEST(Errors, SameTextIsNotSameIdentity) {
  const auto other = errors::New("sql: no rows in result set");
  // Both errors read the same, so a comparison by message would match here; Is has to tell two
  // separate New calls apart, bare or wrapped.
  EXPECT_FALSE(errors::Is(other, kSentinel));
  EXPECT_FALSE(errors::Is(errors::Wrap("get", other), kSentinel));
  EXPECT_TRUE(errors::Is(other, other));
}

TEST(Errors, CodeIsFoundThroughWraps) {
  const auto notFound = errors::WithCode("Not Found", 404);
  EXPECT_EQ(errors::CodeOf(errors::Wrap("a", errors::Wrap("b", notFound))), 404);
  EXPECT_EQ(errors::CodeOf(errors::New("plain")), std::nullopt);
  // The outermost code wins.
  EXPECT_EQ(errors::CodeOf(errors::Wrap("x", errors::WithCode("inner", 405))), 405);
}

TEST(Errors, TextWithPercentIsKeptAsIs) {
  // Neither text may pass through a printf-style formatter, which would read %s and %d as
  // arguments.
  EXPECT_EQ(errors::Wrap("100%s", errors::New("%d%%")).Message(), "100%s: %d%%");
}

}  // namespace
