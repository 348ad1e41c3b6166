/*
 * Turns whole UTC seconds into the 29-character HTTP date and reads three date layouts back. The
 * parser picks a layout by the position of the first comma and the length, then reads each field
 * at a fixed offset. Digits, Month and Clock check the text of the fields, and Make checks the
 * numbers before it builds a time point. A wrong shape or an impossible date gives nullopt. Day
 * names are skipped, not compared with the date.
 */
#include "platform/http/date.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

// Indexed by weekday::c_encoding(), where Sunday is 0, so the order matters.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void Put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Reads exactly n digits at s[pos].
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Matches case exactly and counts from 1, as chrono's month does: "Nov" is at index 10 and gives
// 11.
std::optional<unsigned> Month(std::string_view s) {
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (s == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

std::optional<std::chrono::sys_seconds> Make(int y, unsigned mon, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{mon}, day{static_cast<unsigned>(d)}};
  // Digits yields no negative numbers, so only upper bounds are tested. ok() refuses days such as
  // 31 Apr. Second 60 is let through for leap seconds: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
}

// "HH:MM:SS" at pos
bool Clock(std::string_view s, std::size_t pos, int& h, int& m, int& sec) {
  auto hh = Digits(s, pos, 2), mm = Digits(s, pos + 3, 2), ss = Digits(s, pos + 6, 2);
  // The colons are indexed only after all three reads succeed, which proves that s reaches pos +
  // 8.
  if (!hh || !mm || !ss || s.size() < pos + 8 || s[pos + 2] != ':' || s[pos + 5] != ':') {
    return false;
  }
  h = *hh, m = *mm, sec = *ss;
  return true;
}

}  // namespace

std::string FormatHTTPDate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before 1970 still leaves a non-negative time of day:
  // -1 s is 23:59:59 of the day before.
  const sys_days days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss hms{t - days};
  std::string out;
  out.reserve(29);
  out += kDays[weekday{days}.c_encoding()];
  out += ", ";
  Put2(out, static_cast<unsigned>(ymd.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  const int y = static_cast<int>(ymd.year());
  // Put2 writes two digits at a time, so 1994 goes out as 19 and then 94.
  Put2(out, static_cast<unsigned>(y / 100));
  Put2(out, static_cast<unsigned>(y % 100));
  out += ' ';
  Put2(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  Put2(out, static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  Put2(out, static_cast<unsigned>(hms.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s) {
  int h = 0, mi = 0, sec = 0;
  const std::size_t comma = s.find(',');
  if (comma == 3 && s.size() == 29) {  // Sun, 06 Nov 1994 08:49:37 GMT
    auto d = Digits(s, 5, 2);
    auto mon = Month(s.substr(8, 3));
    auto y = Digits(s, 12, 4);
    if (!d || !mon || !y || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        !Clock(s, 17, h, mi, sec) || s.substr(25) != " GMT") {
      return std::nullopt;
    }
    return Make(*y, *mon, *d, h, mi, sec);
  }
  // npos is also greater than 3, so text without a comma must be kept out here to reach the
  // asctime branch.
  if (comma != std::string_view::npos && comma > 3) {  // Sunday, 06-Nov-94 08:49:37 GMT
    const std::string_view r = s.substr(comma + 1);
    if (r.size() != 23) return std::nullopt;
    auto d = Digits(r, 1, 2);
    auto mon = Month(r.substr(4, 3));
    auto y = Digits(r, 8, 2);
    if (!d || !mon || !y || r[0] != ' ' || r[3] != '-' || r[7] != '-' || r[10] != ' ' ||
        !Clock(r, 11, h, mi, sec) || r.substr(19) != " GMT") {
      return std::nullopt;
    }
    // Two-digit years below 70 belong to the 2000s: 69 gives 2069, 70 gives 1970 and 94 gives
    // 1994.
    return Make(*y < 70 ? 2000 + *y : 1900 + *y, *mon, *d, h, mi, sec);
  }
  if (s.size() == 24) {  // Sun Nov  6 08:49:37 1994
    auto mon = Month(s.substr(4, 3));
    const char d1 = s[8];
    auto d2 = Digits(s, 9, 1);
    auto y = Digits(s, 20, 4);
    if (!mon || !d2 || !y || (d1 != ' ' && (d1 < '0' || d1 > '9')) || s[3] != ' ' || s[7] != ' ' ||
        s[10] != ' ' || s[19] != ' ' || !Clock(s, 11, h, mi, sec)) {
      return std::nullopt;
    }
    // A blank tens place counts as zero: " 6" gives 6 and "16" gives 10 + 6.
    const int d = (d1 == ' ' ? 0 : (d1 - '0') * 10) + *d2;
    return Make(*y, *mon, d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace http
