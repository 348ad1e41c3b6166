// The escapers: how a value is written in each context.
#include "platform/html/escape.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "platform/ascii/ascii.h"
#include "platform/html/context.h"
#include "platform/html/html.h"
#include "platform/strfmt/strfmt.h"

namespace html::detail {
namespace {

// Turns a template value into output that fits the context it lands in. Emit is the dispatcher: it
// picks a writer by Escaper::esc, and for most kinds Stringify first renders the value as plain
// text. Text, RcData, Attr and AttrName write straight to out. The URL, script and style kinds
// first encode for their own language and then, inside an attribute, pass through AttrEscape as a
// second layer. Scratch holds one buffer for each stage, so the text being read and the text being
// built never share storage.
constexpr char kHex[] = "0123456789ABCDEF";

// Replacement for each byte that HTML text and attribute values must not hold raw: an index
// into kEntities (0: the byte stays). One byte per entry keeps the table in a few cache lines.
constexpr std::string_view kEntities[] = {
    "",      "&lt;", "&gt;",  "&#34;", "&#39;", "\xEF\xBF\xBD", "&amp;",
    "&#32;", "&#9;", "&#10;", "&#13;", "&#12;", "&#61;",        "&#96;"};

using Table = std::array<std::uint8_t, 256>;

// Builds a lookup table at compile time. The numbers are positions in kEntities, so the two must
// change together. keep_amp leaves the ampersand alone for text that is already HTML: "&lt;" stays
// as it is instead of becoming "&amp;lt;".
constexpr Table HtmlTable(bool keep_amp, bool unquoted) {
  Table t{};
  t['<'] = 1;
  t['>'] = 2;
  t['"'] = 3;
  t['\''] = 4;
  t[0] = 5;
  if (!keep_amp) t['&'] = 6;
  // Whitespace ends an unquoted value, so it has to be written as entities here, while inside
  // quotes it can stay raw.
  if (unquoted) {
    t[' '] = 7;
    t['\t'] = 8;
    t['\n'] = 9;
    t['\r'] = 10;
    t['\f'] = 11;
    t['='] = 12;
    t['`'] = 13;
  }
  return t;
}

constexpr Table kHtml = HtmlTable(false, false);
constexpr Table kHtmlNorm = HtmlTable(true, false);
constexpr Table kHtmlUnquoted = HtmlTable(false, true);
constexpr Table kHtmlNormUnquoted = HtmlTable(true, true);

// Copies untouched stretches in one append and breaks them only at a byte with an entry. For "a<b"
// it appends "a", then "&lt;", and the final append adds "b". s must not view out, because growing
// out could move the bytes being read.
void Replace(std::string& out, std::string_view s, const Table& t) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    // The cast matters: a plain char may be negative for bytes from 0x80 up and would index
    // outside the table.
    const std::uint8_t r = t[static_cast<unsigned char>(*p)];
    if (r == 0) [[likely]]
      continue;
    out.append(run, static_cast<std::size_t>(p - run));
    out.append(kEntities[r]);
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

void AppendEscapedText(std::string& out, std::string_view s) { Replace(out, s, kHtml); }

// Delim::Space stands for an unquoted value and selects the wider tables. keep_amp is for input
// that already contains entities.
void AttrEscape(std::string& out, std::string_view s, Delim d, bool keep_amp) {
  if (d == Delim::Space) {
    if (s.empty()) {
      out.append(kBlocked);  // an empty unquoted value would swallow the next attribute
      return;
    }
    Replace(out, s, keep_amp ? kHtmlNormUnquoted : kHtmlUnquoted);
    return;
  }
  Replace(out, s, keep_amp ? kHtmlNorm : kHtml);
}

// Trusted markup loses its tags where only text can stand (attribute values).
std::string StripTags(std::string_view s) {
  // Everything from '<' to the next '>' is dropped, so "a<b>c</b>" gives "ac". A '<' that is never
  // closed drops the rest of the text, and a '>' outside a tag is kept. The result is not yet
  // escaped; Emit passes it to AttrEscape.
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out += c;
    }
  }
  return out;
}

