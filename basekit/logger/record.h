// The text of a log record: level names, level parsing, the time stamp and the JSON line each
// sink writes. Separate from the logger so that the exact output can be checked without sinks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace basekit::logger {

// A severity. The named levels are DEBUG -4, INFO 0, WARN 4 and ERROR 8; any value in between
// is allowed and prints as the lower name with an offset ("INFO+2").
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the name below the level with a signed offset:
// "INFO+2", "DEBUG-1", "ERROR+3".
std::string LevelName(Level level);

// A level name in any letter case, optionally followed by a signed decimal offset: "warn",
// "WARN+1" (5), "error-2" (6). Anything else, the empty text included, gives nothing.
std::optional<Level> ParseLevel(std::string_view text);

// One extra member of a record.
using AttrValue =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;
struct Attr {
  std::string key;
  AttrValue value;
};

// A moment as seconds and nanoseconds since the Unix epoch.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

Timestamp Now();

// RFC 3339 in the process's local time zone, with up to nine fractional digits and the
// trailing zeros of the fraction dropped (none when it is zero), and "Z" for a zero offset:
// "2026-12-20T19:45:03.1234Z", "2026-12-20T22:45:03+03:00".
std::string FormatTime(Timestamp t);

// Appends text as a JSON string, quotes included. Invalid UTF-8 becomes U+FFFD, so the result
// is always valid JSON; "<", ">" and "&" are kept as they are.
void AppendJSONString(std::string& out, std::string_view text);

// One record as a single line: {"time":...,"level":...,"msg":..., attributes...} and "\n".
// The attributes of both lists follow in order.
std::string FormatRecord(Timestamp time, Level level, std::string_view msg,
                         std::span<const Attr> attrs, std::span<const Attr> more = {});

}  // namespace basekit::logger
