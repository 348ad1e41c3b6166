/*
 * Turns the text of a settings file into a map of keys to values, and converts single texts to
 * numbers, booleans and durations. Read loads the file and passes it to Parse, which runs a Parser
 * over it line by line; quoted and unquoted values are read by separate methods that both hand
 * dollar signs to Expand. The position, line number, earlier values and expansion budget are
 * shared state, so lines must be parsed in file order. The first error ends the parse and no
 * values are returned. The converters at the end don't depend on the parser.
 */
#include "platform/envfile/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/ascii/ascii.h"
#include "platform/strfmt/strfmt.h"

namespace envfile {

namespace {

bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsKeyChar(char c) { return ascii::IsAlnum(c) || c == '_' || c == '.'; }
// Narrower than IsKeyChar, so a key with a dot can't be referred to: ${APP.PORT} stays as literal
// text.
bool IsNameChar(char c) { return ascii::IsUpper(c) || ascii::IsDigit(c) || c == '_'; }

// References may expand to at most this many bytes in a whole file, so that a few lines that
// each double an earlier value cannot exhaust memory.
constexpr std::size_t kMaxExpansion = 1024 * 1024;

// Holds a view of the text and a reference to the lookup, so both must outlive it. Run moves the
// values out, so a Parser serves for one run.
class Parser {
 public:
  Parser(std::string_view text, const Lookup& env) : text_(text), env_(env) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  // Each successful ParseLine must move pos_ past at least one line, or this loop would not end.
  // line_ is raised first, so errors count from 1.
  errors::Result<Values> Run() {
    while (pos_ < text_.size()) {
      ++line_;
      if (auto r = ParseLine(); !r) return std::unexpected(r.error());
    }
    return std::move(values_);
  }

 private:
  std::size_t LineEnd(std::size_t from) const {
    while (from < text_.size() && !IsBreak(text_[from])) ++from;
    return from;
  }
  // The index after the line break at eol (CR LF counts as one).
  std::size_t AfterBreak(std::size_t eol) const {
    if (eol >= text_.size()) return eol;
    if (text_[eol] == '\r' && eol + 1 < text_.size() && text_[eol + 1] == '\n') return eol + 2;
    return eol + 1;
  }

  errors::Error LineError(int line, std::string_view what) const {
    return errors::New(strfmt::Format("line %d: %s", line, what));
  }
  errors::Error KeyError(int line, std::string_view key, std::string_view what) const {
    return errors::New(strfmt::Format("line %d: key %s: %s", line, key, what));
  }

  errors::Result<> ParseLine() {
    const std::size_t eol = LineEnd(pos_);
    std::size_t i = pos_;
    std::size_t end = eol;
    while (i < end && ascii::IsBlank(text_[i])) ++i;
    while (end > i && ascii::IsBlank(text_[end - 1])) --end;
    if (i == end || text_[i] == '#') {
      pos_ = AfterBreak(eol);
      return {};
    }
    // The blank after "export" is required: "export=3" defines a key named EXPORT.
    if (text_.substr(i, end - i).starts_with("export") && i + 6 < end &&
        ascii::IsBlank(text_[i + 6])) {
      i += 6;
      while (i < end && ascii::IsBlank(text_[i])) ++i;
    }
    const std::size_t keyStart = i;
    while (i < end && IsKeyChar(text_[i])) ++i;
    const std::string_view key = text_.substr(keyStart, i - keyStart);
    while (i < end && ascii::IsBlank(text_[i])) ++i;
    const bool equals = i < end && text_[i] == '=';
    // A colon separates only before a blank or the line's end, so "A: x" is accepted and "A:x" is
    // an error.
    const bool colon = i < end && text_[i] == ':' && (i + 1 == end || ascii::IsBlank(text_[i + 1]));
    if (key.empty() || (!equals && !colon)) {
      return std::unexpected(LineError(line_, "expected KEY=VALUE or KEY: VALUE"));
    }
    ++i;
    while (i < end && ascii::IsBlank(text_[i])) ++i;

    // DoubleQuoted advances line_, so errors about the value itself use the line where the key
    // stands.
    const int keyLine = line_;
    std::string value;
    std::string_view tail;
    if (i < end && text_[i] == '\'') {
      // The search stops at the end of this line, so a single-quoted value can't span lines.
      const std::size_t close = text_.substr(0, end).find('\'', i + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(KeyError(keyLine, key, "unterminated single-quoted value"));
      }
      value = text_.substr(i + 1, close - i - 1);
      tail = text_.substr(close + 1, end - close - 1);
      pos_ = AfterBreak(eol);
    } else if (i < end && text_[i] == '"') {
      const auto close = DoubleQuoted(i + 1, value);
      if (!close)
        return std::unexpected(KeyError(keyLine, key, "unterminated double-quoted value"));
      // The closing quote may stand some lines below the key, so the line's end is looked up again
      // from there. Using eol would parse the rest of the value as new lines.
      const std::size_t closeEol = LineEnd(*close + 1);
      tail = text_.substr(*close + 1, closeEol - *close - 1);
      pos_ = AfterBreak(closeEol);
    } else {
      std::string_view raw = text_.substr(i, end - i);
      // The cut comes before expansion: B=x#y gives "x", but a "#" or outer blanks brought in by a
      // reference are kept.
      raw = ascii::TrimBlanks(raw.substr(0, raw.find('#')));
      value = Unquoted(raw);
      pos_ = AfterBreak(eol);
    }
    // Expand can only return an index, so it reports an exhausted budget through this flag.
    if (overflow_) {
      return std::unexpected(KeyError(keyLine, key,
                                      strfmt::Format("references expand to more than %d bytes",
                                                     static_cast<int>(kMaxExpansion))));
    }
    tail = ascii::TrimBlanks(tail);
    if (!tail.empty() && tail.front() != '#') {
      return std::unexpected(KeyError(line_, key, "unexpected text after the closing quote"));
    }
    // The key is stored only after its value is complete, so a value can build on an earlier one:
    // with A unset in the environment, A=1 followed by A=${A}2 gives "12".
    values_.insert_or_assign(ascii::ToUpper(key), std::move(value));
    return {};
  }

