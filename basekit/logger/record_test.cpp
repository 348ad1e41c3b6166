/*
 * Checks the text forms that make up a log record, first piece by piece against tables of exact
 * output, then as a whole line. Time stamps depend on the process's TZ variable, so the tests that
 * compare one hold a TimeZone guard while they format.
 */
#include "basekit/logger/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace basekit::logger {
namespace {

// The offset counts from the nearest named level at or below: -1 is three above DEBUG (-4), hence
// "DEBUG+3". Nothing is named below DEBUG, so -6 prints as "DEBUG-2".
TEST(LevelTest, NamesCarryOffsetsFromTheNamedLevelBelow) {
  const struct {
    Level level;
    const char* name;
  } cases[] = {
      {-4, "DEBUG"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {0, "INFO"},     {2, "INFO+2"},
      {4, "WARN"},   {5, "WARN+1"},   {8, "ERROR"},    {11, "ERROR+3"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

// A sign needs digits after it, a second sign or stray text spoils the whole input, and an offset
// too large for Level gives nothing instead of wrapping.
TEST(LevelTest, ParsesNamesInAnyCaseWithSignedOffsets) {
  const struct {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"DEBUG", -4},
      {"info", 0},
      {"Warn", 4},
      {"error", 8},
      {"WARN+1", 5},
      {"error-2", 6},
      {"info+0", 0},
      {"", std::nullopt},
      {"verbose", std::nullopt},
      {"warn+", std::nullopt},
      {"warn+-1", std::nullopt},
      {"warn+1x", std::nullopt},
      {" warn", std::nullopt},
      {"+1", std::nullopt},
      {"error+99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << '"' << c.text << '"';
}

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied before setenv, which may invalidate getenv's pointer. An empty old_ means TZ was
    // unset, so the destructor removes it rather than setting it to empty text.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTimeTest, LocalZoneWithTrimmedFraction) {
  // 2026-12-20T19:45:03 UTC
  constexpr std::int64_t kSecs = 1797795903;
  // POSIX zone strings count hours west of UTC, so "MSK-3" is +03:00 and "NST3:30" is -03:30. With
  // "NPT-5:45", 19:45:03 plus 5:45 passes midnight and the date moves to the 21st.
  const struct {
    const char* tz;
    std::int32_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2026-12-20T19:45:03Z"},
      {"UTC0", 123400000, "2026-12-20T19:45:03.1234Z"},
      {"UTC0", 1, "2026-12-20T19:45:03.000000001Z"},
      {"UTC0", 999999999, "2026-12-20T19:45:03.999999999Z"},
      {"MSK-3", 500000000, "2026-12-20T22:45:03.5+03:00"},
      {"NPT-5:45", 0, "2026-12-21T01:30:03+05:45"},
      {"NST3:30", 10, "2026-12-20T16:15:03.00000001-03:30"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(FormatTime({kSecs, c.nanos}), c.want) << c.tz;
  }
}

TEST(JSONStringTest, EscapesAndRepairsSoTheResultAlwaysParses) {
  // Each byte of a malformed sequence is replaced on its own: the overlong pair gives two U+FFFD,
  // the encoded surrogate three. The control-character row passes a length because its NUL would
  // otherwise end the string early.
  const struct {
    std::string in;
    std::string wire;     // what is written, quotes included
    std::string decoded;  // what a JSON reader gets back
  } cases[] = {
      {"plain <b>&", "\"plain <b>&\"", "plain <b>&"},
      {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")", "l1\nl2\r\t"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")", std::string("\x01\x1f\0", 3)},
      {"100%d %s", "\"100%d %s\"", "100%d %s"},
      {"привет ✓ 😀", "\"привет ✓ 😀\"", "привет ✓ 😀"},
      {"bad\xff", R"("bad\ufffd")", "bad\xEF\xBF\xBD"},
      {"cut\xD0", R"("cut\ufffd")", "cut\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", R"("overlong\ufffd\ufffd")", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")",
       "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sep\xE2\x80\xA8", R"("sep\u2028")", "sep\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.wire);
    // With exceptions off, a parse error yields a discarded value, which the next check reports
    // together with the text.
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.get<std::string>(), c.decoded);
  }
}

TEST(FormatRecordTest, FixedMemberOrderThenAttributesOnOneLine) {
  TimeZone zone("UTC0");
  const Attr attrs[] = {{"n", std::int64_t{-3}}, {"ok", true}, {"none", nullptr}};
  const Attr more[] = {
      {"req", std::string("a\nb")}, {"ratio", 0.25}, {"big", std::uint64_t{18446744073709551615u}}};
  const std::string line = FormatRecord({1797795903, 0}, 2, "hi", attrs, more);
  // Compared as raw text, since a parsed object would not show member order or the final newline.
  // "big" is the largest uint64, which a detour through a signed type or a double would change.
  EXPECT_EQ(line, R"({"time":"2026-12-20T19:45:03Z","level":"INFO+2","msg":"hi","n":-3,"ok":true,)"
                  R"("none":null,"req":"a\nb","ratio":0.25,"big":18446744073709551615})"
                  "\n");
}

// JSON has no literal for NaN or infinity, so such values are written as strings.
TEST(FormatRecordTest, NonFiniteNumbersKeepTheLineValid) {
  const Attr attrs[] = {{"x", std::numeric_limits<double>::quiet_NaN()},
                        {"y", -std::numeric_limits<double>::infinity()}};
  const auto parsed = nlohmann::json::parse(FormatRecord(Now(), 0, "m", attrs), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["x"], "NaN");
  EXPECT_EQ(parsed["y"], "-Inf");
}

}  // namespace
}  // namespace basekit::logger
