// The process-wide logger: one test, because Init takes effect once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "basekit/logger/logger.h"

namespace basekit::logger {
namespace {

// Parses each output line on its own. parse throws on anything that is not JSON, a blank line
// included, so a malformed record fails the test here; empty output gives an empty vector.
std::vector<nlohmann::json> Lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(ProcessLoggerTest, NothingBeforeInitThenOnlyTheFirstInitCounts) {
  const ctx::Context c = ctx::Background();

  ::testing::internal::CaptureStdout();
  // Default() has no sinks yet, so both calls must leave the captured output empty.
  Info(c, "too early");
  Errorf(c, "too early %d", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ConfigOptions first;
  first.Add(WithStdoutLogEnabled(true)).Add(WithStdoutLogLevel("warn"));
  ASSERT_TRUE(Init(NewConfig(first)));

  ConfigOptions second;  // would turn standard output off and demand mail
  second.Add(WithStdoutLogEnabled(false)).Add(WithEmailLogEnabled(true));
  // Mail is on here without a client or recipient, which would fail if the config were built.
  // Success therefore shows that the second config was never acted on.
  ASSERT_TRUE(Init(NewConfig(second)));
  EXPECT_TRUE(Default().GetConfig().stdoutLogEnabled);

  ::testing::internal::CaptureStdout();
  Info(c, "hidden below warn");
  // Warn hands its text straight to Log, so "%d" must come out unchanged; only Warnf and Errorf
  // format.
  Warn(c, "disk 90%d full");
  Warnf(c, "missing translation %s for %v", "title", 2);
  Error(c, "select: 100% %s");
  Errorf(c, "can't %s: %d", "save", 42);
  const auto lines = Lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "disk 90%d full");
  EXPECT_EQ(lines[1]["msg"], "missing translation title for 2");
  EXPECT_EQ(lines[2]["level"], "ERROR");
  EXPECT_EQ(lines[2]["msg"], "select: 100% %s");
  EXPECT_EQ(lines[3]["msg"], "can't save: 42");
}

}  // namespace
}  // namespace basekit::logger