  // Reads a double-quoted value starting after the opening quote; returns the index of the
  // closing quote, or nullopt if the text ends first. Counts the lines it crosses.
  std::optional<std::size_t> DoubleQuoted(std::size_t j, std::string& out) {
    while (j < text_.size()) {
      const char c = text_[j];
      if (c == '"') return j;
      if (c == '\\' && j + 1 < text_.size() && IsBreak(text_[j + 1])) {
        ++j;  // the line break itself is kept below
      } else if (c == '\\' && j + 1 < text_.size()) {
        const char e = text_[j + 1];
        // An escaped dollar sign is copied here and stepped over, so Expand doesn't see it.
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        j += 2;
      } else if (c == '$') {
        j = Expand(j, out);
      } else if (IsBreak(c)) {
        out += '\n';
        j = AfterBreak(j);
        ++line_;
      } else {
        out += c;
        ++j;
      }
    }
    return std::nullopt;
  }

  std::string Unquoted(std::string_view raw) {
    // Expansion indexes text_, so work on the offset of raw inside it.
    std::string out;
    // raw must be a view into text_; for any other buffer this pointer difference would be
    // meaningless.
    const std::size_t base = static_cast<std::size_t>(raw.data() - text_.data());
    std::size_t j = base;
    const std::size_t end = base + raw.size();
    while (j < end) {
      if (text_[j] == '\\' && j + 1 < end && text_[j + 1] == '$') {
        out += '$';
        j += 2;
      } else if (text_[j] == '$') {
        j = Expand(j, out, end);
      } else {
        out += text_[j++];
      }
    }
    return out;
  }

  // Expands the reference at text_[j] == '$' into out and returns the index after it; a dollar
  // sign that starts no reference is kept.
  std::size_t Expand(std::size_t j, std::string& out, std::size_t limit = std::string_view::npos) {
    // Turns the default npos into the end of the text, so the checks against limit below also keep
    // k inside it.
    limit = std::min(limit, text_.size());
    std::size_t k = j + 1;
    const bool braced = k < limit && text_[k] == '{';
    if (braced) ++k;
    const std::size_t nameStart = k;
    while (k < limit && IsNameChar(text_[k])) ++k;
    const std::string name(text_.substr(nameStart, k - nameStart));
    // Only the dollar sign is consumed, and the caller goes on with the next character. So
    // "${HOME" without its brace comes out unchanged, and "$$HOME" gives "$" followed by the
    // expansion of $HOME.
    if (name.empty() || (braced && (k >= limit || text_[k] != '}'))) {
      out += '$';
      return j + 1;
    }
    if (braced) ++k;
    std::optional<std::string> v = env_(name);
    if (!v) {
      // Keys are stored in upper case and names hold no lower-case letters, so a plain lookup
      // matches a key written in any case.
      if (auto it = values_.find(name); it != values_.end()) v = it->second;
    }
    if (v) {
      // expanded_ never exceeds kMaxExpansion, so this subtraction can't wrap, as adding the sizes
      // first might.
      if (v->size() > kMaxExpansion - expanded_) {
        overflow_ = true;
      } else {
        expanded_ += v->size();
        // The value is appended without another scan, so a "$" inside it stays literal and
        // references can't recurse.
        out += *v;
      }
    }
    return k;
  }

