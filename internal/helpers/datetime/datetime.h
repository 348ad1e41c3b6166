// Dates as readers and the admin form see them. All dates are UTC calendar dates.
//
//   datetime::FormatDateStr("ru", t);    // "5 марта 2023"
//   datetime::FormatDateForm(t);         // "2023-03-05"
//   datetime::ParseDateTime("2023-03-05"); // midnight UTC of that day
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace datetime {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Day without leading zero, the month name of lang (genitive in Russian), the year with at least
// four digits: "1 January 2024". A missing month name leaves two blanks.
std::string FormatDateStr(std::string_view lang, Time t);

// "YYYY-MM-DD", the year with at least four digits.
std::string FormatDateForm(Time t);

// Midnight UTC of a date written exactly as "YYYY-MM-DD" that exists in the calendar; anything
// else (other widths, extra text, month 13, 30 February) is an error.
errors::Result<Time> ParseDateTime(std::string_view text);

}  // namespace datetime
