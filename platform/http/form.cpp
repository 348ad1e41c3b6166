/*
 * Decodes a request body into a Form and answers lookups on it. ParseForm picks a decoder by media
 * type; each decoder cuts the body through string views and copies keys, values and files into the
 * form through Add and AddFile. Form keeps its distinct keys in arrival order in fields_, while
 * slots_ is a hash index into that vector which Add, Grow and Values must read the same way. A
 * failed decode returns only the error, so a partly filled form never gets out.
 */
#include "platform/http/form.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii/ascii.h"
#include "platform/http/status.h"
#include "platform/http/table.h"
#include "platform/siphash/siphash.h"

namespace http {
namespace {

std::uint64_t KeyHash(std::string_view key) {
  // Set once, on the first call, so all hashes in the process share one key. Fields store their
  // hash and Values computes it anew, so a key that changed in between would make stored fields
  // impossible to find.
  static const siphash::Key secret = siphash::RandomKey();
  return siphash::Hash(secret, key);
}

errors::Error TooMany(std::string_view what, std::size_t limit) {
  return NewError(422, "form: more than " + std::to_string(limit) + " " + std::string(what));
}

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The output is not scanned again, so "%2541" gives "%41" and not "A". An escape cut short by
    // the end, as in "100%", fails the i + 2 test and its percent sign is copied alone.
    const char ch = s[i];
    if (ch == '+' && plus_is_space) {
      out += ' ';
    } else if (ch == '%' && i + 2 < s.size() && ascii::HexValue(s[i + 1]) >= 0 &&
               ascii::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// The value of parameter name in a header value such as `form-data; name="a"; filename="b"`,
// or nullopt when the parameter is absent.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = ascii::TrimBlanks(header.substr(pos + 1));
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = ascii::TrimBlanks(rest.substr(0, eq));
    rest = ascii::TrimBlanks(rest.substr(eq + 1));
    std::string value;
    std::size_t used = 0;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // One past the closing quote, so a ';' inside quotes does not split parameters. Without a
      // closing quote this exceeds rest.size(), and the size check below ends the search.
      used = i + 1;
    } else {
      used = rest.find(';');
      value = std::string(ascii::TrimBlanks(rest.substr(0, used)));
    }
    if (ascii::EqualFold(key, name)) return value;
    if (used >= rest.size()) return std::nullopt;
    const std::size_t next = rest.find(';', used);
    if (next == std::string_view::npos) return std::nullopt;
    // next is an offset into rest, so header must become that same view before the next pass.
    header = rest;
    pos = next;
  }
  return std::nullopt;
}

// Cuts at '&' and '=' before unescaping, so an escaped separator stays data: "a=1%262" gives the
// single value "1&2".
errors::Result<Form> ParseURLEncoded(std::string_view body, const FormLimits& limits) {
  Form form;
  std::size_t fields = 0;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    if (++fields > limits.fields) return std::unexpected(TooMany("fields", limits.fields));
    const std::size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    form.Add(std::move(key), std::move(value));
  }
  return form;
}

errors::Error Malformed(std::string_view why) {
  return NewError(400, "multipart: " + std::string(why));
}

errors::Result<Form> ParseMultipart(std::string_view body, std::string_view boundary,
                                    const FormLimits& limits) {
  if (boundary.empty() || boundary.size() > 70) return std::unexpected(Malformed("bad boundary"));
  const std::string delim = "--" + std::string(boundary);
  // The CRLF before a delimiter belongs to the delimiter, so content ends in front of it, and "--"
  // plus the boundary in the middle of a line is plain content.
  const std::string next_delim = "\r\n" + delim;
  // The first delimiter opens the body or follows a preamble line.
  std::size_t pos = 0;
  if (!body.starts_with(delim)) {
    pos = body.find(next_delim);
    if (pos == std::string_view::npos) return std::unexpected(Malformed("no boundary"));
    pos += 2;
  }
  pos += delim.size();
  Form form;
  std::size_t parts = 0;
  std::size_t fields = 0;
  for (;;) {
    // Tested before the count, so the closing delimiter is no part; bytes after it are not looked
    // at.
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    if (++parts > limits.parts) return std::unexpected(TooMany("parts", limits.parts));
    // transport padding after the delimiter, then CRLF
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(Malformed("bad delimiter line"));
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    // A blank line right after the delimiter means an empty head. It outranks head_end, which may
    // then have matched a blank line inside the content.
    const bool no_headers = body.substr(pos, 2) == "\r\n";
    if (head_end == std::string_view::npos && !no_headers) {
      return std::unexpected(Malformed("unterminated part header"));
    }
    const std::string_view head =
        no_headers ? std::string_view() : body.substr(pos, head_end - pos);
    pos = no_headers ? pos + 2 : head_end + 4;
    const std::size_t end = body.find(next_delim, pos);
    if (end == std::string_view::npos) return std::unexpected(Malformed("unterminated part"));
    const std::string_view content = body.substr(pos, end - pos);
    pos = end + next_delim.size();

    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::string type;
    std::string_view lines = head;
    while (!lines.empty()) {
      const std::size_t eol = lines.find("\r\n");
      const std::string_view line = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(Malformed("bad part header"));
      const std::string_view header = ascii::TrimBlanks(line.substr(0, colon));
      const std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
      if (ascii::EqualFold(header, "content-type")) type = std::string(value);
      if (!ascii::EqualFold(header, "content-disposition")) continue;
      name = HeaderParam(value, "name");
      filename = HeaderParam(value, "filename");
    }
    if (!name) continue;
    // Uploaded files are not form values.
    if (filename) {
      form.AddFile({std::move(*name), std::move(*filename), std::move(type), std::string(content)});
    } else {
      if (++fields > limits.fields) return std::unexpected(TooMany("fields", limits.fields));
      form.Add(std::move(*name), std::string(content));
    }
  }
}

}  // namespace

