// Markdown: a hostile source rendered whole, and the first line's word used as a fence's language
// for the rest, where the highlighted code must keep every character and close no element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/highlight/highlight.h"
#include "platform/markdown/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)markdown::ToHTML(in);

  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view code = in.substr(nl + 1);
  const auto html = highlight::Highlight(in.substr(0, nl), code);
  if (!html) return 0;
  // Outside our own spans no "<" may be written, and the text comes back whole (a NUL as U+FFFD,
  // as html::EscapeText writes it).
  std::string text;
  for (std::size_t i = 0; i < html->size();) {
    const char ch = (*html)[i];
    if (ch == '<') {
      const std::string_view rest = std::string_view(*html).substr(i);
      if (!rest.starts_with("<span class=\"hl-") && !rest.starts_with("</span>")) std::abort();
      i = html->find('>', i) + 1;
    } else if (ch == '&') {
      const auto semi = html->find(';', i);
      const std::string_view ref = std::string_view(*html).substr(i, semi - i + 1);
      if (ref == "&amp;") {
        text += '&';
      } else if (ref == "&lt;") {
        text += '<';
      } else if (ref == "&gt;") {
        text += '>';
      } else if (ref == "&#34;") {
        text += '"';
      } else if (ref == "&#39;") {
        text += '\'';
      } else {
        std::abort();
      }
      i = semi + 1;
    } else if (ch == '>') {
      std::abort();
    } else {
      text += ch;
      ++i;
    }
  }
  std::string want;
  for (const char ch : code) want += ch == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
  if (text != want) std::abort();
  return 0;
}