bool SchemeAllowed(std::string_view s) {
  // A colon names a scheme only if it comes before any slash, question mark or hash. "/a:b" stops
  // at the slash and counts as relative, while "javascript:x" stops at the colon and is compared
  // with the list.
  const std::size_t i = s.find_first_of(":/?#");
  if (i == std::string_view::npos || s[i] != ':') return true;  // relative
  std::string scheme(s.substr(0, i));
  for (char& c : scheme) c = ascii::ToLower(c);
  // The match is exact apart from case: "HTTP:" passes, but a leading space or an empty scheme, as
  // in ":x", is refused.
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes what may not stand in a URL; with all, also the reserved characters.
void UrlEncode(std::string& out, std::string_view s, bool all) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bool keep = ascii::IsAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (!all && !keep) {
      // The percent sign is in this set so that existing escapes survive: "%20" stays "%20" here,
      // but becomes "%2520" when all is set.
      keep = std::string_view(":/?#[]@!$&'()*+,;=%").find(ch) != std::string_view::npos;
    }
    if (keep) {
      out += ch;
    } else {
      // Works byte by byte, so a multibyte character gives several escapes: the bytes C3 A9 become
      // "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void Unicode(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 15];
  out += kHex[(cp >> 8) & 15];
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid; this test must come before the
  // loop, which reads the following bytes.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  // After E0 a second byte below A0 would be an overlong form; after ED one from A0 up would be a
  // surrogate half.
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  // After F0 a second byte below 90 would be overlong; after F4 one from 90 up would pass
  // U+10FFFF.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

// The body of a JavaScript string (and of a JSON string): quotes, markup characters, line
// terminators and controls as \u escapes; invalid UTF-8 as U+FFFD. regexp also escapes the
// characters that mean something in a regular expression.
void JsEscape(std::string& out, std::string_view s, bool regexp) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      const std::size_t n = Utf8Len(s, i);
      if (n == 0) {
        // Only one byte is consumed, and decoding resumes at the next. A text ending in the cut
        // sequence E2 80 therefore gives two replacements.
        out += "\\ufffd";
        continue;
      }
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript treats as line ends
      // inside a string literal.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        Unicode(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      } else {
        out.append(s.data() + i, n);
      }
      // The loop header adds the last step.
      i += n - 1;
      continue;
    }
    switch (ch) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '$':
      case '/':
        Unicode(out, c);
        continue;
      default:
        break;
    }
    // The regexp set omits the backslash, '$' and '/' because the switch above has already dealt
    // with them.
    if (c < 0x20 || c == 0x7F ||
        (regexp && std::string_view(".*+?^()[]{}|-").find(ch) != std::string_view::npos)) {
      Unicode(out, c);
    } else {
      out += ch;
    }
  }
}

void AppendTime(std::string& out, const value::Time& t) {
  using namespace std::chrono;
  // floor rounds toward the past, so times before 1970 work too: one second before the epoch gives
  // 1969-12-31 and a time of day of 23:59:59, not a negative one.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[40];
  const auto us = static_cast<long long>(hms.subseconds().count());
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  // The count is printed as six digits of microseconds, then trailing zeros go: 500000 becomes
  // ".500000" and then ".5". The trimming stops before the point because us is not zero, so a
  // nonzero digit remains.
  if (us != 0) {
    int m = std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", us);
    n += m;
    while (buf[n - 1] == '0') --n;
  }
  out.append(buf, static_cast<std::size_t>(n));
  out += 'Z';
}