// Probes linearly from the hash's home slot and wraps with mask, so the size of slots_ must be a
// power of two. At least one slot must be empty, or the search for a missing key would not end.
// Add keeps both true through Grow.
std::size_t Form::Slot(std::string_view key, std::uint64_t hash, std::size_t& probes) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    ++probes;
    const std::uint32_t s = slots_[i];
    if (s == 0) return i;
    const Field& f = fields_[s - 1];
    if (f.hash == hash && f.key == key) return i;
  }
}

void Form::Grow() {
  // At most half full, so probe runs stay short.
  std::vector<std::uint32_t> slots(std::max<std::size_t>(16, slots_.size() * 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t n = 0; n < fields_.size(); ++n) {
    // The stored hash places the field again, and keys are already distinct, so only a free slot
    // is needed.
    std::size_t i = fields_[n].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<std::uint32_t>(n + 1);
  }
  slots_ = std::move(slots);
}

void Form::Add(std::string key, std::string value) {
  // Runs before Slot, since growing moves the entries and would make i stale. Eight keys fit in 16
  // slots; the next Add grows the index to 32, even when it repeats a known key.
  if ((fields_.size() + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t hash = KeyHash(key);
  const std::size_t i = Slot(key, hash, comparisons_);
  if (slots_[i] != 0) {
    fields_[slots_[i] - 1].values.push_back(std::move(value));
    return;
  }
  // hash and i were taken from key before this move. After the push, size() is the new index plus
  // one, which is what slots_ stores.
  fields_.push_back(Field{std::move(key), hash, {std::move(value)}});
  slots_[i] = static_cast<std::uint32_t>(fields_.size());
}

// The result points into fields_, so a later Add may invalidate it. The empty check comes first
// because slots_ has no elements to probe before the first Add.
const std::vector<std::string>* Form::Values(std::string_view key) const {
  if (fields_.empty()) return nullptr;
  std::size_t probes = 0;
  const std::uint32_t s = slots_[Slot(key, KeyHash(key), probes)];
  return s == 0 ? nullptr : &fields_[s - 1].values;
}

const FormFile* Form::File(std::string_view field) const {
  for (const auto& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string_view Form::Value(std::string_view key) const {
  const auto* values = Values(key);
  return values == nullptr || values->empty() ? std::string_view()
                                              : std::string_view(values->front());
}

std::string QueryUnescape(std::string_view s) { return Unescape(s, true); }

errors::Result<Form> ParseForm(std::string_view content_type, std::string_view body,
                               const FormLimits& limits) {
  const std::size_t semi = content_type.find(';');
  std::string media(ascii::TrimBlanks(content_type.substr(0, semi)));
  // Only this copy is lowered; the boundary is read from content_type itself, because its case
  // must match the body.
  for (char& ch : media) ch = ascii::ToLower(ch);
  if (media == "application/x-www-form-urlencoded") return ParseURLEncoded(body, limits);
  if (media == "multipart/form-data") {
    const auto boundary = HeaderParam(content_type, "boundary");
    if (!boundary) return std::unexpected(Malformed("no boundary"));
    return ParseMultipart(body, *boundary, limits);
  }
  return std::unexpected(NewError(422));
}

namespace detail {

std::string PathUnescape(std::string_view s) { return Unescape(s, false); }

// The spellings must match exactly, so "On" or "yes" is an error. Empty text is false, which lets
// "is_active=" switch a field off.
errors::Result<bool> ParseFormBool(std::string_view key, std::string_view text) {
  if (text.empty()) return false;
  if (text == "on" || text == "1" || text == "t" || text == "T" || text == "true" ||
      text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "off" || text == "0" || text == "f" || text == "F" || text == "false" ||
      text == "FALSE" || text == "False") {
    return false;
  }
  return std::unexpected(NewError(422, "form: " + std::string(key) + ": not a boolean"));
}

}  // namespace detail
}  // namespace http
