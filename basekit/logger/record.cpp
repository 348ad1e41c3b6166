/*
 * Turns a level, a moment, a message and attributes into one JSON line, and reads a level back
 * from text. FormatRecord drives the output: it takes the time and level texts from FormatTime and
 * LevelName, and sends every string through AppendJSONString, which alone decides on escaping.
 * Apart from the clock and the local time zone, the functions depend only on their arguments and
 * append to a string the caller owns.
 */
#include "basekit/logger/record.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/ascii/ascii.h"
#include "platform/strfmt/strfmt.h"

namespace basekit::logger {

// Picks the highest named level not above the given one. Below DEBUG there is no lower name, so
// DEBUG takes a negative offset: -5 prints as "DEBUG-1", the minus coming from to_string.
std::string LevelName(Level level) {
  const auto named = [](std::string_view base, long long offset) {
    std::string s(base);
    if (offset > 0) s += '+';
    if (offset != 0) s += std::to_string(offset);
    return s;
  };
  const long long l = level;
  if (l < LevelInfo) return named("DEBUG", l - LevelDebug);
  if (l < LevelWarn) return named("INFO", l - LevelInfo);
  if (l < LevelError) return named("WARN", l - LevelWarn);
  return named("ERROR", l - LevelError);
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string_view name = text;
  long long offset = 0;
  if (const auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view digits = text.substr(i + 1);
    // from_chars reads a minus itself, so without this check "INFO+-2" would pass with two signs.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    // The digits must reach the end of the text: "INFO+2x" and "INFO+2+3" stop early and are
    // refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (text[i] == '-') offset = -offset;
  }
  const std::string upper = ascii::ToUpper(name);
  long long base = 0;
  if (upper == "DEBUG") {
    base = LevelDebug;
  } else if (upper == "INFO") {
    base = LevelInfo;
  } else if (upper == "WARN") {
    base = LevelWarn;
  } else if (upper == "ERROR") {
    base = LevelError;
  } else {
    return std::nullopt;
  }
  // Offsets are bounded by the digits' parse; the sum must still fit a level.
  if (offset > std::numeric_limits<Level>::max() - base ||
      offset < std::numeric_limits<Level>::min() - base) {
    return std::nullopt;
  }
  return static_cast<Level>(base + offset);
}

// Wall-clock time, which can be set back, so a later record may carry an earlier time.
Timestamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

std::string FormatTime(Timestamp t) {
  const time_t secs = static_cast<time_t>(t.seconds);
  tm local{};
  localtime_r(&secs, &local);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  long offset = local.tm_gmtoff / 60;
  if (offset == 0) {
    out += 'Z';
  } else {
    const char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first, so that division and remainder both come out positive: -210
    // minutes prints as "-03:30".
    if (offset < 0) offset = -offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t ValidSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // Only the second byte has a narrowed range, set by the lead byte; later ones take the full 0x80
  // to 0xBF. E0 80 80 fails here because E0 raises lo to 0xA0.
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

void AppendValue(std::string& out, const AttrValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { strfmt::AppendNumber(out, i); }
    void operator()(std::uint64_t u) const { strfmt::AppendNumber(out, u); }
    void operator()(double d) const {
      // JSON has no spelling for these; keep the record valid.
      if (!std::isfinite(d)) {
        AppendJSONString(out, std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
        return;
      }
      strfmt::AppendNumber(out, d);
    }
    void operator()(const std::string& s) const { AppendJSONString(out, s); }
  };
  std::visit(Visitor{out}, v);
}

// Each attribute brings its own leading comma, so a member must already stand before it. Repeated
// keys are written again, not merged.
void AppendAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    out += ',';
    AppendJSONString(out, a.key);
    out += ':';
    AppendValue(out, a.value);
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            strfmt::AppendHex(out, text.substr(i, 1));
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = ValidSequence(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      // Skips one byte only, so text after a broken sequence survives: a lone 0xE2 before "A"
      // gives one replacement and then "A".
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    // Line and paragraph separators end lines in some JavaScript readers.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
}

std::string FormatRecord(Timestamp time, Level level, std::string_view msg,
                         std::span<const Attr> attrs, std::span<const Attr> more) {
  std::string out;
  out.reserve(64 + msg.size());
  out += "{\"time\":";
  AppendJSONString(out, FormatTime(time));
  out += ",\"level\":";
  AppendJSONString(out, LevelName(level));
  out += ",\"msg\":";
  AppendJSONString(out, msg);
  AppendAttrs(out, attrs);
  AppendAttrs(out, more);
  // The record's only raw line feed, as those inside strings are escaped; readers can split on it.
  out += "}\n";
  return out;
}

}  // namespace basekit::logger
