/*
 * Pins down the exact output of the formatter and of the two append helpers, including the marks
 * left by mismatched arguments. The append tests start from a string that already has content, or
 * compare with "%v", to show that the helpers add to the buffer and agree with the formatter.
 */
#include "platform/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct FakeError {
  // Message() returns a reference to this member, so the view stored in the packed argument stays
  // valid while the temporary object lives, which is until the Format call's full expression ends.
  std::string text;
  const std::string& Message() const { return text; }
};

TEST(Strfmt, Verbs) {
  EXPECT_EQ(strfmt::Format("serialization error after %d attempts", 3),
            "serialization error after 3 attempts");
  EXPECT_EQ(strfmt::Format("i18n: language %s translation %s is not found", "en", "x"),
            "i18n: language en translation x is not found");
  EXPECT_EQ(strfmt::Format("panic recovered: %v", std::string("boom")), "panic recovered: boom");
  // The last number is the largest 64-bit unsigned value. It does not fit a signed integer, so it
  // shows that unsigned arguments keep a path of their own.
  EXPECT_EQ(strfmt::Format("%v %v %v", true, -7, std::uint64_t{18446744073709551615u}),
            "true -7 18446744073709551615");
  EXPECT_EQ(strfmt::Format("%v", 1.5), "1.5");
  EXPECT_EQ(strfmt::Format("100%%"), "100%");
  EXPECT_EQ(strfmt::Format("err: %v", FakeError{"x: y"}), "err: x: y");
}

TEST(Strfmt, ArgumentTextIsNeverReadAsFormat) {
  // If the inserted text were scanned again, its "%d" would turn into a MISSING mark and "%%"
  // would shrink to one sign.
  EXPECT_EQ(strfmt::Format("%s", "%d %s %%"), "%d %s %%");
}

TEST(Strfmt, MismatchesArePrintedNotThrown) {
  EXPECT_EQ(strfmt::Format("a %s b"), "a %!s(MISSING) b");
  EXPECT_EQ(strfmt::Format("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(strfmt::Format("%d", "seven"), "%!d(string=seven)");
  EXPECT_EQ(strfmt::Format("%s", 5), "%!s(int=5)");
  // An unknown verb is reported in the same form as a known verb with the wrong kind of argument.
  EXPECT_EQ(strfmt::Format("%q", 5), "%!q(int=5)");
  EXPECT_EQ(strfmt::Format("end %"), "end %!(NOVERB)");
}

TEST(AppendNumber, WritesAfterWhatIsThereInTheFormOfV) {
  std::string out = "n=";
  // The smallest signed and largest unsigned values each take 20 characters, the longest 64-bit
  // integers the local buffer has to hold.
  strfmt::AppendNumber(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  strfmt::AppendNumber(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  strfmt::AppendNumber(out, static_cast<std::uint16_t>(65535));
  out += ' ';
  strfmt::AppendNumber(out, 0);
  EXPECT_EQ(out, "n=-9223372036854775808 18446744073709551615 65535 0");

  struct Case {
    double v;
    const char* want;
  };
  // These cover the sign of negative zero, the smallest positive double and the most negative
  // finite one, whose 24 characters are the longest shortest form.
  const Case doubles[] = {
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : doubles) {
    std::string s;
    strfmt::AppendNumber(s, c.v);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(s, strfmt::Format("%v", c.v));
  }
}

}  // namespace

TEST(AppendHex, WritesEachByteAsTwoLowerCaseDigitsAfterWhatIsThere) {
  // The zero byte needs an explicit length, because a view made from the literal alone would end
  // at it. Bytes from 0x80 up are negative where char is signed, so they check the conversion to
  // unsigned before the digit lookup: 0xa0 splits into 10 and 0, giving "a0".
  const struct {
    std::string_view bytes;
    std::string_view want;
  } cases[] = {
      {"", "id="},
      {std::string_view("\x00", 1), "id=00"},
      {"\x0f\xa0", "id=0fa0"},
      {"\xff\x7f\x80", "id=ff7f80"},
      {"az", "id=617a"},
  };
  for (const auto& tc : cases) {
    std::string out = "id=";
    strfmt::AppendHex(out, tc.bytes);
    EXPECT_EQ(out, tc.want);
  }
}
