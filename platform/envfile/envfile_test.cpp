/*
 * Runs tables of settings texts and single values through the envfile functions and compares the
 * results or the exact error messages. The parsing tests use a fixed lookup in place of the
 * process environment, so the machine they run on doesn't affect expansion. The error table also
 * checks that a secret placed in the input stays out of the message. File reading is tested with a
 * missing path and a temporary file, and the number and duration converters share one table-driven
 * helper.
 */
#include "platform/envfile/envfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/strfmt/strfmt.h"

namespace {

using namespace std::chrono_literals;

// EMPTY is set but has no text, unlike a name that is missing here. SHADOW is also defined in one
// of the test files, to show that the environment comes first.
const envfile::Lookup kEnv = [](const std::string& name) -> std::optional<std::string> {
  static const std::map<std::string, std::string> env = {
      {"HOME", "/home/q"}, {"EMPTY", ""}, {"SHADOW", "from-env"}};
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
};

// Whole maps are compared, so a surplus key fails a row just as a missing one does.
TEST(EnvfileParse, Format) {
  struct Case {
    std::string name;
    std::string text;
    envfile::Values want;
  };
  // Some rows rest on fine points. "F:" is valid because the line ends after the colon. "$later"
  // stays as it is because lower-case letters can't form a name, while in "$5x" the name is "5",
  // which is unset, so just "x" remains.
  const Case cases[] = {
      {"separators",
       "A=1\nB = 2\nD: 4\nE : 5\nF:",
       {{"A", "1"}, {"B", "2"}, {"D", "4"}, {"E", "5"}, {"F", ""}}},
      {"export prefix",
       "export A=1\nexport\tB=2\nexport=3",
       {{"A", "1"}, {"B", "2"}, {"EXPORT", "3"}}},
      {"comments and blanks",
       "# c\n\n   \n  # indented\nA=1 # trailing\nB=x#y",
       {{"A", "1"}, {"B", "x"}}},
      {"line breaks", "A=1\r\nB=2\rC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"keys", "app.port_2=1\nlower=2", {{"APP.PORT_2", "1"}, {"LOWER", "2"}}},
      {"case-insensitive later wins", "app_port=1\nAPP_PORT=2", {{"APP_PORT", "2"}}},
      {"empty values", "A=\nB=''\nC=\"\"\nD= # none", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"unquoted trimmed", "A=  a b  \t", {{"A", "a b"}}},
      {"single quotes literal", R"(A='x #y $HOME \n \$' # c)", {{"A", R"(x #y $HOME \n \$)"}}},
      {"double quotes escapes", R"(A="a\nb\rc\"d\\e\qf#g")", {{"A", "a\nb\rc\"d\\eqf#g"}}},
      {"double quotes over lines",
       "A=\"one\r\ntwo\rthree\"\nB=after",
       {{"A", "one\ntwo\nthree"}, {"B", "after"}}},
      {"expansion from environment then earlier keys",
       "BASE=/srv\nSHADOW=file\nA=$HOME/x\nB=${BASE}/"
       "y\nC=\"$SHADOW-${MISSING}-$EMPTY.\"\nD=$later\n",
       {{"BASE", "/srv"},
        {"SHADOW", "file"},
        {"A", "/home/q/x"},
        {"B", "/srv/y"},
        {"C", "from-env--."},
        {"D", "$later"}}},
      {"escaped and stray dollar signs",
       R"(A=\$HOME
B="\$HOME ${ $5x"
C=a$
D=${HOME)",
       {{"A", "$HOME"}, {"B", "$HOME ${ x"}, {"C", "a$"}, {"D", "${HOME"}}},
      {"expansion is not rescanned",
       "A=$$HOME\nB='$A'\nC=$A",
       {{"A", "$/home/q"}, {"B", "$A"}, {"C", "$/home/q"}}},
  };
  for (const auto& c : cases) {
    const auto got = envfile::Parse(c.text, kEnv);
    // Stops the test before *got is read from a failed result; the message after it is evaluated
    // only on failure.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The rows use "hunter2" as the secret, placed where each kind of error meets it: in an open
// quote, after a closing one, or on a line with no valid key.
TEST(EnvfileParse, ErrorsNameLineAndKeyButNeverTheValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"A=1\nDB_PASSWORD=\"hunter2\n", "line 2: key DB_PASSWORD: unterminated double-quoted value"},
      {"A=1\n\nJWT_SECRET_KEY='hunter2",
       "line 3: key JWT_SECRET_KEY: unterminated single-quoted value"},
      {"DB_PASSWORD='hunter2'x",
       "line 1: key DB_PASSWORD: unexpected text after the closing quote"},
      {"X=\"a\nb\" hunter2", "line 2: key X: unexpected text after the closing quote"},
      {"hunter2", "line 1: expected KEY=VALUE or KEY: VALUE"},
      {"A=1\nDB PASSWORD=hunter2", "line 2: expected KEY=VALUE or KEY: VALUE"},
      {"=hunter2", "line 1: expected KEY=VALUE or KEY: VALUE"},
      {"A:hunter2", "line 1: expected KEY=VALUE or KEY: VALUE"},
      // Each line doubles the one before: over 100 MiB by the last line, unless bounded.
      {[] {
         std::string t = "K0=hunter2hunter2hunter2hunter2\n";
         for (int i = 1; i <= 22; ++i) {
           t += strfmt::Format("K%d=${K%d}$K%d\n", i, i - 1, i - 1);
         }
         return t;
       }(),
       "line 16: key K15: references expand to more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const auto got = envfile::Parse(c.text, kEnv);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
    // Doesn't rely on the table: it would fail even if a wanted message itself contained the
    // secret.
    EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos);
  }
}

