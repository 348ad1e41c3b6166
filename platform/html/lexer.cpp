// The lexer: literal text, trim markers, comments and the tokens of actions.
#include "platform/html/lexer.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/ascii/ascii.h"

namespace html::detail {
namespace {

// Cuts template source into a list of items, each either a stretch of literal text or the tokens
// of one action, and stops at the first malformed construct with its line and a message. Run
// alternates between finding the next left delimiter and handing the position behind it to
// LexAction, which returns the position past the right delimiter. That position and the trim flag
// set by Close carry over to the text that follows. The helpers share line_, which only moves
// forward, so a Lexer is good for one run.
bool IsIdentStart(char c) {
  return ascii::IsAlpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentPart(char c) { return IsIdentStart(c) || ascii::IsDigit(c); }

// Splits the source into literal text and actions, applying the trim markers and dropping
// comments.
class Lexer {
 public:
  Lexer(std::string_view src, const Options& o) : src_(src), l_(o.left), r_(o.right) {}

  std::expected<std::vector<Item>, Failure> Run() {
    std::vector<Item> items;
    std::size_t pos = 0;
    bool trim_next = false;
    // pos may equal src_.size() when an action ends the source. The loop then runs once more,
    // finds no delimiter and no text, and leaves through the break below.
    while (pos <= src_.size()) {
      const std::size_t at = src_.find(l_, pos);
      std::string_view text = src_.substr(pos, at == std::string_view::npos ? src_.npos : at - pos);
      // Taken before CountLines, so the item carries the line its text starts on. Counting uses
      // the untrimmed text, or newlines removed by a trim marker would be lost to line_.
      const int text_line = line_;
      CountLines(text);
      if (trim_next) {
        while (!text.empty() && ascii::IsSpace(text.front())) text.remove_prefix(1);
      }
      std::size_t p = at == std::string_view::npos ? src_.size() : at + l_.size();
      // The marker needs white space behind the dash: "{{- 3}}" trims and yields 3, while "{{-3}}"
      // trims nothing and yields the number -3.
      if (at != std::string_view::npos && p + 1 < src_.size() && src_[p] == '-' &&
          ascii::IsSpace(src_[p + 1])) {
        while (!text.empty() && ascii::IsSpace(text.back())) text.remove_suffix(1);
        p += 2;
      }
      if (!text.empty()) items.push_back(Item{false, text_line, std::string(text), {}});
      if (at == std::string_view::npos) break;

      Item action{true, line_, {}, {}};
      auto end = LexAction(p, action.toks, trim_next);
      if (!end) return std::unexpected(end.error());
      // Comments and blank actions give no tokens and are dropped, so later code can read
      // toks.front() of an action unchecked. Their trim marker still counts, because trim_next is
      // already set.
      if (!action.toks.empty()) items.push_back(std::move(action));
      pos = *end;
    }
    return items;
  }

 private:
  void CountLines(std::string_view s) {
    line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  // At p, after optional space, the closing delimiter (maybe with a trim marker)? Returns the
  // position after it.
  std::optional<std::size_t> Close(std::size_t p, bool& trim) const {
    // A closing dash counts only after white space. Callers have already skipped the space, hence
    // the look back at the character before p; p > 0 guards it.
    const bool spaced = p > 0 && ascii::IsSpace(src_[p - 1]);
    if (src_.substr(p).starts_with(r_)) {
      trim = false;
      return p + r_.size();
    }
    if (spaced && p < src_.size() && src_[p] == '-' && src_.substr(p + 1).starts_with(r_)) {
      trim = true;
      return p + 1 + r_.size();
    }
    return std::nullopt;
  }

  std::size_t SkipSpace(std::size_t p) {
    while (p < src_.size() && ascii::IsSpace(src_[p])) {
      if (src_[p] == '\n') ++line_;
      ++p;
    }
    return p;
  }

  std::expected<std::size_t, Failure> LexAction(std::size_t p, std::vector<Token>& toks,
                                                bool& trim) {
    const int start_line = line_;
    p = SkipSpace(p);
    if (src_.substr(p).starts_with("/*")) {
      const std::size_t e = src_.find("*/", p + 2);
      if (e == std::string_view::npos)
        return std::unexpected(Failure{start_line, "unclosed comment"});
      CountLines(src_.substr(p, e - p));
      p = SkipSpace(e + 2);
      if (auto c = Close(p, trim)) return *c;
      return std::unexpected(Failure{line_, "comment ends before closing delimiter"});
    }
    std::size_t action_start = p;
    while (true) {
      const std::size_t before = p;
      p = SkipSpace(p);
      if (p >= src_.size()) return std::unexpected(Failure{start_line, "unclosed action"});
      // Tested before a token is read, so that the dash of " -}}" is taken as a trim marker and
      // the delimiter's own characters do not reach the switch below.
      if (auto c = Close(p, trim)) return *c;
      Token t;
      // Lets the parser tell "a.B", where .B is attached, from "a .B", where it is a separate
      // operand. The first token has nothing before it and is not attached.
      t.attached = p == before && p != action_start;
      const char c = src_[p];
      if (c == '"' || c == '`') {
        auto s = LexString(p);
        if (!s) return std::unexpected(s.error());
        t.t = Token::T::Literal;
        t.lit = value::Value(std::move(*s));
      } else if (ascii::IsDigit(c) ||
                 ((c == '-' || c == '+') && p + 1 < src_.size() && ascii::IsDigit(src_[p + 1]))) {
        auto n = LexNumber(p);
        if (!n) return std::unexpected(n.error());
        t.t = Token::T::Literal;
        t.lit = *n;
      } else if (c == '.') {
        ++p;
        if (p < src_.size() && IsIdentStart(src_[p])) {
          const std::size_t s = p;
          while (p < src_.size() && IsIdentPart(src_[p])) ++p;
          t.t = Token::T::Field;
          t.text = std::string(src_.substr(s, p - s));
        } else {
          t.t = Token::T::Dot;
        }
      } else if (c == '$') {
        const std::size_t s = p++;
        while (p < src_.size() && IsIdentPart(src_[p])) ++p;
        t.t = Token::T::Var;
        t.text = std::string(src_.substr(s, p - s));
      } else if (IsIdentStart(c)) {
        const std::size_t s = p;
        while (p < src_.size() && IsIdentPart(src_[p])) ++p;
        t.t = Token::T::Ident;
        t.text = std::string(src_.substr(s, p - s));
      } else if (c == ':' && p + 1 < src_.size() && src_[p + 1] == '=') {
        t.t = Token::T::Declare;
        p += 2;
      } else {
        switch (c) {
          case '(':
            t.t = Token::T::LParen;
            break;
          case ')':
            t.t = Token::T::RParen;
            break;
          case '|':
            t.t = Token::T::Pipe;
            break;
          case '=':
            t.t = Token::T::Assign;
            break;
          case ',':
            t.t = Token::T::Comma;
            break;
          default:
            return std::unexpected(
                Failure{line_, std::string("unexpected character '") + c + "' in action"});
        }
        ++p;
      }
      toks.push_back(std::move(t));
    }
  }

  std::expected<std::string, Failure> LexString(std::size_t& p) {
    const char q = src_[p++];
    std::string out;
    while (p < src_.size() && src_[p] != q) {
      char c = src_[p++];
      if (q == '`') {
        if (c == '\n') ++line_;
        out += c;
        continue;
      }
      if (c == '\n') return std::unexpected(Failure{line_, "unterminated quoted string"});
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= src_.size()) break;
      c = src_[p++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'x':
        case 'u': {
          const std::size_t n = c == 'x' ? 2 : 4;
          unsigned cp = 0;
          // from_chars must use up exactly n digits: "\x4" before the closing quote stops after
          // one and is refused. The end pointer is clamped to the source, so a short tail fails
          // the same way.
          auto [e, ec] =
              std::from_chars(src_.data() + p, src_.data() + std::min(src_.size(), p + n), cp, 16);
          if (ec != std::errc() || static_cast<std::size_t>(e - (src_.data() + p)) != n) {
            return std::unexpected(Failure{line_, "bad escape in quoted string"});
          }
          p += n;
          // The code point is written as UTF-8, for \x as well: \xe9 gives 0xC3 0xA9, not one
          // byte. Four hex digits reach at most 0xFFFF, so three bytes are enough.
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return std::unexpected(Failure{line_, std::string("unknown escape \\") + c});
      }
    }
    if (p >= src_.size()) return std::unexpected(Failure{line_, "unterminated quoted string"});
    ++p;
    return out;
  }

  std::expected<value::Value, Failure> LexNumber(std::size_t& p) {
    const std::size_t s = p;
    if (src_[p] == '-' || src_[p] == '+') ++p;
    bool is_float = false;
    bool hex = src_.substr(p).starts_with("0x") || src_.substr(p).starts_with("0X");
    if (hex) p += 2;
    // Takes in letters too, so "12ab" is one bad number instead of 12 followed by a name. A sign
    // joins only after an exponent letter, as in "1e-5", and not in hex, where e is a digit.
    while (p < src_.size() && (IsIdentPart(src_[p]) || src_[p] == '.' ||
                               ((src_[p] == '-' || src_[p] == '+') && !hex &&
                                (src_[p - 1] == 'e' || src_[p - 1] == 'E')))) {
      if (!hex && (src_[p] == '.' || src_[p] == 'e' || src_[p] == 'E')) is_float = true;
      ++p;
    }
    std::string_view text = src_.substr(s, p - s);
    const bool neg = text.front() == '-';
    // from_chars accepts no leading plus, and in base 16 no 0x prefix, so both are cut off and the
    // sign is applied to the result.
    if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
    const auto bad = [&] {
      return std::unexpected(
          Failure{line_, "bad number syntax: " + std::string(src_.substr(s, p - s))});
    };
    if (is_float) {
      double d = 0;
      auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || e != text.data() + text.size()) return bad();
      return value::Value(neg ? -d : d);
    }
    if (hex) text.remove_prefix(2);
    std::int64_t i = 0;
    auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), i, hex ? 16 : 10);
    if (ec != std::errc() || e != text.data() + text.size() || text.empty()) return bad();
    return value::Value(neg ? -i : i);
  }

  // These are views: the source and the delimiters must outlive the Lexer, while the items own
  // copies of their text.
  std::string_view src_;
  std::string_view l_;
  std::string_view r_;
  int line_ = 1;
};

}  // namespace

std::expected<std::vector<Item>, Failure> Lex(std::string_view src, const Options& opts) {
  return Lexer(src, opts).Run();
}

}  // namespace html::detail
