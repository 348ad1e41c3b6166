/*
 * Runs the two formatters over shared cases, then round-trips valid dates through ParseDateTime
 * and FormatDateForm, then feeds the parser texts it must refuse. The fixture registers Russian
 * and English once for the suite, which the month names in the first test depend on.
 */
#include "internal/helpers/datetime/datetime.h"

#include <gtest/gtest.h>

#include "internal/helpers/datetime/testing/dates.h"

namespace {

using namespace std::chrono;
using datetime::testing::At;
using Datetime = datetime::testing::WithLanguages;

TEST_F(Datetime, Formats) {
  struct Case {
    datetime::Time t;
    const char* lang;
    const char* reader;
    const char* form;
  };
  // The late hour on 31 May and the last microsecond of 9999 check that the time of day does not
  // push a date forward.
  const Case cases[] = {
      {At(2024, 1, 1), "en", "1 January 2024", "2024-01-01"},
      {At(2023, 3, 5), "en", "5 March 2023", "2023-03-05"},
      {At(2023, 3, 5), "ru", "5 марта 2023", "2023-03-05"},
      {At(2020, 5, 31, hours(23)), "ru", "31 мая 2020", "2020-05-31"},
      {At(2021, 12, 9), "ru", "9 декабря 2021", "2021-12-09"},
      {At(999, 7, 4), "en", "4 July 0999", "0999-07-04"},
      {At(9999, 12, 31) + hours(23) + minutes(59) + seconds(59) + microseconds(999999), "en",
       "31 December 9999", "9999-12-31"},
      // No table for the language: an empty month between two blanks.
      {At(2023, 3, 5), "de", "5  2023", "2023-03-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(datetime::FormatDateStr(c.lang, c.t), c.reader);
    EXPECT_EQ(datetime::FormatDateForm(c.t), c.form);
  }
}

TEST_F(Datetime, ParsesValidDatesToMidnightUtc) {
  for (const char* text : {"2024-01-05", "2024-02-29", "2000-02-29", "9999-12-31", "0001-01-01"}) {
    SCOPED_TRACE(text);
    auto t = datetime::ParseDateTime(text);
    ASSERT_TRUE(t) << t.error().Message();
    // Being equal to its own floor in days means that the time of day is zero.
    EXPECT_EQ(*t, floor<days>(*t));
    EXPECT_EQ(datetime::FormatDateForm(*t), text);
  }
  EXPECT_EQ(*datetime::ParseDateTime("2024-01-05"), At(2024, 1, 5));
}

TEST_F(Datetime, RejectsOtherShapesAndImpossibleDates) {
  // "+024-01-05" has the right length and dashes and fails on its sign; 1900 is no leap year,
  // being divisible by 100 but not by 400.
  for (const char* text :
       {"2024-1-5", "05-01-2024", "2024-02-30", "2023-02-29", "1900-02-29", "2024-04-31",
        "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-05 trailing", "2024-01-05T00:00:00",
        " 2024-01-05", "2024/01/05", "+024-01-05", "2024-01-0x", "", "20240105"}) {
    SCOPED_TRACE(text);
    auto t = datetime::ParseDateTime(text);
    ASSERT_FALSE(t);
    // The message has to quote the rejected text.
    EXPECT_NE(t.error().Message().find(text), std::string::npos);
  }
}

}  // namespace
