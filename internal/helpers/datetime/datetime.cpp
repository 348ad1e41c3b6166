/*
 * Converts between UTC instants and calendar text. Both formatters reduce the instant to a
 * calendar date through civil, which drops the time of day; FormatDateStr then takes the month
 * name from the i18n registry, while FormatDateForm writes digits only. ParseDateTime goes the
 * other way and checks the shape first, then the month, then the day.
 */
#include "internal/helpers/datetime/datetime.h"

#include <array>
#include <cstdio>

#include "internal/services/i18n/i18n.h"
#include "platform/strfmt/strfmt.h"

namespace datetime {

namespace {

// floor rounds towards the past, so 1969-12-31 23:00 stays on that day; plain truncation would
// give 1970-01-01.
std::chrono::year_month_day civil(Time t) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
}

std::string twoDigits(unsigned v) {
  std::array<char, 4> buf{};
  std::snprintf(buf.data(), buf.size(), "%02u", v % 100);
  return buf.data();
}

std::string year(const std::chrono::year_month_day& d) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d", static_cast<int>(d.year()));
  return buf.data();
}

// The month name of lang for the two-digit month mm.
std::string getMonthStr(std::string_view lang, std::string_view mm) {
  // March arrives as "03" and gives the key "m03".
  return i18n::T(lang, strfmt::Format("m%s", mm));
}

bool digits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Expects digits only, which the caller has checked, and gets four of them at most, so n cannot
// overflow.
int number(std::string_view s) {
  int n = 0;
  for (char ch : s) n = n * 10 + (ch - '0');
  return n;
}

errors::Error parseError(std::string_view text, std::string_view why) {
  return errors::New("parsing time \"" + std::string(text) +
                     "\" as \"YYYY-MM-DD\": " + std::string(why));
}

}  // namespace

std::string FormatDateStr(std::string_view lang, Time t) {
  const auto d = civil(t);
  return std::to_string(static_cast<unsigned>(d.day())) + " " +
         getMonthStr(lang, twoDigits(static_cast<unsigned>(d.month()))) + " " + year(d);
}

std::string FormatDateForm(Time t) {
  const auto d = civil(t);
  return year(d) + "-" + twoDigits(static_cast<unsigned>(d.month())) + "-" +
         twoDigits(static_cast<unsigned>(d.day()));
}

errors::Result<Time> ParseDateTime(std::string_view text) {
  // The length test comes first so that the indexing and the substr calls stay within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text.substr(0, 4)) ||
      !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) {
    return std::unexpected(parseError(text, "not a date of this form"));
  }
  const int y = number(text.substr(0, 4));
  const unsigned m = static_cast<unsigned>(number(text.substr(5, 2)));
  const unsigned dd = static_cast<unsigned>(number(text.substr(8, 2)));
  if (m < 1 || m > 12) return std::unexpected(parseError(text, "month out of range"));
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m),
                                         std::chrono::day(dd)};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!date.ok()) return std::unexpected(parseError(text, "day out of range"));
  return Time(std::chrono::sys_days(date));
}

}  // namespace datetime