// A value as JavaScript: JSON whose strings cannot close a script element or an attribute.
// Scalars are padded with spaces so that they never merge with the code around them.
void JsValue(std::string& out, const value::Value& v, bool top) {
  // Only the outermost value is padded; nested ones are already separated by brackets, commas and
  // colons. Strings and times need no padding because their quotes delimit them.
  const auto pad = [&] {
    if (top) out += ' ';
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          pad();
          out += "null";
          pad();
        } else if constexpr (std::is_same_v<T, bool>) {
          pad();
          out += x ? "true" : "false";
          pad();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          pad();
          strfmt::AppendNumber(out, x);
          pad();
        } else if constexpr (std::is_same_v<T, double>) {
          pad();
          // JSON has no notation for infinity or NaN.
          if (std::isfinite(x))
            strfmt::AppendNumber(out, x);
          else
            out += "null";
          pad();
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          JsEscape(out, x, false);
          out += '"';
        } else if constexpr (std::is_same_v<T, value::Html>) {
          out += '"';
          JsEscape(out, x.text, false);
          out += '"';
        } else if constexpr (std::is_same_v<T, value::Time>) {
          out += '"';
          AppendTime(out, x);
          out += '"';
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const value::List>>) {
          out += '[';
          // A null list pointer is written as an empty array, and a null map pointer below as an
          // empty object.
          if (x) {
            bool first = true;
            for (const value::Value& e : *x) {
              if (!first) out += ',';
              first = false;
              JsValue(out, e, false);
            }
          }
          out += ']';
        } else {
          // This branch takes whatever alternative is left, which must be a pointer to key and
          // value pairs. A new alternative in value::Value needs its own branch above.
          out += '{';
          if (x) {
            bool first = true;
            for (const auto& [k, e] : *x) {
              if (!first) out += ',';
              first = false;
              out += '"';
              JsEscape(out, k, false);
              out += "\":";
              JsValue(out, e, false);
            }
          }
          out += '}';
        }
      },
      v.Raw());
}

// A CSS value in code position: only characters that cannot leave the declaration or call
// anything; the rest is replaced whole.
void CssValue(std::string& out, std::string_view s) {
  // lower keeps letters and digits only, so punctuation cannot split a forbidden word:
  // "-moz-binding" is compared as "mozbinding". The original text is appended only after both
  // checks have passed.
  std::string lower;
  lower.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = ascii::IsAlnum(ch) || c >= 0x80 ||
                    std::string_view(" #%.,-_+!").find(ch) != std::string_view::npos;
    if (!ok) {
      out.append(kBlocked);
      return;
    }
    if (ascii::IsAlnum(ch)) lower += ascii::ToLower(ch);
  }
  if (lower.find("expression") != std::string::npos ||
      lower.find("mozbinding") != std::string::npos ||
      lower.find("javascript") != std::string::npos) {
    out.append(kBlocked);
    return;
  }
  out.append(s);
}

void CssString(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii::IsAlnum(ch) || c >= 0x80 || ch == ' ' || ch == '-' || ch == '_' || ch == '.' ||
        ch == ',') {
      out += ch;
      continue;
    }
    out += '\\';
    // No leading zero is written: a newline (0x0A) becomes "\A " and a double quote (0x22) becomes
    // "\22 ". Without the closing space, a following "a" would be read as part of the number.
    if (c >= 16) out += kHex[c >> 4];
    out += kHex[c & 15];
    out += ' ';  // ends the escape; CSS drops it
  }
}

bool AttrNameOk(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    if (!ascii::IsAlnum(ch) && ch != '-' && ch != '_' && ch != ':') return false;
  }
  // Well-formed names are still refused if AttrKindOf assigns them a kind other than None.
  return AttrKindOf(s) == AttrKind::None;
}

void AppendList(std::string& out, const value::List& l);
void AppendMap(std::string& out, const value::Map& m);

void AppendText(std::string& out, const value::Value& v) {
  // Each element needs its own buffer: Stringify clears the one it is given, and out may be the
  // outer Stringify's buffer holding the list or map written so far.
  std::string buf;
  out.append(Stringify(v, buf));
}

void AppendList(std::string& out, const value::List& l) {
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    AppendText(out, l[i]);
  }
  out += ']';
}

void AppendMap(std::string& out, const value::Map& m) {
  // Gives text such as "map[a:1 b:2]". Keys and values go in unescaped; escaping happens later, on
  // the whole string.
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    AppendText(out, v);
  }
  out += ']';
}

}  // namespace

