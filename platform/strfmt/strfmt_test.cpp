#include "platform/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct FakeError {
  std::string text;
  const std::string& Message() const { return text; }
};

TEST(Strfmt, Verbs) {
  EXPECT_EQ(strfmt::Format("serialization error after %d attempts", 3),
            "serialization error after 3 attempts");
  EXPECT_EQ(strfmt::Format("i18n: language %s translation %s is not found", "en", "x"),
            "i18n: language en translation x is not found");
  EXPECT_EQ(strfmt::Format("panic recovered: %v", std::string("boom")), "panic recovered: boom");
  EXPECT_EQ(strfmt::Format("%v %v %v", true, -7, std::uint64_t{18446744073709551615u}),
            "true -7 18446744073709551615");
  EXPECT_EQ(strfmt::Format("%v", 1.5), "1.5");
  EXPECT_EQ(strfmt::Format("100%%"), "100%");
  EXPECT_EQ(strfmt::Format("err: %v", FakeError{"x: y"}), "err: x: y");
}

TEST(Strfmt, ArgumentTextIsNeverReadAsFormat) {
  EXPECT_EQ(strfmt::Format("%s", "%d %s %%"), "%d %s %%");
}

TEST(Strfmt, MismatchesArePrintedNotThrown) {
  EXPECT_EQ(strfmt::Format("a %s b"), "a %!s(MISSING) b");
  EXPECT_EQ(strfmt::Format("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(strfmt::Format("%d", "seven"), "%!d(string=seven)");
  EXPECT_EQ(strfmt::Format("%s", 5), "%!s(int=5)");
  EXPECT_EQ(strfmt::Format("%q", 5), "%!q(int=5)");
  EXPECT_EQ(strfmt::Format("end %"), "end %!(NOVERB)");
}

}  // namespace
