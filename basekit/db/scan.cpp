/*
 * Turns one stored cell into the C++ value a caller asked for, or into the text of an error. The
 * conversions return nullopt on success and a bare reason on failure; the header's ScanCell adds
 * the column through ScanError. Its integer template passes the target type's limits to
 * ConvertSigned or ConvertUnsigned and narrows the result afterwards. A NULL is refused here
 * throughout, since the std::optional overload takes it out beforehand.
 */
#include "basekit/db/scan.h"

#include <charconv>
#include <cstdio>

namespace basekit::db {

// ScanOne and Row::Scan return it only after their column checks, so an empty result with an
// undeclared column reports the column instead.
const errors::Error ErrNoRows = errors::New("sql: no rows in result set");

namespace detail {

namespace {
bool IsNull(const Cell& c) { return std::holds_alternative<std::monostate>(c); }
// The numbers are positions in the Cell variant and must follow its order, here and in CellText,
// where std::get throws on a mismatch.
const char* KindName(const Cell& c) {
  switch (c.index()) {
    case 1:
      return "int64";
    case 2:
      return "uint64";
    case 3:
      return "float64";
    case 4:
      return "[]uint8";
    case 5:
      return "time.Time";
    default:
      return "<nil>";
  }
}
}  // namespace

// The index counts from 0: index 2, column age and reason R give: sql: Scan error on column index
// 2, name "age": R.
errors::Error ScanError(std::size_t index, std::string_view column, std::string_view reason) {
  std::string text = "sql: Scan error on column index " + std::to_string(index) + ", name \"";
  text.append(column);
  text += "\": ";
  text.append(reason);
  return errors::New(std::move(text));
}

// Copies, so the cell keeps its text for later use. NULL and time cells give an empty string.
std::string CellText(const Cell& c) {
  switch (c.index()) {
    case 1:
      return std::to_string(std::get<std::int64_t>(c));
    case 2:
      return std::to_string(std::get<std::uint64_t>(c));
    case 3: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", std::get<double>(c));
      return buf;
    }
    case 4:
      return std::get<std::string>(c);
    default:
      return "";
  }
}

// NULL and times must be refused before CellText is reached, which would turn them into an empty
// string. The text is moved out, so a cell can be read this way only once.
std::optional<std::string> Convert(Cell& c, std::string& out) {
  if (IsNull(c)) return "converting NULL to string is unsupported";
  if (std::holds_alternative<Time>(c)) return "unsupported Scan, storing time.Time into string";
  if (auto* s = std::get_if<std::string>(&c)) {
    out = std::move(*s);
  } else {
    out = CellText(c);
  }
  return std::nullopt;
}

std::optional<std::string> Convert(const Cell& c, bool& out) {
  if (IsNull(c)) return "converting NULL to bool is unsupported";
  // -1 stands for "no usable value": a double, a time or any text but "0" and "1" leaves it in
  // place and is refused below.
  std::int64_t v = -1;
  if (const auto* i = std::get_if<std::int64_t>(&c)) v = *i;
  // Everything above 1 becomes 2, which is refused too.
  if (const auto* u = std::get_if<std::uint64_t>(&c))
    v = *u <= 1 ? static_cast<std::int64_t>(*u) : 2;
  if (const auto* s = std::get_if<std::string>(&c)) {
    if (*s == "0" || *s == "1") v = *s == "1";
  }
  if (v != 0 && v != 1) return "sql/driver: couldn't convert " + CellText(c) + " into type bool";
  out = v == 1;
  return std::nullopt;
}

std::optional<std::string> Convert(const Cell& c, double& out) {
  if (IsNull(c)) return "converting NULL to float64 is unsupported";
  if (const auto* d = std::get_if<double>(&c)) {
    out = *d;
  } else if (const auto* i = std::get_if<std::int64_t>(&c)) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&c)) {
    out = static_cast<double>(*u);
  } else if (const auto* s = std::get_if<std::string>(&c)) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The whole text must be used up: "1.5x" stops at the x and is refused.
    if (ec != std::errc() || p != s->data() + s->size()) {
      return "converting driver.Value type []uint8 (\"" + *s + "\") to a float64: invalid syntax";
    }
  } else {
    // Only a time cell gets here.
    return std::string("unsupported Scan, storing ") + KindName(c) + " into float64";
  }
  return std::nullopt;
}

std::optional<std::string> Convert(const Cell& c, Time& out) {
  if (const auto* t = std::get_if<Time>(&c)) {
    out = *t;
    return std::nullopt;
  }
  if (IsNull(c)) return "unsupported Scan, storing driver.Value type <nil> into type *time.Time";
  return std::string("unsupported Scan, storing driver.Value type ") + KindName(c) + " (\"" +
         CellText(c) + "\") into type *time.Time";
}

std::optional<std::string> ConvertSigned(const Cell& c, std::int64_t min, std::int64_t max,
                                         std::int64_t& out) {
  if (IsNull(c)) return "converting NULL to int is unsupported";
  bool ok = false;
  std::int64_t v = 0;
  if (const auto* i = std::get_if<std::int64_t>(&c)) {
    v = *i;
    ok = true;
  } else if (const auto* u = std::get_if<std::uint64_t>(&c)) {
    // Tested on the unsigned value, before the cast can wrap it. The early return keeps this case
    // from being reported as invalid syntax further down.
    ok = *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    v = static_cast<std::int64_t>(*u);
    if (!ok)
      return "converting driver.Value type uint64 (\"" + CellText(c) +
             "\") to a int: value out of range";
  } else if (const auto* s = std::get_if<std::string>(&c)) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    ok = ec == std::errc() && p == s->data() + s->size();
  }
  // Doubles and times end here as well, even a whole 3.0: nothing is rounded to an integer.
  if (!ok) {
    return std::string("converting driver.Value type ") + KindName(c) + " (\"" + CellText(c) +
           "\") to a int: invalid syntax";
  }
  // For an int8_t target the limits are -128 and 127, so a cell of 200 fails here rather than
  // being cut by the template's cast.
  if (v < min || v > max) {
    return std::string("converting driver.Value type ") + KindName(c) + " (\"" + CellText(c) +
           "\") to a int: value out of range";
  }
  out = v;
  return std::nullopt;
}

std::optional<std::string> ConvertUnsigned(const Cell& c, std::uint64_t max, std::uint64_t& out) {
  if (IsNull(c)) return "converting NULL to uint is unsupported";
  bool ok = false;
  bool negative = false;
  std::uint64_t v = 0;
  if (const auto* u = std::get_if<std::uint64_t>(&c)) {
    v = *u;
    ok = true;
  } else if (const auto* i = std::get_if<std::int64_t>(&c)) {
    // The sign is noted before the cast: -1 becomes 2^64-1, which would pass the limit of a
    // uint64_t target.
    negative = *i < 0;
    v = static_cast<std::uint64_t>(*i);
    ok = true;
  } else if (const auto* s = std::get_if<std::string>(&c)) {
    // Parsing into an unsigned type accepts no minus sign, so the text "-1" is invalid syntax,
    // while the int64 -1 is out of range.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    ok = ec == std::errc() && p == s->data() + s->size();
  }
  if (!ok) {
    return std::string("converting driver.Value type ") + KindName(c) + " (\"" + CellText(c) +
           "\") to a uint: invalid syntax";
  }
  if (negative || v > max) {
    return std::string("converting driver.Value type ") + KindName(c) + " (\"" + CellText(c) +
           "\") to a uint: value out of range";
  }
  out = v;
  return std::nullopt;
}

}  // namespace detail
}  // namespace basekit::db
