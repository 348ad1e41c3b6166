#include "platform/ctx/ctx.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyA {};
struct KeyB {};

TEST(Ctx, ValuesByKeyAndType) {
  const auto base = ctx::Background();
  const auto a = base.With<KeyA>(std::string("one"));
  const auto ab = a.With<KeyB>(42);

  EXPECT_EQ((base.Value<KeyA, std::string>()), nullptr);
  ASSERT_NE((ab.Value<KeyA, std::string>()), nullptr);
  EXPECT_EQ((*ab.Value<KeyA, std::string>()), "one");
  EXPECT_EQ((*ab.Value<KeyB, int>()), 42);
  // The parent is unchanged by deriving.
  EXPECT_EQ((a.Value<KeyB, int>()), nullptr);
  // The right key with the wrong type finds nothing.
  EXPECT_EQ((ab.Value<KeyB, long>()), nullptr);
}

TEST(Ctx, LaterValueShadowsEarlier) {
  const auto c = ctx::Background().With<KeyA>(1).With<KeyA>(2);
  EXPECT_EQ((*c.Value<KeyA, int>()), 2);
}

}  // namespace
