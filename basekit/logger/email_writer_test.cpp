/*
 * Tests the JSON indenter and the mail writer built on it. The indenter is checked against exact
 * expected texts, against malformed input, and with random messages that go through FormatRecord
 * and must parse to the same value before and after indenting. The writer is checked with an
 * in-memory mailer, which shows what was sent and can be told to fail.
 */
#include "basekit/logger/email_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "basekit/logger/record.h"
#include "basekit/logger/testing/memory.h"

namespace basekit::logger {
namespace {

using ::testing::SizeIs;

TEST(IndentJSONTest, SpreadsTokensOverLinesWithoutChangingThem) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"{\"time\":\"t\",\"level\":\"ERROR\",\"msg\":\"a: b, {c}\"}\n",
       "{\n    \"time\": \"t\",\n    \"level\": \"ERROR\",\n    \"msg\": \"a: b, {c}\"\n}\n"},
      // numbers keep their spelling, nesting adds four blanks a level, empties stay closed
      {R"({"z":1.50,"a":[1e3,-0,{"k":null}],"e":{},"f":[]})",
       "{\n    \"z\": 1.50,\n    \"a\": [\n        1e3,\n        -0,\n        {\n"
       "            \"k\": null\n        }\n    ],\n    \"e\": {},\n    \"f\": []\n}"},
      // escapes inside strings, including an escaped quote before a brace, are copied as is
      {R"({"m":"q\"}\\","u":"\u00e9\ufffd"})",
       "{\n    \"m\": \"q\\\"}\\\\\",\n    \"u\": \"\\u00e9\\ufffd\"\n}"},
      // leading blanks dropped, trailing ones kept; white space between tokens dropped
      {"  \n[ true , false ]\r\n", "[\n    true,\n    false\n]\r\n"},
      {"\"just a string\"", "\"just a string\""},
  };
  for (const auto& c : cases) {
    const auto got = IndentJSON(c.in);
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
}

// Covers empty text, plain words, a missing and a surplus closing brace, single quotes, and two
// JSON values in one text, which is not one JSON document.
TEST(IndentJSONTest, RefusesWhatIsNotJSON) {
  for (const char* bad : {"", "not json", "{\"a\":1", "{\"a\":1}}", "{'a':1}", "{\"a\":1}\n{}"}) {
    EXPECT_FALSE(IndentJSON(bad)) << bad;
  }
}

TEST(IndentJSONTest, AnyMessageMakesARecordThatIndentsToTheSameValue) {
  // Random bytes, biased towards the ones JSON and UTF-8 care about.
  std::mt19937 rng(20261220);
  const std::string specials =
      "\"\\\n\r\t\x01\x7f{}[],: \xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xff\xc0";
  for (int round = 0; round < 2000; ++round) {
    std::string msg;
    // Lengths run from 0 to 39, so the empty message occurs too.
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) {
      // About half the characters come from the specials and the rest from all 256 byte values, so
      // invalid UTF-8 and NUL bytes turn up as well.
      msg += rng() % 2 ? specials[rng() % specials.size()] : static_cast<char>(rng() % 256);
    }
    const std::string line = FormatRecord(Now(), LevelError, msg, {});
    // The first line feed must be the last character: those inside the message have to be escaped,
    // or one record would span several lines.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // With exceptions off, a parse failure gives a discarded value, which the next check reports
    // together with the line.
    const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    const auto indented = IndentJSON(line);
    ASSERT_TRUE(indented) << line;
    EXPECT_TRUE(indented->ends_with("}\n"));
    // ordered_json keeps members in their written order, so this comparison also catches members
    // that changed places.
    EXPECT_EQ(nlohmann::ordered_json::parse(*indented), record);
  }
}

TEST(EmailWriterTest, ChecksRecipientAndMailsOnlyJSON) {
  auto mailer = std::make_shared<testing::MemoryMailer>();
  const auto none = NewEmailWriter("", "subject", mailer);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "empty recipient");

  auto w = NewEmailWriter("ops@example.org", "", mailer);
  ASSERT_TRUE(w);
  // Refused before the mailer is called, so its list stays empty.
  EXPECT_FALSE((*w)->Write("plain text\n"));
  EXPECT_THAT(mailer->Mails(), SizeIs(0));

  ASSERT_TRUE((*w)->Write("{\"msg\":\"x\"}\n"));
  ASSERT_THAT(mailer->Mails(), SizeIs(1));
  EXPECT_EQ(mailer->Mails()[0].subject, "");
  EXPECT_EQ(mailer->Mails()[0].body, "{\n    \"msg\": \"x\"\n}\n");

  // From here the mailer refuses, and its error must come back from Write with the message
  // unchanged.
  mailer->Fail();
  const auto failed = (*w)->Write("{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "dial tcp: connection refused");
}

}  // namespace
}  // namespace basekit::logger