  std::string_view text_;
  const Lookup& env_;
  std::size_t pos_ = 0;
  int line_ = 0;
  Values values_;
  std::size_t expanded_ = 0;  // bytes added by references so far
  bool overflow_ = false;     // expanded_ would have passed kMaxExpansion
};

// Letters beyond "f" also get a value, such as 35 for "z"; the caller refuses whatever is not
// below its base.
std::optional<int> DigitValue(char c) {
  if (ascii::IsDigit(c)) return c - '0';
  if (ascii::IsAlpha(c)) return ascii::ToLower(c) - 'a' + 10;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

errors::Result<Values> Parse(std::string_view text, const Lookup& env) {
  return Parser(text, env).Run();
}

errors::Result<Values> Read(const std::string& path, const Lookup& env) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::New("open " + path + ": " + std::strerror(errno)));
  std::string text;
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt read before it delivers data; that is no failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errors::New("read " + path + ": " + std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Parse(text, env);
}

errors::Result<std::uint16_t> ParseUint16(std::string_view s) {
  if (s.empty()) return 0;
  if (s.front() == '-') return std::unexpected(errors::New("negative number"));
  int base = 10;
  // A base prefix, and the leading 0 of an octal number, count as a digit for "_".
  bool afterDigit = false;
  // A lone "0" stays decimal. With more characters the zero selects the base: "010" is 8, and "08"
  // fails because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = ascii::ToLower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      // Needed because afterDigit is set below: without this check a bare "0x" would pass as 0.
      if (s.empty()) return std::unexpected(errors::New("invalid syntax"));
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    afterDigit = true;
  }
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c == '_') {
      if (!afterDigit) return std::unexpected(errors::New("invalid syntax"));
      afterDigit = false;
      continue;
    }
    const auto d = DigitValue(c);
    if (!d || *d >= base) return std::unexpected(errors::New("invalid syntax"));
    // The cap of 1048576 keeps a long number from wrapping around to a small one. Once reached it
    // holds, since the base is at least 2, and it lies above 65535, so the range check still
    // fails.
    n = std::min<std::uint64_t>(n * static_cast<std::uint64_t>(base) + static_cast<unsigned>(*d),
                                1U << 20);
    afterDigit = true;
  }
  // Catches a trailing "_", as in "1_".
  if (!afterDigit) return std::unexpected(errors::New("invalid syntax"));
  if (n > 65535) return std::unexpected(errors::New("value out of range (0..65535)"));
  return static_cast<std::uint16_t>(n);
}

errors::Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "false", "FALSE", "False"};
  for (const auto t : kTrue) {
    if (s == t) return true;
  }
  for (const auto f : kFalse) {
    if (s == f) return false;
  }
  return std::unexpected(errors::New("invalid boolean (want true or false, 1 or 0)"));
}

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // 2^63 is the magnitude of the lowest 64-bit value, one more than the highest, so a negative
  // duration may reach it.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  const auto invalid = [] { return std::unexpected(errors::New("invalid duration")); };
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and only in this spelling: "00" fails for its
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && ascii::IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit can't wrap in 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && ascii::IsDigit(s[i]); ++i) {
        // Digits too fine to hold are skipped, not refused; i still counts them so that they are
        // removed from s.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // One side of the point may be empty, so ".5s" and "1.s" pass, but ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, blanks included, so "1h 30m" fails on the
    // unknown unit "h ".
    for (i = 0; i < s.size() && s[i] != '.' && !ascii::IsDigit(s[i]); ++i) {
    }
    if (i == 0) return std::unexpected(errors::New("missing unit in duration"));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unitText) unit = ns;
    }
    if (unit == 0) return std::unexpected(errors::New("unknown unit in duration"));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so this adds 5 * 360,000,000,000 ns, or 30 minutes.
      // Parts below a nanosecond are cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // The subtraction is unsigned, so a total of 2^63 becomes the lowest value without a signed
  // overflow.
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace envfile
