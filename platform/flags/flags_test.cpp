/*
 * Pins down what the option parser accepts and what it reports. The first two tests run tables of
 * argument lists against a set with the single option "config", checking status, value and
 * leftovers, or status and message. The rest build their own set or read the real process
 * arguments. Each table row gets a new set, because a parse stores its values and leftovers in the
 * set itself.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns the set by value, so a row cannot see a value or leftover that an earlier row parsed.
flags::FlagSet Declared() {
  flags::FlagSet set("app");
  set.String("config", "", "Path to .env config file");
  return set;
}

TEST(Flags, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"-config", "a.env"}, "a.env", {}},
      {{"--config", "a.env"}, "a.env", {}},
      {{"-config=a.env"}, "a.env", {}},
      {{"--config=a.env"}, "a.env", {}},
      {{"-config="}, "", {}},
      {{"-config=x=y"}, "x=y", {}},
      {{"-config", "-other"}, "-other", {}},  // a separate value is taken whatever it looks like
      {{"-config", "a", "-config", "b"}, "b", {}},
      // Parsing stops at the first non-option; what follows is never looked at.
      {{"run", "-config", "a"}, "", {"run", "-config", "a"}},
      {{"-config", "a", "extra", "-bogus"}, "a", {"extra", "-bogus"}},
      {{"--", "-config", "a"}, "", {"-config", "a"}},
      {{"-", "-config", "a"}, "", {"-", "-config", "a"}},
  };
  for (const auto& c : cases) {
    auto set = Declared();
    const auto outcome = set.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.status, flags::Status::Ok) << label << ": " << outcome.message;
    EXPECT_EQ(set.Get("config"), c.want) << label;
    EXPECT_EQ(set.Rest(), c.rest) << label;
  }
}

// Complaints about an option name it with one dash and without its value, so "--bogus=1" is
// reported as -bogus, whereas a syntax complaint quotes the argument as written, as in
// "---config".
TEST(Flags, HelpAndComplaints) {
  struct Case {
    std::vector<std::string> args;
    flags::Status status;
    std::string message;
  };
  const Case cases[] = {
      {{"-h"}, flags::Status::Help, ""},
      {{"--h"}, flags::Status::Help, ""},
      {{"-help"}, flags::Status::Help, ""},
      {{"--help"}, flags::Status::Help, ""},
      {{"-config", "a", "-help"}, flags::Status::Help, ""},
      {{"-bogus"}, flags::Status::Error, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, flags::Status::Error, "flag provided but not defined: -bogus"},
      {{"-config"}, flags::Status::Error, "flag needs an argument: -config"},
      {{"---config"}, flags::Status::Error, "bad flag syntax: ---config"},
      {{"-=x"}, flags::Status::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto set = Declared();
    const auto outcome = set.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.status, c.status) << label;
    EXPECT_EQ(outcome.message, c.message) << label;
  }
}

TEST(Flags, DeclaredHelpOptionIsAnOrdinaryOption) {
  flags::FlagSet set("app");
  set.String("h", "", "host");
  const std::vector<std::string> args = {"-h", "example"};
  EXPECT_EQ(set.Parse(args).status, flags::Status::Ok);
  EXPECT_EQ(set.Get("h"), "example");
}

// "config" is declared first but "addr" is expected first, because entries come in name order. An
// empty default adds no "(default ...)" note.
TEST(Flags, UsageListsEveryOptionWithItsHelp) {
  flags::FlagSet set("app");
  set.String("config", "", "Path to .env config file");
  set.String("addr", ":80", "Listen address");
  EXPECT_EQ(set.Usage(),
            "Usage of app:\n"
            "  -addr string\n    \tListen address (default \":80\")\n"
            "  -config string\n    \tPath to .env config file\n");
}

// Depends on the test binary having "flags_test" in its path.
TEST(Flags, CommandLineStartsWithTheProgram) {
  const auto args = flags::CommandLine();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("flags_test"), std::string::npos);
}

}  // namespace
