// Markdown to HTML: CommonMark with GitHub's tables, strikethrough, autolinks and task lists,
// through Debian's cmark-gfm.
//
//   std::string html = markdown::ToHTML(source);
//
// The source is the author's own, so raw HTML in it is written as it stands (no tag filter).
// Invalid UTF-8 becomes U+FFFD. Fenced code whose info word names a language that
// platform/highlight knows is highlighted into <pre><code class="language-NAME"> with NAME its
// canonical name; any other fence, and indented code, is written escaped as cmark-gfm writes it.
// Every heading gets an id made from its text (lower case, words joined by "-", letters of any
// script kept), unique in the document: a repeated one takes "-1", "-2", ...
#pragma once

#include <string>
#include <string_view>

namespace markdown {

std::string ToHTML(std::string_view source);

// The id a heading with this text gets when it is the first of that text ("Как это работает?"
// gives "как-это-работает"); "section" when nothing of the text is left.
std::string HeadingID(std::string_view text);

}  // namespace markdown