TEST(EnvfileRead, MissingFileGivesSystemReason) {
  const auto got = envfile::Read("/nonexistent/dir/.env");
  ASSERT_FALSE(got.has_value());
  // The reason after the path is the system's own text for a missing file, as given by strerror.
  EXPECT_EQ(got.error().Message(), "open /nonexistent/dir/.env: No such file or directory");
}

TEST(EnvfileRead, ReadsFile) {
  const std::string path = ::testing::TempDir() + "envfile_read_test.env";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Read opens the file.
  std::ofstream(path) << "A=1\nb=\"two\nlines\"\n";
  const auto got = envfile::Read(path, kEnv);
  // Removed ahead of the assertions, so a failing one leaves no file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (envfile::Values{{"A", "1"}, {"B", "two\nlines"}}));
}

// Runs a table of texts through parse: a value is the wanted result, nullopt a wanted failure.
template <class T, class Parse>
void ExpectConversions(const std::vector<std::pair<std::string, std::optional<T>>>& cases,
                       Parse parse) {
  for (const auto& [text, want] : cases) {
    const auto got = parse(text);
    if (want) {
      // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the
      // calling test goes on.
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_FALSE(got.has_value()) << text << " was accepted";
    }
  }
}

// An empty pair of braces stands for a wanted failure. "0x0CEA" is 12 * 256 + 14 * 16 + 10 = 3306,
// and the twenty-digit number doesn't fit in 64 bits, so it shows that large input is refused and
// doesn't wrap into range.
TEST(EnvfileConvert, Uint16) {
  ExpectConversions<std::uint16_t>(
      {
          {"", 0},          {"0", 0},         {"8080", 8080},
          {"65535", 65535}, {"65536", {}},    {"99999999999999999999", {}},
          {"0x0CEA", 3306}, {"0X0cea", 3306}, {"0o17", 15},
          {"0O17", 15},     {"010", 8},       {"0b101", 5},
          {"0B1", 1},       {"1_000", 1000},  {"0x_FF", 255},
          {"0_7", 7},       {"08", {}},       {"0b2", {}},
          {"0x", {}},       {"_1", {}},       {"1_", {}},
          {"1__0", {}},     {"-1", {}},       {"+1", {}},
          {" 1", {}},       {"1.0", {}},      {"12a", {}},
      },
      envfile::ParseUint16);
  EXPECT_EQ(envfile::ParseUint16("65536").error().Message(), "value out of range (0..65535)");
  EXPECT_EQ(envfile::ParseUint16("-5").error().Message(), "negative number");
}

TEST(EnvfileConvert, Bool) {
  for (const auto* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // An expected equals a plain value only when it holds one, so an error also fails this
    // comparison.
    EXPECT_EQ(envfile::ParseBool(t), true) << t;
  }
  for (const auto* f : {"", "0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(envfile::ParseBool(f), false) << f;
  }
  // Mixed case and a leading blank are refused: ParseBool neither folds case nor trims.
  for (const auto* bad : {"yes", "no", "tRUE", "on", " 1", "2"}) {
    EXPECT_FALSE(envfile::ParseBool(bad).has_value()) << bad;
  }
}

// The longest rows sit at the ends of the 64-bit nanosecond range: ...807s is the highest value,
// and ...808s fits only with a minus sign. In "1h0.5m1s" the fraction gives 30 seconds, hence 31
// with the last part.
TEST(EnvfileConvert, Duration) {
  ExpectConversions<std::chrono::nanoseconds>(
      {
          {"0", 0ns},
          {"-0", 0ns},
          {"+0", 0ns},
          {"24h", 24h},
          {"90s", 90s},
          {"1h30m", 90min},
          {"1.5h", 90min},
          {"300ms", 300ms},
          {"1us", 1us},
          {"1\xC2\xB5s", 1us},
          {"1\xCE\xBCs", 1us},
          {"7ns", 7ns},
          {"-1.5s", -1500ms},
          {"+2m", 2min},
          {".5s", 500ms},
          {"1.s", 1s},
          {"1h0.5m1s", 1h + 31s},
          {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
          {"-2562047h47m16.854775808s", std::chrono::nanoseconds::min()},
          {"2562047h47m16.854775808s", {}},
          {"9999999999h", {}},
          {"", {}},
          {"-", {}},
          {"3600", {}},
          {"00", {}},
          {"1d", {}},
          {"1H", {}},
          {"s", {}},
          {".s", {}},
          {"1h 30m", {}},
          {" 1s", {}},
      },
      envfile::ParseDuration);
  EXPECT_EQ(envfile::ParseDuration("3600").error().Message(), "missing unit in duration");
  EXPECT_EQ(envfile::ParseDuration("").error().Message(), "invalid duration");
}

}  // namespace