// The view returned may point into v, into buf or at a literal, so use it before either v or buf
// changes. Strings and Html are returned without copying and leave buf untouched; null gives an
// empty view. Html comes back as ordinary text, so a caller that treats markup differently must
// check AsHtml itself, as Emit does.
std::string_view Stringify(const value::Value& v, std::string& buf) {
  if (const auto* s = v.AsString()) return *s;
  if (const auto* h = v.AsHtml()) return h->text;
  buf.clear();
  if (v.IsNull()) return {};
  if (const auto* b = v.AsBool()) return *b ? "true" : "false";
  if (const auto* i = v.AsInt())
    strfmt::AppendNumber(buf, *i);
  else if (const auto* d = v.AsFloat())
    strfmt::AppendNumber(buf, *d);
  else if (const auto* t = v.AsTime())
    AppendTime(buf, *t);
  else if (const auto* l = v.AsList())
    AppendList(buf, *l);
  else if (const auto* m = v.AsMap())
    AppendMap(buf, *m);
  return buf;
}

// out must be neither of the scratch buffers: scratch.a may back the text being read, and the
// address comparison below decides whether the attribute layer is applied.
void Emit(std::string& out, Scratch& scratch, const Escaper& e, const value::Value& v) {
  const value::Html* html = v.AsHtml();
  switch (e.esc) {
    case Esc::Elide:
      return;
    case Esc::Text:
      // Html goes out unchanged here. RcData below escapes its tags but keeps its entities, and
      // Attr removes the tags first.
      if (html)
        out.append(html->text);
      else
        AppendEscapedText(out, Stringify(v, scratch.a));
      return;
    case Esc::RcData:
      if (html)
        Replace(out, html->text, kHtmlNorm);
      else
        AppendEscapedText(out, Stringify(v, scratch.a));
      return;
    case Esc::Attr:
      if (html)
        AttrEscape(out, StripTags(html->text), e.delim, true);
      else
        AttrEscape(out, Stringify(v, scratch.a), e.delim, false);
      return;
    case Esc::AttrName: {
      const std::string_view s = Stringify(v, scratch.a);
      if (s.empty()) return;
      out.append(AttrNameOk(s) ? s : kBlocked);
      return;
    }
    default:
      break;
  }
  // The rest build their text in scratch.b, then quote it for the attribute around them.
  std::string& b = e.delim == Delim::None ? out : scratch.b;
  if (&b != &out) b.clear();
  switch (e.esc) {
    case Esc::UrlFilter: {
      const std::string_view s = Stringify(v, scratch.a);
      if (SchemeAllowed(s))
        UrlEncode(b, s, false);
      else
        b.append(kBlockedUrl);
      break;
    }
    case Esc::UrlNorm:
      UrlEncode(b, Stringify(v, scratch.a), false);
      break;
    case Esc::UrlQuery:
      UrlEncode(b, Stringify(v, scratch.a), true);
      break;
    case Esc::JsVal:
      JsValue(b, v, true);
      break;
    case Esc::JsStr:
      JsEscape(b, Stringify(v, scratch.a), false);
      break;
    case Esc::JsRegexp: {
      const std::string_view s = Stringify(v, scratch.a);
      if (s.empty())
        b += "(?:)";  // "//" would start a comment
      else
        JsEscape(b, s, true);
      break;
    }
    case Esc::CssVal:
      CssValue(b, Stringify(v, scratch.a));
      break;
    case Esc::CssStr:
      CssString(b, Stringify(v, scratch.a));
      break;
    // An Esc value that neither switch handles adds nothing to b. Inside an unquoted attribute,
    // AttrEscape then writes kBlocked for the empty text.
    default:
      break;
  }
  // b holds plain URL, script or style text, not HTML, so ampersands are escaped too: "?a=1&b=2"
  // becomes "?a=1&amp;b=2" in a quoted attribute, and the browser decodes it back.
  if (&b != &out) AttrEscape(out, b, e.delim, false);
}

}  // namespace html::detail

namespace html {

// Quotes are escaped as well as markup characters. Call it once per text: a second pass turns
// "&lt;" into "&amp;lt;".
std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::AppendEscapedText(out, text);
  return out;
}

}  // namespace html
